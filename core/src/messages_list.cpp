// messages_list.cpp: the messages of one conversation.
//
// The live join rows of a chat are read with their messages (result
// columns 0 to 28 below), its Recently Deleted rows with their delete dates
// alone, and a message that is only in Recently Deleted by its ROWID; each
// message is taken once, with the latest of its delete dates.  Attachments
// come from an index of the whole attachment join table, read once, and
// the attachment rows by ROWID (or, when that index cannot be read, from
// the attachment statement run for each message).  Tapback rows are then
// folded into the messages they target.  The statements live in the
// connections' statement caches.  Optional columns that an older database
// lacks are selected as a fallback literal under their own name, so every
// column keeps its place:
//
//    0 ROWID          8 is_from_me    16 associated_message_guid   24 balloon_bundle_id
//    1 guid           9 is_delivered  17 attributedBody            25 error
//    2 text          10 is_read       18 thread_originator_guid    26 associated_message_emoji
//    3 handle_id     11 is_sent       19 date_edited               27 message_summary_info
//    4 subject       12 service       20 date_retracted            28 latest delete_date
//    5 date          13 item_type     21 was_data_detected
//    6 date_read     14 group_action  22 is_audio_message
//    7 date_delivered 15 assoc. type  23 expressive_send_style_id
//
// A long conversation is read in parts, ranges of message ROWIDs, by the
// database's helpers (message_readers.h), which also read the next
// conversations ahead when they are read in order.  A message's join rows
// all fall in one range, so the parts together take each message once.
#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <span>
#include <unordered_set>

#include "message_readers.h"
#include "message_reading.h"
#include "message_row.h"
#include "qv/messages.h"
#include "sqlite_util.h"

namespace qv::messages {
namespace {

using detail::attach_reactions;
using detail::is_tapback;
using detail::kAttachmentSql;
using detail::message_columns_sql;
using detail::pending_reaction;
using detail::PendingReaction;
using detail::RowOrder;
using detail::RowReader;

// A conversation's messages are those its join rows name, live
// (chat_message_join) or recently deleted (chat_recoverable_message_join),
// each once, with the latest delete date of its Recently Deleted rows.
// Rather than the database grouping the join rows by message (which costs
// more than fetching the rows), the live join rows are read with their
// messages, the deleted ones with their dates alone, and each message is
// taken once (see read_part): the same messages and dates as grouping the
// joined rows by message and taking the greatest delete date.  ?2 and ?3
// bound a part's range of message ROWIDs; a join row whose message_id is
// not a whole number names no message row, in any range.
std::string live_messages_sql(const MessageDatabase& db) {
  return message_columns_sql(db) +
         "\nFROM chat_message_join j JOIN message m ON m.ROWID = j.message_id"
         " WHERE j.chat_id = ?1 AND j.message_id BETWEEN ?2 AND ?3";
}

// In message_id order, so that each message's rows come together and are
// done with at once, with whether a message row has that ROWID: rows that
// name no message leave nothing behind and cost no further look-up.
constexpr const char* kDeletedRowsSql =
    "SELECT r.message_id, r.delete_date, m.ROWID IS NOT NULL FROM chat_recoverable_message_join r"
    " LEFT JOIN message m ON m.ROWID = r.message_id"
    " WHERE r.chat_id = ?1 AND r.message_id BETWEEN ?2 AND ?3 ORDER BY r.message_id";

std::string message_by_rowid_sql(const MessageDatabase& db) {
  return message_columns_sql(db) + "\nFROM message m WHERE m.ROWID = ?1";
}

// The message ids a chat's join rows name, for cutting it into parts.
std::string message_ids_sql(bool has_recoverable) {
  std::string sql = "SELECT message_id FROM chat_message_join WHERE chat_id = ?1";
  if (has_recoverable) sql += " UNION ALL SELECT message_id FROM chat_recoverable_message_join WHERE chat_id = ?1";
  return sql;
}

// One attachment row by its ROWID: the row the attachment statement joins
// to a join row naming it.
constexpr const char* kAttachmentByRowidSql =
    "SELECT a.ROWID, a.guid, a.filename, a.mime_type, a.uti, a.total_bytes, a.transfer_name, a.is_sticker\n"
    "FROM attachment a WHERE a.ROWID = ?1";

constexpr const char* kAttachmentJoinSql = "SELECT message_id, attachment_id FROM message_attachment_join";

// Every message row's ROWID, as the join statements see it (m.ROWID).
constexpr const char* kMessageRowidsSql = "SELECT m.ROWID FROM message m";

// The messages of a list as they are read, in blocks that stay where they
// are once filled.  How many rows a conversation has is known only at the
// end, and a growing vector would move every message, into fresh memory,
// at each doubling; the blocks are moved once, into a list of the exact
// size.
class MessageBlocks {
 public:
  Message& emplace_back() {
    if (blocks_.empty() || blocks_.back().size() == blocks_.back().capacity()) {
      const size_t capacity = blocks_.empty() ? kFirstBlock : std::min(blocks_.back().capacity() * 2, kLargestBlock);
      blocks_.emplace_back().reserve(capacity);
    }
    ++size_;
    return blocks_.back().emplace_back();
  }
  size_t size() const { return size_; }
  template <typename F>
  void for_each(F&& f) {
    for (std::vector<Message>& block : blocks_) {
      for (Message& m : block) f(m);
    }
  }

