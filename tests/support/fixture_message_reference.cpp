/*
 * Reads a chat's messages a second time in a plain way, one query per chat and one per message for
 * attachments, and compares the outcome with what the library lists. Each side is rendered to text
 * by the same describe functions, and unequal text is reported as a difference. The reference
 * still calls the library's helpers for column fallbacks, text cleaning, dates, edit history and
 * reaction folding, so it is no second version of those steps. An empty result from the comparing
 * functions means that both sides agreed, which includes both failing.
 */
#include "fixture_message_reference.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <span>
#include <sstream>

#include "qv/typedstream.h"
#include "qv/unicode.h"

namespace qv::fixture {
namespace {

// One statement, finalized when it goes.
struct Stmt {
  // Finalizing a null statement does nothing, so a Stmt that was never prepared may go out of
  // scope like any other.
  sqlite3_stmt* st = nullptr;
  ~Stmt() { sqlite3_finalize(st); }
};

// Reads a row by the declared kind of each column; `bad` is set when a
// value is not of its kind.
struct Row {
  // `bad` is never cleared, so one Row serves one stepped row: read all the columns, then test it
  // once. The storage class is checked before each value is fetched, because SQLite would
  // otherwise convert, for instance turning the text "12" into the integer 12.
  sqlite3_stmt* st;
  bool bad = false;

  int type(int c) const { return sqlite3_column_type(st, c); }
  std::optional<int64_t> opt_int(int c) {
    if (type(c) == SQLITE_NULL) return std::nullopt;
    if (type(c) != SQLITE_INTEGER) {
      bad = true;
      return std::nullopt;
    }
    return sqlite3_column_int64(st, c);
  }
  // NULL counts as bad here, unlike in opt_int. A value is returned regardless, so callers must
  // look at `bad` before using it.
  int64_t req_int(int c) {
    if (type(c) != SQLITE_INTEGER) bad = true;
    return sqlite3_column_int64(st, c);
  }
  std::optional<std::string> opt_text(int c) {
    if (type(c) == SQLITE_NULL) return std::nullopt;
    if (type(c) != SQLITE_TEXT) {
      bad = true;
      return std::nullopt;
    }
    // The length comes from SQLite and not from a terminator, so text with a zero byte inside is
    // kept whole.
    std::string s(reinterpret_cast<const char*>(sqlite3_column_text(st, c)),
                  static_cast<size_t>(sqlite3_column_bytes(st, c)));
    if (!unicode::is_valid_utf8(s)) {
      bad = true;
      return std::nullopt;
    }
    return s;
  }
  // NULL, a wrong type and invalid UTF-8 all end as "" with `bad` set, while a stored empty string
  // is accepted.
  std::string req_text(int c) {
    auto s = opt_text(c);
    if (!s) bad = true;
    return s.value_or("");
  }
  std::optional<Bytes> opt_blob(int c) {
    if (type(c) == SQLITE_NULL) return std::nullopt;
    if (type(c) != SQLITE_BLOB) {
      bad = true;
      return std::nullopt;
    }
    // For a zero-length blob SQLite gives a null pointer and size 0, which makes an empty Bytes.
    // That stays distinct from nullopt, which stands for NULL.
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st, c));
    return Bytes(p, p + sqlite3_column_bytes(st, c));
  }
  bool flag(int c) { return opt_int(c).value_or(0) != 0; }
  // Empty both for NULL and for a value that apple_time_to_utc gives no time for; neither sets
  // `bad`.
  std::optional<Timestamp> date(int c) {
    auto v = opt_int(c);
    return v ? messages::apple_time_to_utc(*v) : std::nullopt;
  }
};

