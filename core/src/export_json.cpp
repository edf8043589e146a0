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
// The layout is nlohmann's pretty printer with an indent of two.  The
// document is streamed: the root is printed with an empty message list and
// cut open at that list, then each message is printed on its own and
// indented to its depth.  A conversation of a million messages so never
// stands in memory as one tree.
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <system_error>

#include "export_internal.h"
#include "platform/platform.h"
#include "qv/export_.h"
#include "qv/typedstream.h"

namespace qv::export_ {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kExporter = "Quorvel";
constexpr std::string_view kVersion = QV_VERSION;
constexpr int kIndent = 2;
// Where the elements of "messages" stand: inside the root and the array.
constexpr std::string_view kMessageIndent = "    ";

// Appends a key known to be new: ordered_json's own insert looks the key up
// first, which costs a scan per field for nothing here.
void put(Json& object, const char* key, Json value) {
  auto& map = object.get_ref<Json::object_t&>();
  static_cast<Json::object_t::Container&>(map).emplace_back(key, std::move(value));
}

Json object(size_t fields) {
  Json j = Json::object();
  j.get_ref<Json::object_t&>().reserve(fields);
  return j;
}

void append_digits(std::string& out, int64_t value, int width) {
  char buf[24];
  int n = 0;
  uint64_t v = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n < width) buf[n++] = '0';
  if (value < 0) out += '-';
  while (n > 0) out += buf[--n];
}

// "%Y-%m-%dT%H:%M:%S", the fraction with the fewest of 3, 6 or 9 digits that
// keeps it whole (none when it is zero), then `zone`.  Years outside 0 to
// 9999 carry a sign and at least four digits.
std::string rfc3339(const Timestamp& t, std::string_view zone) {
  const CivilTime c = to_utc_civil(t);
  std::string out;
  out.reserve(40);
  if (c.year < 0 || c.year > 9999) {
    if (c.year > 9999) out += '+';
    append_digits(out, c.year, 4);
  } else {
    append_digits(out, c.year, 4);
  }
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
  const uint32_t nanos = t.nanos();
  if (nanos != 0) {
    out += '.';
    if (nanos % 1'000'000 == 0) append_digits(out, nanos / 1'000'000, 3);
    else if (nanos % 1'000 == 0) append_digits(out, nanos / 1'000, 6);
    else append_digits(out, nanos, 9);
  }
  out += zone;
  return out;
}

Json date_json(const std::optional<Timestamp>& date) { return date ? Json(rfc3339(*date, "Z")) : Json(nullptr); }

