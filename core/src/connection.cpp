// connection.cpp: the one way a device database is opened, and the
// connection's statement cache.
#include <sqlite3.h>

#include <fmt/format.h>

#include <mutex>

#include "platform/platform.h"
#include "qv/backup.h"

namespace qv::backup {
namespace {

// By default the library counts every allocation under one lock shared by
// the whole process, which makes connections read on several threads wait
// for each other; nothing here reads the counts.  The setting is taken only
// before the library's first use in the process (later it is refused and
// only speed differs), and this is the first use in the program.  The
// lists read on several threads are large and freed on another: the
// allocator is told to keep large blocks apart, so that what one export or
// scan frees goes back rather than piling up (platform.h).
void configure_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    platform::fix_large_block_threshold();
  });
}

}  // namespace

Connection::Connection(Connection&& other) noexcept : db_(other.db_), cache_(std::move(other.cache_)) {
  other.db_ = nullptr;
  other.cache_.clear();
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = other.db_;
    cache_ = std::move(other.cache_);
    other.db_ = nullptr;
    other.cache_.clear();
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  for (auto& [sql, st] : cache_) sqlite3_finalize(st);
  cache_.clear();
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Result<sqlite3_stmt*> Connection::cached(const std::string& sql) const {
  if (auto it = cache_.find(sql); it != cache_.end()) return it->second;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(st);
    return fail(CoreError::sqlite(sqlite3_errmsg(db_)));
  }
  cache_.emplace(sql, st);
  return st;
}

Result<Connection> open_read_only(const std::filesystem::path& path) {
#ifdef _WIN32
  const std::string text = platform::path_to_text(path);
#else
  // A path here is bytes, not necessarily UTF-8.  They go into the URI as
  // they are (the library hands them to the system unchanged), so a folder
  // named in another encoding opens, and never a look-alike with U+FFFD.
  const std::string& text = path.native();
#endif
  if (text.find('\0') != std::string::npos) {
    return fail(CoreError::sqlite("path contains a NUL character"));
  }
  std::string escaped;
  escaped.reserve(text.size() + 8);
  for (char c : text) {
    switch (c) {
#ifdef _WIN32
      // A Windows path's separators become the URI's.  Elsewhere a
      // backslash is an ordinary file-name character and stays.
      case '\\': escaped += '/'; break;
#endif
      case '%': escaped += "%25"; break;
      case '?': escaped += "%3F"; break;
      case '#': escaped += "%23"; break;
      default: escaped += c;
    }
  }
  // After "file:", "//" starts an authority (a server name), which the
  // library refuses.  Here a path that begins with "//" is a local path
  // like any other, so it gets an empty authority in front.
  if (escaped.starts_with("//")) escaped.insert(0, "//");
  const std::string uri = fmt::format("file:{}?immutable=1&mode=ro", escaped);
  configure_library();
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(uri.c_str(), &db,
                                 SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
                                 nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return fail(CoreError::sqlite(std::move(msg)));
  }
  sqlite3_extended_result_codes(db, 1);
  if (sqlite3_busy_timeout(db, 5000) != SQLITE_OK) {
    std::string msg = sqlite3_errmsg(db);
    sqlite3_close_v2(db);
    return fail(CoreError::sqlite(std::move(msg)));
  }
  return Connection(db);
}

}  // namespace qv::backup
