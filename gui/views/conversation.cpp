// The conversation pane: the header of the chosen conversation and the
// column of its messages (views/conversation.h tells how the column is laid
// out without laying out every bubble in every frame).
#include "views/conversation.h"

#include <imgui_internal.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <system_error>

#include "app/app.h"
#include "platform/platform.h"
#include "qv/export_.h"
#include "qv/unicode.h"
#include "text/text_layer.h"
#include "views/backups.h"
#include "views/images.h"
#include "views/messages.h"
#include "widgets/widgets.h"

namespace qv::views::messages {
namespace {

using widgets::TextStyle;
using Kind = ColumnItem::Kind;

constexpr float kSmall = 12.0f;  // the small text style
constexpr float kBody = 15.0f;   // the body text style
constexpr float kBoxShare = 0.62f;  // of the pane width: the widest bubble or edit box content
const ImVec2 kBubbleMargin(12.0f, 8.0f);
const ImVec2 kEditMargin(10.0f, 6.0f);
constexpr float kBubbleRounding = 16.0f;
constexpr float kEditRounding = 8.0f;
constexpr float kPictureRounding = 10.0f;
constexpr float kDaySpace = 8.0f;   // above a day line
constexpr float kRowSpace = 2.0f;   // below a message row
constexpr float kEndSpace = 8.0f;   // after the last message
// A picture not decoded yet is laid out as a landscape photo's thumbnail.
constexpr float kStandInWidth = 260.0f;
constexpr float kStandInHeight = 195.0f;
// Units this far (in views) above and below the view are measured before
// they show.  Their pictures are decoded ahead too, one unit a frame, but
// only once the view has stood still for a moment: a turn of the wheel
// decodes only what comes into view on its way, and comes to rest with its
// last notch.
constexpr double kPictureLookahead = 0.5;
// While the view moves, the pictures this far (in views) beyond it in the
// direction it goes start decoding beside the UI thread.
constexpr double kPictureReadAhead = 2.0;
// The time a frame spends measuring units out of view, while some are
// stale: a 100,000-message conversation is measured in about a second of
// frames without making one of them slow.
constexpr std::chrono::microseconds kMeasureBudget(3000);

constexpr ImU32 kSmsBubble = widgets::rgb(52, 199, 89);
constexpr ImU32 kOwnBubble = widgets::rgb(11, 132, 255);
constexpr ImU32 kReceivedBubble = widgets::rgb(58, 58, 60);
constexpr ImU32 kNoTextColour = widgets::rgb(200, 200, 200);
constexpr ImU32 kEditFill = widgets::rgb(58, 51, 20);
constexpr ImU32 kEditStroke = widgets::rgb(224, 176, 0);
constexpr ImU32 kEditTitle = widgets::rgb(240, 200, 64);
// The slant of the day lines' letters, as a fraction of their height.
constexpr float kItalicSlant = 0.2f;

constexpr std::string_view kPluginPayload = ".pluginPayloadAttachment";
constexpr const char* kDayPattern = "%A, %B %-d, %Y";
constexpr const char* kTimePattern = "%-I:%M %p";
constexpr const char* kEditDatePattern = "%b %-d, %Y %-I:%M:%S %p";
constexpr const char* kDeletedPattern = "%b %-d, %Y %-I:%M %p";

bool is_hidden(const Attachment& a) { return a.filename.ends_with(kPluginPayload); }

// One laid-out piece before its place is known.
struct Block {
  Kind kind;
  std::string_view text;
  float wrap = 0;
  ImVec2 size;
  size_t attachment = 0;
};

Block text_block(Kind kind, std::string_view text, float points, float wrap, bool strong) {
  ImVec2 size = widgets::text_size(text, points, wrap);
  if (strong) size.x += 1.0f;  // the second pass of strong text
  return Block{kind, text, wrap, size, 0};
}

// The width and height of blocks stacked with `spacing` between them.
ImVec2 stacked(std::span<const Block> blocks, float spacing) {
  ImVec2 s(0, 0);
  for (const Block& b : blocks) {
    s.x = std::max(s.x, b.size.x);
    s.y += b.size.y;
  }
  if (!blocks.empty()) s.y += spacing * static_cast<float>(blocks.size() - 1);
  return s;
}

// Emits `blocks` stacked from `at`; gives the y below the last one.
float emit(ColumnSink& sink, std::span<const Block> blocks, ImVec2 at, float spacing) {
  float y = at.y;
  for (const Block& b : blocks) {
    sink.item(ColumnItem{b.kind, ImVec2(at.x, y), b.size, b.text, b.wrap, b.attachment});
    y += b.size.y + spacing;
  }
  return y;
}

std::string file_row_text(const Attachment& a) {
  const auto size = static_cast<uint64_t>(std::max<int64_t>(0, a.total_bytes));
  return fmt::format("[file] {}  ({})", a.filename, backups::format_size(size));
}

bool fonts_pending() {
  const text::TextLayer* layer = text::current_layer();
  return layer != nullptr && layer->has_pending();
}

int font_builds() {
  const text::TextLayer* layer = text::current_layer();
  return layer != nullptr ? layer->build_count() : 0;
}

}  // namespace

// ---- Pure rules ---------------------------------------------------------------

bool filter_message(const Message& message, std::string_view lowered_query) {
  return export_::pane_search_matches(lowered_query, message);
}

std::vector<std::string> format_reactions(std::span<const Reaction> reactions) {
  std::vector<std::string> glyphs;
  for (size_t i = 0; i < reactions.size(); ++i) {
    if (!export_::reaction_stands(reactions, i)) continue;
    const Reaction& r = reactions[i];
    if (r.kind == "love") glyphs.emplace_back("\u2764");
    else if (r.kind == "like") glyphs.emplace_back("\U0001F44D");
    else if (r.kind == "dislike") glyphs.emplace_back("\U0001F44E");
    else if (r.kind == "laugh") glyphs.emplace_back("\U0001F602");
    else if (r.kind == "emphasize") glyphs.emplace_back("\u203C");
    else if (r.kind == "question") glyphs.emplace_back("?");
    else if (r.kind == "emoji" && r.emoji) glyphs.push_back(*r.emoji);
    else glyphs.push_back(r.kind);
  }
  return glyphs;
}

std::string message_footer(const Message& message) {
  std::string text = widgets::format_timestamp(message.date, kTimePattern);
  if (message.is_from_me) {
    // For own messages the export's status rules give exactly the pane's:
    // failed, unsent, read, delivered, sent, or none.
    const std::string_view status = export_::status_label(message);
    if (!status.empty()) text = fmt::format("{} {}", status, text);
  }
  if (message.date_edited) text += "  (edited)";
  if (message.date_retracted) text += "  (unsent)";
  const std::vector<std::string> glyphs = format_reactions(message.reactions);
  if (!glyphs.empty()) text = fmt::format("{}   {}", fmt::join(glyphs, " "), text);
  return text;
}

std::string day_text(const std::optional<Timestamp>& date) { return widgets::format_timestamp(date, kDayPattern); }

// ---- The search's texts ---------------------------------------------------------

void LoweredTexts::copy(Work& work) {
  size_t bytes = 0;
  for (const Message& m : work.messages) bytes += m.text ? m.text->size() : 0;
  work.source.reserve(bytes);
  work.source_ends.reserve(work.messages.size() + 1);
  work.source_ends.push_back(0);
  for (const Message& m : work.messages) {
    if (m.text) work.source += *m.text;
    work.source_ends.push_back(work.source.size());
  }
  work.messages = {};
}

void LoweredTexts::lower(Work& work) {
  work.lowered.reserve(work.source.size());
  work.ends.reserve(work.source_ends.size());
  work.ends.push_back(0);
  const std::string_view source(work.source);
  for (size_t i = 0; i + 1 < work.source_ends.size(); ++i) {
    if (i % 1024 == 0 && work.stop.load(std::memory_order_relaxed)) return;
    const size_t from = work.source_ends[i];
    work.lowered += unicode::to_lower(source.substr(from, work.source_ends[i + 1] - from));
    work.ends.push_back(work.lowered.size());
  }
  // The copy has done its work.
  work.source = std::string();
}

LoweredTexts& LoweredTexts::operator=(LoweredTexts&& other) noexcept {
  if (this != &other) {
    if (work_) work_->stop = true;
    helpers_ = std::move(other.helpers_);  // the helper before ends first
    task_ = std::move(other.task_);
    work_ = std::move(other.work_);
  }
  return *this;
}

LoweredTexts::~LoweredTexts() {
  if (work_) work_->stop = true;
}

void LoweredTexts::start(std::span<const Message> messages) {
  // The texts before are not wanted any more: their lowering is dropped, or
  // stops at its next look at `stop`, on its own.
  if (work_) {
    work_->stop = true;
    (void)task_.cancel();
  }
  auto work = std::make_shared<Work>();
  work->messages = messages;
  task_ = helpers_.run([work] {
    {
      // Counted down however the copy ends: the frame waits for it.
      struct Copied {
        std::latch& latch;
        ~Copied() { latch.count_down(); }
      } copied{work->copied};
      copy(*work);
    }
    lower(*work);
  });
  work_ = std::move(work);
}

void LoweredTexts::wait_copied() {
  if (!work_ || work_->copied.try_wait()) return;
  if (task_.cancel()) {
    // No worker has begun: the copy is made here, the lowering still beside.
    copy(*work_);
    work_->copied.count_down();
    task_ = helpers_.run([work = work_] { lower(*work); });
    return;
  }
  work_->copied.wait();
}

void LoweredTexts::wait() {
  // Done here when no worker has begun it.  What it threw (no memory for
  // the texts) leaves them unfinished: text() gives "" past the last one.
  (void)task_.wait();
}

// ---- Layout -------------------------------------------------------------------

ColumnSize lay_out_column(const Message& message, bool group_chat, const PaneMetrics& metrics,
                          const ThumbnailOf& thumbnail, ImVec2 origin, ColumnSink* sink) {
  const float sp = metrics.spacing;
  const float line_wrap = std::max(1.0f, metrics.content_width);
  const float box_wrap = std::max(1.0f, metrics.pane_width * kBoxShare);

  // The bubble's contents.  Texts made here live until the items are
  // handed out; `made` never grows past its reservation, so views into it
  // stay valid.
  std::vector<std::string> made;
  made.reserve(message.attachments.size() + message.edit_history.size() + 3);
  std::vector<Block> inside;
  if (message.subject) inside.push_back(text_block(Kind::Subject, *message.subject, kBody, box_wrap, true));
  if (message.text) inside.push_back(text_block(Kind::Text, *message.text, kBody, box_wrap, false));
  for (size_t i = 0; i < message.attachments.size(); ++i) {
    const Attachment& a = message.attachments[i];
    if (is_hidden(a)) continue;
    const Thumbnail t = thumbnail(a);
    if (t.state == Thumbnail::State::FileRow) {
      made.push_back(file_row_text(a));
      inside.push_back(text_block(Kind::FileRow, made.back(), kSmall, box_wrap, false));
      continue;
    }
    const bool known = t.state == Thumbnail::State::Picture;
    inside.push_back(Block{Kind::Picture, {}, 0,
                           ImVec2(known ? t.width : kStandInWidth, known ? t.height : kStandInHeight), i});
  }
  if (!message.text && message.attachments.empty()) {
    inside.push_back(text_block(Kind::NoText, "(no text)", kSmall, box_wrap, false));
  }
  const ImVec2 content = stacked(inside, sp);
  const ImVec2 bubble(content.x + 2 * kBubbleMargin.x, content.y + 2 * kBubbleMargin.y);

  // The edit-history box.
  std::vector<Block> box;
  if (!message.edit_history.empty() || message.has_unsent_part) {
    box.push_back(
        text_block(Kind::EditTitle, "Earlier versions (recovered from edit history)", kSmall, box_wrap, true));
    for (size_t k = 0; k < message.edit_history.size(); ++k) {
      const EditEntry& e = message.edit_history[k];
      made.push_back(fmt::format("{}. {}", k + 1, widgets::format_timestamp(e.date, kEditDatePattern)));
      box.push_back(text_block(Kind::EditDate, made.back(), kSmall, box_wrap, false));
      box.push_back(text_block(Kind::EditText, e.text ? std::string_view(*e.text) : "(text not recoverable)", kBody,
                               box_wrap, false));
    }
    if (message.has_unsent_part) {
      box.push_back(text_block(Kind::UnsentNote, "Part of this message was unsent; iOS removed that text.", kSmall,
                               box_wrap, false));
    }
  }
  const ImVec2 box_content = stacked(box, sp);
  const ImVec2 box_size(box_content.x + 2 * kEditMargin.x, box_content.y + 2 * kEditMargin.y);

  // The lines around them.
  std::optional<Block> sender;
  if (group_chat && !message.is_from_me) {
    made.push_back(qv::messages::sender_label(message, "Me"));
    sender = text_block(Kind::Sender, made.back(), kSmall, line_wrap, false);
  }
  std::optional<Block> deleted;
  if (message.deleted_date) {
    made.push_back(fmt::format("RECOVERED  deleted {}  (was in Recently Deleted when the backup was made)",
                               widgets::format_timestamp(message.deleted_date, kDeletedPattern)));
    deleted = text_block(Kind::Deleted, made.back(), kSmall, line_wrap, true);
  }
  // The footer is not wrapped: its text only widens the column, so
  // measuring a height does without it (and its time).  Only an emoji
  // reaction's text can hold a line break.  The reactions' glyphs are
  // measured all the same, so the fonts have them before the footer shows.
  std::string footer;
  float footer_lines = 1;
  for (const std::string& glyph : format_reactions(message.reactions)) {
    footer_lines += static_cast<float>(std::count(glyph.begin(), glyph.end(), '\n'));
    if (sink == nullptr) widgets::text_size(glyph, kSmall);
  }
  Block footer_block{Kind::Footer, {}, 0, ImVec2(0, kSmall * footer_lines), 0};
  if (sink != nullptr) {
    footer = message_footer(message);
    footer_block = text_block(Kind::Footer, footer, kSmall, 0.0f, false);
  }

  ColumnSize size;
  int items = 0;
  auto add = [&](ImVec2 s) {
    size.width = std::max(size.width, s.x);
    size.height += s.y;
    ++items;
  };
  if (sender) add(sender->size);
  add(bubble);
  if (!box.empty()) add(box_size);
  if (deleted) add(deleted->size);
  add(footer_block.size);
  size.height += sp * static_cast<float>(items - 1);
  if (sink == nullptr) return size;

  float y = origin.y;
  if (sender) y = emit(*sink, std::span(&*sender, 1), ImVec2(origin.x, y), sp);
  sink->item(ColumnItem{Kind::Bubble, ImVec2(origin.x, y), bubble, {}, 0, 0});
  emit(*sink, inside, ImVec2(origin.x + kBubbleMargin.x, y + kBubbleMargin.y), sp);
  sink->item(ColumnItem{Kind::BubbleClick, ImVec2(origin.x, y), bubble, {}, 0, 0});
  y += bubble.y + sp;
  if (!box.empty()) {
    sink->item(ColumnItem{Kind::EditBox, ImVec2(origin.x, y), box_size, {}, 0, 0});
    emit(*sink, box, ImVec2(origin.x + kEditMargin.x, y + kEditMargin.y), sp);
    y += box_size.y + sp;
  }
  if (deleted) y = emit(*sink, std::span(&*deleted, 1), ImVec2(origin.x, y), sp);
  emit(*sink, std::span(&footer_block, 1), ImVec2(origin.x, y), sp);
  return size;
}

ImU32 bubble_fill(const Message& message) {
  if (!message.is_from_me) return kReceivedBubble;
  return message.service == Service::Sms ? kSmsBubble : kOwnBubble;
}

float message_row_height(const Message& message, bool group_chat, const PaneMetrics& metrics,
                         const ThumbnailOf& thumbnail) {
  return lay_out_column(message, group_chat, metrics, thumbnail, ImVec2(0, 0), nullptr).height + metrics.spacing +
         kRowSpace;
}

float day_line_height(std::string_view text, const PaneMetrics& metrics) {
  return kDaySpace + widgets::centred_label_height(text, TextStyle::Small, kSmall, metrics.content_width) +
         metrics.spacing;
}

float event_line_height(std::string_view text, const PaneMetrics& metrics) {
  return widgets::centred_label_height(text, TextStyle::Small, kSmall, metrics.content_width) + metrics.spacing;
}

namespace {

// ---- The kept layout -------------------------------------------------------------

// Gives each message the index of its day text.  Messages come by date, so
// the text is made once per local day: the day's bounds are found with the
// text and every later message inside them shares it.
void assign_days(ConversationPane& pane, std::span<const Message> messages) {
  pane.day_texts.assign(1, std::string());
  pane.message_day.assign(messages.size(), 0);
  std::unordered_map<std::string, uint32_t> index{{std::string(), 0}};
  int64_t begin = 1, end = 0;  // the current day's bounds [begin, end) in Unix seconds; empty at first
  uint32_t current = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    const std::optional<Timestamp>& date = messages[i].date;
    if (!date) continue;  // index 0: ""
    const int64_t t = date->unix_seconds();
    if (t < begin || t >= end) {
      std::string text = day_text(date);
      auto [it, added] = index.try_emplace(std::move(text), static_cast<uint32_t>(pane.day_texts.size()));
      if (added) pane.day_texts.push_back(it->first);
      current = it->second;
      begin = 1;
      end = 0;
      // The local day around t, checked against the system's own reading
      // of its first and last second; a day it cannot bound (a zone whose
      // offset changes at midnight) is looked up message by message.
      if (const auto tm = platform::local_time(t)) {
        std::tm midnight = *tm;
        midnight.tm_hour = midnight.tm_min = midnight.tm_sec = 0;
        std::tm next = midnight;
        next.tm_mday += 1;
        const auto from = platform::local_to_unix(midnight);
        const auto to = platform::local_to_unix(next);
        auto same_day = [&](int64_t s) {
          const auto other = platform::local_time(s);
          return other && other->tm_year == tm->tm_year && other->tm_yday == tm->tm_yday;
        };
        if (from && to && *from <= t && t < *to && same_day(*from) && same_day(*to - 1) && !same_day(*from - 1) &&
            !same_day(*to)) {
          begin = *from;
          end = *to;
        }
      }
    }
    pane.message_day[i] = current;
  }
}

// The thumbnail state the layout sees for an attachment of the pane's
// conversation; notes whether any picture was still unknown.
Thumbnail known_thumbnail(const ConversationPane& pane, const Attachment& a, bool& unknown) {
  if (!images::is_image_name(a.filename)) return Thumbnail{Thumbnail::State::FileRow};
  if (auto it = pane.thumbnails.find(a.rowid); it != pane.thumbnails.end()) return it->second;
  unknown = true;
  return Thumbnail{Thumbnail::State::Unknown};
}

bool is_event(const Message& m) { return m.item_type != 0 && export_::describe_group_event(m, "You").has_value(); }

// A first guess at a message row's height, from the length of its text
// and what it holds, for the rows not measured yet.
float estimate_message_height(const Message& m, bool group_chat, const PaneMetrics& metrics) {
  constexpr float kAverageCharacter = 7.5f;  // of the body style, in points
  const float sp = metrics.spacing;
  if (is_event(m)) return kSmall + sp;
  const float wrap = std::max(1.0f, metrics.pane_width * kBoxShare);
  float content = 0;
  int items = 0;
  auto add = [&](float h) {
    content += h;
    ++items;
  };
  if (m.subject) add(kBody);
  if (m.text) {
    const float lines = std::ceil(static_cast<float>(m.text->size()) * kAverageCharacter / wrap) +
                        static_cast<float>(std::count(m.text->begin(), m.text->end(), '\n'));
    add(kBody * std::max(1.0f, lines));
  }
  for (const Attachment& a : m.attachments) {
    if (!is_hidden(a)) add(images::is_image_name(a.filename) ? kStandInHeight : kSmall);
  }
  if (!m.text && m.attachments.empty()) add(kSmall);
  float column = content + sp * static_cast<float>(std::max(0, items - 1)) + 2 * kBubbleMargin.y;
  column += sp + kSmall;  // the footer
  if (group_chat && !m.is_from_me) column += kSmall + sp;
  if (!m.edit_history.empty() || m.has_unsent_part) {
    column += sp + 2 * kEditMargin.y + kSmall + static_cast<float>(m.edit_history.size()) * (kSmall + kBody + 2 * sp) +
              (m.has_unsent_part ? kSmall + sp : 0);
  }
  if (m.deleted_date) column += kSmall + sp;
  return column + sp + kRowSpace;
}

void measure_message(ConversationPane& pane, std::span<const Message> messages, size_t i, bool group_chat,
                     const PaneMetrics& metrics) {
  const Message& m = messages[i];
  bool unknown = false;
  float h = 0;
  if (const auto event = m.item_type != 0 ? export_::describe_group_event(m, "You") : std::nullopt) {
    h = event_line_height(*event, metrics);
  } else {
    h = message_row_height(m, group_chat, metrics,
                           [&](const Attachment& a) { return known_thumbnail(pane, a, unknown); });
  }
  pane.message_height[i] = h;
  pane.message_flags[i] = static_cast<uint8_t>((fonts_pending() ? ConversationPane::kProvisional : 0) |
                                               (unknown ? ConversationPane::kUnknownPictures : 0));
}

void measure_day(ConversationPane& pane, uint32_t d, const PaneMetrics& metrics) {
  pane.day_height[d] = day_line_height(pane.day_texts[d], metrics);
  pane.day_flags[d] = fonts_pending() ? ConversationPane::kProvisional : 0;
}

float unit_height(const ConversationPane& pane, const PaneUnit& u) {
  return u.kind == PaneUnit::Kind::Day ? pane.day_height[u.index] : pane.message_height[u.index];
}

void recompute_tops(ConversationPane& pane, size_t from) {
  pane.tops.resize(pane.units.size() + 1);
  if (from == 0) pane.tops[0] = 0;
  for (size_t i = std::max<size_t>(from, 1); i <= pane.units.size(); ++i) {
    pane.tops[i] = pane.tops[i - 1] + unit_height(pane, pane.units[i - 1]);
  }
}

// Each message's sender as the search sees it (its label with "you" for
// own messages, and its address), lower-cased once per distinct sender.
// Own messages without a sender are 0 ("you"), received ones without a
// sender 1 ("unknown").  A sender is known by its handle; two messages of
// one handle carry the same handle, which is checked, so the pairs are
// exactly those the rule makes.
void lower_senders(ConversationPane& pane, std::span<const Message> messages) {
  pane.message_sender.clear();
  pane.message_sender.reserve(messages.size());
  pane.lowered_senders = {{"you", ""}, {"unknown", ""}};
  struct Known {
    const Handle* handle;
    uint32_t index;
  };
  std::unordered_map<int64_t, Known> own, received;  // by handle ROWID
  std::unordered_map<std::string, uint32_t> by_text;  // label, NUL, address: the rest
  for (const Message& m : messages) {
    uint32_t sender = m.is_from_me ? 0 : 1;
    if (m.sender) {
      const Handle& h = *m.sender;
      auto& known = m.is_from_me ? own : received;
      const auto it = known.find(h.rowid);
      if (it != known.end() && it->second.handle->id == h.id && it->second.handle->contact_name == h.contact_name) {
        sender = it->second.index;
      } else {
        const std::string label = qv::messages::sender_label(m, "you");
        std::string key = label;
        key += '\0';
        key += h.id;
        auto [text, added] = by_text.try_emplace(std::move(key), static_cast<uint32_t>(pane.lowered_senders.size()));
        if (added) pane.lowered_senders.emplace_back(unicode::to_lower(label), unicode::to_lower(h.id));
        sender = text->second;
        if (it == known.end()) known.emplace(h.rowid, Known{&h, sender});
      }
    }
    pane.message_sender.push_back(sender);
  }
}

bool matches(const ConversationPane& pane, size_t i) {
  if (pane.lowered_query.empty()) return true;
  const std::string& q = pane.lowered_query;
  const auto& [label, address] = pane.lowered_senders[pane.message_sender[i]];
  return pane.lowered_texts.text(i).find(q) != std::string_view::npos || label.find(q) != std::string::npos ||
         address.find(q) != std::string::npos;
}

// Brings the kept layout up to date with the messages, the widths, the
// fonts and the search text.  Heights not measured yet are guessed and
// marked stale; show_message_column measures them.
void update_layout(ConversationPane& pane, const app::App& app, bool group_chat, const PaneMetrics& metrics) {
  const std::span<const Message> messages(app.messages);
  bool rebuild = false;
  if (pane.chat != app.loaded_chat || pane.messages != messages.data() || pane.message_count != messages.size()) {
    const ConversationPane::Settings settings = pane.settings;
    pane = ConversationPane{};
    pane.settings = settings;
    pane.chat = app.loaded_chat;
    pane.messages = messages.data();
    pane.message_count = messages.size();
    assign_days(pane, messages);
    pane.lowered_texts.start(messages);
    pane.message_height.resize(messages.size());
    pane.message_flags.assign(messages.size(), ConversationPane::kStale);
    for (size_t i = 0; i < messages.size(); ++i) {
      pane.message_height[i] = estimate_message_height(messages[i], group_chat, metrics);
    }
    rebuild = true;
  }
  if (pane.pane_width != metrics.pane_width || pane.content_width != metrics.content_width) {
    // What was measured at the old width stands in until measured again.
    pane.pane_width = metrics.pane_width;
    pane.content_width = metrics.content_width;
    for (uint8_t& f : pane.message_flags) f |= ConversationPane::kStale;
    pane.day_height.assign(pane.day_texts.size(), 0.0f);
    pane.day_flags.assign(pane.day_texts.size(), 0);
    for (uint32_t d = 0; d < pane.day_texts.size(); ++d) measure_day(pane, d, metrics);
    rebuild = true;
  }
  if (const int builds = font_builds(); builds != pane.font_builds) {
    // Text measured while the fonts lacked some of its characters was
    // measured with stand-in glyphs; it is measured again now they are in.
    pane.font_builds = builds;
    for (uint8_t& f : pane.message_flags) {
      if (f & ConversationPane::kProvisional) f |= ConversationPane::kStale;
    }
    for (uint32_t d = 0; d < pane.day_texts.size(); ++d) {
      if (pane.day_flags[d] & ConversationPane::kProvisional) measure_day(pane, d, metrics);
    }
    rebuild = true;
  }
  if (pane.query != app.message_query) {
    pane.query = app.message_query;
    pane.lowered_query = unicode::to_lower(app.message_query);
    rebuild = true;
  }
  if (!rebuild) return;

  if (!pane.lowered_query.empty()) {
    pane.lowered_texts.wait();
    if (pane.message_sender.size() != messages.size()) lower_senders(pane, messages);
  }
  pane.units.clear();
  pane.stale_units = 0;
  pane.scan = 0;
  uint32_t previous_day = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (!matches(pane, i)) continue;
    const uint32_t day = pane.message_day[i];
    if (day != previous_day) {
      pane.units.push_back(PaneUnit{PaneUnit::Kind::Day, day});
      previous_day = day;
    }
    pane.units.push_back(PaneUnit{is_event(messages[i]) ? PaneUnit::Kind::Event : PaneUnit::Kind::Message,
                                  static_cast<uint32_t>(i)});
    if (pane.message_flags[i] & ConversationPane::kStale) ++pane.stale_units;
  }
  recompute_tops(pane, 0);
}

