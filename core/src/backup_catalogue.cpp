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
#include <limits>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "backup_internal.h"
#include "file_record.h"
#include "plist_util.h"
#include "sqlite_util.h"

namespace qv::backup {
namespace {

constexpr const char* kFindSql =
    "SELECT fileID, domain, relativePath, flags, file FROM Files WHERE domain = ?1 AND relativePath = ?2";
// Without ORDER BY: the rows are sorted in memory (see list_files).
constexpr const char* kListSql =
    "SELECT fileID, domain, relativePath, flags, file FROM Files WHERE domain = ?1 AND relativePath LIKE ?2 "
    "ESCAPE '\\'";

// A listing this long has its file records parsed on helper threads too.
constexpr size_t kRowsPerHelper = 4096;
constexpr unsigned kMostHelpers = 5;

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
// list is shared with a few helper threads (each record is a pure
// function of its bytes).  Where the system gives no thread, this thread
// parses that part too.
void parse_records(std::vector<ManifestFile>& files, const std::vector<std::optional<Bytes>>& blobs) {
  auto parse = [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      if (blobs[i]) apply_record(parse_file_record(*blobs[i]), files[i]);
    }
  };
  const size_t n = files.size();
  const unsigned cores = std::max(std::thread::hardware_concurrency(), 1u);
  const size_t parts = std::min<size_t>({n / kRowsPerHelper, cores - 1, kMostHelpers}) + 1;
  const size_t per_part = (n + parts - 1) / parts;
  std::vector<std::thread> helpers;
  size_t begin = per_part;
  for (; begin < n; begin += per_part) {
    try {
      helpers.emplace_back(parse, begin, std::min(n, begin + per_part));
    } catch (const std::system_error&) {
      break;
    }
  }
  parse(0, std::min(n, per_part));
  if (begin < n) parse(begin, n);
  for (std::thread& t : helpers) t.join();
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
  auto cached = backup.manifest_db.cached(kListSql);
  if (!cached) return fail(cached.error());
  const sql::Borrowed st(*cached);
  if (!sql::bind_text(st, 1, domain) || !sql::bind_text(st, 2, like_prefix_pattern(prefix))) {
    return fail(sql::error_of(st.get()));
  }
  std::vector<ManifestFile> files;
  std::vector<std::optional<Bytes>> blobs;
  std::optional<Bytes> blob;
  while (sqlite3_step(st) == SQLITE_ROW) {
    if (auto f = map_row_columns(st, blob)) {
      files.push_back(std::move(*f));
      blobs.push_back(std::move(blob));
    }
  }
  parse_records(files, blobs);
  // Byte order, as the database's BINARY collation sorts; rows of one path
  // stay in the order they were read.  Sorting here rather than in the
  // query spares the database a temporary tree of every row's record.
  std::vector<size_t> order(files.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return files[a].relative_path < files[b].relative_path; });
  std::vector<ManifestFile> sorted;
  sorted.reserve(files.size());
  for (size_t i : order) sorted.push_back(std::move(files[i]));
  return sorted;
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