  // Moves the messages, in order, to the end of `all`, which has room for
  // them; each block is freed as soon as it is moved.
  void move_to(std::vector<Message>& all) {
    for (std::vector<Message>& block : blocks_) {
      std::move(block.begin(), block.end(), std::back_inserter(all));
      std::vector<Message>().swap(block);
    }
    blocks_.clear();
    size_ = 0;
  }

 private:
  static constexpr size_t kFirstBlock = 16;
  static constexpr size_t kLargestBlock = 4096;
  std::vector<std::vector<Message>> blocks_;
  size_t size_ = 0;
};

// Puts `items` into the order of `keys` (one key per item), moving each
// item once and in place: a long conversation is not held twice.  The rows
// come in runs that are already in order (a part's live rows, then its few
// Recently Deleted ones), so the runs are merged rather than sorted anew.
template <typename T>
void sort_by(std::vector<T>& items, const std::vector<RowOrder>& keys) {
  std::vector<size_t> runs{0};  // where each run in order begins
  for (size_t i = 1; i < keys.size(); ++i) {
    if (keys[i] < keys[i - 1]) runs.push_back(i);
  }
  if (runs.size() == 1) return;
  runs.push_back(keys.size());
  std::vector<uint32_t> from(items.size());  // from[i]: the item that goes to place i
  for (uint32_t i = 0; i < from.size(); ++i) from[i] = i;
  const auto by_key = [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; };
  while (runs.size() > 2) {
    std::vector<size_t> merged;
    for (size_t r = 0; r + 1 < runs.size(); r += 2) {
      merged.push_back(runs[r]);
      if (r + 2 < runs.size()) {
        std::inplace_merge(from.begin() + static_cast<ptrdiff_t>(runs[r]), from.begin() + static_cast<ptrdiff_t>(runs[r + 1]),
                           from.begin() + static_cast<ptrdiff_t>(runs[r + 2]), by_key);
      }
    }
    merged.push_back(keys.size());
    runs = std::move(merged);
  }
  // Each cycle of the permutation is walked once; a placed item is marked
  // by from[i] == i.
  for (uint32_t i = 0; i < from.size(); ++i) {
    if (from[i] == i) continue;
    T held = std::move(items[i]);
    uint32_t at = i;
    while (from[at] != i) {
      const uint32_t next = from[at];
      items[at] = std::move(items[next]);
      from[at] = at;
      at = next;
    }
    items[at] = std::move(held);
    from[at] = at;
  }
}

// One row of the attachment statements, from column `first` on; nothing
// when a value is not of its kind.
std::optional<Attachment> read_attachment_row(sqlite3_stmt* st, int first) {
  RowReader row(st);
  Attachment a;
  a.rowid = row.required_int(first);
  a.guid = std::string(row.required_text(first + 1));
  a.device_path = row.opt_string(first + 2);
  a.mime_type = row.opt_string(first + 3);
  a.uti = row.opt_string(first + 4);
  a.total_bytes = row.opt_int(first + 5).value_or(0);
  auto transfer_name = row.opt_string(first + 6);
  a.is_sticker = row.flag(first + 7);
  if (!row.ok()) return std::nullopt;
  if (a.device_path && !a.device_path->empty()) {
    const size_t sep = a.device_path->find_last_of("/\\");
    a.filename = sep == std::string::npos ? *a.device_path : a.device_path->substr(sep + 1);
  } else if (transfer_name) {
    a.filename = std::move(*transfer_name);
  } else {
    a.filename = fmt::format("attachment-{}", a.rowid);
  }
  return a;
}

// What one part of a conversation read, rows in the statement's order.
// Tapback rows never become messages: each is read like any row (one that
// does not read fails the list), turned into a pending reaction and dropped;
// its ROWID is kept in case attachments must be read message by message.
//
// A part whose number of messages is known reads into places set aside for
// it in the conversation's list (`slots`), so that the list is not built
// twice; what would not fit goes to `overflow` all the same.
struct Part {
  Message* slots = nullptr;
  size_t slot_count = 0;
  size_t used = 0;  // slots filled
  MessageBlocks overflow;
  std::vector<RowOrder> order;  // the messages' sort keys, slots first
  std::vector<PendingReaction> pending;
  std::vector<RowOrder> pending_order;
  std::vector<int64_t> tapback_rows;
  std::optional<CoreError> error;

