/*
 * Compiles SQL into owned statements, reads the current row's columns without type conversion, and
 * looks up tables and their columns in the schema. The schema lookups go through prepare as well
 * and pass its errors on.
 */
#include "sqlite_util.h"

#include <fmt/format.h>

#include "qv/unicode.h"

namespace qv::sql {

Result<Statement> prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK) {
    // After a failed prepare st is null and finalizing it does nothing, so db still holds the
    // message read next.
    sqlite3_finalize(st);
    return fail(error_of(db));
  }
  return Statement(st);
}

std::optional<std::string> text_column(sqlite3_stmt* st, int col) {
  // Checked first, because sqlite3_column_text would turn a number into text.
  if (sqlite3_column_type(st, col) != SQLITE_TEXT) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
  // Asked after the text call, so the length counts the UTF-8 bytes at p.
  const int n = sqlite3_column_bytes(st, col);
  std::string s(p == nullptr ? "" : std::string_view(p, static_cast<size_t>(n)));
  if (!unicode::is_valid_utf8(s)) return std::nullopt;
  return s;
}

std::optional<int64_t> int_column(sqlite3_stmt* st, int col) {
  if (sqlite3_column_type(st, col) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_int64(st, col);
}

std::optional<Bytes> blob_column(sqlite3_stmt* st, int col) {
  if (sqlite3_column_type(st, col) != SQLITE_BLOB) return std::nullopt;
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st, col));
  const int n = sqlite3_column_bytes(st, col);
  // SQLite gives a null pointer for a zero-length blob, which is a present but empty value.
  if (p == nullptr || n <= 0) return Bytes{};
  return Bytes(p, p + n);
}

Result<bool> table_exists(sqlite3* db, std::string_view table) {
  auto st = prepare(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
  if (!st) return fail(st.error());
  bind_text(*st, 1, table);
  const int rc = sqlite3_step(*st);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(error_of(db));
}

Result<std::vector<std::string>> table_columns(sqlite3* db, std::string_view table) {
  // PRAGMA arguments cannot be bound; the name is quoted as an identifier.
  std::string quoted = "\"";
  for (char c : table) {
    // Doubling keeps a quote inside the identifier: a"b becomes "a""b".
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  auto st = prepare(db, fmt::format("PRAGMA table_info({})", quoted));
  if (!st) return fail(st.error());
  std::vector<std::string> cols;
  int rc;
  while ((rc = sqlite3_step(*st)) == SQLITE_ROW) {
    // Column 1 of table_info is the name; one that is not valid UTF-8 is left out.
    if (auto name = text_column(*st, 1)) cols.push_back(std::move(*name));
  }
  if (rc != SQLITE_DONE) return fail(error_of(db));
  return cols;
}

}  // namespace qv::sql
