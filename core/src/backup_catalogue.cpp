// backup_catalogue.cpp: queries over the catalogue (Manifest.db `Files`)
// and the file records it carries.
//
// A row maps only when every column holds its declared kind; one that does
// not is skipped by the lists and is an error for find_file, which the
// caller asked about by name.  A step failure ends a list with what was read.
//
// The `file` column is an NSKeyedArchiver property list:
//
//   root dictionary
//     "$top"     { "root": UID(1) }          index of the record; 1 when absent
//     "$objects" [ "$null",                  [0]
//                  { "Size": 1234,           [1] the record (MBFile)
//                    "Mode": 0100644,
//                    "ProtectionClass": 3,
//                    "EncryptionKey": UID(3), ... },
//                  ...,
//                  { "NS.data": <44 bytes> } [3] 4-byte LE class + wrapped key
//                ]
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "backup_internal.h"
#include "file_record.h"
#include "plist_util.h"
#include "sqlite_util.h"
#include "qv/work.h"

namespace qv::backup {
namespace {

constexpr const char* kFindSql =
    "SELECT fileID, domain, relativePath, flags, file FROM Files WHERE domain = ?1 AND relativePath = ?2";
// Without ORDER BY: the rows are sorted in memory (see list_files).
constexpr const char* kListSql =
    "SELECT fileID, domain, relativePath, flags, file FROM Files WHERE domain = ?1 AND relativePath LIKE ?2 "
    "ESCAPE '\\'";

// The same, for the row numbers from ?3 to ?4 only.
constexpr const char* kListPartSql =
    "SELECT fileID, domain, relativePath, flags, file FROM Files WHERE domain = ?1 AND relativePath LIKE ?2 "
    "ESCAPE '\\' AND rowid BETWEEN ?3 AND ?4";

// A listing this long has its file records parsed by helpers too.
constexpr size_t kRowsPerHelper = 4096;
constexpr unsigned kMostHelpers = 5;
// A domain of at least twice this many rows is read in parts, at most
// kMostParts of them.
constexpr int64_t kRowsPerPart = 4096;
constexpr size_t kMostParts = 8;

// An integer of the archive, when it is one from 0 to 2^64 - 1.  libplist
// 2.2 keeps negative numbers as their two's-complement bit pattern and has no
// call that tells them apart, but writes them back with a sign.
std::optional<uint64_t> unsigned_integer(plist_t node) {
  const std::optional<uint64_t> v = plist::uint_value(node);
  if (!v || *v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return v;
  char* xml = nullptr;
  uint32_t len = 0;
  plist_to_xml(node, &xml, &len);
  const bool negative = xml != nullptr && std::string_view(xml, len).find("<integer>-") != std::string_view::npos;
  std::free(xml);
  if (negative) return std::nullopt;
  return v;
}

// The LIKE pattern for a literal prefix: the escape character itself first,
// then the two wildcards.
std::string like_prefix_pattern(std::string_view prefix) {
  std::string escaped;
  escaped.reserve(prefix.size() + 8);
  for (char c : prefix) {
    if (c == '\\') escaped += "\\\\";
    else if (c == '%' || c == '_') (escaped += '\\') += c;
    else escaped += c;
  }
  return fmt::format("{}%", escaped);
}

}  // namespace

FileRecord parse_file_record(std::span<const uint8_t> blob) {
  // Records as devices write them are read directly, the others through
  // libplist; both give the same record.
  if (plist::within_default_limits(blob)) {
    if (auto plain = read_plain_file_record(blob)) return std::move(*plain);
  }
  return parse_file_record_with_libplist(blob);
}

FileRecord parse_file_record_with_libplist(std::span<const uint8_t> blob) {
  FileRecord record;
  const plist::Ptr root = plist::parse(blob);
  if (!plist::is_dict(root.get())) return record;
  plist_t objects = plist::dict_get(root.get(), "$objects");
  if (!plist::is_array(objects)) return record;
  const uint64_t count = plist_array_get_size(objects);

  uint64_t index = 1;
  if (plist_t top = plist::dict_get(root.get(), "$top"); plist::is_dict(top)) {
    if (auto uid = plist::uid_value(plist::dict_get(top, "root"))) index = *uid;
  }
  if (index >= count) return record;
  plist_t rec = plist_array_get_item(objects, static_cast<uint32_t>(index));
  if (!plist::is_dict(rec)) return record;

  record.size = unsigned_integer(plist::dict_get(rec, "Size")).value_or(0);
  record.mode = static_cast<uint32_t>(unsigned_integer(plist::dict_get(rec, "Mode")).value_or(0));
  record.protection_class =
      static_cast<uint32_t>(unsigned_integer(plist::dict_get(rec, "ProtectionClass")).value_or(0));
  if (auto key_uid = plist::uid_value(plist::dict_get(rec, "EncryptionKey")); key_uid && *key_uid < count) {
    plist_t holder = plist_array_get_item(objects, static_cast<uint32_t>(*key_uid));
    if (plist::is_dict(holder)) record.encryption_key = plist::data_value(plist::dict_get(holder, "NS.data"));
  }
  return record;
}

namespace {

void apply_record(FileRecord record, ManifestFile& f) {
  f.size = record.size;
  f.mode = record.mode;
  f.protection_class = record.protection_class;
  f.encryption_key = std::move(record.encryption_key);
}

// The row's columns but the file record, whose blob goes to `blob` (left
// empty for NULL); nothing when a column is not of its kind.
std::optional<ManifestFile> map_row_columns(sqlite3_stmt* st, std::optional<Bytes>& blob) {
  ManifestFile f;
  auto file_id = sql::text_column(st, 0);
  auto domain = sql::text_column(st, 1);
  auto relative_path = sql::text_column(st, 2);
  auto flags = sql::int_column(st, 3);
  if (!file_id || !domain || !relative_path || !flags) return std::nullopt;
  blob.reset();
  if (!sql::is_null(st, 4)) {
    blob = sql::blob_column(st, 4);
    if (!blob) return std::nullopt;
  }
  f.file_id = std::move(*file_id);
  f.domain = std::move(*domain);
  f.relative_path = std::move(*relative_path);
  f.flags = *flags;
  return f;
}

// Parses the records of `blobs` into `files` at the same index; a long
// list is shared with a few helpers (each record is a pure function of its
// bytes).
void parse_records(std::vector<ManifestFile>& files, const std::vector<std::optional<Bytes>>& blobs) {
  const size_t n = files.size();
  const size_t parts = std::min<size_t>({n / kRowsPerHelper, work::most_workers() - 1, kMostHelpers}) + 1;
  const size_t per_part = (n + parts - 1) / parts;
  work::for_each(parts, parts - 1, [&](size_t part) {
    const size_t end = std::min(n, (part + 1) * per_part);
    for (size_t i = part * per_part; i < end; ++i) {
      if (blobs[i]) apply_record(parse_file_record(*blobs[i]), files[i]);
    }
  });
}

// The rows a statement gave, each with its file record's bytes at the same
// index, and whether it ran to its end.
struct Rows {
  std::vector<ManifestFile> files;
  std::vector<std::optional<Bytes>> blobs;
  bool complete = false;
};

// Steps `st` to its end or its first failure, keeping the rows that map.
void read_rows(sqlite3_stmt* st, Rows& rows) {
  std::optional<Bytes> blob;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    if (auto f = map_row_columns(st, blob)) {
      rows.files.push_back(std::move(*f));
      rows.blobs.push_back(std::move(blob));
    }
  }
  rows.complete = rc == SQLITE_DONE;
}

bool path_before(const ManifestFile& a, const ManifestFile& b) { return a.relative_path < b.relative_path; }

// Byte order, as the database's BINARY collation sorts; rows of one path
// stay in the order they were read.  Sorting here rather than in the query
// spares the database a temporary tree of every row's record.
std::vector<ManifestFile> sorted_by_path(std::vector<ManifestFile> files) {
  std::vector<size_t> order(files.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return path_before(files[a], files[b]); });
  std::vector<ManifestFile> sorted;
  sorted.reserve(files.size());
  for (size_t i : order) sorted.push_back(std::move(files[i]));
  return sorted;
}

// Whether `rowid` in a query of Files names the table's own row number: no
// column of the table takes that name.  (A table without row numbers fails
// the query that asks for them.)
bool rowid_is_the_tables(sqlite3* db) {
  auto st = sql::prepare(db, "PRAGMA table_info(Files)");
  if (!st) return false;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(*st)) == SQLITE_ROW) {
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(*st, 1));
    if (name == nullptr) continue;
    if (sqlite3_stricmp(name, "rowid") == 0) return false;
  }
  return rc == SQLITE_DONE;
}