std::string message_sql(MessageDatabase& db) {
  // Columns requested through col come with a fallback literal, 0 for numbers and NULL for texts
  // and blobs. The columns written directly into the query have none and must exist in the message
  // table.
  auto col = [&](const char* name, const char* fallback) { return messages::column_expr(db, name, fallback); };
  // A message may be linked from both join tables. UNION then yields two rows, since their
  // delete_date differs, and GROUP BY m.ROWID folds them into one. MAX skips NULL, so links with
  // NULL and 700 give a delete date of 700, and a message with only an ordinary link keeps NULL.
  const std::string source =
      messages::table_exists(db)
          ? "(SELECT chat_id, message_id, NULL AS delete_date FROM chat_message_join\n"
            "UNION SELECT chat_id, message_id, delete_date FROM chat_recoverable_message_join)"
          : "(SELECT chat_id, message_id, NULL AS delete_date FROM chat_message_join)";
  // reference_list_messages reads the result by position, 0 for ROWID up to 28 for the delete
  // date, so a column added or moved here must be changed there too. The last format argument,
  // source, fills the JOIN. Sorting by ROWID after date gives messages with equal dates a fixed
  // order.
  return fmt::format(
      "SELECT m.ROWID, m.guid, m.text, m.handle_id, m.subject, m.date, {}, {}, m.is_from_me, {}, {}, {}, m.service, "
      "{}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, MAX(j.delete_date) "
      "FROM message m JOIN {} j ON j.message_id = m.ROWID "
      "WHERE j.chat_id = ?1 GROUP BY m.ROWID ORDER BY m.date ASC, m.ROWID ASC",
      col("date_read", "0"), col("date_delivered", "0"), col("is_delivered", "0"), col("is_read", "0"),
      col("is_sent", "0"), col("item_type", "0"), col("group_action_type", "0"), col("associated_message_type", "0"),
      col("associated_message_guid", "NULL"), col("attributedBody", "NULL"), col("thread_originator_guid", "NULL"),
      col("date_edited", "0"), col("date_retracted", "0"), col("was_data_detected", "0"),
      col("is_audio_message", "0"), col("expressive_send_style_id", "NULL"), col("balloon_bundle_id", "NULL"),
      col("error", "0"), col("associated_message_emoji", "NULL"), col("message_summary_info", "NULL"), source);
}

// attachments_of reads these columns by position, 0 to 7. The sort by ROWID fixes the order in
// which describe prints them.
constexpr const char* kAttachmentSql =
    "SELECT a.ROWID, a.guid, a.filename, a.mime_type, a.uti, a.total_bytes, a.transfer_name, a.is_sticker "
    "FROM attachment a JOIN message_attachment_join j ON j.attachment_id = a.ROWID WHERE j.message_id = ?1 "
    "ORDER BY a.ROWID";

std::vector<Attachment> attachments_of(sqlite3_stmt* st, int64_t message) {
  // One prepared statement serves all messages. SQLite accepts a new binding only after a reset,
  // and the previous message's loop has left the statement stepped.
  sqlite3_reset(st);
  sqlite3_bind_int64(st, 1, message);
  std::vector<Attachment> out;
  while (sqlite3_step(st) == SQLITE_ROW) {
    Row row{st};
    Attachment a;
    a.rowid = row.req_int(0);
    a.guid = row.req_text(1);
    a.device_path = row.opt_text(2);
    a.mime_type = row.opt_text(3);
    a.uti = row.opt_text(4);
    a.total_bytes = row.opt_int(5).value_or(0);
    const auto transfer = row.opt_text(6);
    a.is_sticker = row.flag(7);
    // An unreadable attachment is left out and the others are kept, whereas an unreadable message
    // row fails the whole chat.
    if (row.bad) continue;
    // The name comes from the path's last part, with either kind of slash:
    // "~/Library/SMS/IMG_1.JPG" gives "IMG_1.JPG". Without a path the transfer name is used, even
    // an empty one, and without that a name made from the row ID, such as "attachment-7".
    if (a.device_path && !a.device_path->empty()) {
      const size_t cut = a.device_path->find_last_of("/\\");
      a.filename = cut == std::string::npos ? *a.device_path : a.device_path->substr(cut + 1);
    } else if (transfer) {
      a.filename = *transfer;
    } else {
      a.filename = fmt::format("attachment-{}", a.rowid);
    }
    out.push_back(std::move(a));
  }
  return out;
}