// The first unit whose bottom is below `y`.
size_t first_unit_below(const ConversationPane& pane, double y) {
  const auto it = std::upper_bound(pane.tops.begin() + 1, pane.tops.end(), y);
  return static_cast<size_t>(it - (pane.tops.begin() + 1));
}

// Measures units again (after decoding their pictures) and keeps what
// changes: the heights, the tops, and the view, which moves with a unit
// above its top so that what is seen stays where it is.
class Remeasure {
 public:
  Remeasure(ConversationPane& pane, app::App& app, bool group_chat, const PaneMetrics& metrics, double& view_top)
      : pane_(pane), app_(app), group_chat_(group_chat), metrics_(metrics), view_top_(view_top),
        top_(view_top) {}

  // Whether unit `u` needs measuring: stale, or holding pictures not
  // looked up yet (`with_pictures`: which are looked up now).
  bool wants(size_t u, bool with_pictures) const {
    const PaneUnit& unit = pane_.units[u];
    if (unit.kind == PaneUnit::Kind::Day) return false;
    const uint8_t f = pane_.message_flags[unit.index];
    return (f & ConversationPane::kStale) || (with_pictures && (f & ConversationPane::kUnknownPictures));
  }

  void measure(size_t u, bool with_pictures) {
    const PaneUnit& unit = pane_.units[u];
    if (with_pictures) look_up_pictures(app_.messages[unit.index]);
    const bool was_stale = pane_.message_flags[unit.index] & ConversationPane::kStale;
    const float before = pane_.message_height[unit.index];
    measure_message(pane_, app_.messages, unit.index, group_chat_, metrics_);
    if (was_stale) --pane_.stale_units;
    const double delta = pane_.message_height[unit.index] - before;
    if (delta == 0) return;
    first_changed_ = std::min(first_changed_, u);
    // The tops are those from before this round, as is top_.
    if (pane_.tops[u] < top_) view_top_ += delta;
  }

