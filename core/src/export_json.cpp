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
// cut open at that list, then each message is printed on its own by one
// printer started at the depth of the list's elements.  A conversation of a
// million messages so never stands in memory as one tree.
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
constexpr unsigned kIndent = 2;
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
void append_rfc3339(std::string& out, const Timestamp& t, std::string_view zone) {
  const CivilTime c = to_utc_civil(t);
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
}

std::string rfc3339(const Timestamp& t, std::string_view zone) {
  std::string out;
  append_rfc3339(out, t, zone);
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

// The keys of a message object, in the order they are written.
enum MessageKey : size_t {
  kRowid, kGuid, kChatRowid, kDate, kDateRead, kDateDelivered, kIsFromMe, kSender, kService, kSubject, kText,
  kTextFromAttributedBody, kIsDelivered, kIsRead, kIsSent, kWasDataDetected, kItemType, kGroupActionType,
  kAssociatedMessageType, kAssociatedMessageGuid, kThreadOriginatorGuid, kDateEdited, kDateRetracted,
  kAttachments, kReactions, kIsAudioMessage, kExpressiveSendStyleId, kBalloonBundleId, kError, kEditHistory,
  kHasUnsentPart, kDeletedDate, kSenderDisplay, kStatus, kDateLocal, kAttachmentFiles, kMessageKeyCount
};

constexpr const char* kMessageKeys[kMessageKeyCount] = {
    "rowid", "guid", "chat_rowid", "date", "date_read", "date_delivered", "is_from_me", "sender", "service",
    "subject", "text", "text_from_attributed_body", "is_delivered", "is_read", "is_sent", "was_data_detected",
    "item_type", "group_action_type", "associated_message_type", "associated_message_guid",
    "thread_originator_guid", "date_edited", "date_retracted", "attachments", "reactions", "is_audio_message",
    "expressive_send_style_id", "balloon_bundle_id", "error", "edit_history", "has_unsent_part", "deleted_date",
    "sender_display", "status", "date_local", "attachment_files"};

// One message object, refilled in place for each message: its keys, its
// lists and the room of its texts are made once per document rather than
// once per message, which was most of the cost of building it.
//
// Printing it is the export's hot spot.  The printer escapes every key
// anew, a third of its work for a message; so the object's own lines
// ("{", each indented key with its colon, "}") are made once, the same text
// the printer writes for them, and the printer writes each value at the
// depth of its key.  The tests hold the result to the printer's own layout
// of the whole document.
class MessageObject {
 public:
  MessageObject() : object_(object(kMessageKeyCount)) {
    for (size_t k = 0; k < kMessageKeyCount; ++k) {
      put(object_, kMessageKeys[k], nullptr);
      key_lines_[k] = std::string(kValueIndent, ' ') + '"' + kMessageKeys[k] + "\": ";
    }
  }

  // Appends the object as the printer lays it out at the messages' depth.
  void print(nlohmann::detail::serializer<Json>& printer, std::string& out) const {
    out += kMessageIndent;
    out += "{\n";
    const auto& fields = static_cast<const Json::object_t::Container&>(object_.get_ref<const Json::object_t&>());
    for (size_t k = 0; k < kMessageKeyCount; ++k) {
      if (k != 0) out += ",\n";
      out += key_lines_[k];
      printer.dump(fields[k].second, true, false, kIndent, kValueIndent);
    }
    out += '\n';
    out += kMessageIndent;
    out += '}';
  }

  void fill(const Message& m, const ChatExport& chat) {
    value(kRowid) = m.rowid;
    set_text(kGuid, m.guid);
    value(kChatRowid) = m.chat_rowid;
    set_date(kDate, m.date);
    set_date(kDateRead, m.date_read);
    set_date(kDateDelivered, m.date_delivered);
    value(kIsFromMe) = m.is_from_me;
    value(kSender) = m.sender ? handle_json(*m.sender) : Json(nullptr);
    set_text(kService, service_name(m.service));
    set_optional(kSubject, m.subject);
    set_optional(kText, m.text);
    value(kTextFromAttributedBody) = m.text_from_attributed_body;
    value(kIsDelivered) = m.is_delivered;
    value(kIsRead) = m.is_read;
    value(kIsSent) = m.is_sent;
    value(kWasDataDetected) = m.was_data_detected;
    value(kItemType) = m.item_type;
    value(kGroupActionType) = m.group_action_type;
    value(kAssociatedMessageType) = m.associated_message_type;
    set_optional(kAssociatedMessageGuid, m.associated_message_guid);
    set_optional(kThreadOriginatorGuid, m.thread_originator_guid);
    set_date(kDateEdited, m.date_edited);
    set_date(kDateRetracted, m.date_retracted);
    Json& attachments = set_list(kAttachments);
    Json& files = set_list(kAttachmentFiles);
    for (const Attachment& a : m.attachments) {
      attachments.push_back(attachment_json(a));
      const auto link = chat.attachment_links.find(a.rowid);
      files.push_back(link != chat.attachment_links.end() ? Json(link->second) : Json(nullptr));
    }
    Json& reactions = set_list(kReactions);
    for (const Reaction& r : m.reactions) reactions.push_back(reaction_json(r));
    value(kIsAudioMessage) = m.is_audio_message;
    set_optional(kExpressiveSendStyleId, m.expressive_send_style_id);
    set_optional(kBalloonBundleId, m.balloon_bundle_id);
    value(kError) = m.error;
    Json& history = set_list(kEditHistory);
    for (const EditEntry& e : m.edit_history) history.push_back(edit_json(e));
    value(kHasUnsentPart) = m.has_unsent_part;
    set_date(kDeletedDate, m.deleted_date);
    set_text(kSenderDisplay, messages::sender_label(m, chat.me_label));
    set_text(kStatus, status_label(m));
    std::string& local = text(kDateLocal);
    local.clear();
    detail::append_local_time(local, m.date);
  }

 private:
  Json& value(MessageKey key) {
    return static_cast<Json::object_t::Container&>(object_.get_ref<Json::object_t&>())[key].second;
  }

  std::string& text(MessageKey key) {
    Json& v = value(key);
    if (!v.is_string()) v = std::string();
    return v.get_ref<std::string&>();
  }
  void set_text(MessageKey key, std::string_view s) { text(key).assign(s); }
  void set_optional(MessageKey key, const std::optional<std::string>& s) {
    if (s) set_text(key, *s);
    else value(key) = nullptr;
  }
  void set_date(MessageKey key, const std::optional<Timestamp>& date) {
    if (!date) {
      value(key) = nullptr;
      return;
    }
    std::string& out = text(key);
    out.clear();
    append_rfc3339(out, *date, "Z");
  }
  Json& set_list(MessageKey key) {
    Json& v = value(key);
    if (!v.is_array()) v = Json::array();
    v.get_ref<Json::array_t&>().clear();
    return v;
  }

  // Where the keys of a message stand: one level below the message.
  static constexpr unsigned kValueIndent = 6;
  Json object_;
  std::string key_lines_[kMessageKeyCount];
};

}  // namespace

Result<void> write_json(const ChatExport& chat, const std::filesystem::path& path) {
  if (auto r = detail::create_parent_folder(path); !r) return r;
  const std::string exported_at = rfc3339(chat.exported_at, "+00:00");
  std::optional<detail::LocalTimeScope> local_times;
  if (!detail::local_time_cache_active()) local_times.emplace();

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
      // One printer for the whole list, writing into `item`.
      std::string item;
      nlohmann::detail::serializer<Json> printer(nlohmann::detail::output_adapter<char>(item), ' ',
                                                 nlohmann::detail::error_handler_t::strict);
      MessageObject message;
      bool first = true;
      for (const Message& m : chat.messages) {
        item.clear();
        if (!first) item += ",\n";
        first = false;
        message.fill(m, chat);
        message.print(printer, item);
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