// Nanoseconds are padded to nine digits, so 5 ns prints as .000000005 and times that differ by a
// single nanosecond compare as different.
std::string when(const std::optional<Timestamp>& t) {
  return t ? fmt::format("{}.{:09}", t->unix_seconds(), t->nanos()) : "-";
}
// The quotes keep an empty string, printed as "", apart from a missing one, printed as a bare
// dash.
std::string opt(const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : "-"; }

// Participants are printed in list order, so the same people in another order count as a
// difference.
std::string describe_chat(const Chat& c) {
  std::string out = fmt::format("{} {} {} name {} group {} service {} count {} deleted {} last {}", c.rowid, c.guid,
                                c.identifier, opt(c.display_name), c.is_group, static_cast<int>(c.service),
                                c.message_count, c.deleted_count, when(c.last_message_date));
  for (const Handle& h : c.participants) {
    out += fmt::format(" with[{} {} {} {}]", h.rowid, h.id, static_cast<int>(h.service), opt(h.contact_name));
  }
  return out;
}

}  // namespace

// Builds the expected list for one chat: reads every row, settles sender and text, adds
// attachments, then folds reactions. A failure at any step other than reading an attachment
// returns an error and no partial list.
Result<std::vector<Message>> reference_list_messages(MessageDatabase& db, int64_t chat) {
  sqlite3* handle = db.connection.handle();
  Stmt msg, att;
  if (sqlite3_prepare_v2(handle, message_sql(db).c_str(), -1, &msg.st, nullptr) != SQLITE_OK) {
    return fail(CoreError::sqlite(sqlite3_errmsg(handle)));
  }
  sqlite3_bind_int64(msg.st, 1, chat);
  // The reaction emoji travels beside its message because fold_reactions takes the two as pairs.
  std::vector<std::pair<Message, std::optional<std::string>>> rows;
  int rc;
  while ((rc = sqlite3_step(msg.st)) == SQLITE_ROW) {
    Row row{msg.st};
    Message m;
    m.rowid = row.req_int(0);
    m.guid = row.req_text(1);
    m.chat_rowid = chat;
    const auto text = row.opt_text(2);
    const int64_t handle_id = row.opt_int(3).value_or(0);
    m.subject = row.opt_text(4);
    // An empty subject is treated as no subject.
    if (m.subject && m.subject->empty()) m.subject.reset();
    m.date = row.date(5);
    m.date_read = row.date(6);
    m.date_delivered = row.date(7);
    m.is_from_me = row.flag(8);
    m.is_delivered = row.flag(9);
    m.is_read = row.flag(10);
    m.is_sent = row.flag(11);
    m.service = messages::parse_service(row.opt_text(12));
    m.item_type = row.opt_int(13).value_or(0);
    m.group_action_type = row.opt_int(14).value_or(0);
    m.associated_message_type = row.opt_int(15).value_or(0);
    m.associated_message_guid = row.opt_text(16);
    const auto body = row.opt_blob(17);
    m.thread_originator_guid = row.opt_text(18);
    m.date_edited = row.date(19);
    m.date_retracted = row.date(20);
    m.was_data_detected = row.flag(21);
    m.is_audio_message = row.flag(22);
    m.expressive_send_style_id = row.opt_text(23);
    m.balloon_bundle_id = row.opt_text(24);
    m.error = row.opt_int(25).value_or(0);
    auto emoji = row.opt_text(26);
    const auto summary = row.opt_blob(27);
    m.deleted_date = row.date(28);
    // Checked once all 29 columns have been read, so a wrong type in any of them is caught before
    // the values are used further.
    if (row.bad) return fail(CoreError::sqlite(fmt::format("unreadable message row in chat {}", chat)));
    // Own messages get no sender. A handle ID that is not in the table, or a NULL read as 0
    // without an entry, also leaves the sender empty.
    if (!m.is_from_me) {
      if (auto it = db.handles.find(handle_id); it != db.handles.end()) m.sender = it->second;
    }
    std::optional<std::string> candidate;
    // The text column wins when it has content; the attributed body is decoded only when text is
    // NULL or empty. The from_body mark records that decoding gave a string, even if cleaning then
    // leaves nothing of it.
    if (text && !text->empty()) {
      candidate = text;
    } else if (body) {
      candidate = typedstream::extract_text(*body);
      m.text_from_attributed_body = candidate.has_value();
    }
    if (candidate) {
      std::string cleaned = messages::clean_text(*candidate);
      // Text that cleans down to nothing leaves m.text unset, not empty.
      if (!cleaned.empty()) m.text = std::move(cleaned);
    }
    if (summary) {
      auto history = messages::read_edit_history(*summary);
      m.edit_history = std::move(history.entries);
      m.has_unsent_part = history.has_unsent_part;
    }
    rows.emplace_back(std::move(m), std::move(emoji));
  }
  // The loop also ends when a step fails, and only SQLITE_DONE shows that all rows were read.
  if (rc != SQLITE_DONE) return fail(CoreError::sqlite(sqlite3_errmsg(handle)));
  // The attachment statement is prepared only when there are rows.
  if (!rows.empty()) {
    if (sqlite3_prepare_v2(handle, kAttachmentSql, -1, &att.st, nullptr) != SQLITE_OK) {
      return fail(CoreError::sqlite(sqlite3_errmsg(handle)));
    }
    // Attachments are filled in before folding, since fold_reactions takes the rows over.
    for (auto& [m, emoji] : rows) m.attachments = attachments_of(att.st, m.rowid);
  }
  return messages::fold_reactions(std::move(rows));
}