  // Decodes, side by side, the pictures that measuring the units meeting
  // [from, to) would look up one after another.
  void prefetch_pictures(double from, double to) {
    app_.thumbnails.prefetch(backup(), pictures_to_look_up(from, to, false));
  }

  // Starts decoding the pictures of the units meeting [from, to), the
  // nearest to `upward`'s end first, without waiting for them.
  void start_pictures(double from, double to, bool upward) {
    app_.thumbnails.start(backup(), pictures_to_look_up(from, to, upward));
  }

  // Brings the tops up to date; whether anything changed.
  bool finish() {
    if (first_changed_ == SIZE_MAX) return false;
    recompute_tops(pane_, first_changed_ + 1);
    first_changed_ = SIZE_MAX;
    top_ = view_top_;
    return true;
  }

 private:
  const backup::Backup* backup() const { return app_.loaded_backup ? &app_.loaded_backup->backup : nullptr; }

  // The pictures measuring the units meeting [from, to) would look up, in
  // the order of the units (`upward`: from the last).
  std::vector<const Attachment*> pictures_to_look_up(double from, double to, bool upward) const {
    std::vector<const Attachment*> wanted;
    for (size_t u = first_unit_below(pane_, from); u < pane_.units.size() && pane_.tops[u] < to; ++u) {
      if (!wants(u, true)) continue;
      for (const Attachment& a : app_.messages[pane_.units[u].index].attachments) {
        if (to_look_up(a)) wanted.push_back(&a);
      }
    }
    if (upward) std::reverse(wanted.begin(), wanted.end());
    return wanted;
  }

