// The Recovered page.
//
// A card, top to bottom (each line after the first 6 points below the one
// before it, as ImGui lays out items):
//
//   8    margin
//   15   header: kind word (strong, its colour)  date (small grey)  title  •  sender (small)
//   ..   "Current: {text}" (white, wrapped) or, deleted without text, a grey note
//   ..   "Version {n} ({time}): {text}" per earlier version (yellow, wrapped)
//   12   the unsent note, when part of the message was unsent
//   12   "Deleted {date}", when it was deleted
//   8    margin
//
// One function (layout_card) measures a card and draws it, so the height a
// frame reserves for a card is the height it draws.
#include "views/recovered.h"

#include <imgui_internal.h>

#include <fmt/format.h>

#include <algorithm>
#include <cfloat>

#include "app/app.h"
#include "qv/unicode.h"
#include "views/page_files.h"
#include "widgets/widgets.h"

namespace qv::views::recovered {
namespace {

using widgets::TextStyle;

constexpr float kCardMarginX = 10.0f;
constexpr float kCardMarginY = 8.0f;
constexpr float kCardRounding = 8.0f;
constexpr float kCardGap = 4.0f;  // below each card
constexpr float kFilterWidth = 260.0f;
// Shared by the word "Edited" in the header and the version lines below it, which ties the two
// together by colour.
constexpr ImU32 kVersionColour = widgets::rgb(240, 200, 64);
constexpr const char* kCardDate = "%b %-d, %Y %-I:%M %p";
constexpr const char* kVersionTime = "%-I:%M:%S %p";
constexpr const char* kCsvDate = "%Y-%m-%d %H:%M:%S";

float line_spacing() { return ImGui::GetStyle().ItemSpacing.y; }

// A block of text at `pos`, wrapped at `wrap_width`; drawn only when `list`
// is given.  Gives its height.
float text_block(ImDrawList* list, ImVec2 pos, std::string_view text, TextStyle style, ImU32 colour,
                 float wrap_width) {
  // Measuring and drawing use the same font, size, shown text and wrap width, so the height
  // returned is the height painted.
  ImFont* f = widgets::font(style);
  const float size = widgets::style_size(style);
  const std::string_view s = widgets::shown(text, style);
  const char* end = s.data() + s.size();
  // The width limit is FLT_MAX because that limit would cut the text short; only wrap_width should
  // break lines.
  const ImVec2 extent = f->CalcTextSizeA(size, FLT_MAX, wrap_width, s.data(), end);
  if (list != nullptr) list->AddText(f, size, pos, colour, s.data(), end, wrap_width);
  return std::max(extent.y, size);
}

// Measures the card of `find` at `width`, and draws it from `origin` when
// `list` is given.  Gives its height.
float layout_card(const RecoveredMessage& find, float width, ImDrawList* list, ImVec2 origin) {
  // ImGui takes a wrap width of 0 as no wrapping at all, so a very narrow card still wraps at 1.
  const float inner = std::max(1.0f, width - 2.0f * kCardMarginX);
  const float x = origin.x + kCardMarginX;
  float y = origin.y + kCardMarginY;
  if (list != nullptr) show_recovered_row_header(list, find, ImVec2(x, y), inner);
  // The header counts as one body line whether or not it is drawn; show_recovered_row_header clips
  // itself to that height.
  y += widgets::style_size(TextStyle::Body);
  for (const CardLine& line : card_lines(find)) {
    // Spacing goes before each line, so none is left after the last. With body text 15 high, small
    // text 12 and spacing 6, a deleted message with one line of text is 8 + 15 + 6 + 15 + 6 + 12 +
    // 8 = 70 high.
    y += line_spacing();
    y += text_block(list, ImVec2(x, y), line.text, line.style, line.colour, inner);
  }
  // Taking off the origin makes the height the same wherever the card stands, as card_height
  // measures from zero.
  return y + kCardMarginY - origin.y;
}

bool any_contains(const std::vector<std::string>& texts, std::string_view lowered_filter) {
  return std::any_of(texts.begin(), texts.end(),
                     [&](const std::string& t) { return t.find(lowered_filter) != std::string::npos; });
}

// The scroll area of the shown cards; gives the find clicked in this frame.
const RecoveredMessage* show_cards(RecoveredState& state) {
  // Will point into state.items, so it is good only until that list is changed or replaced.
  const RecoveredMessage* clicked = nullptr;
  ImGui::BeginChild("recovered-cards", ImVec2(0.0f, 0.0f), false);
  const std::vector<RecoveredMessage>& items = *state.items;
  // Per find, the lower-cased texts are made once rather than in every frame. A height of -1 means
  // not measured yet.
  std::vector<CardCache>& cards =
      state.cards.of(items, [](const RecoveredMessage& find) { return CardCache{filter_texts(find), -1.0f}; });
  const float width = std::max(1.0f, ImGui::GetContentRegionAvail().x);
  // Wrapping makes every height depend on the width, so a resize forgets them all. Each is
  // measured again when the loop next reaches its card.
  if (state.card_width != width) {
    for (CardCache& card : cards) card.height = -1.0f;
    state.card_width = width;
  }
  const std::string lowered = unicode::to_lower(state.filter);
  const float top = ImGui::GetCursorPosY();
  // The scroll offset and the cursor position share one scale, from the top of the content, so
  // cards can be compared with the view directly.
  const float view_min = ImGui::GetScrollY();
  const float view_max = view_min + ImGui::GetWindowHeight();
  float y = 0.0f;
  for (size_t i = 0; i < items.size(); ++i) {
    if (!lowered.empty() && !any_contains(cards[i].lowered, lowered)) continue;
    float& h = cards[i].height;
    // Measured even when the card is out of view, because the positions of all later cards and the
    // length of the scroll bar depend on it.
    if (h < 0.0f) h = card_height(items[i], width);
    // A card is laid out as soon as any part of it is in view: with the view from 500 to 900, one
    // from 440 to 510 is laid out and one starting at 901 is not.
    if (top + y + h >= view_min && top + y <= view_max) {
      ImGui::SetCursorPosY(top + y);
      // Every card's button is called "card", so the position in the list tells them apart. It is
      // the position in the full list, which stays the same while the filter changes.
      ImGui::PushID(static_cast<int>(i));
      if (show_recovered_row(items[i], h)) clicked = &items[i];
      ImGui::PopID();
    }
    y += h + kCardGap;
  }
  // The content is as tall as every shown card, laid out or not.
  ImGui::SetCursorPosY(top + y);
  ImGui::EndChild();
  return clicked;
}

}  // namespace

// ---- Finds ------------------------------------------------------------------

RecoveredKind recovered_kind(const Message& m) {
  // One message can be several kinds at once. Deleted wins over edited, and unsent is what
  // remains, without a test of its own.
  if (m.deleted_date) return RecoveredKind::Deleted;
  if (!m.edit_history.empty()) return RecoveredKind::Edited;
  return RecoveredKind::Unsent;
}

std::string_view kind_word(RecoveredKind kind) {
  switch (kind) {
    case RecoveredKind::Deleted: return "Deleted";
    case RecoveredKind::Edited: return "Edited";
    case RecoveredKind::Unsent: return "Unsent";
  }
  // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
  // when a kind is added and not handled.
  return "Unsent";
}

ImU32 kind_colour(RecoveredKind kind) {
  switch (kind) {
    case RecoveredKind::Deleted: return widgets::kDeletedColour;
    case RecoveredKind::Edited: return kVersionColour;
    case RecoveredKind::Unsent: return widgets::rgb(192, 192, 192);
  }
  return widgets::rgb(192, 192, 192);
}

// Unlike recovered_kind, counts a message under every kind that fits: one edited and then deleted
// adds to both. The three numbers can therefore add up to more than the list holds.
RecoveredCounts count_finds(const std::vector<RecoveredMessage>& items) {
  RecoveredCounts c;
  for (const RecoveredMessage& find : items) {
    const Message& m = find.message;
    if (m.deleted_date) ++c.deleted;
    if (!m.edit_history.empty()) ++c.edited;
    if (m.date_retracted || m.has_unsent_part) ++c.unsent;
  }
  return c;
}

std::string counts_text(const RecoveredCounts& c) {
  return fmt::format("{} deleted  \u2022  {} edited  \u2022  {} unsent", c.deleted, c.edited, c.unsent);
}

std::vector<RecoveredMessage> scan_recovered_messages(MessageDatabase& db) {
  // The chat list, and the finds of each conversation with messages.
  auto found = qv::messages::list_recovered_messages(db);
  // A failed read gives an empty list, as does a backup without finds.
  if (!found) return {};
  std::vector<RecoveredMessage> finds;
  for (size_t i = 0; i < found->chats.size(); ++i) {
    // messages[i] holds the finds of chats[i].
    std::vector<Message>& list = found->messages[i];
    if (list.empty()) continue;
    const Chat& chat = found->chats[i];
    const std::string title = qv::messages::chat_title(chat);
    // The title is copied into each find and the message moved, so the finds do not depend on
    // `found`, which ends with this function.
    for (Message& m : list) finds.push_back(RecoveredMessage{title, chat.rowid, std::move(m)});
  }
  sort_by_date(finds);
  return finds;
}

void sort_by_date(std::vector<RecoveredMessage>& items) {
  std::stable_sort(items.begin(), items.end(), [](const RecoveredMessage& a, const RecoveredMessage& b) {
    const auto& da = a.message.date;
    const auto& db = b.message.date;
    // Newest first. When just one has a date it goes first, and two without dates count as equal,
    // which keeps the ordering consistent as the sort requires. Being stable, the sort leaves
    // equal finds in the order of their conversations.
    if (da && db) return *da > *db;
    return da.has_value() && !db.has_value();
  });
}

std::vector<std::string> filter_texts(const RecoveredMessage& find) {
  const Message& m = find.message;
  std::vector<std::string> texts;
  // Room for the title, the sender, the current text and one text per version. Absent texts are
  // skipped, so a position in the result says nothing about which text it is.
  texts.reserve(3 + m.edit_history.size());
  texts.push_back(unicode::to_lower(find.chat_title));
  texts.push_back(unicode::to_lower(qv::messages::sender_label(m, "me")));
  if (m.text) texts.push_back(unicode::to_lower(*m.text));
  for (const EditEntry& e : m.edit_history) {
    if (e.text) texts.push_back(unicode::to_lower(*e.text));
  }
  return texts;
}

// Builds the texts anew on each call; show_cards applies the same test to its cached ones.
bool filter_recovered(const RecoveredMessage& find, std::string_view lowered_filter) {
  return lowered_filter.empty() || any_contains(filter_texts(find), lowered_filter);
}

std::string recovered_csv(const std::vector<RecoveredMessage>& items) {
  // The column names stand unquoted, while every field below is quoted, so commas and line breaks
  // in a message stay inside their field. The order of the appends has to follow this line.
  std::string out = "date,chat,sender,kind,current_text,earlier_versions,deleted_on\n";
  std::string versions;
  for (const RecoveredMessage& find : items) {
    const Message& m = find.message;
    versions.clear();
    for (size_t i = 0; i < m.edit_history.size(); ++i) {
      const EditEntry& e = m.edit_history[i];
      // Only between versions, so all of them fit one field: "[2024-05-27 18:02:11] Hi ||
      // [2024-05-27 18:03:40] (not recoverable)".
      if (i != 0) versions += " || ";
      versions += fmt::format("[{}] {}", widgets::format_timestamp(e.date, kCsvDate),
                              e.text ? std::string_view(*e.text) : std::string_view("(not recoverable)"));
    }
    append_quoted_field(out, widgets::format_timestamp(m.date, kCsvDate));
    out.push_back(',');
    append_quoted_field(out, find.chat_title);
    out.push_back(',');
    append_quoted_field(out, qv::messages::sender_label(m, "Me"));
    out.push_back(',');
    append_quoted_field(out, kind_word(recovered_kind(m)));
    out.push_back(',');
    // A message without text gives an empty quoted field, the same as one whose text is empty.
    append_quoted_field(out, m.text ? std::string_view(*m.text) : std::string_view());
    out.push_back(',');
    append_quoted_field(out, versions);
    out.push_back(',');
    append_quoted_field(out, widgets::format_timestamp(m.deleted_date, kCsvDate));
    out.push_back('\n');
  }
  return out;
}

// ---- The page ---------------------------------------------------------------

void show_recovered_page(app::App& app) {
  if (!app.loaded_backup) return;
  RecoveredState& state = app.recovered;
  // Filled even when nothing was found, so the scan over all conversations runs once and not in
  // every frame.
  if (!state.items) {
    state.items = scan_recovered_messages(app.loaded_backup->db);
    // The cached texts and heights are matched to the finds by position and would be wrong for a
    // new list.
    state.cards.reset();
    app.status = fmt::format("Scanned all conversations: {} edited, unsent or deleted messages found",
                             state.items->size());
  }
  widgets::section_heading("Recovered",
                           "Messages that were edited (with their earlier versions), unsent, or deleted but still in "
                           "Recently Deleted when the backup was made.");
  show_recovered_toolbar(app);
  widgets::add_space(6.0f);
  if (const RecoveredMessage* clicked = show_cards(state)) {
    // Copied out first, so that nothing after this reads the find through a pointer into the list.
    const int64_t chat = clicked->chat_id;
    app.section = app::Section::Messages;
    app.selected_chat = chat;
    app.select_conversation(chat);
  }
}

void show_recovered_toolbar(app::App& app) {
  RecoveredState& state = app.recovered;
  widgets::page_input_text("##recovered-filter", &state.filter, kFilterWidth, "Filter by person, chat or text");
  ImGui::SameLine();
  static const std::vector<RecoveredMessage> kNone;
  // The counts cover the whole list, not just the cards the filter leaves, and are made anew in
  // each frame.
  widgets::label(counts_text(count_finds(state.items ? *state.items : kNone)), TextStyle::Small, widgets::kGrey);
  ImGui::SameLine();
  if (widgets::button("Export list as CSV\u2026")) export_recovered_csv(app);
}

void export_recovered_csv(app::App& app) {
  static const std::vector<RecoveredMessage> kNone;
  // The whole list is exported, whatever the filter shows. The two lambdas below refer to this
  // local, so they have to be called before the function returns.
  const std::vector<RecoveredMessage>& items = app.recovered.items ? *app.recovered.items : kNone;
  export_text_file(
      app, "Export recovered messages to", "recovered-messages.csv", [&] { return recovered_csv(items); },
      [&](const std::string& path) { return fmt::format("Wrote {} recovered messages to {}", items.size(), path); });
}

// ---- Cards ------------------------------------------------------------------

std::vector<CardLine> card_lines(const RecoveredMessage& find) {
  const Message& m = find.message;
  std::vector<CardLine> lines;
  // A message can give no lines at all, for example one retracted, with no text, earlier versions
  // or unsent part. Its card is then just the header between its margins.
  if (m.text) {
    lines.push_back({fmt::format("Current: {}", *m.text), TextStyle::Body, widgets::kWhite});
  } else if (m.deleted_date) {
    lines.push_back({"(no text, attachment-only or app message)", TextStyle::Small, widgets::kGrey});
  }
  for (size_t i = 0; i < m.edit_history.size(); ++i) {
    const EditEntry& e = m.edit_history[i];
    // Versions are numbered from 1 in the order they are stored, and one whose text is lost keeps
    // its number.
    lines.push_back({fmt::format("Version {} ({}): {}", i + 1, widgets::format_timestamp(e.date, kVersionTime),
                                 e.text ? std::string_view(*e.text) : std::string_view("(not recoverable)")),
                     TextStyle::Body, kVersionColour});
  }
  if (m.has_unsent_part) {
    lines.push_back(
        {"Part of this message was unsent; the text is gone from the database.", TextStyle::Small, widgets::kGrey});
  }
  if (m.deleted_date) {
    lines.push_back({fmt::format("Deleted {}", widgets::format_timestamp(m.deleted_date, kCardDate)),
                     TextStyle::Small, widgets::kGrey});
  }
  return lines;
}

float card_height(const RecoveredMessage& find, float width) {
  // Without a draw list layout_card paints nothing, so the origin does not matter.
  return layout_card(find, width, nullptr, ImVec2(0.0f, 0.0f));
}

bool show_recovered_row(const RecoveredMessage& find, float height) {
  // Read before the button, which moves the cursor on. `height` has to come from card_height at
  // this same width, or the text is cut off or leaves a gap.
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const float width = std::max(1.0f, ImGui::GetContentRegionAvail().x);
  const bool clicked = ImGui::InvisibleButton("card", ImVec2(width, height));
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImVec2 max(pos.x + width, pos.y + height);
  // A draw list paints in the order of its calls, so the panel has to come before the text.
  list->AddRectFilled(pos, max, widgets::kPanelFill, kCardRounding);
  list->PushClipRect(pos, max, true);
  layout_card(find, width, list, pos);
  list->PopClipRect();
  return clicked;
}

void show_recovered_row_header(ImDrawList* list, const RecoveredMessage& find, ImVec2 pos, float width) {
  const Message& m = find.message;
  const RecoveredKind kind = recovered_kind(m);
  const float body = widgets::style_size(TextStyle::Body);
  const float small = widgets::style_size(TextStyle::Small);
  const float gap = ImGui::GetStyle().ItemSpacing.x;
  // Small text stands on the body text's baseline.
  const float small_y = pos.y + (widgets::font(TextStyle::Body)->Ascent * body / widgets::font(TextStyle::Body)->FontSize) -
                        (widgets::font(TextStyle::Small)->Ascent * small / widgets::font(TextStyle::Small)->FontSize);
  // The header never wraps: a long title or sender is cut at the right edge, which keeps the
  // header at the one line layout_card counts for it.
  list->PushClipRect(pos, ImVec2(pos.x + width, pos.y + body), true);
  float x = pos.x;
  const std::string_view word = kind_word(kind);
  widgets::draw_text(list, pos, word, body, kind_colour(kind), /*strong=*/true);
  // text_size is not told that the word is drawn strong, so 1 is added to its width before the
  // gap.
  x += widgets::text_size(word, body).x + 1.0f + gap;
  const std::string date = widgets::format_timestamp(m.date, kCardDate);
  widgets::draw_text(list, ImVec2(x, small_y), date, small, widgets::kGrey);
  x += widgets::text_size(date, small).x + gap;
  widgets::draw_text(list, ImVec2(x, small_y),
                     fmt::format("{}  \u2022  {}", find.chat_title, qv::messages::sender_label(m, "Me")), small,
                     widgets::kTextColour);
  list->PopClipRect();
}

}  // namespace qv::views::recovered
