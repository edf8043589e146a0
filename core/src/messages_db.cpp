// messages_db.cpp: opening sms.db and listing its conversations, plus the
// small rules (Apple time, chat titles, service names) every reader shares.
#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <span>
#include <system_error>
#include <unordered_map>

#include "backup_read.h"
#include "message_readers.h"
#include "message_reading.h"
#include "platform/platform.h"
#include "qv/addressbook.h"
#include "qv/messages.h"
#include "qv/unicode.h"
#include "qv/work.h"
#include "sqlite_util.h"

namespace qv {

namespace fs = std::filesystem;

MessageDatabase::MessageDatabase(AddressBook address_book_in, std::optional<fs::path> temp_copy_in,
                                 backup::Connection connection_in, std::set<std::string> message_columns_in,
                                 std::unordered_map<int64_t, Handle> handles_in)
    : address_book(std::move(address_book_in)),
      temp_copy(std::move(temp_copy_in)),
      connection(std::move(connection_in)),
      message_columns(std::move(message_columns_in)),
      handles(std::move(handles_in)) {}

MessageDatabase::MessageDatabase(MessageDatabase&& other) noexcept
    : address_book(std::move(other.address_book)),
      temp_copy(std::move(other.temp_copy)),
      connection(std::move(other.connection)),
      message_columns(std::move(other.message_columns)),
      handles(std::move(other.handles)),
      readers(std::move(other.readers)) {
  // The copy now belongs to this object alone.
  other.temp_copy.reset();
}

MessageDatabase& MessageDatabase::operator=(MessageDatabase&& other) noexcept {
  if (this != &other) {
    release();
    address_book = std::move(other.address_book);
    temp_copy = std::move(other.temp_copy);
    other.temp_copy.reset();
    connection = std::move(other.connection);
    message_columns = std::move(other.message_columns);
    handles = std::move(other.handles);
    readers = std::move(other.readers);
  }
  return *this;
}

MessageDatabase::~MessageDatabase() { release(); }

void MessageDatabase::release() {
  // The helpers' connections and the connection are closed before their
  // file goes.
  readers.reset();
  connection = backup::Connection(nullptr);
  if (temp_copy) {
    std::error_code ec;
    fs::remove(*temp_copy, ec);
    temp_copy.reset();
  }
}

namespace messages {
namespace {

constexpr std::string_view kSmsDomain = "HomeDomain";
constexpr std::string_view kSmsPath = "Library/SMS/sms.db";
constexpr std::string_view kRecoverableTable = "chat_recoverable_message_join";

// Settings of the read-only connection that change no result: the
// temporary trees that group join rows by chat or by message stay in
// memory, and a page cache of 16 MiB.  A larger cache gains nothing: the
// chat list reads each page once, and the rows of one conversation lie on
// pages that hardly any other conversation read just before shares.
constexpr const char* kReadSettings = "PRAGMA temp_store = MEMORY; PRAGMA cache_size = -16384;";

// Helpers that read beside the caller: one core stays with the caller's
// own work (the writers of an export), and more than six gain little, as
// they then wait for the file system's cache.
constexpr size_t kMostReaderHelpers = 6;

unsigned reader_helpers() {
  return static_cast<unsigned>(std::min(work::most_workers() - 1, kMostReaderHelpers));
}

// Removes a temporary copy when it goes out of scope, unless it was handed
// on.  Declared before the connection to the copy, so that on an early
// return the connection is closed first and the file removed after.
class CopyGuard {
 public:
  CopyGuard() = default;
  CopyGuard(const CopyGuard&) = delete;
  CopyGuard& operator=(const CopyGuard&) = delete;
  ~CopyGuard() {
    if (path_) {
      std::error_code ec;
      fs::remove(*path_, ec);
    }
  }
  void hold(fs::path p) { path_ = std::move(p); }
  std::optional<fs::path> release() { return std::exchange(path_, std::nullopt); }