  // A shown picture the pane has not looked up yet.
  bool to_look_up(const Attachment& a) const {
    return !is_hidden(a) && images::is_image_name(a.filename) && !pane_.thumbnails.contains(a.rowid);
  }

  void look_up_pictures(const Message& m) {
    const backup::Backup* backup = this->backup();
    for (const Attachment& a : m.attachments) {
      if (!to_look_up(a)) continue;
      const images::Texture* texture = app_.thumbnails.lookup(backup, a);
      Thumbnail t{Thumbnail::State::FileRow};
      if (texture != nullptr) {
        const ImVec2 s = images::thumbnail_draw_size(texture->width(), texture->height());
        t = Thumbnail{Thumbnail::State::Picture, s.x, s.y};
      }
      pane_.thumbnails.emplace(a.rowid, t);
    }
  }

  ConversationPane& pane_;
  app::App& app_;
  bool group_chat_;
  const PaneMetrics& metrics_;
  double& view_top_;
  double top_;
  size_t first_changed_ = SIZE_MAX;
};

// Whether unit `u` meets [from, to).
bool meets(const ConversationPane& pane, size_t u, double from, double to) {
  return pane.tops[u] < to && pane.tops[u + 1] > from;
}

// Measures the units that meet [from, to); those that meet the view
// [seen_from, seen_to) with their pictures decoded.
bool settle_range(Remeasure& r, const ConversationPane& pane, double from, double to, double seen_from,
                  double seen_to) {
  const double seen_lo = std::max(from, seen_from);
  const double seen_hi = std::min(to, seen_to);
  if (seen_lo < seen_hi) r.prefetch_pictures(seen_lo, seen_hi);
  for (size_t u = first_unit_below(pane, from); u < pane.units.size() && pane.tops[u] < to; ++u) {
    const bool seen = meets(pane, u, seen_from, seen_to);
    if (r.wants(u, seen)) r.measure(u, seen);
  }
  return r.finish();
}

