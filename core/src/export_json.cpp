// messages.json: one conversation as a JSON document for programs.
//
//   {
//     "exporter": "Quorvel",
//     "version": "0.3.1",
//     "exported_at": "2024-03-09T17:05:00+00:00",
//     "device_name": ..., "me_label": ...,
//     "chat": {rowid, guid, identifier, display_name, is_group, service,
//              participants: [handle...], message_count, deleted_count,
//              last_message_date},
//     "messages": [ {every Message field, then sender_display, status,
//                    date_local, attachment_files}, ... ]
//   }
//
// Every key is always written; an absent value is null.  Dates are RFC 3339
// in UTC ending in Z, with 3, 6 or 9 fraction digits only when the fraction
// is not zero; the export time alone ends in "+00:00".  A Service is written
// as its variant name ("IMessage", "Sms", "Rcs", "Other").
//
// The text is written directly, laid out as nlohmann's pretty printer lays
// out a document with an indent of two (a member or element per line, "[]"
// for an empty list, no line end after the last brace), and strings are
// escaped as that printer escapes them without ensure_ascii: quote,
// backslash and the control characters below 0x20 are escaped (\b \t \n \f
// \r by letter, the others as \u00xx in lower-case hex), everything else is
// copied; only U+0000 is left out, as from every file the program writes.
// A string that is not well-formed UTF-8 goes to the library itself, so the
// error (and its wording) stays the library's.  The tests hold the result
// to the library's own printing of the whole document.
//
// Messages are written one by one into the file's buffer; a message whose
// text fails is taken back whole, so the file keeps the messages before it.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "export_internal.h"
#include "platform/platform.h"
#include "qv/export_.h"
#include "qv/typedstream.h"
#include "qv/unicode.h"

namespace qv::export_ {
namespace {

constexpr std::string_view kExporter = "Quorvel";
constexpr std::string_view kVersion = QV_VERSION;

// Which bytes a JSON string cannot copy as they are: 1 for those escaped
// (control characters, quote, backslash), 2 for the first byte of a
// non-ASCII character, whose sequence is checked.
constexpr auto kByteClass = [] {
  std::array<unsigned char, 256> table{};
  for (size_t c = 0; c < 0x20; ++c) table[c] = 1;
  table['"'] = 1;
  table['\\'] = 1;
  for (size_t c = 0x80; c < 0x100; ++c) table[c] = 2;
  return table;
}();

// Whether any of the eight bytes at `p` is non-ASCII, a control character,
// a quote or a backslash.
bool needs_care(const unsigned char* p) {
  using namespace detail::bytes8;
  const uint64_t w = load(reinterpret_cast<const char*>(p));
  return has_non_ascii(w) || has_below(w, 0x20) || has(w, '"') || has(w, '\\');
}

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '\0': return;  // U+0000 is left out, as from every file written
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    default: break;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  const char code[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
  out.append(code, sizeof code);
}

// Appends `text` quoted and escaped; false, with `out` as it was, when the
// text is not well-formed UTF-8.
bool append_json_string(std::string& out, std::string_view text) {
  const size_t start = out.size();
  out += '"';
  const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* p = begin;
  const auto* end = p + text.size();
  const auto* copied = p;  // bytes before this one are in `out`
  while (p != end) {
    // Most text is plain ASCII: pass over it eight bytes at a time.
    while (end - p >= 8 && !needs_care(p)) p += 8;
    if (p == end) break;
    const unsigned char kind = kByteClass[*p];
    if (kind == 0) {
      ++p;
    } else if (kind == 2) {
      const size_t n = unicode::utf8_sequence_length(text, static_cast<size_t>(p - begin));
      if (n == 0) {
        out.resize(start);
        return false;
      }
      p += n;
    } else {
      out.append(reinterpret_cast<const char*>(copied), static_cast<size_t>(p - copied));
      append_escape(out, *p);
      copied = ++p;
    }
  }
  out.append(reinterpret_cast<const char*>(copied), static_cast<size_t>(p - copied));
  out += '"';
  return true;
}

// `value` in decimal with at least `width` digits (leading zeros).
void append_digits(std::string& out, int64_t value, int width) {
  char buf[24];
  char* const end = buf + sizeof buf;
  char* p = end;
  uint64_t v = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (end - p < width) *--p = '0';
  if (value < 0) *--p = '-';
  out.append(p, static_cast<size_t>(end - p));
}

// "%Y-%m-%dT%H:%M:%S", the fraction with the fewest of 3, 6 or 9 digits that
// keeps it whole (none when it is zero), then `zone`.  Years outside 0 to
// 9999 carry a sign and at least four digits.
void append_rfc3339(std::string& out, const Timestamp& t, std::string_view zone) {
  const CivilTime c = to_utc_civil(t);
  if (c.year >= 0 && c.year <= 9999) {
    detail::append_civil_time(out, c, 'T');
  } else {
    if (c.year > 9999) out += '+';
    append_digits(out, c.year, 4);
    out += '-';
    append_digits(out, c.month, 2);
    out += '-';
    append_digits(out, c.day, 2);
    out += 'T';
    append_digits(out, c.hour, 2);
    out += ':';
    append_digits(out, c.minute, 2);
    out += ':';
    append_digits(out, c.second, 2);
  }
  const uint32_t nanos = t.nanos();
  if (nanos != 0) {
    out += '.';
    if (nanos % 1'000'000 == 0) append_digits(out, nanos / 1'000'000, 3);
    else if (nanos % 1'000 == 0) append_digits(out, nanos / 1'000, 6);
    else append_digits(out, nanos, 9);
  }
  out += zone;
}

std::string_view service_name(Service s) {
  switch (s) {
    case Service::IMessage: return "IMessage";
    case Service::Sms: return "Sms";
    case Service::Rcs: return "Rcs";
    case Service::Other: break;
  }
  return "Other";
}

// Appends pretty-printed JSON to a string, one member or element per line,
// indented two blanks per level.  Keys are the program's own names, plain
// ASCII with nothing to escape.  The first string that is not well-formed
// UTF-8 leaves its error in error(); what is written after it is to be
// thrown away.
class JsonText {
 public:
  JsonText(std::string& out, unsigned depth) : out_(out), depth_(depth) {}