 private:
  std::optional<fs::path> path_;
};

// platform::temp_dir reports "{folder}: {reason}"; the error wants them apart.
CoreError temp_dir_error(const std::string& message) {
  const size_t sep = message.rfind(": ");
  if (sep == std::string::npos) return CoreError::io("temporary folder", message);
  return CoreError::io(message.substr(0, sep), message.substr(sep + 2));
}

// Writes the decrypted sms.db into the private temporary folder, a piece
// at a time.  The guard owns the name from before the first byte is
// written.
Result<fs::path> write_decrypted_copy(const backup::Backup& backup, const ManifestFile& entry, CopyGuard& guard) {
  auto dir = platform::temp_dir();
  if (!dir) return fail(temp_dir_error(dir.error()));
  const std::string name = fmt::format("quorvel-sms-{}.db", platform::opener_tag());
  if (auto w = backup::extract_private_copy(backup, entry, *dir, name); !w) return fail(w.error());
  fs::path path = dir->path_of(name);
  guard.hold(path);
  return path;
}

Result<std::set<std::string>> read_message_columns(sqlite3* db) {
  auto st = sql::prepare(db, "PRAGMA table_info(message)");
  if (!st) return fail(st.error());
  std::set<std::string> columns;
  while (sqlite3_step(*st) == SQLITE_ROW) {
    if (auto name = sql::text_column(*st, 1)) columns.insert(std::move(*name));
  }
  return columns;
}

Result<std::unordered_map<int64_t, Handle>> read_handles(sqlite3* db, const AddressBook& book) {
  auto st = sql::prepare(db, "SELECT ROWID, id, service FROM handle");
  if (!st) return fail(st.error());
  std::unordered_map<int64_t, Handle> handles;
  while (sqlite3_step(*st) == SQLITE_ROW) {
    auto rowid = sql::int_column(*st, 0);
    auto id = sql::text_column(*st, 1);
    std::optional<std::string> service;
    if (!sql::is_null(*st, 2)) {
      service = sql::text_column(*st, 2);
      if (!service) continue;
    }
    if (!rowid || !id) continue;
    Handle h;
    h.rowid = *rowid;
    h.service = parse_service(service);
    if (auto name = addressbook::name_for_handle(book, *id)) h.contact_name = std::string(*name);
    h.id = std::move(*id);
    handles.insert_or_assign(h.rowid, std::move(h));
  }
  return handles;
}

// Optional columns of a chat row: NULL is nothing, a value of another kind
// makes the row unreadable.
bool read_optional_text(sqlite3_stmt* st, int col, std::optional<std::string>& out) {
  if (sql::is_null(st, col)) return true;
  out = sql::text_column(st, col);
  return out.has_value();
}

bool read_optional_int(sqlite3_stmt* st, int col, std::optional<int64_t>& out) {
  if (sql::is_null(st, col)) return true;
  out = sql::int_column(st, col);
  return out.has_value();
}

struct ChatRow {
  int64_t rowid = 0;
  std::string guid;
  std::optional<std::string> identifier, display_name, service_name;
  std::optional<int64_t> style;
  int64_t live_count = 0;
  std::optional<int64_t> live_newest;
  int64_t deleted_count = 0;
  std::optional<int64_t> deleted_newest;
};

std::optional<ChatRow> read_chat_row(sqlite3_stmt* st) {
  ChatRow row;
  auto rowid = sql::int_column(st, 0);
  auto guid = sql::text_column(st, 1);
  auto live_count = sql::int_column(st, 6);
  auto deleted_count = sql::int_column(st, 8);
  if (!rowid || !guid || !live_count || !deleted_count) return std::nullopt;
  if (!read_optional_text(st, 2, row.identifier) || !read_optional_text(st, 3, row.display_name) ||
      !read_optional_text(st, 4, row.service_name) || !read_optional_int(st, 5, row.style) ||
      !read_optional_int(st, 7, row.live_newest) || !read_optional_int(st, 9, row.deleted_newest)) {
    return std::nullopt;
  }
  row.rowid = *rowid;
  row.guid = std::move(*guid);
  row.live_count = *live_count;
  row.deleted_count = *deleted_count;
  return row;
}

// The counts and newest dates are gathered per chat in one pass over each
// join table, rather than looked up chat by chat: the newest date of a chat
// would otherwise fetch every one of its message rows, scattered over the
// message table.  Chats come in ROWID order, the order of a plain scan of
// the chat table.  The live count and newest live date (columns 6 and 7)
// are 0 and NULL here and filled from live_rows_by_chat.
std::string chat_list_sql(bool has_recoverable) {
  std::string sql =
      "SELECT c.ROWID, c.guid, c.chat_identifier, c.display_name, c.service_name, c.style,\n"
      " 0, NULL, ";
  sql += has_recoverable ? "COALESCE(deleted.n, 0), deleted_date.d\n" : "0, NULL\n";
  sql += "FROM chat c\n";
  if (has_recoverable) {
    sql +=
        "LEFT JOIN (SELECT chat_id, COUNT(*) AS n FROM chat_recoverable_message_join GROUP BY chat_id) deleted"
        " ON deleted.chat_id = c.ROWID\n"
        "LEFT JOIN (SELECT r.chat_id, MAX(m.date) AS d FROM chat_recoverable_message_join r JOIN message m"
        " ON m.ROWID = r.message_id GROUP BY r.chat_id) deleted_date ON deleted_date.chat_id = c.ROWID\n";
  }
  sql += "ORDER BY c.ROWID";
  return sql;
}

// What the live join rows give each chat: their number (COUNT(*)), and the
// newest date of their messages as MAX(m.date) over them gives it.  Only
// whole numbers name a chat and a message row.
struct LiveRows {
  int64_t count = 0;
  sql::GreatestValue newest;
};

// How many rows a table's ROWIDs leave room for, as far as it is worth
// setting room aside for them (0 when that cannot be told): the lists
// below are large, and growing one copies it and touches fresh memory at
// each step.  No more than a large phone's rows: a database whose ROWIDs
// are far apart must not have room set aside for rows it does not hold.
size_t rows_at_most(sqlite3* handle, const char* sql) {
  constexpr uint64_t kMostRoom = uint64_t{1} << 21;
  auto st = sql::prepare(handle, sql);
  if (!st || sqlite3_step(*st) != SQLITE_ROW || sqlite3_column_type(*st, 0) != SQLITE_INTEGER) return 0;
  const int64_t low = sqlite3_column_int64(*st, 0);
  const int64_t high = sqlite3_column_int64(*st, 1);
  if (high < low) return 0;
  // The span in unsigned arithmetic: it may exceed the signed range.
  const uint64_t span = static_cast<uint64_t>(high) - static_cast<uint64_t>(low);
  return span < kMostRoom ? static_cast<size_t>(span + 1) : 0;
}

// Every message's date, in the stored order (through the date index, which
// holds each date beside its ROWID, when there is one).
Result<std::vector<detail::MessageDate>> message_dates(sqlite3* handle) {
  auto st = sql::prepare(handle, "SELECT ROWID, date FROM message");
  if (!st) return fail(st.error());
  std::vector<detail::MessageDate> dates;
  dates.reserve(rows_at_most(handle, "SELECT MIN(ROWID), MAX(ROWID) FROM message"));
  int rc;
  while ((rc = sqlite3_step(*st)) == SQLITE_ROW) {
    sqlite3_value* v = sqlite3_column_value(*st, 1);
    detail::MessageDate d;
    d.rowid = sqlite3_column_int64(*st, 0);
    d.type = sqlite3_value_type(v);
    if (d.type == SQLITE_INTEGER) d.whole = sqlite3_value_int64(v);
    if (d.type == SQLITE_FLOAT) d.real = sqlite3_value_double(v);
    dates.push_back(d);
  }
  if (rc != SQLITE_DONE) return fail(CoreError::sqlite(sqlite3_errmsg(handle)));
  return dates;
}

Result<detail::LiveJoinRows> live_join_rows(sqlite3* handle) {
  auto st = sql::prepare(handle, "SELECT chat_id, message_id FROM chat_message_join");
  if (!st) return fail(st.error());
  detail::LiveJoinRows live;
  live.rows.reserve(rows_at_most(handle, "SELECT MIN(ROWID), MAX(ROWID) FROM chat_message_join"));
  int rc;
  while ((rc = sqlite3_step(*st)) == SQLITE_ROW) {
    if (sqlite3_column_type(*st, 0) != SQLITE_INTEGER) {
      live.all_whole = false;
      continue;
    }
    const int64_t chat = sqlite3_column_int64(*st, 0);
    if (sqlite3_column_type(*st, 1) == SQLITE_INTEGER) {
      live.rows.push_back({chat, sqlite3_column_int64(*st, 1)});
    } else {
      live.unnamed.push_back(chat);
      live.all_whole = false;
    }
  }
  if (rc != SQLITE_DONE) return fail(CoreError::sqlite(sqlite3_errmsg(handle)));
  return live;
}

// Message dates as stepped, by ROWID.
class DatesByRowid {
 public:
  explicit DatesByRowid(std::vector<detail::MessageDate>& by_rowid) : by_rowid_(by_rowid) {
    // ROWIDs are most often 1 to n: then a date is found by its ROWID at
    // once, otherwise by a search among them in order.
    int64_t lowest = 0, highest = 0;
    for (const detail::MessageDate& d : by_rowid) {
      lowest = std::min(lowest, d.rowid);
      highest = std::max(highest, d.rowid);
    }
    dense_ = lowest >= 0 && highest <= static_cast<int64_t>(2 * by_rowid.size() + 1024);
    if (dense_) {
      at_.assign(static_cast<size_t>(highest) + 1, -1);
      for (size_t i = 0; i < by_rowid.size(); ++i) {
        at_[static_cast<size_t>(by_rowid[i].rowid)] = static_cast<int32_t>(i);
      }
    } else {
      std::sort(by_rowid.begin(), by_rowid.end(),
                [](const detail::MessageDate& a, const detail::MessageDate& b) { return a.rowid < b.rowid; });
    }
  }
  const detail::MessageDate* find(int64_t rowid) const {
    if (dense_) {
      if (rowid < 0 || rowid >= static_cast<int64_t>(at_.size()) || at_[static_cast<size_t>(rowid)] < 0) return nullptr;
      return &by_rowid_[static_cast<size_t>(at_[static_cast<size_t>(rowid)])];
    }
    const auto it = std::lower_bound(by_rowid_.begin(), by_rowid_.end(), rowid,
                                     [](const detail::MessageDate& d, int64_t r) { return d.rowid < r; });
    return it != by_rowid_.end() && it->rowid == rowid ? &*it : nullptr;
  }

