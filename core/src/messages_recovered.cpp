// messages_recovered.cpp: the messages of every conversation that hold
// earlier or lost content.
//
// Listing every conversation to keep a few messages of each fetches every
// row of the message table, conversation by conversation, from wherever it
// lies.  What makes a message one of them is in its own row (an edit history
// or unsent mark in message_summary_info, a retraction date) or in the
// Recently Deleted rows; so the message table is read once in ROWID order,
// in ranges by the database's helpers beside the chat list's own
// reading, every row read and checked as a conversation's list reads it,
// and only the rows that can qualify are built into messages.  The join
// rows then say in which conversations each one is listed, with which
// delete date, and which tapbacks of those conversations name it.
//
// That gives exactly what listing gives only on a database where every row
// reads, every id and delete date is a whole number, the ROWIDs rise as the
// table is read and no other row shares the guid of a message found (it
// would take its reactions); a device's database is such.  On anything
// else, or when a statement fails, every conversation is listed instead.
#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <deque>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "message_readers.h"
#include "message_reading.h"
#include "message_row.h"
#include "qv/conversation_reader.h"
#include "qv/messages.h"
#include "sqlite_util.h"

namespace qv::messages {
namespace detail {
namespace {

// A range of the message table spans at least this many ROWIDs, and the
// table is cut into about this many ranges per thread, so that a thread
// that got dense ranges does not hold up the others.
constexpr uint64_t kFewestRowidsPerRange = 4096;
constexpr size_t kRangesPerThread = 4;

uint64_t guid_hash(std::string_view guid) { return std::hash<std::string_view>{}(guid); }

// A set of keys that answers "maybe" for every key it holds and "no" for
// nearly every other, with one memory read: the join rows and the rows of
// the message table are many, the keys looked for few.
class KeyFilter {
 public:
  explicit KeyFilter(size_t keys)
      : words_(std::bit_ceil(std::max<size_t>(keys, 64) * 16) / 64),
        shift_(64 - std::countr_zero(words_.size() * 64)) {}
  void add(uint64_t key) {
    const uint64_t bit = spread(key);
    words_[bit >> 6] |= uint64_t{1} << (bit & 63);
  }
  bool maybe(uint64_t key) const {
    const uint64_t bit = spread(key);
    return (words_[bit >> 6] >> (bit & 63) & 1) != 0;
  }

