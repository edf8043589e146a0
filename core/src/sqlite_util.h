// sqlite_util.h: small helpers over the SQLite C API for the readers.
//
// Rows are read by the declared kind of each value: a text column accepts
// only valid UTF-8 text, an integer column only an integer, a blob column
// only a blob; NULL only where the field is optional.  A reader that gets
// nothing from one of these skips the row (or fails the list, where that is
// the rule).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qv/backup.h"
#include "qv/error.h"

namespace qv::sql {

inline CoreError error_of(sqlite3* db) { return CoreError::sqlite(sqlite3_errmsg(db)); }
inline CoreError error_of(sqlite3_stmt* st) { return error_of(sqlite3_db_handle(st)); }

// Resets a borrowed cached statement (and clears its bindings) on scope exit,
// so it goes back to the cache ready for the next caller.
class Borrowed {
 public:
  explicit Borrowed(sqlite3_stmt* st) : st_(st) {}
  Borrowed(Borrowed&& other) noexcept : st_(std::exchange(other.st_, nullptr)) {}
  Borrowed(const Borrowed&) = delete;
  Borrowed& operator=(const Borrowed&) = delete;
  ~Borrowed() {
    if (st_ != nullptr) {
      sqlite3_reset(st_);
      sqlite3_clear_bindings(st_);
    }
  }
  sqlite3_stmt* get() const { return st_; }
  operator sqlite3_stmt*() const { return st_; }

 private:
  sqlite3_stmt* st_;
};

// An owned statement, finalized on scope exit.
class Statement {
 public:
  Statement() = default;
  explicit Statement(sqlite3_stmt* st) : st_(st) {}
  Statement(Statement&& o) noexcept : st_(o.st_) { o.st_ = nullptr; }
  Statement& operator=(Statement&& o) noexcept {
    if (this != &o) {
      sqlite3_finalize(st_);
      st_ = o.st_;
      o.st_ = nullptr;
    }
    return *this;
  }
  ~Statement() { sqlite3_finalize(st_); }
  sqlite3_stmt* get() const { return st_; }
  operator sqlite3_stmt*() const { return st_; }

 private:
  sqlite3_stmt* st_ = nullptr;
};

[[nodiscard]] Result<Statement> prepare(sqlite3* db, std::string_view sql);

inline bool bind_text(sqlite3_stmt* st, int index, std::string_view text) {
  return sqlite3_bind_text64(st, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) == SQLITE_OK;
}
inline bool bind_int(sqlite3_stmt* st, int index, int64_t v) { return sqlite3_bind_int64(st, index, v) == SQLITE_OK; }

// Strict column readers: nothing when the value is not of the kind.
std::optional<std::string> text_column(sqlite3_stmt* st, int col);
std::optional<int64_t> int_column(sqlite3_stmt* st, int col);
std::optional<Bytes> blob_column(sqlite3_stmt* st, int col);
inline bool is_null(sqlite3_stmt* st, int col) { return sqlite3_column_type(st, col) == SQLITE_NULL; }

// The greatest of a column's values as the database's MAX() ranks them:
// NULLs are passed over, numbers compare by value and rank below text, and
// text below blobs.  Kept as far as telling whether it is a whole number,
// and which, needs.
struct GreatestValue {
  std::optional<int64_t> whole;  // the greatest whole number
  std::optional<double> real;    // the greatest real number
  bool text_or_blob = false;

  void add(sqlite3_value* value) {
    switch (sqlite3_value_type(value)) {
      case SQLITE_NULL: break;
      case SQLITE_INTEGER: add_whole(sqlite3_value_int64(value)); break;
      case SQLITE_FLOAT: add_real(sqlite3_value_double(value)); break;
      default: text_or_blob = true;
    }
  }
  void add_whole(int64_t v) {
    if (!whole || v > *whole) whole = v;
  }
  void add_real(double v) {
    if (!real || v > *real) real = v;
  }
  // Whether the greatest value is a whole number (then `whole`), or there
  // is none (all NULL).
  bool whole_or_none() const {
    if (text_or_blob) return false;
    return !real || (whole && static_cast<long double>(*whole) > static_cast<long double>(*real));
  }
};

// Whether a table of this name exists (sqlite_master).
[[nodiscard]] Result<bool> table_exists(sqlite3* db, std::string_view table);
// The column names of a table (PRAGMA table_info), empty when it is missing.
[[nodiscard]] Result<std::vector<std::string>> table_columns(sqlite3* db, std::string_view table);

}  // namespace qv::sql