 private:
  const std::vector<detail::MessageDate>& by_rowid_;
  bool dense_ = false;
  std::vector<int32_t> at_;  // dense: index in `by_rowid_` by ROWID, -1 for none
};

// The whole-number dates of ChatListReads::row_dates: a part is found by
// its first ROWID, a date in it by its place when the part has a row for
// every ROWID it spans, else by a search.
class RowDates {
 public:
  explicit RowDates(const std::vector<std::span<const detail::RowDate>>& parts) {
    for (const std::span<const detail::RowDate> part : parts) {
      if (!part.empty()) parts_.push_back(part);
    }
  }
  int64_t find(int64_t rowid) const {
    auto part = std::upper_bound(parts_.begin(), parts_.end(), rowid,
                                 [](int64_t r, std::span<const detail::RowDate> p) { return r < p.front().rowid; });
    if (part == parts_.begin()) return detail::RowDate::kNoDate;
    --part;
    const uint64_t offset = static_cast<uint64_t>(rowid) - static_cast<uint64_t>(part->front().rowid);
    if (static_cast<uint64_t>(part->back().rowid) - static_cast<uint64_t>(part->front().rowid) + 1 == part->size()) {
      return offset < part->size() ? (*part)[offset].date : detail::RowDate::kNoDate;
    }
    const auto it = std::lower_bound(part->begin(), part->end(), rowid,
                                     [](const detail::RowDate& d, int64_t r) { return d.rowid < r; });
    return it != part->end() && it->rowid == rowid ? it->date : detail::RowDate::kNoDate;
  }

