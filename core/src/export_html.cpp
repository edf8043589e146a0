// The HTML pages of an export: messages.html per conversation, laid out like
// a phone's messages app, and index.html linking every written conversation.
//
// Each page is complete in itself: one embedded style sheet, no scripts,
// nothing loaded from elsewhere but the conversation's copied attachments,
// which are referenced by relative links.  Every text that comes from the
// backup is escaped before it enters the markup; texts that become link
// targets are percent-encoded for "%" and "#" first, the two characters a
// sanitized file name can still hold that would change what a relative URL
// path means.
//
// A page is built completely in memory and written with one write.
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>

#include "export_internal.h"
#include "platform/platform.h"
#include "qv/export_.h"

namespace qv::export_ {
namespace {

// The style sheet both pages embed: a line break, then one rule a line.
//
// A message's column (the row's one child) holds the bubble and the lines
// under it and takes at most 72 % of the row (80 % on paper); the bubble is
// as wide as its own text within it, so short texts stay on one line, and
// what it holds (pictures, players) is never wider than the bubble.
// Attachments are capped at 320 px on the box that holds them: a cap on
// the picture itself would be taken as a percentage when the bubble sizes
// to its content.  The small notes inside a bubble ("(no text)", "(edited)",
// "(unsent)", a file not in the backup) are dark on the blue and green
// fills and a darker grey on the grey one: each at a contrast of 4.5:1 or
// more, where the page's grey would be 1.1:1 on blue.  On paper the
// bubbles keep their fills, SMS green included.
constexpr std::string_view kStyleSheet =
    "\n"
    ":root{--me:#0b84ff;--them:#e9e9eb;--themtext:#000;--bg:#fff;--muted:#8e8e93;font-family:-apple-system,"
    "BlinkMacSystemFont,\"Segoe UI\",Roboto,Helvetica,Arial,sans-serif}\n"
    "body{margin:0;background:var(--bg);color:#111}\n"
    ".wrap{max-width:820px;margin:0 auto;padding:16px 20px}\n"
    "header{border-bottom:1px solid #ddd;padding-bottom:10px;margin-bottom:14px}\n"
    "header h1{font-size:20px;margin:0 0 4px}\n"
    "header .meta{color:var(--muted);font-size:12px}\n"
    ".day{text-align:center;color:var(--muted);font-size:12px;margin:18px 0 8px}\n"
    ".row{display:flex;margin:3px 0;page-break-inside:avoid}\n"
    ".row.me{justify-content:flex-end}\n"
    ".row>div{max-width:72%}\n"
    ".bubble{width:fit-content;max-width:100%;box-sizing:border-box;padding:8px 12px;border-radius:18px;"
    "line-height:1.35;font-size:15px;white-space:pre-wrap;word-wrap:break-word;position:relative}\n"
    ".me .bubble{background:var(--me);color:#fff;border-bottom-right-radius:4px;margin-left:auto}\n"
    ".them .bubble{background:var(--them);color:var(--themtext);border-bottom-left-radius:4px}\n"
    ".sender{font-size:11px;color:var(--muted);margin:0 0 2px 12px}\n"
    ".time{font-size:10px;color:var(--muted);margin:2px 12px 0}\n"
    ".me .time{text-align:right}\n"
    ".sys{text-align:center;color:var(--muted);font-size:12px;font-style:italic;margin:8px 0}\n"
    ".att{max-width:320px}\n"
    ".att img,.att video{max-width:100%;max-height:320px;border-radius:12px;display:block;margin:4px 0}\n"
    ".att audio{display:block;max-width:100%;margin:4px 0}\n"
    ".att a{font-size:13px}\n"
    ".me .att a{color:inherit}\n"
    ".react{font-size:12px;margin:2px 12px 0;color:var(--muted)}\n"
    ".subject{font-weight:600;display:block;margin-bottom:3px}\n"
    ".edited,.unsent{font-size:10px;opacity:.75}\n"
    ".bubble .time{color:#636366}\n"
    ".me .bubble .time,.sms .bubble .time,.me .edited,.me .unsent{color:#00173a;opacity:1}\n"
    ".sms .bubble{background:#34c759}\n"
    ".me.sms .bubble{background:#34c759;color:#fff}\n"
    ".status{font-size:10px;color:var(--muted);text-align:right;margin:0 12px}\n"
    ".history{font-size:12px;color:#444;background:#fff7d6;border-left:3px solid #e0b000;border-radius:6px;"
    "padding:4px 8px;margin:3px 12px 0;white-space:pre-wrap}\n"
    ".hlabel{color:#8a6d00;font-weight:600;margin-right:4px}\n"
    ".recovered{font-size:11px;color:#b00020;font-weight:600;margin:2px 12px 0}\n"
    "@media print{.wrap{max-width:none;padding:0}.row>div{max-width:80%}.me .bubble{background:#0b84ff!important;"
    "-webkit-print-color-adjust:exact;print-color-adjust:exact}.them .bubble{background:#e9e9eb!important;"
    "-webkit-print-color-adjust:exact;print-color-adjust:exact}.sms .bubble{background:#34c759!important}"
    ".day{break-after:avoid;page-break-after:avoid}@page{margin:18mm 14mm}}\n";

// The index page's own rules, appended to the shared sheet.
constexpr std::string_view kIndexStyle =
    "table{border-collapse:collapse;width:100%}td,th{padding:6px 8px;border-bottom:1px solid #eee;text-align:left;"
    "font-size:14px}";

constexpr const char* kDayPattern = "%A, %B %-d, %Y";
constexpr const char* kExportedPattern = "%Y-%m-%d %H:%M";

void append_escaped(std::string& out, std::string_view text) {
  size_t plain = 0;  // start of the run not yet copied
  for (size_t i = 0; i < text.size(); ++i) {
    std::string_view entity;
    switch (text[i]) {
      case '&': entity = "&amp;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      case '"': entity = "&quot;"; break;
      case '\'': entity = "&#39;"; break;
      case '\0': break;  // U+0000 is left out
      default: continue;
    }
    out.append(text, plain, i - plain);
    out += entity;
    plain = i + 1;
  }
  out.append(text, plain, std::string_view::npos);
}

// A text for an href or src attribute: "%" and "#" percent-encoded, then
// escaped.  Blanks and brackets stay as they are; browsers take them.
void append_link_target(std::string& out, std::string_view text) {
  size_t plain = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    std::string_view code;
    if (text[i] == '%') code = "%25";
    else if (text[i] == '#') code = "%23";
    else continue;
    append_escaped(out, text.substr(plain, i - plain));
    out += code;
    plain = i + 1;
  }
  append_escaped(out, text.substr(plain));
}

void append_local_escaped(std::string& out, const std::optional<Timestamp>& date) {
  // Local date texts hold digits, blanks, dashes and colons only.
  detail::append_local_time(out, date);
}

// The local day holding `unix_seconds` as [start, end) in Unix seconds, when
// the whole day has one UTC offset; nothing on days the offset changes (or
// the system cannot convert), which are then looked up message by message.
std::optional<std::pair<int64_t, int64_t>> local_day_span(int64_t unix_seconds) {
  const auto tm = platform::local_time(unix_seconds);
  if (!tm) return std::nullopt;
  const int64_t start = unix_seconds - (tm->tm_hour * 3600 + tm->tm_min * 60 + tm->tm_sec);
  const int64_t end = start + 86400;
  const auto first = platform::local_time(start);
  const auto last = platform::local_time(end - 1);
  if (!first || !last) return std::nullopt;
  const bool same_day = first->tm_mday == tm->tm_mday && last->tm_mday == tm->tm_mday;
  const bool whole_day = first->tm_hour == 0 && first->tm_min == 0 && first->tm_sec == 0 && last->tm_hour == 23 &&
                         last->tm_min == 59 && last->tm_sec == 59;
  const bool one_offset = first->tm_gmtoff == tm->tm_gmtoff && last->tm_gmtoff == tm->tm_gmtoff;
  if (!same_day || !whole_day || !one_offset) return std::nullopt;
  return std::pair{start, end};
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

enum class AttachmentKind { Image, Video, Audio, Link };

AttachmentKind attachment_kind(const Attachment& a, const Message& m) {
  const std::string type = a.mime_type ? ascii_lowered(*a.mime_type) : std::string();
  const bool image_type = a.mime_type && type.starts_with("image/");
  if (image_type) {
    // HEIC and HEIF pictures are not shown by most browsers: link them.
    if (type.find("heic") == std::string::npos && type.find("heif") == std::string::npos) {
      return AttachmentKind::Image;
    }
  } else {
    const std::string name = ascii_lowered(a.filename);
    for (std::string_view ending : {".jpg", ".jpeg", ".png", ".gif", ".webp"}) {
      if (name.ends_with(ending)) return AttachmentKind::Image;
    }
  }
  if (a.mime_type && type.starts_with("video/")) return AttachmentKind::Video;
  if ((a.mime_type && type.starts_with("audio/")) || m.is_audio_message) return AttachmentKind::Audio;
  return AttachmentKind::Link;
}

void append_attachment(std::string& out, const Attachment& a, const Message& m, const ChatExport& chat) {
  out += "<div class=\"att\">";
  const auto found = chat.attachment_links.find(a.rowid);
  if (found == chat.attachment_links.end()) {
    out += "<span class=\"time\">&#128206; ";
    append_escaped(out, a.filename);
    out += " (not in backup)</span>";
  } else {
    const std::string& link = found->second;
    const AttachmentKind kind = attachment_kind(a, m);
    switch (kind) {
      case AttachmentKind::Image:
        out += "<a href=\"";
        append_link_target(out, link);
        out += "\"><img src=\"";
        append_link_target(out, link);
        out += "\" alt=\"";
        append_escaped(out, a.filename);
        out += "\"></a>";
        break;
      case AttachmentKind::Video:
      case AttachmentKind::Audio:
        out += kind == AttachmentKind::Video ? "<video controls src=\"" : "<audio controls src=\"";
        append_link_target(out, link);
        out += kind == AttachmentKind::Video ? "\"></video><a href=\"" : "\"></audio><a href=\"";
        append_link_target(out, link);
        out += "\">";
        append_escaped(out, a.filename);
        out += "</a>";
        break;
      case AttachmentKind::Link:
        out += "<a href=\"";
        append_link_target(out, link);
        out += "\">&#128206; ";
        append_escaped(out, a.filename);
        out += "</a>";
        break;
    }
  }
  out += "</div>";
}

// Writes `text` as the document at `target` in one piece.
Result<void> write_page(const detail::FileTarget& target, std::string_view text) {
  const auto io_error = [&](const std::string& message) {
    return fail(CoreError::io(platform::path_to_text(target.path()), message));
  };
  auto file = detail::OutFile::create(target);
  if (!file) return io_error(file.error());
  if (!file->write(text) || !file->close()) return io_error(file->error());
  return {};
}

}  // namespace

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text);
  return out;
}