 private:
  uint64_t spread(uint64_t key) const { return (key * 0x9E3779B97F4A7C15ull) >> shift_; }
  std::vector<uint64_t> words_;
  int shift_;
};

// A message row that qualifies, or may in a conversation that has it in
// Recently Deleted.
struct Candidate {
  Message message;  // without chat, delete date and reactions
  RowOrder order;
  bool always = false;  // qualifies in every conversation that lists it
};

// A tapback row with an associated guid.
struct TapbackRef {
  uint64_t target_hash = 0;
  int64_t rowid = 0;
};

// What the reading of one range of the message table found.
struct RangeScan {
  std::deque<Candidate> candidates;  // a message is large: built where it stays
  std::vector<TapbackRef> tapbacks;
  std::vector<uint64_t> guid_hashes;  // of every row that is not a tapback
  std::vector<RowDate> dates;         // of every row, for the chat list
  bool vouched = false;
};

// A Recently Deleted row.
struct DeletedRow {
  int64_t chat = 0;
  int64_t message = 0;
  std::optional<int64_t> delete_date;
};

// Every Recently Deleted row; nothing when an id is not a whole number, a
// delete date neither one nor NULL, or the rows cannot be read to the end.
std::optional<std::vector<DeletedRow>> read_deleted_rows(backup::Connection& connection) {
  auto st = sql::prepare(connection.handle(),
                         "SELECT chat_id, message_id, delete_date FROM chat_recoverable_message_join");
  if (!st) return std::nullopt;
  std::vector<DeletedRow> rows;
  int rc;
  while ((rc = sqlite3_step(*st)) == SQLITE_ROW) {
    const int date_type = sqlite3_column_type(*st, 2);
    if (sqlite3_column_type(*st, 0) != SQLITE_INTEGER || sqlite3_column_type(*st, 1) != SQLITE_INTEGER ||
        (date_type != SQLITE_INTEGER && date_type != SQLITE_NULL)) {
      return std::nullopt;
    }
    DeletedRow& row = rows.emplace_back();
    row.chat = sqlite3_column_int64(*st, 0);
    row.message = sqlite3_column_int64(*st, 1);
    if (date_type == SQLITE_INTEGER) row.delete_date = sqlite3_column_int64(*st, 2);
  }
  if (rc != SQLITE_DONE) return std::nullopt;
  return rows;
}

// The message rows to find: those in `deleted` (sorted ROWIDs, with their
// filter) besides those that qualify by themselves.
struct DeletedIds {
  std::vector<int64_t> sorted;
  KeyFilter filter{0};
  bool contains(int64_t rowid) const {
    return filter.maybe(static_cast<uint64_t>(rowid)) && std::binary_search(sorted.begin(), sorted.end(), rowid);
  }
};

// A connection's page cache kept small while it reads the message table
// (each page is read once, and a large cache would only take fresh memory),
// and set back after.  Speed only: a refused setting changes no result.
class SmallPageCache {
 public:
  explicit SmallPageCache(sqlite3* db) : db_(db) {
    auto st = sql::prepare(db_, "PRAGMA cache_size");
    if (!st || sqlite3_step(*st) != SQLITE_ROW || sqlite3_column_type(*st, 0) != SQLITE_INTEGER) return;
    saved_ = sqlite3_column_int64(*st, 0);
    sqlite3_exec(db_, "PRAGMA cache_size = -256", nullptr, nullptr, nullptr);
  }
  ~SmallPageCache() {
    if (saved_) sqlite3_exec(db_, fmt::format("PRAGMA cache_size = {}", *saved_).c_str(), nullptr, nullptr, nullptr);
  }
  SmallPageCache(const SmallPageCache&) = delete;
  SmallPageCache& operator=(const SmallPageCache&) = delete;