 private:
  std::vector<std::span<const detail::RowDate>> parts_;  // not empty
};

// What the live join rows of every chat that has some give it, by chat
// ROWID: in a table by ROWID when the chats' ROWIDs are small, as they are
// most often, else in a map.
class LiveByChat {
 public:
  explicit LiveByChat(const detail::LiveJoinRows& live) {
    int64_t highest = -1;
    bool small = true;
    const auto note = [&](int64_t chat) {
      small = small && chat >= 0 && chat < kMostInTable;
      highest = std::max(highest, chat);
    };
    for (const int64_t chat : live.unnamed) note(chat);
    for (const detail::JoinRow& row : live.rows) note(row.chat);
    if (small) table_.resize(static_cast<size_t>(highest + 1));
  }
  LiveRows& at(int64_t chat) { return table_.empty() ? map_[chat] : table_[static_cast<size_t>(chat)]; }
  const LiveRows* find(int64_t chat) const {
    if (table_.empty()) {
      const auto it = map_.find(chat);
      return it == map_.end() ? nullptr : &it->second;
    }
    if (chat < 0 || chat >= static_cast<int64_t>(table_.size()) || table_[static_cast<size_t>(chat)].count == 0) {
      return nullptr;
    }
    return &table_[static_cast<size_t>(chat)];
  }