Result<void> write_index_html(const std::filesystem::path& path, std::span<const Chat> chats,
                              std::string_view device_name) {
  auto target = detail::file_target(path, /*create_parent=*/false);
  if (!target) return fail(target.error());
  return detail::write_index_html_at(*target, chats, device_name);
}

Result<void> detail::write_index_html_at(const FileTarget& target, std::span<const Chat> chats,
                                         std::string_view device_name) {
  std::optional<detail::LocalTimeScope> local_times;
  if (!detail::local_time_cache_active()) local_times.emplace();
  std::string page;
  page.reserve(4096 + 200 * chats.size());
  page += "<!doctype html><html><head><meta charset=\"utf-8\"><title>Messages export</title><style>";
  page += kStyleSheet;
  page += kIndexStyle;
  page += "</style></head><body><div class=\"wrap\"><header><h1>Messages export</h1><div class=\"meta\">Device: ";
  append_escaped(page, device_name);
  page += " &middot; ";
  detail::append_decimal(page, static_cast<int64_t>(chats.size()));
  page +=
      " conversations</div></header><table><tr><th>Conversation</th><th>Service</th><th>Messages</th>"
      "<th>Last message</th></tr>";
  for (const Chat& chat : chats) {
    page += "<tr><td><a href=\"";
    append_link_target(page, chat_folder_name(chat));
    page += "/messages.html\">";
    append_escaped(page, messages::chat_title(chat));
    page += "</a></td><td>";
    page += label(chat.service);
    page += "</td><td>";
    detail::append_decimal(page, chat.message_count);
    page += "</td><td>";
    append_local_escaped(page, chat.last_message_date);
    page += "</td></tr>\n";
  }
  page += "</table></div></body></html>";
  return write_page(target, page);
}

