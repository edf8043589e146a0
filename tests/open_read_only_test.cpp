// Opening device databases read-only, and the texts of the core errors.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fmt/format.h>

#include "fixture.h"
#include "fixture_catalogue.h"
#include "qv/backup.h"
#include "qv/error.h"
#include "sqlite_util.h"

namespace fs = std::filesystem;
using namespace qv;
using qv::fixture::TempDir;

namespace {

// Gives failed assertions a reason. Only the success state and the error are touched, so a lookup
// that succeeded without finding an entry also reads "ok".
template <typename T>
std::string describe(const Result<T>& r) {
  return r ? "ok" : r.error().describe();
}

// Lists folders as well as files, so a stray empty folder shows up. Sorted because directory
// iteration has no set order and callers compare whole lists.
std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(folder)) names.push_back(fs::relative(e.path(), folder).string());
  std::sort(names.begin(), names.end());
  return names;
}

// The one text value of "SELECT v FROM t", or the error.
std::string only_value(backup::Connection& c) {
  // Errors come back as text, so the caller's comparison fails and prints the reason.
  auto st = sql::prepare(c.handle(), "SELECT v FROM t");
  if (!st) return st.error().describe();
  if (sqlite3_step(*st) != SQLITE_ROW) return sqlite3_errmsg(c.handle());
  return sql::text_column(*st, 0).value_or("?");
}

// Makes the one-row table that only_value reads; the value tells which database was opened.
void small_db(const fs::path& path, const std::string& value) {
  fixture::sqlite_file(path, fmt::format("CREATE TABLE t (v TEXT); INSERT INTO t VALUES ({});", fixture::sql_text(value)));
}

// Folder names that a URI would read differently, each with the database a
// careless URI would open instead ("decoy"), relative to the test folder.
struct OddPath {
  std::string folder;
  std::optional<std::string> decoy;
};
// A URI ends its path at # or ?, so "hash#tag/Manifest.db" would shrink to "hash"; that decoy is
// therefore a file, not a folder. %41 decodes to A, which turns "per%41cent" into "perAcent" and
// leaves the rest of the path in place.
const std::vector<OddPath> kOddPaths = {
    {"with blanks in it", std::nullopt},
    {"Ünïcødé 名前 😀", std::nullopt},
    {"hash#tag", "hash"},
    {"what?ever", "what"},
    {"per%41cent", "perAcent/Manifest.db"},
    {"per%cent", std::nullopt},
    {"all of #them ?%23%3F", "all of "},
    // On this system a backslash is a file-name character, not a separator.
    {"back\\slash", "back/slash/Manifest.db"},
};

// All databases and decoys exist before the first open, so a path misread as a decoy's gives the
// wrong value instead of just failing to open.
TEST(OpenReadOnly, OpensTheDatabaseAtExactlyTheGivenPath) {
  TempDir tmp;
  for (const OddPath& p : kOddPaths) {
    small_db(tmp / p.folder / "Manifest.db", "real " + p.folder);
    if (p.decoy) small_db(tmp / *p.decoy, "decoy");
  }
  // Taken after the setup and compared after the opens, to show that reading changed nothing in
  // the folder.
  const std::string before = fixture::folder_digest(tmp.path());
  for (const OddPath& p : kOddPaths) {
    auto c = backup::open_read_only(tmp / p.folder / "Manifest.db");
    ASSERT_TRUE(c) << p.folder << ": " << describe(c);
    EXPECT_EQ(only_value(*c), "real " + p.folder);
  }
  EXPECT_EQ(fixture::folder_digest(tmp.path()), before);
}

// Takes the same folder names through the whole backup route: open, find, read, count. The stored
// contents name their folder, so bytes from another backup would not match.
TEST(OpenReadOnly, ABackupInAnOddlyNamedFolderOpensAndReadsItsFiles) {
  TempDir tmp;
  for (const OddPath& p : kOddPaths) {
    if (p.decoy) small_db(tmp / *p.decoy, "decoy");
    fixture::BackupSpec spec;
    fixture::FileSpec file;
    file.domain = "HomeDomain";
    file.relative_path = "Library/Notes/note.txt";
    file.contents = fixture::to_bytes("stored in " + p.folder);
    spec.files.push_back(file);
    fixture::write_backup(tmp.path(), p.folder, spec);
  }
  for (const OddPath& p : kOddPaths) {
    auto b = backup::open_backup(tmp / p.folder, std::nullopt);
    ASSERT_TRUE(b) << p.folder << ": " << describe(b);
    auto f = backup::find_file(*b, "HomeDomain", "Library/Notes/note.txt");
    // f says whether the lookup ran, *f whether it found an entry; both must hold before **f is
    // used.
    ASSERT_TRUE(f && *f) << p.folder << ": " << describe(f);
    auto bytes = backup::read_file(*b, **f);
    ASSERT_TRUE(bytes) << describe(bytes);
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "stored in " + p.folder);
    EXPECT_EQ(*backup::count_files(*b), 1);
  }
}

// The byte E9 is é in Latin-1 but not valid UTF-8 on its own. A lossy conversion would put U+FFFD
// in its place, which gives the decoy's folder name.
TEST(OpenReadOnly, AFolderNameThatIsNotUtf8OpensItselfNotALookAlike) {
  TempDir tmp;
  small_db(tmp / "caf\xE9" / "Manifest.db", "latin-1");
  small_db(tmp / "caf\uFFFD" / "Manifest.db", "decoy");
  auto c = backup::open_read_only(tmp / "caf\xE9" / "Manifest.db");
  ASSERT_TRUE(c) << describe(c);
  EXPECT_EQ(only_value(*c), "latin-1");
}