// Ends each message with a line break, which lets differences_from_reference look for the first
// unequal line. A field that is not printed here is not compared, so a new Message field has to be
// added to this text to be covered.
std::string describe(const std::vector<Message>& messages) {
  std::ostringstream out;
  for (const Message& m : messages) {
    out << fmt::format("{} {} chat {} date {} read {} delivered {} me {} ", m.rowid, m.guid, m.chat_rowid, when(m.date),
                       when(m.date_read), when(m.date_delivered), m.is_from_me);
    if (m.sender) {
      out << fmt::format("sender[{} {} {} {}] ", m.sender->rowid, m.sender->id, static_cast<int>(m.sender->service),
                         opt(m.sender->contact_name));
    }
    out << fmt::format("service {} subject {} text {} from_body {} flags {}{}{}{} types {} {} {} assoc {} thread {} ",
                       static_cast<int>(m.service), opt(m.subject), opt(m.text), m.text_from_attributed_body,
                       m.is_delivered, m.is_read, m.is_sent, m.was_data_detected, m.item_type, m.group_action_type,
                       m.associated_message_type, opt(m.associated_message_guid), opt(m.thread_originator_guid));
    out << fmt::format("edited {} retracted {} audio {} style {} balloon {} error {} unsent {} deleted {}",
                       when(m.date_edited), when(m.date_retracted), m.is_audio_message,
                       opt(m.expressive_send_style_id), opt(m.balloon_bundle_id), m.error, m.has_unsent_part,
                       when(m.deleted_date));
    for (const Attachment& a : m.attachments) {
      out << fmt::format(" att[{} {} {} {} {} {} {} {} {}]", a.rowid, a.guid, opt(a.device_path), a.filename,
                         opt(a.mime_type), opt(a.uti), a.total_bytes, a.is_sticker, opt(a.file_id));
    }
    for (const Reaction& r : m.reactions) {
      out << fmt::format(" re[{} {} {} {} {}]", r.kind, r.removed, r.sender, when(r.date), opt(r.emoji));
    }
    for (const EditEntry& e : m.edit_history) out << fmt::format(" ed[{} {}]", when(e.date), opt(e.text));
    out << '\n';
  }
  return out.str();
}