 private:
  sqlite3* db_;
  std::optional<int64_t> saved_;
};

// Reads the message rows of `range` through `connection`: every row is
// read as a list reads it, and the rows that are not tapbacks and qualify
// by themselves or are in `deleted` are built, with their attachments.
void scan_range(backup::Connection& connection, const std::string& sql, RowidRange range,
                const std::unordered_map<int64_t, Handle>& handles, const DeletedIds& deleted, RangeScan& result) {
  // Filled here and handed over at the end: the ranges read at once lie
  // side by side, and growing their lists in place would have the threads
  // write to the same cache lines row after row.
  RangeScan out;
  const SmallPageCache small_cache(connection.handle());
  auto st = connection.cached(sql);
  if (!st) return;
  sql::Borrowed rows(*st);
  if (!sql::bind_int(rows, 1, range.first) || !sql::bind_int(rows, 2, range.last)) return;
  // Room for a row of every ROWID of the range, as far as it is worth it.
  constexpr uint64_t kMostRoom = uint64_t{1} << 18;
  const uint64_t span = static_cast<uint64_t>(range.last) - static_cast<uint64_t>(range.first);
  out.dates.reserve(std::min(span, kMostRoom - 1) + 1);
  int rc;
  MessageRow row;
  std::optional<int64_t> last;
  while ((rc = sqlite3_step(rows)) == SQLITE_ROW) {
    int bad_column = -1;
    if (!read_message_row_values(rows, row, bad_column)) return;
    // A table's ROWIDs rise as it is read; one that does not (a column of
    // that name that is not the ROWID) is left to listing.
    if (last && row.rowid <= *last) return;
    last = row.rowid;
    // A row that reads has a whole number or NULL for a date; the one whole
    // number that stands for NULL is left to listing.
    if (row.date == RowDate::kNoDate) return;
    out.dates.push_back({row.rowid, row.date.value_or(RowDate::kNoDate)});
    if (is_tapback(row.associated_message_type)) {
      if (row.associated_message_guid) {
        out.tapbacks.push_back({guid_hash(target_guid(*row.associated_message_guid)), row.rowid});
      }
      continue;
    }
    out.guid_hashes.push_back(guid_hash(row.guid));
    EditHistory history;
    if (row.message_summary_info) history = read_edit_history(*row.message_summary_info);
    const bool always = !history.entries.empty() || history.has_unsent_part ||
                        (row.date_retracted && apple_time_to_utc(*row.date_retracted));
    if (!always && !deleted.contains(row.rowid)) continue;
    Candidate& c = out.candidates.emplace_back();
    fill_fields(row, handles, 0, c.message);
    fill_content(row, std::move(history), c.message);
    c.order = {row.date, row.rowid};
    c.always = always;
  }
  if (rc != SQLITE_DONE) return;
  if (!out.candidates.empty()) {
    auto at = connection.cached(kAttachmentSql);
    if (!at) return;
    sql::Borrowed attachments(*at);
    for (Candidate& c : out.candidates) {
      auto list = read_attachments(attachments, c.message.rowid);
      if (!list) return;
      c.message.attachments = std::move(*list);
    }
  }
  out.vouched = true;
  result = std::move(out);
}

// The ranges that cut the message table's ROWIDs into at most `most`
// parts; none for an empty table, nothing when its ends cannot be read.
std::optional<std::vector<RowidRange>> table_ranges(backup::Connection& connection, size_t most) {
  auto st = sql::prepare(connection.handle(), "SELECT MIN(ROWID), MAX(ROWID) FROM message");
  if (!st || sqlite3_step(*st) != SQLITE_ROW) return std::nullopt;
  std::vector<RowidRange> ranges;
  if (sqlite3_column_type(*st, 0) != SQLITE_INTEGER) return ranges;
  const int64_t low = sqlite3_column_int64(*st, 0);
  const int64_t high = sqlite3_column_int64(*st, 1);
  // The span in unsigned arithmetic: it may exceed the signed range.
  const uint64_t span = static_cast<uint64_t>(high) - static_cast<uint64_t>(low);
  const uint64_t parts = std::clamp<uint64_t>(span / kFewestRowidsPerRange, 1, std::max<size_t>(most, 1));
  const uint64_t step = span / parts;
  uint64_t first = static_cast<uint64_t>(low);
  for (uint64_t k = 0; k < parts; ++k) {
    const uint64_t last = k + 1 == parts ? static_cast<uint64_t>(high) : first + step - 1;
    ranges.push_back(RowidRange{static_cast<int64_t>(first), static_cast<int64_t>(last), 0});
    first = last + 1;
  }
  return ranges;
}

// One conversation's candidates (with the latest of their delete dates
// there, if any) and its tapbacks on them.
struct InChat {
  std::unordered_map<size_t, std::optional<int64_t>> candidates;
  std::unordered_set<int64_t> tapbacks;
};

}  // namespace

std::optional<RecoveredByChat> scan_recovered(MessageDatabase& db) {
  const bool has_recoverable = table_exists(db);
  // A statement that a conversation's list needs and that does not prepare
  // fails that list: listing then gives the error.
  const ChatReading reading = chat_reading(db, has_recoverable);
  for (const std::string* sql : {&reading.live_sql, &reading.deleted_sql, &reading.message_by_rowid_sql}) {
    if (!sql->empty() && !db.connection.cached(*sql)) return std::nullopt;
  }
  if (!db.connection.cached(kAttachmentSql)) return std::nullopt;

  std::vector<DeletedRow> deleted_rows;
  if (has_recoverable) {
    auto rows = read_deleted_rows(db.connection);
    if (!rows) return std::nullopt;
    deleted_rows = std::move(*rows);
  }
  DeletedIds deleted{{}, KeyFilter(deleted_rows.size())};
  for (const DeletedRow& r : deleted_rows) {
    deleted.sorted.push_back(r.message);
    deleted.filter.add(static_cast<uint64_t>(r.message));
  }
  std::sort(deleted.sorted.begin(), deleted.sorted.end());

  // The chat list's join rows and chat rows first, then the ranges of the
  // message table (which give the chat list its message dates), all at once.
  const size_t threads = db.readers ? db.readers->threads() : 1;
  const auto ranges = table_ranges(db.connection, threads * kRangesPerThread);
  if (!ranges) return std::nullopt;
  const std::string range_sql = message_columns_sql(db) + "\nFROM message m WHERE m.ROWID BETWEEN ?1 AND ?2";
  ChatListReads reads(db);
  std::vector<RangeScan> scans(ranges->size());
  constexpr size_t kChatListTasks = 2;  // ChatListReads' tasks 1 and 2
  const Readers::Task task = [&](size_t i, backup::Connection& connection) {
    if (i < kChatListTasks) {
      reads.read(i + 1, connection);
    } else {
      scan_range(connection, range_sql, (*ranges)[i - kChatListTasks], db.handles, deleted, scans[i - kChatListTasks]);
    }
  };
  const size_t tasks = kChatListTasks + ranges->size();
  if (db.readers) {
    db.readers->run(tasks, task, db.connection);
  } else {
    for (size_t i = 0; i < tasks; ++i) task(i, db.connection);
  }
  for (RangeScan& scan : scans) {
    if (!scan.vouched) return std::nullopt;
    reads.row_dates.emplace_back(scan.dates);
  }
  reads.dates_read = true;
  auto chats = list_chats_after(db, reads);
  if (!chats || !reads.rows->value().all_whole) return std::nullopt;

  std::vector<Candidate*> candidates;
  for (RangeScan& scan : scans) {
    for (Candidate& c : scan.candidates) candidates.push_back(&c);
  }
  // No other row that is not a tapback may share a candidate's guid: a list
  // gives a guid's reactions to the last message that has it.
  KeyFilter candidate_guids(candidates.size());
  std::unordered_map<uint64_t, int> guid_uses;
  KeyFilter candidate_rowids(candidates.size());
  std::unordered_map<int64_t, size_t> candidate_of;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const uint64_t h = guid_hash(candidates[i]->message.guid);
    candidate_guids.add(h);
    guid_uses.emplace(h, 0);
    candidate_rowids.add(static_cast<uint64_t>(candidates[i]->message.rowid));
    candidate_of.emplace(candidates[i]->message.rowid, i);
  }
  std::unordered_set<int64_t> tapbacks;  // naming a candidate's guid (or one of its hash)
  for (const RangeScan& scan : scans) {
    for (const uint64_t h : scan.guid_hashes) {
      if (!candidate_guids.maybe(h)) continue;
      if (auto it = guid_uses.find(h); it != guid_uses.end() && ++it->second > 1) return std::nullopt;
    }
    for (const TapbackRef& t : scan.tapbacks) {
      if (candidate_guids.maybe(t.target_hash) && guid_uses.contains(t.target_hash)) tapbacks.insert(t.rowid);
    }
  }
  KeyFilter tapback_rowids(tapbacks.size());
  for (const int64_t rowid : tapbacks) tapback_rowids.add(static_cast<uint64_t>(rowid));