// One part of a long listing: the rows of `domain` matching `pattern` whose
// row numbers lie in [first, last], read on `db`, records parsed, sorted.
Rows read_part(sqlite3* db, std::string_view domain, const std::string& pattern, int64_t first, int64_t last) {
  Rows rows;
  auto st = sql::prepare(db, kListPartSql);
  if (!st) return rows;
  if (!sql::bind_text(*st, 1, domain) || !sql::bind_text(*st, 2, pattern) || !sql::bind_int(*st, 3, first) ||
      !sql::bind_int(*st, 4, last)) {
    return rows;
  }
  read_rows(*st, rows);
  for (size_t i = 0; i < rows.files.size(); ++i) {
    if (rows.blobs[i]) apply_record(parse_file_record(*rows.blobs[i]), rows.files[i]);
  }
  rows.blobs.clear();
  rows.files = sorted_by_path(std::move(rows.files));
  return rows;
}

// A long listing read in parts by ranges of row numbers, each on its own
// connection, several at once: reading a domain's rows, scattered over the
// whole table as devices write it, is mostly copying pages, which one thread does
// at a fraction of the disk cache's speed.  The database gives the rows of
// one domain in row-number order, so the sorted parts merged in their order
// (an earlier part first on equal paths) are the one listing sorted.
// Nothing when the listing is short, cannot be split, or a part did not
// read to its end (a connection refused, a damaged page): the caller then
// reads it in one statement, which decides what such a failure gives.
std::optional<std::vector<ManifestFile>> list_in_parts(const Backup& backup, std::string_view domain,
                                                       const std::string& pattern) {
  sqlite3* db = backup.manifest_db.handle();
  const char* file = sqlite3_db_filename(db, "main");
  if (file == nullptr || *file == '\0' || !rowid_is_the_tables(db)) return std::nullopt;
  auto range = sql::prepare(db, "SELECT count(*), min(rowid), max(rowid) FROM Files WHERE domain = ?1");
  if (!range || !sql::bind_text(*range, 1, domain) || sqlite3_step(*range) != SQLITE_ROW) return std::nullopt;
  const auto count = sql::int_column(*range, 0);
  const auto lowest = sql::int_column(*range, 1);
  const auto highest = sql::int_column(*range, 2);
  if (!count || !lowest || !highest || *count < 2 * kRowsPerPart) return std::nullopt;
  const size_t parts =
      std::min<size_t>({static_cast<size_t>(*count / kRowsPerPart), work::most_workers(), kMostParts});
  if (parts < 2) return std::nullopt;

  const std::filesystem::path path(file);
  std::vector<Rows> results(parts);
  auto run = [&](size_t i) {
    const __int128 span = static_cast<__int128>(*highest) - *lowest + 1;
    const auto first = static_cast<int64_t>(*lowest + span * static_cast<__int128>(i) / static_cast<__int128>(parts));
    const auto last =
        static_cast<int64_t>(*lowest + span * static_cast<__int128>(i + 1) / static_cast<__int128>(parts) - 1);
    auto connection = open_read_only(path);
    if (!connection) return;
    // Speed only: a refused setting changes no result.
    sqlite3_exec(connection->handle(), "PRAGMA cache_size = -4096;", nullptr, nullptr, nullptr);
    results[i] = read_part(connection->handle(), domain, pattern, first, last);
  };
  work::for_each(parts, parts - 1, run);
  for (const Rows& r : results) {
    if (!r.complete) return std::nullopt;
  }

  // Each entry moved once: the next is the least head of the parts, the
  // earliest part's on equal paths.
  size_t total = 0;
  for (const Rows& r : results) total += r.files.size();
  std::vector<ManifestFile> merged;
  merged.reserve(total);
  std::vector<size_t> next(parts, 0);
  for (;;) {
    size_t least = parts;
    for (size_t i = 0; i < parts; ++i) {
      if (next[i] == results[i].files.size()) continue;
      if (least == parts || path_before(results[i].files[next[i]], results[least].files[next[least]])) least = i;
    }
    if (least == parts) break;
    merged.push_back(std::move(results[least].files[next[least]++]));
  }
  return merged;
}
}  // namespace