 private:
  static constexpr int64_t kMostInTable = 1 << 20;
  std::vector<LiveRows> table_;
  std::unordered_map<int64_t, LiveRows> map_;
};

// From every message's date and the join rows (ChatListReads): each join
// row finds its message's date in memory, so each page is read once, rather
// than an index looked up for every message.
Result<LiveByChat> live_rows_by_chat(detail::ChatListReads& reads) {
  if (!reads.rows || (!reads.dates && !reads.dates_read)) return fail(CoreError::sqlite("the join rows were not read"));
  if (reads.dates && !*reads.dates) return fail(reads.dates->error());
  if (!*reads.rows) return fail(reads.rows->error());
  const detail::LiveJoinRows& live = **reads.rows;
  LiveByChat chats(live);
  for (const int64_t chat : live.unnamed) ++chats.at(chat).count;
  if (reads.dates) {
    const DatesByRowid dates(**reads.dates);
    for (const detail::JoinRow& row : live.rows) {
      LiveRows& rows = chats.at(row.chat);
      ++rows.count;
      const detail::MessageDate* d = dates.find(row.message);
      if (d == nullptr) continue;
      switch (d->type) {
        case SQLITE_NULL: break;
        case SQLITE_INTEGER: rows.newest.add_whole(d->whole); break;
        case SQLITE_FLOAT: rows.newest.add_real(d->real); break;
        default: rows.newest.text_or_blob = true;
      }
    }
  } else {
    const RowDates dates(reads.row_dates);
    for (const detail::JoinRow& row : live.rows) {
      LiveRows& rows = chats.at(row.chat);
      ++rows.count;
      if (const int64_t d = dates.find(row.message); d != detail::RowDate::kNoDate) rows.newest.add_whole(d);
    }
  }
  return chats;
}

// The chat rows that read, in statement order, with their participants
// (ChatListReads task 2).
detail::ChatRowsRead read_chat_rows(sqlite3* handle, const MessageDatabase& db, bool has_recoverable) {
  detail::ChatRowsRead read;
  auto chats_st = sql::prepare(handle, chat_list_sql(has_recoverable));
  if (!chats_st) {
    read.prepare_error = chats_st.error();
    return read;
  }
  auto participants_st = sql::prepare(handle, "SELECT handle_id FROM chat_handle_join WHERE chat_id = ?1");
  if (!participants_st) {
    read.prepare_error = participants_st.error();
    return read;
  }
  while (sqlite3_step(*chats_st) == SQLITE_ROW) {
    auto row = read_chat_row(*chats_st);
    if (!row) continue;
    detail::ChatRead& r = read.chats.emplace_back();
    Chat& chat = r.chat;
    sqlite3_reset(*participants_st);
    if (!sql::bind_int(*participants_st, 1, row->rowid)) {
      read.bind_error = sql::error_of(handle);
      return read;
    }
    while (auto participant = next_participant(*participants_st, db)) {
      chat.participants.push_back(std::move(*participant));
    }
    chat.rowid = row->rowid;
    chat.guid = std::move(row->guid);
    chat.identifier = row->identifier.value_or(std::string());
    chat.display_name = std::move(row->display_name);
    chat.service = parse_service(row->service_name);
    chat.is_group = (row->style && *row->style == 43) || chat.participants.size() >= 2;
    chat.deleted_count = row->deleted_count;
    r.deleted_newest = row->deleted_newest;
  }
  return read;
}

}  // namespace

Result<MessageDatabase> open_message_database(backup::Backup& backup, AddressBook address_book) {
  auto entry = backup::find_file(backup, kSmsDomain, kSmsPath);
  if (!entry) return fail(entry.error());
  if (!*entry) return fail(CoreError::file_not_found(std::string(kSmsDomain), std::string(kSmsPath)));

  CopyGuard copy;
  fs::path path;
  if (!(*entry)->encryption_key || !backup.keybag) {
    path = backup::resolve_file_path(backup, (*entry)->file_id);
    // The database library would follow a link: a stored file that is one
    // counts as missing, as it does for every stored file.
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(path, ec))) {
      return fail(CoreError::file_not_found(std::string(kSmsDomain), std::string(kSmsPath)));
    }
  } else {
    auto written = write_decrypted_copy(backup, **entry, copy);
    if (!written) return fail(written.error());
    path = std::move(*written);
  }