TEST(OpenReadOnly, APathStartingWithTwoSlashesIsALocalPath) {
  TempDir tmp;
  small_db(tmp / "db" / "Manifest.db", "v");
  // In a URI, two leading slashes introduce a host name, so the first folder would be taken for a
  // host. The next check guards the setup: it holds only if the test folder's path is absolute.
  const fs::path doubled = "/" + (tmp / "db" / "Manifest.db").string();
  ASSERT_TRUE(doubled.string().starts_with("//"));
  auto c = backup::open_read_only(doubled);
  ASSERT_TRUE(c) << describe(c);
  EXPECT_EQ(only_value(*c), "v");
}

TEST(OpenReadOnly, AMissingFileFailsAndNothingIsCreated) {
  TempDir tmp;
  fs::create_directories(tmp / "empty");
  for (const fs::path& p : {tmp / "empty" / "Manifest.db", tmp / "empty" / "no such folder" / "Manifest.db",
                            tmp / "empty" / "odd #?%" / "x.db"}) {
    auto c = backup::open_read_only(p);
    ASSERT_FALSE(c) << p;
    EXPECT_EQ(c.error().kind(), CoreError::Kind::Sqlite);
    EXPECT_EQ(c.error().describe(), "sqlite error: unable to open database file");
  }
  // Folders are listed too, so finding just "empty" shows that neither a database nor a parent
  // folder was made.
  EXPECT_TRUE(listing(tmp.path()) == std::vector<std::string>{"empty"});
}

TEST(OpenReadOnly, APathWithANulCharacterFails) {
  TempDir tmp;
  // Cut at its NUL, the second path below would name this database and the open would succeed.
  small_db(tmp / "a", "a");
  // The explicit length keeps the NUL and what follows it; a plain literal would end at "a".
  auto c = backup::open_read_only(fs::path(std::string("a\0b", 3)));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), CoreError::Kind::Sqlite);
  auto d = backup::open_read_only(tmp / std::string("a\0.db", 5));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind(), CoreError::Kind::Sqlite);
}

TEST(OpenReadOnly, TheDatabaseCannotBeWrittenAndNoFileAppearsBesideIt) {
  TempDir tmp;
  small_db(tmp / "db" / "Manifest.db", "v");
  const std::string before = fixture::folder_digest(tmp.path());
  {
    auto c = backup::open_read_only(tmp / "db" / "Manifest.db");
    ASSERT_TRUE(c) << describe(c);
    EXPECT_EQ(only_value(*c), "v");
    for (const char* write : {"INSERT INTO t VALUES ('w')", "CREATE TABLE u (x)", "DELETE FROM t"}) {
      char* err = nullptr;
      EXPECT_EQ(sqlite3_exec(c->handle(), write, nullptr, nullptr, &err), SQLITE_READONLY) << write;
      sqlite3_free(err);
    }
    EXPECT_EQ(only_value(*c), "v");
    // Checked while the connection is still open, since SQLite can remove its journal and
    // shared-memory files on close.
    EXPECT_EQ(listing(tmp / "db"), std::vector<std::string>{"Manifest.db"});
  }
  EXPECT_EQ(fixture::folder_digest(tmp.path()), before);
}

TEST(OpenReadOnly, TwoConnectionsToOneFileAreIndependent) {
  TempDir tmp;
  small_db(tmp / "x.db", "shared");
  auto a = backup::open_read_only(tmp / "x.db");
  auto b = backup::open_read_only(tmp / "x.db");
  ASSERT_TRUE(a && b);
  // Stepped to a row but not run to its end, this statement keeps a's read transaction open while
  // b reads.
  auto st = sql::prepare(a->handle(), "SELECT v FROM t");
  ASSERT_TRUE(st);
  ASSERT_EQ(sqlite3_step(*st), SQLITE_ROW);  // a holds a read open
  EXPECT_EQ(only_value(*b), "shared");
}

TEST(CoreErrorText, EachKindHasItsText) {
  // Texts are compared exactly, blanks included: an empty domain still leaves its separator, hence
  // two blanks before "a b". other() adds no prefix.
  const std::vector<std::pair<CoreError, std::string>> cases = {
      {CoreError::io("/tmp/x y/Manifest.db", "No such file or directory"),
       "io error at /tmp/x y/Manifest.db: No such file or directory"},
      {CoreError::sqlite("file is not a database"), "sqlite error: file is not a database"},
      {CoreError::plist("could not parse"), "plist error: could not parse"},
      {CoreError::not_a_backup("/b"), "not a backup folder: /b"},
      {CoreError::password_required(), "backup is encrypted and no password was supplied"},
      {CoreError::wrong_password(), "wrong backup password"},
      {CoreError::keybag("BackupKeyBag missing"), "keybag error: BackupKeyBag missing"},
      {CoreError::file_not_found("HomeDomain", "Library/SMS/sms.db"),
       "file not found in backup: HomeDomain Library/SMS/sms.db"},
      {CoreError::file_not_found("", "a b"), "file not found in backup:  a b"},
      {CoreError::other("bad Manifest.plist"), "bad Manifest.plist"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.describe(), text);
}

}  // namespace
