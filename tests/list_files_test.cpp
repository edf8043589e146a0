// backup::list_files on long listings: read in parts on helper connections,
// sorted in memory and with its file records parsed on helper threads, it
// gives what the database's own "ORDER BY relativePath" gives, row for row;
// also where the parts cannot be told apart by row number (a column that
// takes the row number's name) and the listing is read in one statement.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "backup_internal.h"
#include "fixture.h"
#include "fixture_catalogue.h"
#include "qv/backup.h"
#include "sqlite_util.h"

namespace fs = std::filesystem;
using namespace qv;
using qv::fixture::TempDir;

namespace {

std::string row_text(const ManifestFile& f) {
  std::string key = "-";
  if (f.encryption_key) key = fmt::format("{:02x}", fmt::join(*f.encryption_key, ""));
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}", f.file_id, f.domain, f.relative_path, f.flags, f.size, f.mode,
                     f.protection_class, key);
}

class ListFilesAtLength : public ::testing::TestWithParam<const char*> {};

TEST_P(ListFilesAtLength, GivesTheRowsTheDatabaseSortsItself) {
  TempDir tmp;
  const Bytes key(44, 0x5c);
  std::string rows = "BEGIN;";
  int n = 0;
  auto add = [&](const std::string& domain, const std::string& path, int64_t flags, const std::optional<Bytes>& file) {
    rows += fixture::files_row(fmt::format("{:040}", n++), domain, path, flags, file);
  };
  // Enough rows in one domain for the helpers, in an order unlike the
  // sorted one, with paths that differ in case, in bytes above 0x7F, by a
  // NUL, and paths given twice.
  for (int i = 0; i < 14000; ++i) {
    const std::string path = i % 7 == 0   ? fmt::format("Media/IMG_{:05}.JPG", (i * 7919) % 9000)
                             : i % 7 == 1 ? fmt::format("media/img_{:05}.jpg", i)
                             : i % 7 == 2 ? fmt::format("Médias/über {}", i)
                             : i % 7 == 3 ? fmt::format("Library/Caches/{}", i % 500)  // many paths twice
                             : i % 7 == 4 ? std::string("nul\0", 4) + std::to_string(i)
                             : i % 7 == 5 ? fmt::format("Z/{}", 9000 - i)
                                          : fmt::format("{}", i);
    std::optional<Bytes> file;
    switch (i % 5) {
      case 0: file = fixture::file_record_blob(static_cast<uint64_t>(i), 0100644, 3, key, path); break;
      case 1: file = fixture::file_record_blob(static_cast<uint64_t>(i) << 20, 040755, 4, std::nullopt, path); break;
      case 2: file = std::nullopt; break;
      case 3: file = fixture::to_bytes("not a property list"); break;
      default: file = fixture::file_record_blob(1, 0100600, 1, std::nullopt, path); break;
    }
    add("D", path, i % 3 == 0 ? 2 : 1, file);
    if (i % 100 == 0) add("Other", path, 1, file);
  }
  add("D", "text where the record goes", 1, std::nullopt);
  rows += fmt::format("UPDATE Files SET file = 'text' WHERE fileID = '{:040}';", n - 1);
  // Rows of the domain at the ends of the row numbers, and a gap between.
  rows += "DELETE FROM Files WHERE rowid BETWEEN 3000 AND 6000;";
  rows += fmt::format("{} COMMIT;", GetParam());

  const fs::path folder = tmp / "b";
  fixture::write_backup_folder(folder, fixture::BackupSpec{}, fixture::catalogue_bytes(tmp / "scratch.db", rows));
  auto b = backup::open_backup(folder, std::nullopt);
  ASSERT_TRUE(b) << b.error().describe();

  for (const char* prefix : {"", "Media/", "m", "nul"}) {
    SCOPED_TRACE(prefix);
    auto listed = backup::list_files(*b, "D", prefix);
    ASSERT_TRUE(listed) << listed.error().describe();
    auto st = sql::prepare(b->manifest_db.handle(),
                           "SELECT fileID, domain, relativePath, flags, file FROM Files WHERE domain = 'D' AND "
                           "relativePath LIKE ?1 ESCAPE '\\' ORDER BY relativePath, _rowid_");
    ASSERT_TRUE(st);
    ASSERT_TRUE(sql::bind_text(*st, 1, std::string(prefix) + "%"));
    std::vector<std::string> expected;
    while (auto f = backup::read_next_file_row(*st)) expected.push_back(row_text(*f));
    std::vector<std::string> got;
    for (const ManifestFile& f : *listed) got.push_back(row_text(f));
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_GT(got.size(), std::string_view(prefix).empty() ? 5500u : 500u);
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << "row " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Catalogues, ListFilesAtLength,
                         ::testing::Values("", "ALTER TABLE Files ADD COLUMN RowID INTEGER; "
                                               "UPDATE Files SET RowID = (_rowid_ * 7919) % 20011 "
                                               "WHERE _rowid_ % 50 <> 0;"));

}  // namespace