  auto connection = backup::open_read_only(path);
  if (!connection) return fail(connection.error());
  // Speed only: when a setting is refused, reading goes on with the
  // library's defaults and the same results.
  sqlite3_exec(connection->handle(), kReadSettings, nullptr, nullptr, nullptr);
  auto columns = read_message_columns(connection->handle());
  if (!columns) return fail(columns.error());
  auto handles = read_handles(connection->handle(), address_book);
  if (!handles) return fail(handles.error());

  MessageDatabase db(std::move(address_book), copy.release(), std::move(*connection), std::move(*columns),
                     std::move(*handles));
  if (const unsigned helpers = reader_helpers(); helpers > 0) {
    db.readers = std::make_unique<detail::Readers>(path, helpers, db, table_exists(db));
  }
  return db;
}

bool table_exists(MessageDatabase& db) {
  auto st = db.connection.cached("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?1");
  if (!st) return false;
  sql::Borrowed borrowed(*st);
  if (!sql::bind_text(borrowed, 1, kRecoverableTable)) return false;
  if (sqlite3_step(borrowed) != SQLITE_ROW) return false;
  auto count = sql::int_column(borrowed, 0);
  return count && *count > 0;
}

std::optional<Handle> next_participant(sqlite3_stmt* participants, const MessageDatabase& db) {
  while (sqlite3_step(participants) == SQLITE_ROW) {
    auto id = sql::int_column(participants, 0);
    if (!id) continue;
    if (auto it = db.handles.find(*id); it != db.handles.end()) return it->second;
  }
  return std::nullopt;
}

Result<std::vector<Chat>> list_chats(MessageDatabase& db) {
  // The message dates, the join rows and the chat rows are read each in one
  // pass in their stored order, at once on the database's helpers when it
  // has them.
  detail::ChatListReads reads(db);
  const detail::Readers::Task read = [&](size_t i, backup::Connection& connection) { reads.read(i, connection); };
  if (db.readers) {
    db.readers->run(detail::ChatListReads::kTasks, read, db.connection);
  } else {
    for (size_t i = 0; i < detail::ChatListReads::kTasks; ++i) read(i, db.connection);
  }
  return detail::list_chats_after(db, reads);
}