  // The conversations read: those with a message.
  std::unordered_map<int64_t, size_t> slot_of;
  for (size_t i = 0; i < chats->size(); ++i) {
    if ((*chats)[i].message_count >= 1) slot_of.emplace((*chats)[i].rowid, i);
  }
  std::vector<InChat> in_chat(chats->size());
  const auto add = [&](int64_t chat, int64_t message, bool deleted_row, std::optional<int64_t> delete_date) {
    const bool candidate = candidate_rowids.maybe(static_cast<uint64_t>(message));
    if (!candidate && !tapback_rowids.maybe(static_cast<uint64_t>(message))) return;
    const auto slot = slot_of.find(chat);
    if (slot == slot_of.end()) return;
    InChat& in = in_chat[slot->second];
    if (auto c = candidate_of.find(message); candidate && c != candidate_of.end()) {
      auto& latest = in.candidates.try_emplace(c->second, std::nullopt).first->second;
      if (deleted_row && delete_date && (!latest || *delete_date > *latest)) latest = delete_date;
    } else if (tapbacks.contains(message)) {
      in.tapbacks.insert(message);
    }
  };
  for (const JoinRow& row : reads.rows->value().rows) add(row.chat, row.message, false, std::nullopt);
  for (const DeletedRow& row : deleted_rows) add(row.chat, row.message, true, row.delete_date);