  Message& next_message() { return used < slot_count ? slots[used++] : overflow.emplace_back(); }
  size_t size() const { return used + overflow.size(); }
  template <typename F>
  void for_each_message(F&& f) {
    for (size_t i = 0; i < used; ++i) f(slots[i]);
    overflow.for_each(f);
  }
};

// Builds the message of the statement's current row (result columns 0 to
// 27; `deleted` the latest delete date) into the part: a message, or for a
// tapback row a pending reaction.  False, with the part's error set, when a
// value is not of its kind.
bool read_message_row(sqlite3_stmt* st, const detail::ChatReading& reading, int64_t chat,
                      std::optional<Timestamp> deleted, Part& part) {
  int bad_column = -1;
  detail::MessageRow values;
  if (!detail::read_message_row_values(st, values, bad_column)) {
    part.error = CoreError::sqlite(fmt::format("unreadable message row (column {}) in chat {}", bad_column, chat));
    return false;
  }
  if (is_tapback(values.associated_message_type)) {
    // Its text and edit history would be dropped with it.
    part.tapback_rows.push_back(values.rowid);
    if (values.associated_message_guid) {
      part.pending.push_back(pending_reaction(values, *reading.handles));
      part.pending_order.push_back({values.date, values.rowid});
    }
    return true;
  }
  // Built in place: a Message is large, and a long conversation has many
  // of them.
  Message& m = part.next_message();
  detail::fill_fields(values, *reading.handles, chat, m);
  m.deleted_date = deleted;
  part.order.push_back({values.date, values.rowid});
  detail::fill_content(values, m);
  return true;
}

// The latest delete date a message's Recently Deleted rows give it; an
// error when it is not a whole number, as for any value of a message row.
Result<std::optional<Timestamp>> latest_delete_date(const sql::GreatestValue& latest, int64_t chat) {
  if (!latest.whole_or_none()) {
    return fail(CoreError::sqlite(fmt::format("unreadable message row (column 28) in chat {}", chat)));
  }
  return latest.whole ? apple_time_to_utc(*latest.whole) : std::nullopt;
}

// The message ROWIDs a part has taken, messages and tapback rows alike.
std::unordered_set<int64_t> rowids_of(const Part& part) {
  std::unordered_set<int64_t> taken(part.tapback_rows.begin(), part.tapback_rows.end());
  for (const RowOrder& key : part.order) taken.insert(key.rowid);
  return taken;
}

// A cached statement of a part bound to the chat (?1) and the range of
// message ROWIDs (?2, ?3); nothing, with the part's error set, when it cannot
// be prepared or bound.
std::optional<sql::Borrowed> part_statement(backup::Connection& connection, const std::string& sql, int64_t chat,
                                            detail::RowidRange range, Part& part) {
  auto st = connection.cached(sql);
  if (!st) {
    part.error = st.error();
    return std::nullopt;
  }
  std::optional<sql::Borrowed> borrowed(std::in_place, *st);
  if (!sql::bind_int(*st, 1, chat) || !sql::bind_int(*st, 2, range.first) || !sql::bind_int(*st, 3, range.last)) {
    part.error = sql::error_of(*st);
    return std::nullopt;
  }
  return borrowed;
}

// Reads the messages of `chat` whose ROWIDs lie in `range` through
// `connection`.  The live join rows come with their messages, in the join
// index's order, so a message named twice (a join table without its key)
// shows as a ROWID that does not rise; from then on the ROWIDs taken are
// looked up.  Then the Recently Deleted rows: their latest delete date goes
// to the message already read, or the message is fetched by its ROWID.
void read_part(backup::Connection& connection, const detail::ChatReading& reading, int64_t chat,
               detail::RowidRange range, Part& part) {
  {
    auto live = part_statement(connection, reading.live_sql, chat, range, part);
    if (!live) return;
    std::optional<int64_t> last;
    std::optional<std::unordered_set<int64_t>> taken;
    int rc;
    while ((rc = sqlite3_step(*live)) == SQLITE_ROW) {
      // Column 0 is the message's ROWID: never anything but a whole number.
      const int64_t rowid = sqlite3_column_int64(*live, 0);
      if (!taken && last && rowid <= *last) taken = rowids_of(part);
      last = rowid;
      if (taken && !taken->insert(rowid).second) continue;
      if (!read_message_row(*live, reading, chat, std::nullopt, part)) return;
    }
    if (rc != SQLITE_DONE) {
      part.error = sql::error_of(live->get());
      return;
    }
  }
  if (reading.deleted_sql.empty()) return;

  // The messages and tapback rows read above, by ROWID (a tapback row,
  // whose delete date goes with it, without a message), set out when the
  // first Recently Deleted row comes.
  std::vector<std::pair<int64_t, Message*>> read_live;
  bool live_set_out = false;
  const auto set_out_live = [&] {
    live_set_out = true;
    read_live.reserve(part.size() + part.tapback_rows.size());
    part.for_each_message([&](Message& m) { read_live.emplace_back(m.rowid, &m); });
    for (const int64_t rowid : part.tapback_rows) read_live.emplace_back(rowid, nullptr);
    std::sort(read_live.begin(), read_live.end());
  };
  std::optional<sql::Borrowed> by_rowid;
  // One message's Recently Deleted rows, all read: their latest delete date
  // goes to the message read above, or the message, when it `exists`, is
  // fetched by its ROWID; rows that name no message are passed over.  False,
  // with the part's error set, when a value does not read.
  const auto take = [&](int64_t rowid, const sql::GreatestValue& latest, bool exists) {
    if (!live_set_out) set_out_live();
    const auto live = std::lower_bound(read_live.begin(), read_live.end(), rowid,
                                       [](const auto& read, int64_t id) { return read.first < id; });
    const bool read_above = live != read_live.end() && live->first == rowid;
    if (!read_above) {
      if (!exists) return true;
      if (!by_rowid) {
        auto st = connection.cached(reading.message_by_rowid_sql);
        if (!st) {
          part.error = st.error();
          return false;
        }
        by_rowid.emplace(*st);
      }
      sqlite3_reset(*by_rowid);
      const int rc = sql::bind_int(*by_rowid, 1, rowid) ? sqlite3_step(*by_rowid) : SQLITE_MISUSE;
      if (rc == SQLITE_DONE) return true;
      if (rc != SQLITE_ROW) {
        part.error = sql::error_of(by_rowid->get());
        return false;
      }
    }
    auto date = latest_delete_date(latest, chat);
    if (!date) {
      part.error = date.error();
      return false;
    }
    if (!read_above) return read_message_row(*by_rowid, reading, chat, *date, part);
    if (live->second != nullptr) live->second->deleted_date = *date;
    return true;
  };

  auto rows = part_statement(connection, reading.deleted_sql, chat, range, part);
  if (!rows) return;
  std::optional<int64_t> current;
  bool exists = false;
  sql::GreatestValue latest;
  int rc;
  while ((rc = sqlite3_step(*rows)) == SQLITE_ROW) {
    // Only a whole number names a message row.
    if (sqlite3_column_type(*rows, 0) != SQLITE_INTEGER) continue;
    const int64_t rowid = sqlite3_column_int64(*rows, 0);
    if (current && rowid != *current) {
      if (!take(*current, latest, exists)) return;
      latest = {};
    }
    current = rowid;
    exists = sqlite3_column_int(*rows, 2) != 0;
    latest.add(sqlite3_column_value(*rows, 1));
  }
  if (rc != SQLITE_DONE) {
    part.error = sql::error_of(rows->get());
    return;
  }
  if (current) take(*current, latest, exists);
}

// Gives each message the attachments the index names for it, read by their
// ROWIDs, in ROWID order and once per join row, as the attachment statement
// gives them.  False when a row could not be read to the end: the caller
// then reads them message by message instead, with that statement's rules.
bool attachments_from_index(backup::Connection& connection, const detail::AttachmentIndex& index,
                            std::vector<Message>& messages) {
  // Prepared even when no message has an attachment: a database whose
  // attachments cannot be read fails alike either way.
  auto st = connection.cached(kAttachmentByRowidSql);
  if (!st) return false;
  sql::Borrowed by_rowid(*st);
  for (Message& m : messages) {
    const std::span<const int64_t> ids = index.of(m.rowid);
    for (size_t i = 0; i < ids.size(); ++i) {
      if (i > 0 && ids[i] == ids[i - 1]) {
        // Another join row naming the same attachment.
        if (!m.attachments.empty() && m.attachments.back().rowid == ids[i]) m.attachments.push_back(m.attachments.back());
        continue;
      }
      sqlite3_reset(by_rowid);
      if (!sql::bind_int(by_rowid, 1, ids[i])) return false;
      const int rc = sqlite3_step(by_rowid);
      if (rc == SQLITE_ROW) {
        if (auto a = read_attachment_row(by_rowid, 0)) m.attachments.push_back(std::move(*a));
      } else if (rc != SQLITE_DONE) {
        return false;
      }
    }
  }
  return true;
}

// The attachment statement run for each message in turn, and for each
// tapback row (whose attachments are dropped with it).
Result<void> read_attachments_one_by_one(backup::Connection& connection, std::vector<Message>& messages,
                                         const std::vector<int64_t>& tapback_rows) {
  auto st = connection.cached(kAttachmentSql);
  if (!st) return fail(st.error());
  sql::Borrowed borrowed(*st);
  for (Message& m : messages) {
    auto attachments = read_attachments(borrowed, m.rowid);
    if (!attachments) return fail(attachments.error());
    m.attachments = std::move(*attachments);
  }
  for (int64_t rowid : tapback_rows) {
    if (auto dropped = read_attachments(borrowed, rowid); !dropped) return fail(dropped.error());
  }
  return {};
}

}  // namespace

std::string column_expr(const MessageDatabase& db, std::string_view column, std::string_view fallback) {
  if (db.message_columns.contains(std::string(column))) return fmt::format("m.{}", column);
  return fmt::format("{} AS {}", fallback, column);
}

Result<std::vector<Attachment>> read_attachments(sqlite3_stmt* attachments, int64_t message_rowid) {
  sqlite3_reset(attachments);
  if (!sql::bind_int(attachments, 1, message_rowid)) return fail(sql::error_of(attachments));
  std::vector<Attachment> list;
  while (sqlite3_step(attachments) == SQLITE_ROW) {
    if (auto a = read_attachment_row(attachments, 0)) list.push_back(std::move(*a));
  }
  return list;
}

std::vector<Message> fold_reactions(std::vector<std::pair<Message, std::optional<std::string>>> rows) {
  std::vector<Message> result;
  result.reserve(rows.size());
  std::vector<PendingReaction> pending;
  for (auto& [message, emoji] : rows) {
    if (!is_tapback(message.associated_message_type)) {
      result.push_back(std::move(message));
      continue;
    }
    if (message.associated_message_guid) pending.push_back(pending_reaction(message, std::move(emoji)));
  }
  attach_reactions(result, pending);
  return result;
}

std::string sender_label(const Message& message, std::string_view own_label) {
  if (message.is_from_me) return std::string(own_label);
  if (!message.sender) return "Unknown";
  return message.sender->contact_name ? *message.sender->contact_name : message.sender->id;
}

Result<std::vector<Message>> list_messages(MessageDatabase& db, int64_t chat_rowid) {
  if (!db.readers) {
    const detail::ChatReading reading = detail::chat_reading(db, table_exists(db));
    return detail::read_chat(reading, chat_rowid, {detail::RowidRange{}}, db.connection, nullptr);
  }
  detail::Readers& readers = *db.readers;
  if (auto ahead = readers.take(chat_rowid, db.connection)) {
    readers.read(chat_rowid);
    return std::move(*ahead);
  }
  std::vector<detail::RowidRange> ranges{detail::RowidRange{}};
  if (const auto size = readers.size_of(chat_rowid); !size || *size > detail::Readers::kLongConversation) {
    ranges = detail::split_chat(readers.reading(), db.connection, chat_rowid, readers.threads());
  }
  auto listed = detail::read_chat(readers.reading(), chat_rowid, ranges, db.connection, &readers);
  readers.read(chat_rowid);
  return listed;
}

namespace detail {

ChatReading chat_reading(const MessageDatabase& db, bool has_recoverable) {
  ChatReading reading;
  reading.handles = &db.handles;
  reading.live_sql = live_messages_sql(db);
  if (has_recoverable) reading.deleted_sql = kDeletedRowsSql;
  reading.message_by_rowid_sql = message_by_rowid_sql(db);
  reading.ids_sql = message_ids_sql(has_recoverable);
  return reading;
}

bool AttachmentIndex::load(backup::Connection& connection) {
  std::call_once(once_, [&] {
    auto st = connection.cached(kAttachmentJoinSql);
    if (!st) return;
    sql::Borrowed borrowed(*st);
    std::vector<std::pair<int64_t, int64_t>> rows;
    int rc;
    while ((rc = sqlite3_step(borrowed)) == SQLITE_ROW) {
      if (sqlite3_column_type(borrowed, 0) != SQLITE_INTEGER || sqlite3_column_type(borrowed, 1) != SQLITE_INTEGER) {
        continue;
      }
      rows.emplace_back(sqlite3_column_int64(borrowed, 0), sqlite3_column_int64(borrowed, 1));
    }
    if (rc != SQLITE_DONE) return;
    std::sort(rows.begin(), rows.end());
    messages_.reserve(rows.size());
    attachments_.reserve(rows.size());
    for (const auto& [message, attachment] : rows) {
      messages_.push_back(message);
      attachments_.push_back(attachment);
    }
    loaded_ = true;
  });
  return loaded_;
}

std::span<const int64_t> AttachmentIndex::of(int64_t message) const {
  const auto [first, last] = std::equal_range(messages_.begin(), messages_.end(), message);
  return std::span<const int64_t>(attachments_.data() + (first - messages_.begin()), static_cast<size_t>(last - first));
}

bool MessageRowids::load(backup::Connection& connection) {
  std::call_once(once_, [&] {
    auto st = sql::prepare(connection.handle(), kMessageRowidsSql);
    if (!st) return;
    std::vector<int64_t> rowids;
    int rc;
    while ((rc = sqlite3_step(*st)) == SQLITE_ROW) {
      if (sqlite3_column_type(*st, 0) == SQLITE_INTEGER) rowids.push_back(sqlite3_column_int64(*st, 0));
    }
    if (rc != SQLITE_DONE) return;
    loaded_ = true;
    if (rowids.empty()) return;
    const auto [least, greatest] = std::minmax_element(rowids.begin(), rowids.end());
    least_ = static_cast<uint64_t>(*least);
    const uint64_t span = static_cast<uint64_t>(*greatest) - least_;
    if (span / 64 < rowids.size()) {
      bits_.assign(span / 64 + 1, 0);
      for (const int64_t rowid : rowids) {
        const uint64_t bit = static_cast<uint64_t>(rowid) - least_;
        bits_[bit / 64] |= uint64_t{1} << (bit % 64);
      }
    } else {
      std::sort(rowids.begin(), rowids.end());
      sorted_ = std::move(rowids);
    }
  });
  return loaded_;
}

bool MessageRowids::contains(int64_t rowid) const {
  if (!bits_.empty()) {
    const uint64_t bit = static_cast<uint64_t>(rowid) - least_;
    return bit / 64 < bits_.size() && (bits_[bit / 64] >> (bit % 64) & 1) != 0;
  }
  return std::binary_search(sorted_.begin(), sorted_.end(), rowid);
}

std::vector<RowidRange> split_chat(const ChatReading& reading, backup::Connection& connection, int64_t chat,
                                   size_t most_parts) {
  const std::vector<RowidRange> whole{RowidRange{}};
  // Every `stride`-th id in the order read places the cuts about as well as
  // all of them, and holds at most twice kMostSampled ids however many join
  // rows the chat has.
  constexpr size_t kMostSampled = size_t{1} << 15;
  std::vector<int64_t> sample;
  size_t rows = 0, stride = 1;
  // The ids that name a message row, each as often as it comes in a row.
  const bool counted = reading.rowids != nullptr && reading.rowids->load(connection);
  std::vector<int64_t> named;
  {
    auto st = connection.cached(reading.ids_sql);
    if (!st) return whole;
    sql::Borrowed borrowed(*st);
    if (!sql::bind_int(borrowed, 1, chat)) return whole;
    int rc;
    while ((rc = sqlite3_step(borrowed)) == SQLITE_ROW) {
      // Only a whole number names a message row.
      if (sqlite3_column_type(borrowed, 0) != SQLITE_INTEGER) continue;
      const int64_t id = sqlite3_column_int64(borrowed, 0);
      if (counted && (named.empty() || named.back() != id) && reading.rowids->contains(id)) named.push_back(id);
      if (rows++ % stride != 0) continue;
      sample.push_back(id);
      if (sample.size() == 2 * kMostSampled) {
        for (size_t i = 0; i < kMostSampled; ++i) sample[i] = sample[2 * i];
        sample.resize(kMostSampled);
        stride *= 2;
      }
    }
    if (rc != SQLITE_DONE) return whole;
  }
  const size_t parts = std::min(most_parts, rows / Readers::kFewestRowsPerPart);
  if (parts < 2) return whole;
  std::sort(sample.begin(), sample.end());
  std::sort(named.begin(), named.end());
  named.erase(std::unique(named.begin(), named.end()), named.end());
  // Each range starts above the one before, so none runs backwards, and
  // the ranges together hold every ROWID.
  std::vector<int64_t> starts{RowidRange{}.first};
  for (size_t k = 1; k < parts; ++k) {
    const int64_t start = sample[k * sample.size() / parts];
    if (start > starts.back()) starts.push_back(start);
  }
  std::vector<RowidRange> ranges;
  for (size_t k = 0; k < starts.size(); ++k) {
    RowidRange r{starts[k], k + 1 < starts.size() ? starts[k + 1] - 1 : RowidRange{}.last};
    const auto first = std::lower_bound(named.begin(), named.end(), r.first);
    r.rows = static_cast<size_t>(std::upper_bound(first, named.end(), r.last) - first);
    ranges.push_back(r);
  }
  return ranges;
}

Result<std::vector<Message>> read_chat(const ChatReading& reading, int64_t chat, const std::vector<RowidRange>& ranges,
                                       backup::Connection& own, Readers* readers) {
  // Places for the parts that know their number of messages, in range
  // order.
  std::vector<Message> messages;
  std::vector<Part> parts(ranges.size());
  size_t places = 0;
  for (const RowidRange& r : ranges) places += r.rows;
  if (places > 0) {
    messages.resize(places);
    size_t at = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
      parts[i].slots = messages.data() + at;
      parts[i].slot_count = ranges[i].rows;
      at += ranges[i].rows;
    }
  }
  const Readers::Task task = [&](size_t i, backup::Connection& connection) {
    read_part(connection, reading, chat, ranges[i], parts[i]);
  };
  if (readers != nullptr && parts.size() > 1) {
    readers->run(parts.size(), task, own);
  } else {
    for (size_t i = 0; i < parts.size(); ++i) task(i, own);
  }
  // One row that does not read fails the whole list.
  for (Part& part : parts) {
    if (part.error) return fail(std::move(*part.error));
  }