namespace detail {

ChatListReads::ChatListReads(MessageDatabase& db) : db_(db), has_recoverable_(table_exists(db)) {}

void ChatListReads::read(size_t task, backup::Connection& connection) {
  switch (task) {
    case 0: dates.emplace(message_dates(connection.handle())); break;
    case 1: rows.emplace(live_join_rows(connection.handle())); break;
    default: chat_rows.emplace(read_chat_rows(connection.handle(), db_, has_recoverable_));
  }
}

Result<std::vector<Chat>> list_chats_after(MessageDatabase& db, ChatListReads& reads) {
  if (!reads.chat_rows) return fail(CoreError::sqlite("the chat rows were not read"));
  ChatRowsRead& read = *reads.chat_rows;
  if (read.prepare_error) return fail(*read.prepare_error);
  auto live = live_rows_by_chat(reads);
  if (!live) return fail(live.error());
  if (read.bind_error) return fail(*read.bind_error);

  std::vector<Chat> chats;
  chats.reserve(read.chats.size());
  for (ChatRead& r : read.chats) {
    int64_t live_count = 0;
    std::optional<int64_t> raw;
    if (const LiveRows* rows = live->find(r.chat.rowid)) {
      if (!rows->newest.whole_or_none()) continue;
      live_count = rows->count;
      raw = rows->newest.whole;
    }
    Chat& chat = chats.emplace_back(std::move(r.chat));
    chat.message_count = live_count + chat.deleted_count;
    if (r.deleted_newest && (!raw || *r.deleted_newest > *raw)) raw = r.deleted_newest;
    if (raw && *raw != 0) chat.last_message_date = apple_time_to_utc(*raw);
  }

  std::stable_sort(chats.begin(), chats.end(), [](const Chat& a, const Chat& b) {
    if (!a.last_message_date || !b.last_message_date) return a.last_message_date.has_value() && !b.last_message_date;
    return *a.last_message_date > *b.last_message_date;
  });
  // Conversations are most often listed in this order (the Recovered scan,
  // an export of them all, a person going down the list).
  expect_reads(db, chats, false);
  return chats;
}

void expect_reads(MessageDatabase& db, std::span<const Chat> chats, bool now) {
  if (!db.readers) return;
  std::vector<std::pair<int64_t, int64_t>> order;
  order.reserve(chats.size());
  for (const Chat& c : chats) order.emplace_back(c.rowid, c.message_count);
  db.readers->expect(order, now);
}

}  // namespace detail

std::optional<Timestamp> apple_time_to_utc(int64_t value) {
  if (value == 0) return std::nullopt;
  constexpr int64_t kNanosThreshold = 100'000'000'000;
  int64_t seconds = value;
  int64_t nanos = 0;
  // Compared on the signed value itself: taking the magnitude of INT64_MIN
  // would overflow.
  if (value > kNanosThreshold || value < -kNanosThreshold) {
    seconds = value / 1'000'000'000;
    nanos = value % 1'000'000'000;
  }
  if (nanos < 0) return std::nullopt;
  // |seconds| <= 9223372037 here, so the sum cannot overflow.
  return Timestamp::from_unix(Timestamp::kAppleEpochUnixSeconds + seconds, static_cast<uint32_t>(nanos));
}

std::string chat_title(const Chat& chat) {
  if (chat.display_name && !unicode::trim(*chat.display_name).empty()) return *chat.display_name;
  if (!chat.participants.empty()) {
    std::string title;
    for (size_t i = 0; i < chat.participants.size(); ++i) {
      if (i > 0) title += ", ";
      const Handle& h = chat.participants[i];
      title += h.contact_name ? *h.contact_name : h.id;
    }
    return title;
  }
  return chat.identifier;
}

Service parse_service(std::optional<std::string_view> text) {
  if (!text || text->empty()) return Service::Other;
  std::string lower(*text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "imessage") return Service::IMessage;
  if (lower == "sms") return Service::Sms;
  if (lower == "rcs") return Service::Rcs;
  return Service::Other;
}

}  // namespace messages
}  // namespace qv