std::optional<ManifestFile> map_file_row(sqlite3_stmt* st) {
  std::optional<Bytes> blob;
  auto f = map_row_columns(st, blob);
  if (f && blob) apply_record(parse_file_record(*blob), *f);
  return f;
}

std::optional<ManifestFile> read_next_file_row(sqlite3_stmt* st) {
  while (sqlite3_step(st) == SQLITE_ROW) {
    if (auto f = map_file_row(st)) return f;
  }
  return std::nullopt;
}

std::optional<DomainCount> read_next_domain_count(sqlite3_stmt* st) {
  while (sqlite3_step(st) == SQLITE_ROW) {
    auto domain = sql::text_column(st, 0);
    auto count = sql::int_column(st, 1);
    if (domain && count) return DomainCount{std::move(*domain), *count};
  }
  return std::nullopt;
}

Result<std::optional<ManifestFile>> find_file(const Backup& backup, std::string_view domain,
                                              std::string_view relative_path) {
  auto cached = backup.manifest_db.cached(kFindSql);
  if (!cached) return fail(cached.error());
  const sql::Borrowed st(*cached);
  if (!sql::bind_text(st, 1, domain) || !sql::bind_text(st, 2, relative_path)) return fail(sql::error_of(st.get()));
  const int rc = sqlite3_step(st);
  if (rc == SQLITE_DONE) return std::optional<ManifestFile>();
  if (rc != SQLITE_ROW) return fail(sql::error_of(st.get()));
  auto f = map_file_row(st);
  if (!f) return fail(CoreError::sqlite("catalogue row holds a value of the wrong kind"));
  return f;
}