  size_t count = 0, pending_count = 0;
  for (const Part& part : parts) {
    count += part.size();
    pending_count += part.pending.size();
  }
  std::vector<RowOrder> order;
  std::vector<PendingReaction> pending;
  std::vector<RowOrder> pending_order;
  std::vector<int64_t> tapback_rows;
  order.reserve(count);
  pending.reserve(pending_count);
  pending_order.reserve(pending_count);
  // The filled places close up, in place; then what did not fit follows.
  size_t filled = 0;
  for (Part& part : parts) {
    for (size_t i = 0; i < part.used; ++i, ++filled) {
      Message* from = part.slots + i;
      if (from != messages.data() + filled) messages[filled] = std::move(*from);
    }
    order.insert(order.end(), part.order.begin(), part.order.begin() + static_cast<ptrdiff_t>(part.used));
  }
  messages.resize(filled);
  messages.reserve(count);
  for (Part& part : parts) {
    part.overflow.move_to(messages);
    order.insert(order.end(), part.order.begin() + static_cast<ptrdiff_t>(part.used), part.order.end());
    std::move(part.pending.begin(), part.pending.end(), std::back_inserter(pending));
    pending_order.insert(pending_order.end(), part.pending_order.begin(), part.pending_order.end());
    tapback_rows.insert(tapback_rows.end(), part.tapback_rows.begin(), part.tapback_rows.end());
  }

  // A tapback row's attachments go with it; reading them message by
  // message could only fail.
  if (!messages.empty() || !tapback_rows.empty()) {
    const bool indexed = reading.attachments != nullptr && reading.attachments->load(own) &&
                         attachments_from_index(own, *reading.attachments, messages);
    if (!indexed) {
      for (Message& m : messages) m.attachments.clear();
      if (auto r = read_attachments_one_by_one(own, messages, tapback_rows); !r) return fail(r.error());
    }
  }
  sort_by(messages, order);
  sort_by(pending, pending_order);
  attach_reactions(messages, pending);
  return messages;
}

}  // namespace detail
}  // namespace qv::messages