// The unit meeting [from, to) nearest the view [seen_from, seen_to) whose
// pictures are not looked up yet, if any.
std::optional<size_t> next_pictures(const ConversationPane& pane, double from, double to, double seen_from,
                                    double seen_to) {
  std::optional<size_t> best;
  double best_distance = 0;
  for (size_t u = first_unit_below(pane, from); u < pane.units.size() && pane.tops[u] < to; ++u) {
    const PaneUnit& unit = pane.units[u];
    if (unit.kind == PaneUnit::Kind::Day || !(pane.message_flags[unit.index] & ConversationPane::kUnknownPictures)) {
      continue;
    }
    const double distance = std::max(seen_from - pane.tops[u + 1], pane.tops[u] - seen_to);
    if (!best || distance < best_distance) {
      best = u;
      best_distance = distance;
    }
  }
  return best;
}

// Measures stale units anywhere, from where the last frame stopped, for
// about `budget` of time, or `units` of them when that is not 0.
void measure_in_background(Remeasure& r, ConversationPane& pane, std::chrono::steady_clock::duration budget,
                           size_t units) {
  if (pane.stale_units == 0 || pane.units.empty()) return;
  const auto until = std::chrono::steady_clock::now() + budget;
  size_t done = 0;
  for (size_t seen = 0; seen < pane.units.size() && pane.stale_units > 0; ++seen) {
    const size_t u = pane.scan;
    pane.scan = (pane.scan + 1) % pane.units.size();
    if (!r.wants(u, false)) continue;
    r.measure(u, false);
    ++done;
    if (units > 0) {
      if (done == units) break;
      continue;
    }
    // A clock read costs far less than a unit's layout, so it is read
    // often enough that one slow batch cannot run a frame past its budget.
    if (done % 8 == 0 && std::chrono::steady_clock::now() >= until) break;
  }
  r.finish();
}