Result<void> write_chat_html(const std::filesystem::path& path, const ChatExport& chat) {
  auto target = detail::file_target(path, /*create_parent=*/true);
  if (!target) return fail(target.error());
  return detail::write_chat_html_at(*target, chat);
}

Result<void> detail::write_chat_html_at(const FileTarget& target, const ChatExport& chat) {
  std::optional<detail::LocalTimeScope> local_times;
  if (!detail::local_time_cache_active()) local_times.emplace();
  std::string page;
  page.reserve(4096 + 300 * chat.messages.size());
  const std::string title = messages::chat_title(chat.chat);
  page += "<!doctype html><html><head><meta charset=\"utf-8\"><title>";
  append_escaped(page, title);
  page += "</title><style>";
  page += kStyleSheet;
  page += "</style></head><body><div class=\"wrap\"><header><h1>";
  append_escaped(page, title);
  page += "</h1><div class=\"meta\">";
  page += label(chat.chat.service);
  page += " &middot; ";
  bool first = true;
  for (const Handle& h : chat.chat.participants) {
    if (!first) page += ", ";
    first = false;
    append_escaped(page, detail::participant_name(h));
  }
  page += " &middot; ";
  detail::append_decimal(page, static_cast<int64_t>(chat.messages.size()));
  page += " messages<br>Device: ";
  append_escaped(page, chat.device_name);
  page += " &middot; Exported ";
  page += format_local(chat.exported_at, kExportedPattern);
  page += "</div></header>\n";

  // Consecutive messages mostly fall on one day: the day text is made anew
  // only when the local date moves out of the span last seen.
  std::string previous_day;
  std::string day;
  bool day_cached = false;  // `day` holds for [day_start, day_end), Unix seconds
  int64_t day_start = 0, day_end = 0;
  for (const Message& m : chat.messages) {
    if (!m.date) {
      day.clear();
      day_cached = false;
    } else {
      const int64_t s = m.date->unix_seconds();
      if (!day_cached || s < day_start || s >= day_end) {
        day = format_local(*m.date, kDayPattern);
        const auto span = local_day_span(s);
        day_cached = span.has_value();
        if (span) std::tie(day_start, day_end) = *span;
      }
    }
    if (day != previous_day) {
      page += "<div class=\"day\">";
      append_escaped(page, day);
      page += "</div>\n";
      previous_day = day;
    }
    render_message_html(page, m, chat);
  }
  page += "</div></body></html>";
  return write_page(target, page);
}