  void open_object() { open('{'); }
  void close_object() { close('}'); }
  void open_array() { open('['); }
  void close_array() { close(']'); }

  // Starts a member of the open object; its value follows.
  JsonText& key(std::string_view name) {
    next_line(true, name);
    return *this;
  }
  // Starts an element of the open array.
  void element() { next_line(false, {}); }

  void null() { out_ += "null"; }
  void boolean(bool value) { out_ += value ? std::string_view("true") : std::string_view("false"); }
  void number(int64_t value) { detail::append_decimal(out_, value); }
  // A text known to hold nothing to escape.
  void plain(std::string_view text) {
    out_ += '"';
    out_ += text;
    out_ += '"';
  }
  void string(std::string_view text) {
    if (append_json_string(out_, text)) return;
    // Ill-formed UTF-8: the library's printer says why (or, should it take
    // the text after all, writes it).
    try {
      out_ += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& e) {
      if (!error_) error_ = e.what();
    }
  }
  void string_or_null(const std::optional<std::string>& text) {
    if (text) string(*text);
    else null();
  }
  void date(const Timestamp& date, std::string_view zone = "Z") {
    out_ += '"';
    append_rfc3339(out_, date, zone);
    out_ += '"';
  }
  void date(const std::optional<Timestamp>& date) {
    if (date) this->date(*date);
    else null();
  }
  // The local date text, "" when absent.
  void local_date(const std::optional<Timestamp>& date) {
    out_ += '"';
    detail::append_local_time(out_, date);
    out_ += '"';
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  void open(char bracket) {
    out_ += bracket;
    ++depth_;
    empty_ = true;
  }
  void close(char bracket) {
    --depth_;
    if (!empty_) line(false, false, {});
    out_ += bracket;
    empty_ = false;
  }
  void next_line(bool with_key, std::string_view key) {
    line(!empty_, with_key, key);
    empty_ = false;
  }
  // A comma when `comma`, a line end, the indent of the depth and, when
  // `with_key`, the quoted key and ": ", made in one piece: these are most of
  // the characters and calls of a document.
  [[gnu::always_inline]] void line(bool comma, bool with_key, std::string_view key) {
    const size_t blanks = 2 * size_t{depth_};
    const size_t size = (comma ? 2 : 1) + blanks + (with_key ? key.size() + 4 : 0);
    const size_t at = out_.size();
    // g++ 12 may hand the operation more room than asked for: only `at` and
    // `size` say where the line goes.
    out_.resize_and_overwrite(at + size, [&](char* text, size_t) {
      char* p = text + at;
      if (comma) *p++ = ',';
      *p++ = '\n';
      std::memset(p, ' ', blanks);
      p += blanks;
      if (with_key) {
        *p++ = '"';
        std::memcpy(p, key.data(), key.size());
        p += key.size();
        std::memcpy(p, "\": ", 3);
      }
      return at + size;
    });
  }

  std::string& out_;
  unsigned depth_;
  bool empty_ = false;  // the innermost open container has no member yet
  std::optional<std::string> error_;
};

// An array of `items`, each element written by `write(j, item)`.
template <typename T, typename Write>
void write_array(JsonText& j, std::span<const T> items, Write write) {
  j.open_array();
  for (const T& item : items) {
    j.element();
    write(j, item);
  }
  j.close_array();
}

void write_handle(JsonText& j, const Handle& h) {
  j.open_object();
  j.key("rowid").number(h.rowid);
  j.key("id").string(h.id);
  j.key("service").plain(service_name(h.service));
  j.key("contact_name").string_or_null(h.contact_name);
  j.close_object();
}

void write_chat(JsonText& j, const Chat& chat) {
  j.open_object();
  j.key("rowid").number(chat.rowid);
  j.key("guid").string(chat.guid);
  j.key("identifier").string(chat.identifier);
  j.key("display_name").string_or_null(chat.display_name);
  j.key("is_group").boolean(chat.is_group);
  j.key("service").plain(service_name(chat.service));
  j.key("participants");
  write_array<Handle>(j, chat.participants, write_handle);
  j.key("message_count").number(chat.message_count);
  j.key("deleted_count").number(chat.deleted_count);
  j.key("last_message_date").date(chat.last_message_date);
  j.close_object();
}

void write_attachment(JsonText& j, const Attachment& a) {
  j.open_object();
  j.key("rowid").number(a.rowid);
  j.key("guid").string(a.guid);
  j.key("device_path").string_or_null(a.device_path);
  j.key("filename").string(a.filename);
  j.key("mime_type").string_or_null(a.mime_type);
  j.key("uti").string_or_null(a.uti);
  j.key("total_bytes").number(a.total_bytes);
  j.key("is_sticker").boolean(a.is_sticker);
  j.key("file_id").string_or_null(a.file_id);
  j.close_object();
}

void write_reaction(JsonText& j, const Reaction& r) {
  j.open_object();
  j.key("kind").string(r.kind);
  j.key("removed").boolean(r.removed);
  j.key("sender").string(r.sender);
  j.key("date").date(r.date);
  j.key("emoji").string_or_null(r.emoji);
  j.close_object();
}

void write_edit(JsonText& j, const EditEntry& e) {
  j.open_object();
  j.key("date").date(e.date);
  j.key("text").string_or_null(e.text);
  j.close_object();
}

// The message's own fields in the order of Message, then the four derived
// ones the other formats show.
void write_message(JsonText& j, const Message& m, const ChatExport& chat) {
  j.open_object();
  j.key("rowid").number(m.rowid);
  j.key("guid").string(m.guid);
  j.key("chat_rowid").number(m.chat_rowid);
  j.key("date").date(m.date);
  j.key("date_read").date(m.date_read);
  j.key("date_delivered").date(m.date_delivered);
  j.key("is_from_me").boolean(m.is_from_me);
  j.key("sender");
  if (m.sender) write_handle(j, *m.sender);
  else j.null();
  j.key("service").plain(service_name(m.service));
  j.key("subject").string_or_null(m.subject);
  j.key("text").string_or_null(m.text);
  j.key("text_from_attributed_body").boolean(m.text_from_attributed_body);
  j.key("is_delivered").boolean(m.is_delivered);
  j.key("is_read").boolean(m.is_read);
  j.key("is_sent").boolean(m.is_sent);
  j.key("was_data_detected").boolean(m.was_data_detected);
  j.key("item_type").number(m.item_type);
  j.key("group_action_type").number(m.group_action_type);
  j.key("associated_message_type").number(m.associated_message_type);
  j.key("associated_message_guid").string_or_null(m.associated_message_guid);
  j.key("thread_originator_guid").string_or_null(m.thread_originator_guid);
  j.key("date_edited").date(m.date_edited);
  j.key("date_retracted").date(m.date_retracted);
  j.key("attachments");
  write_array<Attachment>(j, m.attachments, write_attachment);
  j.key("reactions");
  write_array<Reaction>(j, m.reactions, write_reaction);
  j.key("is_audio_message").boolean(m.is_audio_message);
  j.key("expressive_send_style_id").string_or_null(m.expressive_send_style_id);
  j.key("balloon_bundle_id").string_or_null(m.balloon_bundle_id);
  j.key("error").number(m.error);
  j.key("edit_history");
  write_array<EditEntry>(j, m.edit_history, write_edit);
  j.key("has_unsent_part").boolean(m.has_unsent_part);
  j.key("deleted_date").date(m.deleted_date);

  j.key("sender_display").string(messages::sender_label(m, chat.me_label));
  j.key("status").plain(status_label(m));
  j.key("date_local").local_date(m.date);
  j.key("attachment_files");
  write_array<Attachment>(j, m.attachments, [&](JsonText& element, const Attachment& a) {
    const auto link = chat.attachment_links.find(a.rowid);
    if (link != chat.attachment_links.end()) element.string(link->second);
    else element.null();
  });
  j.close_object();
}

}  // namespace

Result<void> write_json(const ChatExport& chat, const std::filesystem::path& path) {
  auto target = detail::file_target(path, /*create_parent=*/true);
  if (!target) return fail(target.error());
  return detail::write_json_at(chat, *target);
}

Result<void> detail::write_json_at(const ChatExport& chat, const FileTarget& target) {
  const std::filesystem::path path = target.path();
  std::optional<detail::LocalTimeScope> local_times;
  if (!detail::local_time_cache_active()) local_times.emplace();

  auto file = detail::OutFile::create(target, /*behind=*/true);
  if (!file) return fail(CoreError::io(platform::path_to_text(path), file.error()));
  // Every error names the file, as the other writers' do.
  const auto text_error = [&](const std::string& what) {
    return fail(CoreError::other(fmt::format("json: {}: {}", platform::path_to_text(path), what)));
  };
  const auto write_error = [&] { return text_error(file->error()); };

  // Everything before the first message.  It reaches the file whole or,
  // when one of its texts fails, not at all.
  std::string& out = file->buffer();
  JsonText head(out, 0);
  head.open_object();
  head.key("exporter").plain(kExporter);
  head.key("version").plain(kVersion);
  head.key("exported_at").date(chat.exported_at, "+00:00");
  head.key("device_name").string(chat.device_name);
  head.key("me_label").string(chat.me_label);
  head.key("chat");
  write_chat(head, chat.chat);
  head.key("messages");
  if (head.error()) {
    out.clear();
    return text_error(*head.error());
  }

  JsonText list(out, 1);
  list.open_array();
  for (const Message& m : chat.messages) {
    const size_t start = out.size();
    list.element();
    write_message(list, m, chat);
    if (list.error()) {
      out.resize(start);
      if (!file->settle()) return write_error();
      return text_error(*list.error());
    }
    if (!file->commit()) return write_error();
  }
  list.close_array();
  head.close_object();
  // The last kilobytes are still in the buffer: a full disk shows here.
  if (!file->close()) return write_error();
  return {};
}

}  // namespace qv::export_