// ---- Drawing ----------------------------------------------------------------------

// How far apart two scroll positions near `y` may be and still be one: half
// a point, or two steps of a float there.
double scroll_slack(double y) {
  const float f = static_cast<float>(y);
  return std::max(0.5, 2.0 * (static_cast<double>(std::nextafter(f, FLT_MAX)) - static_cast<double>(f)));
}

// What a click in the pane asks for.
struct Click {
  std::optional<int64_t> message;
  std::optional<Attachment> picture;
};

// Draws a message column's items.
class DrawSink : public ColumnSink {
 public:
  DrawSink(app::App& app, const Message& message, Click& click) : app_(app), message_(message), click_(click) {}

  void item(const ColumnItem& it) override {
    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImVec2 max(it.min.x + it.size.x, it.min.y + it.size.y);
    switch (it.kind) {
      case Kind::Bubble: {
        list->AddRectFilled(it.min, max, bubble_fill(message_), kBubbleRounding);
        if (app_.details_message == message_.rowid) {
          list->AddRect(it.min, max, widgets::kWhite, kBubbleRounding, 0, 2.0f);
        }
        break;
      }
      case Kind::BubbleClick: {
        ImGui::SetCursorScreenPos(it.min);
        if (ImGui::InvisibleButton("bubble", ImVec2(std::max(1.0f, it.size.x), std::max(1.0f, it.size.y))) &&
            !click_.message && !click_.picture) {
          click_.message = message_.rowid;
        }
        app_.messages_view.pane.drawn.push_back({message_.rowid, it.min, max});
        break;
      }
      case Kind::Picture: picture(it, max); break;
      case Kind::EditBox:
        list->AddRectFilled(it.min, max, kEditFill, kEditRounding);
        list->AddRect(it.min, max, kEditStroke, kEditRounding, 0, 1.0f);
        break;
      case Kind::Sender:
      case Kind::EditDate:
      case Kind::UnsentNote:
      case Kind::Footer: text(list, it, kSmall, widgets::kGrey, false); break;
      case Kind::Subject: text(list, it, kBody, widgets::kWhite, true); break;
      case Kind::Text:
      case Kind::EditText: text(list, it, kBody, widgets::kWhite, false); break;
      case Kind::FileRow: text(list, it, kSmall, widgets::kWhite, false); break;
      case Kind::NoText: text(list, it, kSmall, kNoTextColour, false); break;
      case Kind::EditTitle: text(list, it, kSmall, kEditTitle, true); break;
      case Kind::Deleted: text(list, it, kSmall, widgets::kDeletedColour, true); break;
    }
  }

 private:
  static void text(ImDrawList* list, const ColumnItem& it, float points, ImU32 colour, bool strong) {
    widgets::draw_text(list, it.min, it.text, points, colour, strong, it.wrap);
  }

  void picture(const ColumnItem& it, ImVec2 max) {
    const Attachment& a = message_.attachments[it.attachment];
    const backup::Backup* backup = app_.loaded_backup ? &app_.loaded_backup->backup : nullptr;
    const images::Texture* texture = app_.thumbnails.lookup(backup, a);
    if (texture == nullptr) {
      // Decoded once, it no longer decodes: the bubble shows its file row
      // from the next frame on.
      ConversationPane& pane = app_.messages_view.pane;
      pane.thumbnails.insert_or_assign(a.rowid, Thumbnail{Thumbnail::State::FileRow});
      uint8_t& flags = pane.message_flags[static_cast<size_t>(&message_ - app_.messages.data())];
      if (!(flags & ConversationPane::kStale)) ++pane.stale_units;
      flags |= ConversationPane::kStale;
      return;
    }
    ImGui::GetWindowDrawList()->AddImageRounded(texture->id(), it.min, max, ImVec2(0, 0), ImVec2(1, 1),
                                                widgets::kWhite, kPictureRounding);
    ImGui::PushID(static_cast<int>(it.attachment));
    ImGui::SetCursorScreenPos(it.min);
    const bool clicked =
        ImGui::InvisibleButton("picture", ImVec2(std::max(1.0f, it.size.x), std::max(1.0f, it.size.y)));
    if (ImGui::IsItemHovered()) {
      ImGui::BeginTooltip();
      widgets::label("Click to enlarge");
      ImGui::EndTooltip();
    }
    ImGui::PopID();
    if (clicked) {
      click_.message.reset();
      click_.picture = a;
    }
  }