  // The tapbacks that a conversation read holds, read again as a list
  // reads them.
  std::unordered_map<int64_t, std::pair<RowOrder, PendingReaction>> reactions;
  for (const InChat& in : in_chat) {
    for (const int64_t rowid : in.tapbacks) reactions.try_emplace(rowid);
  }
  if (!reactions.empty()) {
    auto st = db.connection.cached(reading.message_by_rowid_sql);
    if (!st) return std::nullopt;
    sql::Borrowed by_rowid(*st);
    MessageRow row;
    for (auto& [rowid, reaction] : reactions) {
      sqlite3_reset(by_rowid);
      if (!sql::bind_int(by_rowid, 1, rowid) || sqlite3_step(by_rowid) != SQLITE_ROW) return std::nullopt;
      int bad_column = -1;
      if (!read_message_row_values(by_rowid, row, bad_column) || !row.associated_message_guid) return std::nullopt;
      reaction = {RowOrder{row.date, rowid}, pending_reaction(row, db.handles)};
    }
  }

  // Each conversation's finds: its candidates that qualify there, in the
  // list's order.
  struct Found {
    RowOrder order;
    size_t candidate = 0;
    std::optional<Timestamp> deleted;
  };
  std::vector<std::vector<Found>> found(chats->size());
  std::vector<size_t> uses(candidates.size(), 0);
  for (size_t slot = 0; slot < chats->size(); ++slot) {
    for (const auto& [index, latest] : in_chat[slot].candidates) {
      const std::optional<Timestamp> deleted_date = latest ? apple_time_to_utc(*latest) : std::nullopt;
      if (!candidates[index]->always && !deleted_date) continue;
      found[slot].push_back({candidates[index]->order, index, deleted_date});
      ++uses[index];
    }
    std::sort(found[slot].begin(), found[slot].end(), [](const Found& a, const Found& b) { return a.order < b.order; });
  }
  RecoveredByChat result;
  result.messages.resize(chats->size());
  for (size_t slot = 0; slot < chats->size(); ++slot) {
    std::vector<Message>& list = result.messages[slot];
    list.reserve(found[slot].size());
    for (const Found& f : found[slot]) {
      // Copied into every conversation but the last that lists it.
      Message& m = --uses[f.candidate] == 0 ? list.emplace_back(std::move(candidates[f.candidate]->message))
                                            : list.emplace_back(candidates[f.candidate]->message);
      m.chat_rowid = (*chats)[slot].rowid;
      m.deleted_date = f.deleted;
    }
    std::vector<std::pair<RowOrder, const PendingReaction*>> pending_order;
    for (const int64_t rowid : in_chat[slot].tapbacks) {
      const auto& [order, reaction] = reactions.at(rowid);
      pending_order.emplace_back(order, &reaction);
    }
    std::sort(pending_order.begin(), pending_order.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<PendingReaction> pending;
    pending.reserve(pending_order.size());
    for (const auto& [order, reaction] : pending_order) pending.push_back(*reaction);
    attach_reactions(list, pending);
  }
  result.chats = std::move(*chats);
  return result;
}

}  // namespace detail

bool is_recovered(const Message& m) {
  return !m.edit_history.empty() || m.has_unsent_part || m.deleted_date.has_value() || m.date_retracted.has_value();
}

Result<RecoveredByChat> list_recovered_messages(MessageDatabase& db) {
  if (auto scanned = detail::scan_recovered(db)) return std::move(*scanned);
  auto chats = list_chats(db);
  if (!chats) return fail(chats.error());
  RecoveredByChat result;
  result.chats = std::move(*chats);
  result.messages.resize(result.chats.size());
  std::vector<Chat> read;
  std::vector<size_t> place;
  for (size_t i = 0; i < result.chats.size(); ++i) {
    if (result.chats[i].message_count < 1) continue;
    read.push_back(result.chats[i]);
    place.push_back(i);
  }
  const ListFilter keep = [](std::vector<Message>& list) {
    std::erase_if(list, [](const Message& m) { return !is_recovered(m); });
  };
  auto listed = read_conversations(db, read, keep, [&](size_t i, std::vector<Message>& list) {
    result.messages[place[i]] = std::move(list);
  });
  if (!listed) return fail(listed.error());
  return result;
}

}  // namespace qv::messages