Json text_json(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

const char* service_name(Service s) {
  switch (s) {
    case Service::IMessage: return "IMessage";
    case Service::Sms: return "Sms";
    case Service::Rcs: return "Rcs";
    case Service::Other: break;
  }
  return "Other";
}

Json handle_json(const Handle& h) {
  Json j = object(4);
  put(j, "rowid", h.rowid);
  put(j, "id", h.id);
  put(j, "service", service_name(h.service));
  put(j, "contact_name", text_json(h.contact_name));
  return j;
}

Json chat_json(const Chat& chat) {
  Json participants = Json::array();
  for (const Handle& h : chat.participants) participants.push_back(handle_json(h));
  Json j = object(10);
  put(j, "rowid", chat.rowid);
  put(j, "guid", chat.guid);
  put(j, "identifier", chat.identifier);
  put(j, "display_name", text_json(chat.display_name));
  put(j, "is_group", chat.is_group);
  put(j, "service", service_name(chat.service));
  put(j, "participants", std::move(participants));
  put(j, "message_count", chat.message_count);
  put(j, "deleted_count", chat.deleted_count);
  put(j, "last_message_date", date_json(chat.last_message_date));
  return j;
}

Json attachment_json(const Attachment& a) {
  Json j = object(9);
  put(j, "rowid", a.rowid);
  put(j, "guid", a.guid);
  put(j, "device_path", text_json(a.device_path));
  put(j, "filename", a.filename);
  put(j, "mime_type", text_json(a.mime_type));
  put(j, "uti", text_json(a.uti));
  put(j, "total_bytes", a.total_bytes);
  put(j, "is_sticker", a.is_sticker);
  put(j, "file_id", text_json(a.file_id));
  return j;
}

Json reaction_json(const Reaction& r) {
  Json j = object(5);
  put(j, "kind", r.kind);
  put(j, "removed", r.removed);
  put(j, "sender", r.sender);
  put(j, "date", date_json(r.date));
  put(j, "emoji", text_json(r.emoji));
  return j;
}

Json edit_json(const EditEntry& e) {
  Json j = object(2);
  put(j, "date", date_json(e.date));
  put(j, "text", text_json(e.text));
  return j;
}

Json message_json(const Message& m, const ChatExport& chat) {
  Json attachments = Json::array();
  Json files = Json::array();
  for (const Attachment& a : m.attachments) {
    attachments.push_back(attachment_json(a));
    const auto link = chat.attachment_links.find(a.rowid);
    files.push_back(link != chat.attachment_links.end() ? Json(link->second) : Json(nullptr));
  }
  Json reactions = Json::array();
  for (const Reaction& r : m.reactions) reactions.push_back(reaction_json(r));
  Json history = Json::array();
  for (const EditEntry& e : m.edit_history) history.push_back(edit_json(e));

  Json j = object(36);
  put(j, "rowid", m.rowid);
  put(j, "guid", m.guid);
  put(j, "chat_rowid", m.chat_rowid);
  put(j, "date", date_json(m.date));
  put(j, "date_read", date_json(m.date_read));
  put(j, "date_delivered", date_json(m.date_delivered));
  put(j, "is_from_me", m.is_from_me);
  put(j, "sender", m.sender ? handle_json(*m.sender) : Json(nullptr));
  put(j, "service", service_name(m.service));
  put(j, "subject", text_json(m.subject));
  put(j, "text", text_json(m.text));
  put(j, "text_from_attributed_body", m.text_from_attributed_body);
  put(j, "is_delivered", m.is_delivered);
  put(j, "is_read", m.is_read);
  put(j, "is_sent", m.is_sent);
  put(j, "was_data_detected", m.was_data_detected);
  put(j, "item_type", m.item_type);
  put(j, "group_action_type", m.group_action_type);
  put(j, "associated_message_type", m.associated_message_type);
  put(j, "associated_message_guid", text_json(m.associated_message_guid));
  put(j, "thread_originator_guid", text_json(m.thread_originator_guid));
  put(j, "date_edited", date_json(m.date_edited));
  put(j, "date_retracted", date_json(m.date_retracted));
  put(j, "attachments", std::move(attachments));
  put(j, "reactions", std::move(reactions));
  put(j, "is_audio_message", m.is_audio_message);
  put(j, "expressive_send_style_id", text_json(m.expressive_send_style_id));
  put(j, "balloon_bundle_id", text_json(m.balloon_bundle_id));
  put(j, "error", m.error);
  put(j, "edit_history", std::move(history));
  put(j, "has_unsent_part", m.has_unsent_part);
  put(j, "deleted_date", date_json(m.deleted_date));
  put(j, "sender_display", messages::sender_label(m, chat.me_label));
  put(j, "status", std::string(status_label(m)));
  put(j, "date_local", format_local_time(m.date));
  put(j, "attachment_files", std::move(files));
  return j;
}

// Appends `text` with `indent` after each of its line breaks.  The printer
// escapes line breaks inside strings, so every raw one is layout.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  while (!text.empty()) {
    const void* nl = std::memchr(text.data(), '\n', text.size());
    if (nl == nullptr) {
      out += text;
      return;
    }
    const size_t n = static_cast<size_t>(static_cast<const char*>(nl) - text.data()) + 1;
    out.append(text.data(), n);
    out += indent;
    text.remove_prefix(n);
  }
}

}  // namespace

Result<void> write_json(const ChatExport& chat, const std::filesystem::path& path) {
  const auto parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail(CoreError::io(platform::path_to_text(parent), ec.message()));
  }
  const std::string exported_at = rfc3339(chat.exported_at, "+00:00");

  auto file = detail::OutFile::create(path);
  if (!file) return fail(CoreError::io(platform::path_to_text(path), file.error()));
  const auto write_error = [&] { return fail(CoreError::other("json: " + file->error())); };

  try {
    Json root = object(7);
    put(root, "exporter", kExporter);
    put(root, "version", kVersion);
    put(root, "exported_at", exported_at);
    put(root, "device_name", chat.device_name);
    put(root, "me_label", chat.me_label);
    put(root, "chat", chat_json(chat.chat));
    put(root, "messages", Json::array());
    std::string text = root.dump(kIndent);
    // The root ends  "messages": []\n}  : keep everything before the [].
    constexpr std::string_view kEmptyTail = "[]\n}";
    text.resize(text.size() - kEmptyTail.size());
    if (chat.messages.empty()) {
      text += kEmptyTail;
      if (!file->write(text)) return write_error();
    } else {
      text += "[\n";
      if (!file->write(text)) return write_error();
      std::string item;
      bool first = true;
      for (const Message& m : chat.messages) {
        item.clear();
        if (!first) item += ",\n";
        first = false;
        item += kMessageIndent;
        append_indented(item, message_json(m, chat).dump(kIndent), kMessageIndent);
        if (!file->write(item)) return write_error();
      }
      if (!file->write("\n  ]\n}")) return write_error();
    }
  } catch (const Json::exception& e) {
    return fail(CoreError::other(std::string("json: ") + e.what()));
  }
  // The last kilobytes are still in the buffer: a full disk shows here.
  if (!file->close()) return write_error();
  return {};
}

}  // namespace qv::export_