  app::App& app_;
  const Message& message_;
  Click& click_;
};

// Only the width: a sink that draws nothing.
class NoSink : public ColumnSink {
 public:
  void item(const ColumnItem&) override {}
};

// A centred small grey line, slanted when `italic`.
void centred_line(ImVec2 at, std::string_view text, bool italic) {
  ImGui::SetCursorScreenPos(at);
  ImDrawList* list = ImGui::GetWindowDrawList();
  const int first = list->VtxBuffer.Size;
  widgets::centred_label(text, TextStyle::Small, kSmall, widgets::kGrey);
  if (!italic) return;
  // Each glyph is one quad of four vertices: lean its top to the right.
  for (int q = first; q + 3 < list->VtxBuffer.Size; q += 4) {
    float bottom = list->VtxBuffer[q].pos.y;
    for (int v = q + 1; v < q + 4; ++v) bottom = std::max(bottom, list->VtxBuffer[v].pos.y);
    for (int v = q; v < q + 4; ++v) list->VtxBuffer[v].pos.x += (bottom - list->VtxBuffer[v].pos.y) * kItalicSlant;
  }
}

void show_day_separator(ImVec2 at, std::string_view text) { centred_line(at, text, /*italic=*/true); }

void show_event_line(ImVec2 at, std::string_view text) { centred_line(at, text, /*italic=*/false); }

// The column of one message from `origin`: sender line, bubble, edit box,
// deleted line, footer.
void show_message_bubble(app::App& app, const Message& message, ImVec2 origin, bool group_chat,
                         const PaneMetrics& metrics, Click& click) {
  const ConversationPane& pane = app.messages_view.pane;
  DrawSink sink(app, message, click);
  lay_out_column(message, group_chat, metrics,
                 [&](const Attachment& a) {
                   bool unknown = false;
                   return known_thumbnail(pane, a, unknown);
                 },
                 origin, &sink);
}

// A message's column against the right edge (own messages) or the left.
void show_message_row(app::App& app, const Message& message, ImVec2 at, bool group_chat, const PaneMetrics& metrics,
                      Click& click) {
  float x = at.x;
  if (message.is_from_me) {
    const ConversationPane& pane = app.messages_view.pane;
    NoSink measure;
    const ColumnSize size = lay_out_column(message, group_chat, metrics,
                                           [&](const Attachment& a) {
                                             bool unknown = false;
                                             return known_thumbnail(pane, a, unknown);
                                           },
                                           at, &measure);
    x = at.x + metrics.content_width - size.width;
  }
  show_message_bubble(app, message, ImVec2(x, at.y), group_chat, metrics, click);
}

void draw_unit(app::App& app, const PaneUnit& unit, ImVec2 at, bool group_chat, const PaneMetrics& metrics,
               Click& click) {
  const ConversationPane& pane = app.messages_view.pane;
  if (unit.kind == PaneUnit::Kind::Day) {
    show_day_separator(ImVec2(at.x, at.y + kDaySpace), pane.day_texts[unit.index]);
    return;
  }
  const Message& m = app.messages[unit.index];
  if (unit.kind == PaneUnit::Kind::Event) {
    show_event_line(at, export_::describe_group_event(m, "You").value_or(std::string()));
    return;
  }
  ImGui::PushID(static_cast<int>(unit.index));
  show_message_row(app, m, at, group_chat, metrics, click);
  ImGui::PopID();
}

// "{service}  {participants}": contact names, else addresses.
std::string participants_line(const Chat& chat) {
  std::string line(label(chat.service));
  line += "  ";
  for (size_t i = 0; i < chat.participants.size(); ++i) {
    const Handle& h = chat.participants[i];
    if (i > 0) line += ", ";
    line += h.contact_name ? *h.contact_name : h.id;
  }
  return line;
}

// The title and the participants line; gives the column's rectangle.
ConversationPane::Box show_participants(const Chat& chat, const std::string& title) {
  ImGui::BeginGroup();
  widgets::sized_label(title, 17.0f, widgets::kTextColour, /*strong=*/true);
  widgets::label(participants_line(chat), TextStyle::Small, widgets::kGrey);
  ImGui::EndGroup();
  return ConversationPane::Box{ImGui::GetItemRectMin(), ImGui::GetItemRectMax()};
}

// The hint at the right end of a header row of `height` starting at `top`,
// when it fits there beside the texts that end at `texts_right`.  Gives
// where it was drawn.
std::optional<ConversationPane::Box> show_conversation_hint(float top, float height, float texts_right) {
  constexpr std::string_view kHint = "Click a message for details, click a photo to enlarge";
  const ImVec2 size = widgets::text_size(kHint, kSmall);
  const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
  const ImVec2 at(right - size.x, top + (height - size.y) * 0.5f);
  if (at.x < texts_right + ImGui::GetStyle().ItemSpacing.x) return std::nullopt;
  widgets::draw_text(ImGui::GetWindowDrawList(), at, kHint, kSmall, widgets::kGrey);
  return ConversationPane::Box{at, ImVec2(at.x + size.x, at.y + size.y)};
}

struct HeaderDrawn {
  ConversationPane::Box texts;
  std::optional<ConversationPane::Box> hint;
};

HeaderDrawn show_conversation_header(const Chat& chat) {
  const std::string title = qv::messages::chat_title(chat);
  const ImVec2 start = ImGui::GetCursorScreenPos();
  HeaderDrawn drawn;
  ImGui::BeginGroup();
  widgets::initials_avatar(title, 40.0f);
  ImGui::SameLine();
  drawn.texts = show_participants(chat, title);
  ImGui::EndGroup();
  drawn.hint = show_conversation_hint(start.y, ImGui::GetItemRectSize().y, drawn.texts.max.x);
  return drawn;
}