// Goes through the chats from list_chats and compares the two listings of each. `compared` is
// added to and not reset, so the caller sets its starting value; it grows by the reference's
// message count, for equal and unequal chats alike.
std::vector<std::string> differences_from_reference(MessageDatabase& db, int64_t& compared) {
  std::vector<std::string> differences;
  auto chats = messages::list_chats(db);
  if (!chats) return {"list_chats: " + chats.error().describe()};
  for (const Chat& chat : *chats) {
    auto expected = reference_list_messages(db, chat.rowid);
    auto got = messages::list_messages(db, chat.rowid);
    if (!expected || !got) {
      // Two failures count as agreement, whatever their errors say; only one side failing is a
      // difference.
      if (expected.has_value() != got.has_value()) {
        differences.push_back(fmt::format("chat {}: {} / reference {}", chat.rowid,
                                          got ? "listed" : got.error().describe(),
                                          expected ? "listed" : expected.error().describe()));
      }
      continue;
    }
    const std::string a = describe(*got), b = describe(*expected);
    compared += static_cast<int64_t>(expected->size());
    if (a == b) continue;
    std::istringstream ia(a), ib(b);
    std::string la, lb;
    // Steps over equal lines. If the first lines match and the second do not, la and lb hold the
    // second ones, so the report shows that spot instead of two whole lists.
    while (std::getline(ia, la) && std::getline(ib, lb) && la == lb) {
    }
    differences.push_back(fmt::format("chat {} ({} / {} messages): listed {}\n  reference {}", chat.rowid, got->size(),
                                      expected->size(), la, lb));
  }
  return differences;
}

// Derives the expected finds by filtering each chat's reference list with is_recovered, then
// compares them chat by chat with list_recovered_messages. `finds` is added to, not reset, and
// counts the messages from the library's side.
std::vector<std::string> recovered_differences_from_reference(MessageDatabase& db, int64_t& finds) {
  auto got = messages::list_recovered_messages(db);
  auto chats = messages::list_chats(db);
  std::optional<CoreError> error;
  if (!chats) error = chats.error();
  std::vector<std::vector<Message>> expected;
  // Testing `error` first also protects chats->size(), which must not be reached when list_chats
  // failed.
  for (size_t i = 0; !error && i < chats->size(); ++i) {
    // Every chat gets an entry, even one skipped just below, so that expected[i] belongs to chat
    // i.
    std::vector<Message>& kept = expected.emplace_back();
    if ((*chats)[i].message_count < 1) continue;
    auto list = reference_list_messages(db, (*chats)[i].rowid);
    if (!list) {
      error = list.error();
      break;
    }
    for (Message& m : *list) {
      if (messages::is_recovered(m)) kept.push_back(std::move(m));
    }
  }
  if (error || !got) {
    // Equal has_value results mean that exactly one side failed: `error` is set on failure, but
    // `got` has a value on success. If both failed, nothing is reported.
    if (error.has_value() == got.has_value()) {
      return {fmt::format("recovered: {} / reference {}", got ? "listed" : got.error().describe(),
                          error ? error->describe() : "listed")};
    }
    return {};
  }
  std::vector<std::string> differences;
  // Later steps index all the lists with the same i, so their sizes have to match first.
  if (got->chats.size() != chats->size() || got->messages.size() != chats->size()) {
    return {fmt::format("recovered: {} chats and {} lists / reference {} chats", got->chats.size(),
                        got->messages.size(), chats->size())};
  }
  for (size_t i = 0; i < chats->size(); ++i) {
    // With different chats at this position, comparing their contents would only add noise, so
    // just the mismatch is reported and the messages are not added to `finds`.
    if (got->chats[i].rowid != (*chats)[i].rowid) {
      differences.push_back(fmt::format("recovered: chat {} at {} / reference chat {}", got->chats[i].rowid, i,
                                        (*chats)[i].rowid));
      continue;
    }
    // The chat list is read apart from list_chats' own reading when the
    // message table is read as a whole.
    if (const std::string a = describe_chat(got->chats[i]), b = describe_chat((*chats)[i]); a != b) {
      differences.push_back(fmt::format("recovered, chat: {}\n  reference: {}", a, b));
    }
    finds += static_cast<int64_t>(got->messages[i].size());
    const std::string a = describe(got->messages[i]), b = describe(expected[i]);
    if (a != b) {
      differences.push_back(fmt::format("recovered, chat {}:\n{}  reference:\n{}", (*chats)[i].rowid, a, b));
    }
  }
  return differences;
}

}  // namespace qv::fixture