Result<std::vector<ManifestFile>> list_files(Backup& backup, std::string_view domain, std::string_view prefix) {
  const std::string pattern = like_prefix_pattern(prefix);
  if (auto in_parts = list_in_parts(backup, domain, pattern)) return std::move(*in_parts);
  auto cached = backup.manifest_db.cached(kListSql);
  if (!cached) return fail(cached.error());
  const sql::Borrowed st(*cached);
  if (!sql::bind_text(st, 1, domain) || !sql::bind_text(st, 2, pattern)) return fail(sql::error_of(st.get()));
  Rows rows;
  read_rows(st, rows);
  parse_records(rows.files, rows.blobs);
  return sorted_by_path(std::move(rows.files));
}

Result<std::vector<DomainCount>> count_files_by_domain(Backup& backup) {
  auto st = sql::prepare(backup.manifest_db.handle(), "SELECT domain, COUNT(*) FROM Files GROUP BY domain ORDER BY domain");
  if (!st) return fail(st.error());
  std::vector<DomainCount> counts;
  while (auto c = read_next_domain_count(*st)) counts.push_back(std::move(*c));
  return counts;
}

Result<int64_t> count_files(Backup& backup) {
  auto st = sql::prepare(backup.manifest_db.handle(), "SELECT COUNT(*) FROM Files");
  if (!st) return fail(st.error());
  if (sqlite3_step(*st) != SQLITE_ROW) return fail(sql::error_of(st->get()));
  auto n = sql::int_column(*st, 0);
  if (!n) return fail(CoreError::sqlite("COUNT(*) gave no integer"));
  return *n;
}

}  // namespace qv::backup