// The scroll area with the units in view.  Gives what was clicked.
Click show_message_column(app::App& app, bool group_chat, const PaneMetrics& metrics) {
  ConversationPane& pane = app.messages_view.pane;
  pane.drawn.clear();
  pane.shown_frame = ImGui::GetFrameCount();
  Click click;

  ImGui::SetNextWindowContentSize(ImVec2(0.0f, static_cast<float>(pane.tops.back() + kEndSpace)));
  ImGui::BeginChild("conversation-scroll", ImVec2(0.0f, 0.0f), false,
                    pane.scrollbar ? ImGuiWindowFlags_AlwaysVerticalScrollbar : ImGuiWindowFlags_NoScrollbar);
  const double view_height = ImGui::GetWindowHeight();
  const ImVec2 origin = ImGui::GetWindowPos();
  const double scroll = ImGui::GetScrollY();
  auto max_scroll = [&] { return std::max(0.0, pane.tops.back() + kEndSpace - view_height); };

  // Where the view stands: where the user put it this frame, else where the
  // last frame left it; at the end while it sticks there.
  const double expected = std::clamp(pane.view_top, 0.0, max_scroll());
  // ImGui keeps the scroll position as a float: far down a long
  // conversation two positions a float apart are the same.
  const double slack = scroll_slack(expected);
  const bool user_moved = std::abs(scroll - expected) > slack;
  double view_top = user_moved ? scroll : expected;
  const bool stick = pane.fresh || (!user_moved && pane.stuck && pane.lowered_query.empty());
  if (stick) view_top = max_scroll();

  // The units near the view are measured before they are drawn, those in
  // view with their pictures; then, for a while, stale ones anywhere.
  Remeasure remeasure(pane, app, group_chat, metrics, view_top);
  const double margin = view_height * kPictureLookahead;
  auto settle = [&] {
    for (int pass = 0; pass < 4; ++pass) {
      if (!settle_range(remeasure, pane, view_top - margin, view_top + view_height + margin, view_top,
                        view_top + view_height)) {
        break;
      }
      view_top = stick ? max_scroll() : std::clamp(view_top, 0.0, max_scroll());
    }
  };
  settle();
  // A turning wheel decodes what comes into view within its frame; the
  // pictures it is heading for are started now, so that those frames
  // mostly find them done.
  if (user_moved && scroll < expected) {
    remeasure.start_pictures(view_top - kPictureReadAhead * view_height, view_top, true);
  } else if (user_moved && scroll > expected) {
    remeasure.start_pictures(view_top + view_height, view_top + (1.0 + kPictureReadAhead) * view_height, false);
  }
  measure_in_background(remeasure, pane, kMeasureBudget, pane.settings.measure_units);
  view_top = stick ? max_scroll() : std::clamp(view_top, 0.0, max_scroll());
  // The pictures next to the view, once it stands still.
  auto ahead = [&] {
    return next_pictures(pane, view_top - margin, view_top + view_height + margin, view_top, view_top + view_height);
  };
  if (user_moved) pane.moved_at = ImGui::GetTime();
  if (ImGui::GetTime() - pane.moved_at >= ConversationPane::kStillBeforeAhead) {
    if (const auto u = ahead()) {
      remeasure.measure(*u, true);
      remeasure.finish();
      view_top = stick ? max_scroll() : std::clamp(view_top, 0.0, max_scroll());
      settle();
    }
  }
  pane.pictures_ahead = ahead().has_value();

  if (pane.settings.draw_every_unit) {
    // Every unit laid out from the top, measured afresh, as if nothing were
    // kept; those in view are drawn.
    double y = 0;
    for (const PaneUnit& unit : pane.units) {
      if (y < view_top + view_height && y + 2 * view_height > view_top) {
        draw_unit(app, unit, ImVec2(origin.x, static_cast<float>(origin.y + y - view_top)), group_chat, metrics,
                  click);
      }
      if (unit.kind == PaneUnit::Kind::Day) {
        y += day_line_height(pane.day_texts[unit.index], metrics);
      } else if (unit.kind == PaneUnit::Kind::Event) {
        y += event_line_height(export_::describe_group_event(app.messages[unit.index], "You").value_or(""), metrics);
      } else {
        y += message_row_height(app.messages[unit.index], group_chat, metrics, [&](const Attachment& a) {
          bool unknown = false;
          return known_thumbnail(pane, a, unknown);
        });
      }
    }
  } else {
    for (size_t u = first_unit_below(pane, view_top); u < pane.units.size() && pane.tops[u] < view_top + view_height;
         ++u) {
      draw_unit(app, pane.units[u], ImVec2(origin.x, static_cast<float>(origin.y + pane.tops[u] - view_top)),
                group_chat, metrics, click);
    }
  }

  // ImGui takes the place the frame was drawn from as its own at once, so
  // that the wheel and the scroll bar of the next frame start from it.
  ImGui::GetCurrentWindow()->Scroll.y = static_cast<float>(view_top);
  ImGui::EndChild();
  pane.view_top = view_top;
  pane.stuck = view_top >= max_scroll() - scroll_slack(view_top);
  pane.fresh = false;
  return click;
}

}  // namespace

void show_conversation(app::App& app) {
  if (!app.selected_chat) {
    widgets::empty_state("Select a conversation",
                         "Messages, attachments and tapbacks are read directly from the backup.");
    return;
  }
  if (!app.loaded_backup) return;
  const std::vector<Chat>& chats = app.loaded_backup->chats;
  const auto chat =
      std::find_if(chats.begin(), chats.end(), [&](const Chat& c) { return c.rowid == *app.selected_chat; });
  if (chat == chats.end()) return;

  const HeaderDrawn header = show_conversation_header(*chat);
  widgets::separator();

  ConversationPane& pane = app.messages_view.pane;
  // A helper started on the messages below reads them until it has copied
  // their texts: this frame, which changes none of them, waits for that
  // before the messages may change.
  struct WaitCopied {
    LoweredTexts& texts;
    ~WaitCopied() { texts.wait_copied(); }
  } wait_copied{pane.lowered_texts};
  PaneMetrics metrics;
  metrics.pane_width = ImGui::GetContentRegionAvail().x;
  metrics.spacing = ImGui::GetStyle().ItemSpacing.y;
  auto lay_out = [&] {
    metrics.content_width = std::max(0.0f, metrics.pane_width - (pane.scrollbar ? ImGui::GetStyle().ScrollbarSize : 0));
    update_layout(pane, app, chat->is_group, metrics);
  };
  lay_out();
  // The scroll bar shows only while the column is taller than the view.
  // Without it the column is wider and so no taller, and with it narrower
  // and no shorter: the choice does not flip back and forth.
  if (const bool needed = pane.tops.back() + kEndSpace > ImGui::GetContentRegionAvail().y; needed != pane.scrollbar) {
    pane.scrollbar = needed;
    lay_out();
  }
  const Click click = show_message_column(app, chat->is_group, metrics);
  pane.header_texts = header.texts;
  pane.header_hint = header.hint;

  if (click.picture) {
    app.open_image_viewer(*click.picture);
  } else if (click.message) {
    if (app.details_message == click.message) app.details_message.reset();
    else app.details_message = click.message;
  }
}

}  // namespace qv::views::messages