void render_message_html(std::string& page, const Message& m, const ChatExport& chat) {
  if (auto event = describe_group_event(m, chat.me_label)) {
    page += "<div class=\"sys\">";
    append_escaped(page, *event);
    page += " <span class=\"time\">";
    append_local_escaped(page, m.date);
    page += "</span></div>\n";
    return;
  }

  page += m.is_from_me ? "<div class=\"row me" : "<div class=\"row them";
  if (m.service == Service::Sms) page += " sms";
  page += "\"><div>";
  if (!m.is_from_me && chat.chat.is_group) {
    page += "<div class=\"sender\">";
    append_escaped(page, messages::sender_label(m, chat.me_label));
    page += "</div>";
  }
  page += "<div class=\"bubble\">";
  if (m.subject) {
    page += "<span class=\"subject\">";
    append_escaped(page, *m.subject);
    page += "</span>";
  }
  if (m.text) append_escaped(page, *m.text);
  for (const Attachment& a : m.attachments) append_attachment(page, a, m, chat);
  if (!m.text && m.attachments.empty()) page += "<span class=\"time\">(no text)</span>";
  if (m.date_edited) page += " <span class=\"edited\">(edited)</span>";
  if (m.date_retracted) page += " <span class=\"unsent\">(unsent)</span>";
  page += "</div>";

  if (!m.edit_history.empty() || m.has_unsent_part) {
    page += "<div class=\"history\">";
    int64_t number = 0;
    for (const EditEntry& e : m.edit_history) {
      page += "<div><span class=\"hlabel\">version ";
      detail::append_decimal(page, ++number);
      page += " &middot; ";
      append_local_escaped(page, e.date);
      page += "</span> ";
      if (e.text) append_escaped(page, *e.text);
      else page += "(text not recoverable)";
      page += "</div>";
    }
    if (m.has_unsent_part) {
      page += "<div><span class=\"hlabel\">part of this message was unsent; iOS removed that text</span></div>";
    }
    page += "</div>";
  }

  if (m.deleted_date) {
    page += "<div class=\"recovered\">RECOVERED &middot; deleted ";
    append_local_escaped(page, m.deleted_date);
    page += " &middot; was in Recently Deleted at backup time</div>";
  }

  if (!m.reactions.empty()) {
    const std::string reactions = format_reactions(m.reactions);
    if (!reactions.empty()) {
      page += "<div class=\"react\">";
      append_escaped(page, reactions);
      page += "</div>";
    }
  }

  page += "<div class=\"time\">";
  append_local_escaped(page, m.date);
  if (m.is_from_me) {
    const std::string_view status = status_label(m);
    if (!status.empty()) {
      page += " &middot; ";
      append_escaped(page, status);
    }
  }
  page += "</div></div></div>\n";
}

}  // namespace qv::export_
