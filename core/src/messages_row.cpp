// messages_row.cpp: one message row read by the declared kind of each
// value, and the message, reaction and order a conversation's list makes of
// it (message_row.h).
#include <fmt/format.h>

#include "message_row.h"
#include "qv/typedstream.h"
#include "qv/unicode.h"
#include "text_clean.h"

namespace qv::messages::detail {
namespace {

// Copies the viewed bytes into a string of its own, so the result does not depend on the buffer
// behind the view. Null stays nullopt, while an empty view becomes an empty string.
std::optional<std::string> owned(std::optional<std::string_view> v) {
  return v ? std::optional<std::string>(std::in_place, *v) : std::nullopt;
}

// Only null is filtered here. A 0, which is also the fallback for the optional date columns, still
// goes to apple_time_to_utc.
std::optional<Timestamp> date_of(std::optional<int64_t> raw) { return raw ? apple_time_to_utc(*raw) : std::nullopt; }

std::string_view reaction_kind(int64_t type) {
  // Adding and removing a reaction share their last three digits: 2001 and 3001 both leave 1 and
  // give "like". The thousands are ignored, so the caller must already know that the row is a
  // reaction.
  switch (type % 1000) {
    case 0: return "love";
    case 1: return "like";
    case 2: return "dislike";
    case 3: return "laugh";
    case 4: return "emphasize";
    case 5: return "question";
    case 6: return "emoji";
    case 7: return "sticker";
    default: return "reaction";
  }
}

}  // namespace

// ?1 is the message's ROWID; ordering by the attachment's ROWID keeps the result order stable
// between runs.
const char* const kAttachmentSql =
    "SELECT a.ROWID, a.guid, a.filename, a.mime_type, a.uti, a.total_bytes, a.transfer_name, a.is_sticker\n"
    "FROM attachment a JOIN message_attachment_join j ON j.attachment_id = a.ROWID WHERE j.message_id = ?1 "
    "ORDER BY a.ROWID";

// Builds the select list without a FROM clause, which the caller must append. The column order is
// a contract with read_message_row_values, which reads by position: m.ROWID is 0 and
// message_summary_info is 27. Inserting a column means renumbering there.
std::string message_columns_sql(const MessageDatabase& db) {
  auto col = [&](std::string_view name, std::string_view fallback) { return column_expr(db, name, fallback); };
  std::string sql = "SELECT m.ROWID, m.guid, m.text, m.handle_id, m.subject, m.date, ";
  sql += fmt::format("{}, {}, m.is_from_me, {}, {}, {}, m.service, ", col("date_read", "0"),
                     col("date_delivered", "0"), col("is_delivered", "0"), col("is_read", "0"), col("is_sent", "0"));
  sql += fmt::format("{}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, ", col("item_type", "0"),
                     col("group_action_type", "0"), col("associated_message_type", "0"),
                     col("associated_message_guid", "NULL"), col("attributedBody", "NULL"),
                     col("thread_originator_guid", "NULL"), col("date_edited", "0"), col("date_retracted", "0"),
                     col("was_data_detected", "0"), col("is_audio_message", "0"),
                     col("expressive_send_style_id", "NULL"), col("balloon_bundle_id", "NULL"), col("error", "0"),
                     col("associated_message_emoji", "NULL"), col("message_summary_info", "NULL"));
  // This fills position 28, which read_message_row_values does not read; it also closes the list
  // after the trailing comma.
  return sql + "NULL";
}

// Reads every column first and checks for errors once at the end. On false, r may hold values from
// a bad row and must not be used; bad_column is written only in that case.
bool read_message_row_values(sqlite3_stmt* st, MessageRow& r, int& bad_column) {
  RowReader row(st);
  r.rowid = row.required_int(0);
  r.guid = row.required_text(1);
  r.text = row.opt_text(2);
  r.handle_id = row.opt_int(3).value_or(0);
  r.subject = row.opt_text(4);
  // Dates stay optional so that null survives, unlike the ids, types and error code, where null
  // becomes 0.
  r.date = row.opt_int(5);
  r.date_read = row.opt_int(6);
  r.date_delivered = row.opt_int(7);
  r.is_from_me = row.flag(8);
  r.is_delivered = row.flag(9);
  r.is_read = row.flag(10);
  r.is_sent = row.flag(11);
  r.service = row.opt_text(12);
  r.item_type = row.opt_int(13).value_or(0);
  r.group_action_type = row.opt_int(14).value_or(0);
  r.associated_message_type = row.opt_int(15).value_or(0);
  r.associated_message_guid = row.opt_text(16);
  r.attributed_body = row.opt_blob(17);
  r.thread_originator_guid = row.opt_text(18);
  r.date_edited = row.opt_int(19);
  r.date_retracted = row.opt_int(20);
  r.was_data_detected = row.flag(21);
  r.is_audio_message = row.flag(22);
  r.expressive_send_style_id = row.opt_text(23);
  r.balloon_bundle_id = row.opt_text(24);
  r.error = row.opt_int(25).value_or(0);
  r.associated_message_emoji = row.opt_text(26);
  r.message_summary_info = row.opt_blob(27);
  if (!row.ok()) {
    bad_column = row.bad_column();
    return false;
  }
  return true;
}

// Fills everything except the body text and edit history, which fill_content adds.
void fill_fields(const MessageRow& row, const std::unordered_map<int64_t, Handle>& handles, int64_t chat, Message& m) {
  m.rowid = row.rowid;
  m.guid = std::string(row.guid);
  m.chat_rowid = chat;
  // An empty subject counts as no subject.
  if (row.subject && !row.subject->empty()) m.subject = std::string(*row.subject);
  m.date = date_of(row.date);
  m.date_read = date_of(row.date_read);
  m.date_delivered = date_of(row.date_delivered);
  m.is_from_me = row.is_from_me;
  m.is_delivered = row.is_delivered;
  m.is_read = row.is_read;
  m.is_sent = row.is_sent;
  m.service = parse_service(row.service);
  m.item_type = row.item_type;
  m.group_action_type = row.group_action_type;
  m.associated_message_type = row.associated_message_type;
  m.associated_message_guid = owned(row.associated_message_guid);
  m.thread_originator_guid = owned(row.thread_originator_guid);
  m.date_edited = date_of(row.date_edited);
  m.date_retracted = date_of(row.date_retracted);
  m.was_data_detected = row.was_data_detected;
  m.is_audio_message = row.is_audio_message;
  m.expressive_send_style_id = owned(row.expressive_send_style_id);
  m.balloon_bundle_id = owned(row.balloon_bundle_id);
  m.error = row.error;
  // A sender is set only on incoming messages; a handle missing from the map leaves it untouched.
  if (!m.is_from_me) {
    if (auto it = handles.find(row.handle_id); it != handles.end()) m.sender = it->second;
  }
}

void fill_content(const MessageRow& row, EditHistory history, Message& m) {
  // The text column when it has any, else the string of the attributedBody;
  // either way cleaned, and absent when nothing is left.
  std::optional<std::string> candidate;
  // An empty text column counts as missing, so the attributedBody still gets its turn.
  if (row.text && !row.text->empty()) {
    candidate.emplace(*row.text);
  } else if (row.attributed_body) {
    candidate = typedstream::extract_text(*row.attributed_body);
    // Records where the candidate came from, even if cleaning then leaves nothing and m.text stays
    // unset.
    m.text_from_attributed_body = candidate.has_value();
  }
  if (candidate) {
    // Both candidates are valid UTF-8: the column was read strictly, the
    // attributedBody string decoded lossily.
    std::string cleaned = clean_valid_text(std::move(*candidate));
    if (!cleaned.empty()) m.text = std::move(cleaned);
  }
  m.edit_history = std::move(history.entries);
  m.has_unsent_part = history.has_unsent_part;
}

// Parses the history from the row itself; without a summary blob the message gets an empty one.
void fill_content(const MessageRow& row, Message& m) {
  fill_content(row, row.message_summary_info ? read_edit_history(*row.message_summary_info) : EditHistory{}, m);
}

// Strips the part prefix: "p:0/ABC" is cut after its last slash to "ABC", and "bp:ABC" loses three
// characters. A bare guid passes unchanged. The result views the argument's bytes, so it must not
// outlive them.
std::string_view target_guid(std::string_view associated) {
  if (const size_t slash = associated.rfind('/'); slash != std::string_view::npos) {
    associated.remove_prefix(slash + 1);
  }
  if (associated.size() >= 3 && associated.starts_with("bp:")) associated.remove_prefix(3);
  return associated;
}

// The tapback must have an associated_message_guid, since it is dereferenced unchecked.
PendingReaction pending_reaction(const Message& tapback, std::optional<std::string> emoji) {
  PendingReaction p;
  p.target = std::string(target_guid(*tapback.associated_message_guid));
  p.reaction.kind = std::string(reaction_kind(tapback.associated_message_type));
  // 3001 is thus a removed "like", 2001 an added one.
  p.reaction.removed = tapback.associated_message_type >= 3000;
  p.reaction.sender = sender_label(tapback, "Me");
  p.reaction.date = tapback.date;
  p.reaction.emoji = std::move(emoji);
  return p;
}

// Runs only fill_fields on a temporary message, so no body is decoded for a reaction. The row
// needs an associated guid here too.
PendingReaction pending_reaction(const MessageRow& row, const std::unordered_map<int64_t, Handle>& handles) {
  Message tapback;
  fill_fields(row, handles, 0, tapback);
  const auto& emoji = row.associated_message_emoji;
  return pending_reaction(tapback, emoji ? std::optional<std::string>(*emoji) : std::nullopt);
}

// Only the named guids go into the map, so a conversation without tapbacks
// costs nothing here.
void attach_reactions(std::vector<Message>& messages, std::vector<PendingReaction>& pending) {
  if (pending.empty()) return;
  constexpr size_t kNone = static_cast<size_t>(-1);
  // The keys view the target strings inside pending, which must not be resized or have its targets
  // changed while the map is in use.
  std::unordered_map<std::string_view, size_t> target_index;
  target_index.reserve(pending.size());
  // Several reactions to one message share a single entry; kNone marks a target not found yet.
  for (const PendingReaction& p : pending) target_index.emplace(p.target, kNone);
  // If two messages carry the same guid, the later one receives the reactions.
  for (size_t i = 0; i < messages.size(); ++i) {
    if (auto it = target_index.find(messages[i].guid); it != target_index.end()) it->second = i;
  }
  for (PendingReaction& p : pending) {
    // The lookup cannot miss, because every target was inserted above.
    const size_t i = target_index.find(p.target)->second;
    // Reactions are appended in pending order, removals included, and those whose target is not in
    // messages are dropped. Attached entries are left moved-from in pending.
    if (i != kNone) messages[i].reactions.push_back(std::move(p.reaction));
  }
}

}  // namespace qv::messages::detail
