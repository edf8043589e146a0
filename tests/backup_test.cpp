// Opening backups, the catalogue queries, and reading and extracting the
// stored files, plain and encrypted.
#include <gtest/gtest.h>

#include <plist/plist.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <tuple>

#include <fmt/format.h>

#include "backup_internal.h"
#include "fixture.h"
#include "fixture_catalogue.h"
#include "fixture_crypto.h"
#include "refused_calls.h"
#include "platform/platform.h"
#include "qv/backup.h"
#include "sqlite_util.h"
#include "test_env.h"

namespace fs = std::filesystem;
using namespace qv;
using qv::fixture::BackupSpec;
using qv::fixture::FileSpec;
using qv::fixture::TempDir;

namespace {

// Turns any Result into text: "ok" for success, the error's own description otherwise. One string
// comparison can then check both outcomes, and a failed assertion prints the error text instead of
// a bare false. The value inside a successful Result is not looked at, so tests check it
// separately.
template <typename T>
std::string describe(const Result<T>& r) {
  return r ? "ok" : r.error().describe();
}

Bytes bytes_of(std::string_view s) { return fixture::to_bytes(s); }

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Keeps the order of the input, so comparing the result with a literal list checks the sorting of
// a query as well as which rows it gave.
std::vector<std::string> paths_of(const std::vector<ManifestFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.relative_path);
  return out;
}

// Builds the text a system failure on a path is expected to have. The last part comes from
// strerror, as the wording belongs to the C library: for /b/x and ENOENT on Linux it gives "io
// error at /b/x: No such file or directory".
std::string io_text(const fs::path& p, int err) { return fmt::format("io error at {}: {}", p.string(), std::strerror(err)); }

// Walks the statements that exist on the catalogue's connection. sqlite3_next_stmt starts from the
// first when given null and gives null after the last. A cached statement shows up here as 1,
// while queries that finalize their statement leave 0. Each one found must also be idle: a
// statement stepped to a row but neither finished nor reset counts as busy and could hold a read
// lock on the catalogue.
int prepared_statements(backup::Backup& b) {
  int n = 0;
  for (sqlite3_stmt* st = sqlite3_next_stmt(b.manifest_db.handle(), nullptr); st != nullptr;
       st = sqlite3_next_stmt(b.manifest_db.handle(), st)) {
    ++n;
    EXPECT_FALSE(sqlite3_stmt_busy(st)) << sqlite3_sql(st);
  }
  return n;
}

// Sets the four fields most tests care about and leaves the rest of FileSpec at its defaults. A
// test that needs a file left out of the folder, or stored directly in the backup folder, sets the
// remaining fields itself.
FileSpec file_spec(std::string domain, std::string path, Bytes contents, int64_t flags = 1) {
  FileSpec f;
  f.domain = std::move(domain);
  f.relative_path = std::move(path);
  f.contents = std::move(contents);
  f.flags = flags;
  return f;
}

// The contents here are tied to numbers elsewhere: the tests expect 4 entries, 22 bytes for
// sms.db, 6 for "a note" and 5000 for the image. The first entry is a folder (flags 2) with no
// contents, which the extraction tests use as an entry that has no stored file. A change here
// needs those expectations changed too.
BackupSpec sample_spec() {
  BackupSpec spec;
  spec.files.push_back(file_spec("HomeDomain", "Library/SMS", {}, 2));
  spec.files.push_back(file_spec("HomeDomain", "Library/SMS/sms.db", bytes_of("pretend this is sms.db")));
  spec.files.push_back(file_spec("HomeDomain", "Library/Notes/notes.txt", bytes_of("a note")));
  spec.files.push_back(file_spec("CameraRollDomain", "Media/DCIM/100APPLE/IMG_0001.JPG", Bytes(5000, 0xAB)));
  return spec;
}

// Writes `folder` as a backup encrypted with `password`, its catalogue `db`
// encrypted under `keys`.
void write_encrypted_folder(const fs::path& folder, const std::string& password, const fixture::EncryptionKeys& keys,
                            const Bytes& db) {
  // The spec carries the password but no files, because the catalogue comes ready made from the
  // caller. Stored files named by that catalogue have to be added afterwards with
  // fixture::store_file.
  BackupSpec spec;
  spec.password = password;
  // The encrypted catalogue and the ManifestKey come out of one call and belong together. Both are
  // written below with the keybag of the same keys; a ManifestKey from another call would not
  // match this database.
  const auto enc = fixture::encrypt_catalogue(keys, db);
  fixture::write_backup_folder(folder, spec, enc.manifest_db,
                               {{"BackupKeyBag", keys.keybag}, {"ManifestKey", enc.manifest_key}});
}

// A backup whose catalogue is written row by row; plain, or encrypted with
// keys the test knows.
struct HandMade {
  fs::path folder;
  // Empty for a plain backup. When present, its class keys let a test wrap file keys that this
  // backup's keybag can unwrap.
  std::optional<fixture::EncryptionKeys> keys;
};

// Builds a catalogue from SQL so that a test can hold rows no ordinary backup would have, such as
// a null fileID or flags held as text. The scratch database is made beside the backup folder, not
// in it, so a digest of the folder does not take it in. No stored files are written.
HandMade hand_made(const TempDir& tmp, const std::string& name, const std::string& rows_sql,
                   std::optional<std::string> password = std::nullopt) {
  HandMade h;
  h.folder = tmp / name;
  const Bytes db = fixture::catalogue_bytes(tmp / (name + ".scratch.db"), rows_sql);
  if (!password) {
    fixture::write_backup_folder(h.folder, BackupSpec{}, db);
    return h;
  }
  h.keys = fixture::make_keybag({.password = *password});
  write_encrypted_folder(h.folder, *password, *h.keys, db);
  return h;
}

// The sample backup, encrypted with `password`, as parent/"enc".
fs::path write_encrypted_sample(const fs::path& parent, const std::string& password) {
  BackupSpec spec = sample_spec();
  spec.password = password;
  return fixture::write_backup(parent, "enc", spec);
}

// Opens a backup that the test takes for granted. GoogleTest's ASSERT macros return from the
// function without a value, so they cannot be used in a helper that returns one; an exception ends
// the test instead and carries the error text. The Backup is moved out, and with it the duty to
// remove its temporary folder.
backup::Backup open_ok(const fs::path& folder, std::optional<std::string_view> password = std::nullopt) {
  auto b = backup::open_backup(folder, password);
  if (!b) throw std::runtime_error(b.error().describe());
  return std::move(*b);
}

// find_file answers on two levels: the outer Result is false when the query or the mapping failed,
// the inner optional is empty when there is no such entry. Both end the test here with the same
// "not found" text, so a test that cares about the difference calls find_file itself. The entry is
// returned by value and can be altered freely.
ManifestFile found(backup::Backup& b, std::string_view domain, std::string_view path) {
  auto f = backup::find_file(b, domain, path);
  if (!f || !*f) throw std::runtime_error(fmt::format("not found: {} {}", domain, path));
  return **f;
}

// ---------------------------------------------------------------- opening

TEST(OpenBackup, PlainBackupIsReadInPlaceAndNothingIsWritten) {
  fixture::ScopedTempRoot temp_root;
  TempDir tmp;
  const fs::path folder = fixture::write_backup(tmp.path(), "plain", sample_spec());
  const std::string before = fixture::folder_digest(folder);
  {
    // The password is passed although the backup is plain. It has to be ignored: no keybag is
    // loaded and no temporary folder is made, since there is nothing to decrypt.
    auto b = backup::open_backup(folder, "a password that is not needed");
    ASSERT_TRUE(b) << describe(b);
    EXPECT_FALSE(b->keybag);
    EXPECT_FALSE(b->temp_dir);
    EXPECT_EQ(b->info.device_name, "Test iPhone");
    EXPECT_FALSE(b->info.is_encrypted);
    // The metadata is read_backup_info's, but the folder is not measured.
    auto info = backup::read_backup_info(folder);
    ASSERT_TRUE(info);
    // read_backup_info adds up the folder's size while open_backup leaves it at 0. That is why
    // size is missing from the tuple compared below; with it, the two would never be equal.
    EXPECT_GT(info->size, 0u);
    EXPECT_EQ(b->info.size, 0u);
    // Gathers the fields that must agree into one comparable tuple. The list is kept by hand, so a
    // field added to BackupInfo is compared here once it is added to this list too.
    const auto fields = [](const BackupInfo& i) {
      return std::tuple(i.path, i.unique_id, i.device_name, i.display_name, i.product_type, i.product_version,
                        i.build_version, i.serial_number, i.manifest_version, i.phone_number, i.date, i.is_encrypted);
    };
    EXPECT_TRUE(fields(*info) == fields(b->info));
    EXPECT_EQ(describe(backup::count_files(*b)), "ok");
    EXPECT_EQ(*backup::count_files(*b), 4);
    EXPECT_EQ(text_of(*backup::read_file(*b, found(*b, "HomeDomain", "Library/Notes/notes.txt"))), "a note");
  }
  // Checked after the inner block has ended, so the digest and the list of leftovers also cover
  // what closing the connection and destroying the Backup do.
  EXPECT_EQ(fixture::folder_digest(folder), before);
  EXPECT_TRUE(temp_root.leftovers().empty());
}

TEST(OpenBackup, EncryptedBackupDecryptsItsCatalogueIntoAPrivateFolderThatGoesWithIt) {
  fixture::ScopedTempRoot temp_root;
  TempDir tmp;
  BackupSpec spec = sample_spec();
  spec.password = "hunter2";
  // The id holds the three characters that could act as separators in a path: a slash, a backslash
  // (written twice in the literal) and a colon. Each becomes an underscore, so "dev/ice\id:42"
  // gives the "dev_ice_id_42" in the folder name checked below.
  spec.unique_id = "dev/ice\\id:42";
  const fs::path folder = fixture::write_backup(tmp.path(), "enc", spec);
  const std::string before = fixture::folder_digest(folder);
  fs::path temp;
  {
    auto b = backup::open_backup(folder, "hunter2");
    ASSERT_TRUE(b) << describe(b);
    ASSERT_TRUE(b->keybag);
    ASSERT_TRUE(b->temp_dir);
    // Copied out of the Backup because the path is needed after the block, when the Backup and its
    // temp_dir member are gone.
    temp = *b->temp_dir;
    EXPECT_EQ(temp.parent_path(), temp_root.program_temp());
    const std::string prefix = fmt::format("quorvel-dev_ice_id_42-{}", platform::process_id());
    EXPECT_EQ(temp.filename().string().substr(0, prefix.size()), prefix);
    // The process id alone cannot tell two openers in the same process apart, so the name has to
    // go on after it.
    EXPECT_GT(temp.filename().string().size(), prefix.size()) << "the opener's mark follows the process id";
    struct stat st {};
    ASSERT_EQ(::stat(temp.c_str(), &st), 0);
    // The mask drops the file type and the special bits and keeps the permissions. The folder must
    // be 0700 and the decrypted catalogue in it 0600, so other users can neither list the one nor
    // read the other.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((temp / "Manifest.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(*backup::count_files(*b), 4);
    const ManifestFile sms = found(*b, "HomeDomain", "Library/SMS/sms.db");
    EXPECT_TRUE(sms.encryption_key);
    // The recorded size is that of the plain contents. 22 is not a multiple of the cipher's
    // 16-byte block, so the exact text on the next line also shows that the surplus of the last
    // block is cut off.
    EXPECT_EQ(sms.size, 22u);
    EXPECT_EQ(text_of(*backup::read_file(*b, sms)), "pretend this is sms.db");
    EXPECT_EQ(*backup::read_file(*b, found(*b, "CameraRollDomain", "Media/DCIM/100APPLE/IMG_0001.JPG")),
              Bytes(5000, 0xAB));
    // A file in a subfolder that the Backup did not make itself. The folder is gone afterwards
    // only if it is removed with its contents, not just with the files the opener knows of.
    fixture::write_bytes(temp / "more" / "inside", bytes_of("goes with the folder"));
  }
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_TRUE(temp_root.leftovers().empty());
  EXPECT_EQ(fixture::folder_digest(folder), before);
}

TEST(OpenBackup, EncryptedBackupWithoutOrWithAWrongPasswordFailsWithoutWritingAnything) {
  fixture::ScopedTempRoot temp_root;
  TempDir tmp;
  const fs::path folder = write_encrypted_sample(tmp.path(), "right");
  const std::string before = fixture::folder_digest(folder);

  auto none = backup::open_backup(folder, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), CoreError::Kind::PasswordRequired);
  EXPECT_EQ(none.error().describe(), "backup is encrypted and no password was supplied");

  // An empty string is a password that was supplied and is wrong, unlike std::nullopt above, which
  // gives PasswordRequired. "right " and "Right" show that neither spaces nor case are smoothed
  // over before the key is derived.
  for (std::string_view wrong : {"wrong", "", "right ", "Right"}) {
    auto b = backup::open_backup(folder, wrong);
    ASSERT_FALSE(b) << wrong;
    EXPECT_EQ(b.error().kind(), CoreError::Kind::WrongPassword) << wrong;
    EXPECT_EQ(b.error().describe(), "wrong backup password");
  }
  EXPECT_TRUE(temp_root.leftovers().empty());
  EXPECT_EQ(fixture::folder_digest(folder), before);
}

TEST(OpenBackup, TwoOpenersHaveTheirOwnFoldersAndDroppingOneLeavesTheOther) {
  fixture::ScopedTempRoot temp_root;
  TempDir tmp;
  const fs::path folder = write_encrypted_sample(tmp.path(), "pw");

  // Held in an optional so that reset() can destroy this Backup while the other one is still in
  // use.
  std::optional<backup::Backup> ui = open_ok(folder, "pw");
  backup::Backup worker = open_ok(folder, "pw");
  // Both openers share the backup's id and the process id, so the start of the two folder names is
  // the same and just the ending keeps them apart. With one shared folder, closing the first would
  // delete the catalogue under the second.
  ASSERT_NE(*ui->temp_dir, *worker.temp_dir);
  EXPECT_EQ(temp_root.leftovers().size(), 2u);

  const fs::path ui_temp = *ui->temp_dir;
  ui.reset();
  EXPECT_FALSE(fs::exists(ui_temp));
  ASSERT_TRUE(fs::exists(*worker.temp_dir / "Manifest.db"));
  EXPECT_EQ(describe(backup::count_files(worker)), "ok");
  EXPECT_EQ(text_of(*backup::read_file(worker, found(worker, "HomeDomain", "Library/Notes/notes.txt"))), "a note");
  EXPECT_EQ(temp_root.leftovers().size(), 1u);
}

TEST(OpenBackup, AMovedFromBackupRemovesNothingAndAMoveAssignmentDropsTheOldFolder) {
  fixture::ScopedTempRoot temp_root;
  TempDir tmp;
  const fs::path folder = write_encrypted_sample(tmp.path(), "pw");

  // Kept behind a pointer so that the moved-from object can be destroyed at a chosen point. If
  // moving left the folder path in the source, first.reset() would delete the catalogue that
  // `moved` has open, and the checks after it would fail.
  auto first = std::make_unique<backup::Backup>(open_ok(folder, "pw"));
  const fs::path first_temp = *first->temp_dir;
  backup::Backup moved(std::move(*first));
  first.reset();
  ASSERT_TRUE(fs::exists(first_temp / "Manifest.db"));
  EXPECT_EQ(*backup::count_files(moved), 4);

  backup::Backup second = open_ok(folder, "pw");
  const fs::path second_temp = *second.temp_dir;
  // Move assignment must let go of what the target held before it takes over the new state: the
  // first folder disappears at once, not when `moved` is destroyed, and the second one stays
  // because `moved` now owns it.
  moved = std::move(second);
  EXPECT_FALSE(fs::exists(first_temp));
  EXPECT_TRUE(fs::exists(second_temp));
  EXPECT_EQ(*backup::count_files(moved), 4);

  backup::Backup plain = open_ok(fixture::write_backup(tmp.path(), "plain", sample_spec()));
  // A plain Backup has no temp_dir. Assigning it must still remove the old folder and must leave
  // the member empty; a path left behind would make the destructor act on a folder that is no
  // longer its own. The leftovers are counted while `moved` is still alive.
  moved = std::move(plain);
  EXPECT_FALSE(fs::exists(second_temp));
  EXPECT_FALSE(moved.temp_dir);
  EXPECT_TRUE(temp_root.leftovers().empty());
}

TEST(OpenBackup, DamagedKeysInManifestPlistFailBeforeAnythingIsWritten) {
  fixture::ScopedTempRoot temp_root;
  TempDir tmp;
  const auto keys = fixture::make_keybag({.password = "pw"});
  const Bytes db = fixture::catalogue_bytes(tmp / "scratch.db", fixture::files_row("f", "D", "p", 1, std::nullopt));
  const auto enc = fixture::encrypt_catalogue(keys, db);
  // A whole ManifestKey is 44 bytes: 4 for the protection class and 40 for the wrapped key. With
  // 43 it is refused as too short; with 45, taking off the 4 leaves 41, which gives the text
  // "wrapped key length 41 (expected 40)" in the table.
  Bytes short_key = enc.manifest_key;
  short_key.resize(43);
  Bytes long_key = enc.manifest_key;
  long_key.push_back(0);
  // Cutting 3 bytes from the end leaves the last entry of the keybag announcing a longer value
  // than is left, so the parser must notice the end of the data instead of reading past it.
  Bytes truncated = keys.keybag;
  truncated.resize(truncated.size() - 3);

  struct Case {
    std::string name;
    std::map<std::string, Bytes> extra;
    CoreError::Kind kind;
    std::string text;
  };
  // A keybag is a run of 4-byte tags, 4-byte lengths and values. The 7 bytes of "garbage" do not
  // fill one 8-byte header, so no field is found and SALT/ITER are reported missing. "not a
  // keybag" has 12 bytes: its length field is the text "a ke", a huge number with 4 bytes left,
  // hence "truncated keybag". With both entries absent the keybag is the one named, as it is
  // looked for first.
  const std::vector<Case> cases = {
      {"no keybag", {{"ManifestKey", enc.manifest_key}}, CoreError::Kind::Keybag, "keybag error: BackupKeyBag missing"},
      {"no manifest key", {{"BackupKeyBag", keys.keybag}}, CoreError::Kind::Keybag, "keybag error: ManifestKey missing"},
      {"neither", {}, CoreError::Kind::Keybag, "keybag error: BackupKeyBag missing"},
      {"keybag of 7 bytes", {{"BackupKeyBag", bytes_of("garbage")}, {"ManifestKey", enc.manifest_key}},
       CoreError::Kind::Keybag, "keybag error: keybag missing SALT/ITER"},
      {"text as keybag", {{"BackupKeyBag", bytes_of("not a keybag")}, {"ManifestKey", enc.manifest_key}},
       CoreError::Kind::Keybag, "keybag error: truncated keybag"},
      {"truncated keybag", {{"BackupKeyBag", truncated}, {"ManifestKey", enc.manifest_key}}, CoreError::Kind::Keybag,
       "keybag error: truncated keybag"},
      {"manifest key of 43 bytes", {{"BackupKeyBag", keys.keybag}, {"ManifestKey", short_key}},
       CoreError::Kind::Keybag, "keybag error: ManifestKey too short"},
      {"manifest key of 45 bytes", {{"BackupKeyBag", keys.keybag}, {"ManifestKey", long_key}},
       CoreError::Kind::Keybag, "keybag error: wrapped key length 41 (expected 40)"},
  };
  BackupSpec spec;
  // The password is the right one in each case, so a failure can come from the damaged pieces
  // alone and is reported as a Keybag error, not as WrongPassword.
  spec.password = "pw";
  for (const Case& c : cases) {
    const fs::path folder = tmp / c.name;
    fixture::write_backup_folder(folder, spec, enc.manifest_db, c.extra);
    const std::string before = fixture::folder_digest(folder);
    auto b = backup::open_backup(folder, "pw");
    ASSERT_FALSE(b) << c.name;
    EXPECT_EQ(b.error().kind(), c.kind) << c.name;
    EXPECT_EQ(b.error().describe(), c.text) << c.name;
    // Checked inside the loop, so a temporary folder left by one case is reported under that
    // case's name. The keys have to be read and unwrapped before the folder is made for this to
    // hold.
    EXPECT_TRUE(temp_root.leftovers().empty()) << c.name;
    EXPECT_EQ(fixture::folder_digest(folder), before) << c.name;
  }

  // The same pieces, whole, open.
  fixture::write_backup_folder(tmp / "whole", spec, enc.manifest_db,
                               {{"BackupKeyBag", keys.keybag}, {"ManifestKey", enc.manifest_key}});
  auto whole = backup::open_backup(tmp / "whole", "pw");
  ASSERT_TRUE(whole) << describe(whole);
  EXPECT_EQ(*backup::count_files(*whole), 1);
}

TEST(OpenBackup, TemporaryFolderThatCannotBeMadeIsAnIoErrorAndLeavesNothing) {
  fixture::ScopedTempRoot temp_root;
  TempDir tmp;
  BackupSpec spec = sample_spec();
  spec.password = "pw";
  // Linux file systems commonly allow 255 bytes in a name, so making the folder fails with
  // ENAMETOOLONG. The catalogue key has been unwrapped by then, which makes this a failure in the
  // writing stage and not in the keys.
  spec.unique_id = std::string(300, 'x');  // longer than a file name may be
  const fs::path folder = fixture::write_backup(tmp.path(), "enc", spec);
  auto b = backup::open_backup(folder, "pw");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind(), CoreError::Kind::Io);
  // Just the start of the path is compared, because the process id and the mark after it differ
  // from run to run. The id consists of the letter x, so no character of it is replaced. The error
  // keeps the path in first() and the system's text in second().
  const std::string expected_start = (temp_root.program_temp() / ("quorvel-" + spec.unique_id + "-")).string();
  EXPECT_EQ(b.error().first().substr(0, expected_start.size()), expected_start);
  EXPECT_EQ(b.error().second(), std::strerror(ENAMETOOLONG));
  EXPECT_TRUE(temp_root.leftovers().empty());
}

// Another local user can take the temporary folder's fixed name first; the
// catalogue is then decrypted into a fresh private folder beside it.
TEST(OpenBackup, ATemporaryNameTakenByAnotherDoesNotStopAnEncryptedBackup) {
  TempDir tmp;
  TempDir elsewhere;
  fixture::ScopedEnv env;
  // With XDG_RUNTIME_DIR unset, TMPDIR decides where the program's temporary folder goes, and the
  // test can prepare that place beforehand.
  env.set("XDG_RUNTIME_DIR", std::nullopt);
  env.set("TMPDIR", (tmp / "temp").string());
  const fs::path fixed = tmp / "temp" / fmt::format("quorvel-{}", ::getuid());
  fs::create_directories(fixed.parent_path());
  // The fixed name, made of the user id, is taken by a link to a folder elsewhere. Code that
  // accepted whatever stood under the name would put the decrypted catalogue into that folder.
  fs::create_directory_symlink(elsewhere.path(), fixed);
  BackupSpec spec = sample_spec();
  spec.password = "pw";
  const fs::path folder = fixture::write_backup(tmp.path(), "enc", spec);
  {
    auto b = backup::open_backup(folder, "pw");
    ASSERT_TRUE(b) << describe(b);
    ASSERT_TRUE(b->temp_dir);
    // Two levels up from the Backup's own folder is TMPDIR, so the layout is TMPDIR, then a fresh
    // program folder, then the Backup's folder. The level between must not be the fixed name,
    // which the next line checks.
    EXPECT_EQ(b->temp_dir->parent_path().parent_path(), tmp / "temp");
    EXPECT_NE(b->temp_dir->parent_path(), fixed);
    EXPECT_EQ(text_of(*backup::read_file(*b, found(*b, "HomeDomain", "Library/Notes/notes.txt"))), "a note");
  }
  // Nothing was written through the link, and the link itself was left in place instead of being
  // deleted or replaced.
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  EXPECT_TRUE(fs::is_symlink(fixed));
}

TEST(OpenBackup, FolderThatIsNotABackupFails) {
  TempDir tmp;
  auto b = backup::open_backup(tmp / "nothing here", std::nullopt);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind(), CoreError::Kind::NotABackup);
  EXPECT_FALSE(fs::exists(tmp / "nothing here"));
}

TEST(OpenBackup, CatalogueThatIsNotADatabaseFailsAtTheFirstQuery) {
  TempDir tmp;
  const fs::path folder = tmp / "b";
  // 4096 letters lack the header of an SQLite file. SQLite reads the file when the first statement
  // needs it, not when it is opened, so open_backup succeeds and each of the four queries has to
  // report the error by itself.
  fixture::write_backup_folder(folder, BackupSpec{}, bytes_of(std::string(4096, 'z')));
  const std::string before = fixture::folder_digest(folder);
  auto b = backup::open_backup(folder, std::nullopt);
  ASSERT_TRUE(b) << describe(b);
  EXPECT_EQ(describe(backup::count_files(*b)), "sqlite error: file is not a database");
  EXPECT_EQ(describe(backup::count_files_by_domain(*b)), "sqlite error: file is not a database");
  EXPECT_EQ(describe(backup::list_files(*b, "D", "")), "sqlite error: file is not a database");
  EXPECT_EQ(describe(backup::find_file(*b, "D", "p")), "sqlite error: file is not a database");
  EXPECT_EQ(fixture::folder_digest(folder), before);
}

// ---------------------------------------------------------------- catalogue

TEST(FindFile, GivesTheExactEntryOrNothing) {
  TempDir tmp;
  const fs::path folder = fixture::write_backup(tmp.path(), "b", sample_spec());
  backup::Backup b = open_ok(folder);

  auto sms = backup::find_file(b, "HomeDomain", "Library/SMS/sms.db");
  ASSERT_TRUE(sms) << describe(sms);
  ASSERT_TRUE(*sms);
  EXPECT_EQ((*sms)->file_id, fixture::file_id_for("HomeDomain", "Library/SMS/sms.db"));
  EXPECT_EQ((*sms)->domain, "HomeDomain");
  EXPECT_EQ((*sms)->relative_path, "Library/SMS/sms.db");
  EXPECT_EQ((*sms)->flags, 1);
  EXPECT_EQ((*sms)->size, 22u);
  // The record's mode holds the file type together with the permissions: 0100000 marks a regular
  // file and 0644 is the access part.
  EXPECT_EQ((*sms)->mode, 0100644u);
  EXPECT_EQ((*sms)->protection_class, 3u);
  EXPECT_FALSE((*sms)->encryption_key);

  // Near misses that must give a successful but empty answer: a path and a domain in other case, a
  // percent sign that LIKE would take as a wildcard, a trailing space, and the right path in
  // another domain. The look-up is an exact comparison, unlike the prefix of list_files, which
  // ignores ASCII case.
  for (auto [domain, path] : std::vector<std::pair<std::string, std::string>>{
           {"HomeDomain", "library/sms/sms.db"},
           {"homedomain", "Library/SMS/sms.db"},
           {"HomeDomain", "Library/SMS/sms.d%"},
           {"HomeDomain", "Library/SMS/sms.db "},
           {"CameraRollDomain", "Library/SMS/sms.db"},
       }) {
    auto r = backup::find_file(b, domain, path);
    ASSERT_TRUE(r) << describe(r);
    EXPECT_FALSE(*r) << domain << " " << path;
  }
  // One prepared statement serves every look-up and is left reset.
  EXPECT_EQ(prepared_statements(b), 1);
}

TEST(FindFile, ARowThatDoesNotMapIsAnError) {
  TempDir tmp;
  const std::string rows = fixture::files_row(std::nullopt, "D", "no id", 1, std::nullopt) +
                           fixture::files_row("f2", "D", "flags as text", std::nullopt, std::nullopt) +
                           fixture::files_row("f3", "D", "fine", 1, std::nullopt);
  // The rows are inserted first and flags is changed to text afterwards, as files_row takes a
  // number or nothing there. Text that does not look like a number stays text in an SQLite column,
  // so the reader meets a value of the wrong type.
  const HandMade h = hand_made(tmp, "b", rows + "UPDATE Files SET flags = 'one' WHERE fileID = 'f2';");
  backup::Backup b = open_ok(h.folder);
  // Asked for one entry, find_file reports a row it cannot map as an error. list_files passes over
  // such rows instead, so the same catalogue can list without complaint and still fail here.
  for (const char* path : {"no id", "flags as text"}) {
    auto r = backup::find_file(b, "D", path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Sqlite) << path;
  }
  auto fine = backup::find_file(b, "D", "fine");
  ASSERT_TRUE(fine && *fine) << describe(fine);
  // A null in the file column is no mapping error: the entry is given with a default record, hence
  // size 0.
  EXPECT_EQ((*fine)->size, 0u);
  EXPECT_EQ(prepared_statements(b), 1);
}

TEST(ListFiles, MapsGoodRowsInPathOrderAndSkipsTheOthers) {
  TempDir tmp;
  const Bytes record = fixture::file_record_blob(7, 0100600, 4, std::nullopt, "x");
  std::string rows;
  rows += fixture::files_row("f1", "D", "b/file", 1, record);
  rows += fixture::files_row("f2", "D", "a", 2, std::nullopt);
  rows += fixture::files_row(std::nullopt, "D", "a/no id", 1, record);
  // Six bytes, with the length given explicitly. 0xC3 opens a two-byte UTF-8 sequence and the
  // parenthesis cannot continue it, so the path is not valid text and the row is skipped.
  rows += fixture::files_row("f4", "D", std::string("bad \xC3(", 6), 1, record);
  rows += fixture::files_row("f5", "D", "c/flags null", std::nullopt, record);
  rows += fixture::files_row("f6", "D", "c/file as text", 1, std::nullopt);
  // A blob that cannot be parsed as a property list still gives an entry, with a default record.
  // The text put into f6 below is different: there the column is not a blob at all, and that row
  // is left out.
  rows += fixture::files_row("f7", "D", "B/upper", 4, bytes_of("not a plist"));
  rows += fixture::files_row("f8", "Other", "a/elsewhere", 1, record);
  rows += "UPDATE Files SET file = 'text' WHERE fileID = 'f6';";
  const HandMade h = hand_made(tmp, "b", rows);
  const std::string before = fixture::folder_digest(h.folder);
  backup::Backup b = open_ok(h.folder);

  auto all = backup::list_files(b, "D", "");
  ASSERT_TRUE(all) << describe(all);
  // Four rows of domain D are dropped: f3 without an id, f4 with a broken path, f5 with null flags
  // and f6 with text for its record. The rest are in byte order, where the capital B (0x42) comes
  // before the small a (0x61).
  EXPECT_EQ(paths_of(*all), (std::vector<std::string>{"B/upper", "a", "b/file"}));
  const ManifestFile& folder_row = (*all)[1];
  EXPECT_EQ(folder_row.flags, 2);
  EXPECT_EQ(folder_row.size, 0u);
  EXPECT_EQ(folder_row.mode, 0u);
  EXPECT_EQ(folder_row.protection_class, 0u);
  EXPECT_FALSE(folder_row.encryption_key);
  const ManifestFile& file_row = (*all)[2];
  EXPECT_EQ(file_row.file_id, "f1");
  EXPECT_EQ(file_row.size, 7u);
  EXPECT_EQ(file_row.mode, 0100600u);
  EXPECT_EQ(file_row.protection_class, 4u);
  // Flags come from their own column, so they survive a record that cannot be read; the size comes
  // from the record and falls back to 0.
  EXPECT_EQ((*all)[0].flags, 4);
  EXPECT_EQ((*all)[0].size, 0u);

  // An unknown domain is an empty list and not an error, so callers can tell it from a query that
  // failed.
  auto none = backup::list_files(b, "Nowhere", "");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(prepared_statements(b), 1);
  EXPECT_EQ(fixture::folder_digest(h.folder), before);
}

TEST(ListFiles, PrefixIsTakenLiterallyExceptForAsciiCase) {
  TempDir tmp;
  std::string rows;
  int n = 0;
  // Most of these come with a decoy that an unescaped LIKE pattern would match as well: "50%off"
  // with "50xoff", "5_0" with "5x0". In the literals each backslash is doubled, so "back\\\\two/g"
  // is stored with two of them.
  for (const char* p : {"50%off/a", "50xoff/b", "5_0/c", "5x0/d", "back\\slash/e", "backXslash/f", "back\\\\two/g",
                        "Library/h", "LIBRARY/i", "library/j", "Lïbrary/k", "LÏbrary/l", "L/m"}) {
    rows += fixture::files_row(fmt::format("id{}", n++), "D", p, 1, std::nullopt);
  }
  const HandMade h = hand_made(tmp, "b", rows);
  backup::Backup b = open_ok(h.folder);
  // Taken as a pattern, "5_" would also match the 50%off, 50xoff and 5x0 paths; taken literally it
  // gives 5_0/c alone. SQLite's LIKE folds the case of ASCII letters and no others, so "library/"
  // finds all three spellings while "Lï" does not find "LÏbrary". Results are in byte order: for
  // "L" the second bytes run 0x2F, 0x49, 0x69 and 0xC3, and the small l of "library/j" comes last.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"50%", {"50%off/a"}},
      {"5_", {"5_0/c"}},
      {"back\\", {"back\\\\two/g", "back\\slash/e"}},
      {"back\\s", {"back\\slash/e"}},
      {"back\\\\", {"back\\\\two/g"}},
      {"%", {}},
      {"_", {}},
      {"library/", {"LIBRARY/i", "Library/h", "library/j"}},
      {"Lï", {"Lïbrary/k"}},
      {"L", {"L/m", "LIBRARY/i", "Library/h", "LÏbrary/l", "Lïbrary/k", "library/j"}},
      {"50%off/a", {"50%off/a"}},
      {"50%off/a/", {}},
  };
  for (const auto& [prefix, expected] : cases) {
    auto r = backup::list_files(b, "D", prefix);
    ASSERT_TRUE(r) << prefix << ": " << describe(r);
    EXPECT_EQ(paths_of(*r), expected) << "prefix " << prefix;
  }
  auto all = backup::list_files(b, "D", "");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 13u);
}

TEST(CountFiles, CountsPerDomainInByteOrderLeavingOutDomainsThatAreNotText) {
  TempDir tmp;
  std::string rows;
  int n = 0;
  // Adds the same domain several times. The counter is shared by reference between calls, so each
  // row gets its own id, and an empty optional writes a null domain.
  auto add = [&](const std::optional<std::string>& domain, int times) {
    for (int i = 0; i < times; ++i) rows += fixture::files_row(fmt::format("id{}", n++), domain, "p", 1, std::nullopt);
  };
  add("b", 2);
  add(std::nullopt, 3);
  add("a", 1);
  add("B", 4);
  add("é", 1);
  // 0xFF and 0xFE never occur in valid UTF-8, so these two rows have a domain that is not text.
  // The empty domain added next is valid text and must be kept.
  add(std::string("\xFF\xFE", 2), 2);
  add("", 1);
  const HandMade h = hand_made(tmp, "b", rows);
  const std::string before = fixture::folder_digest(h.folder);
  backup::Backup b = open_ok(h.folder);

  auto counts = backup::count_files_by_domain(b);
  ASSERT_TRUE(counts) << describe(counts);
  std::vector<std::string> got;
  for (const DomainCount& c : *counts) got.push_back(fmt::format("{}={}", c.domain, c.file_count));
  // The listed counts add up to 9. The 3 rows with a null domain and the 2 with broken bytes are
  // missing from them, while count_files below counts rows whatever their domain and gives 14. The
  // two queries therefore need not agree on a damaged catalogue.
  EXPECT_EQ(got, (std::vector<std::string>{"=1", "B=4", "a=1", "b=2", "é=1"}));
  EXPECT_EQ(describe(backup::count_files(b)), "ok");
  EXPECT_EQ(*backup::count_files(b), 14);
  // Neither is kept in the connection's cache.
  EXPECT_EQ(prepared_statements(b), 0);
  EXPECT_EQ(fixture::folder_digest(h.folder), before);
}

TEST(RowReaders, AFailingStepEndsTheRowsWithWhatWasRead) {
  TempDir tmp;
  std::string rows;
  // The same letter serves as path and as domain, so both queries below can fail at the row "c" of
  // one set of data.
  for (const char* p : {"a", "b", "c", "d"}) rows += fixture::files_row(std::string("id") + p, p, p, 1, std::nullopt);
  const HandMade h = hand_made(tmp, "b", rows);
  backup::Backup b = open_ok(h.folder);
  // abs() of the smallest integer raises "integer overflow" at that row.
  auto files = sql::prepare(b.manifest_db.handle(),
                            "SELECT fileID, domain, relativePath, CASE WHEN relativePath = 'c' "
                            "THEN abs(-9223372036854775807 - flags) ELSE flags END, file FROM Files ORDER BY relativePath");
  ASSERT_TRUE(files) << describe(files);
  // The flags are 1, so the inner expression reaches -9223372036854775808, whose absolute value
  // does not fit in 64 bits, and the step fails at "c". The reader gives an empty optional for a
  // failed step just as for the end of the rows: the loop ends with a and b, and d is never
  // reached.
  std::vector<std::string> got;
  while (auto f = backup::read_next_file_row(*files)) got.push_back(f->relative_path);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));

  auto counts = sql::prepare(b.manifest_db.handle(),
                             "SELECT domain, CASE WHEN domain = 'c' THEN abs(-9223372036854775807 - flags) ELSE 1 END "
                             "FROM Files ORDER BY domain");
  ASSERT_TRUE(counts) << describe(counts);
  got.clear();
  while (auto c = backup::read_next_domain_count(*counts)) got.push_back(c->domain);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
}

// ---------------------------------------------------------------- file records

struct PlistFree {
  // libplist nodes are untyped pointers, which is why the smart pointer is over void. plist_free
  // releases the node with all nodes below it, so just the root of a tree may be owned this way;
  // freeing a child as well would free it twice.
  void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// A keyed archive built node by node: $objects[0] is "$null", [1] the record.
struct Archive {
  PlistPtr root{plist_new_dict()};
  // The constructor hangs this array and the record into root's tree, which then owns them; the
  // two members are borrowed pointers for later edits. A case that replaces "$objects" frees them
  // with the old array, so nothing but bin() may be called after that.
  plist_t objects = plist_new_array();
  plist_t record = plist_new_dict();
  // The order of the two appends fixes the indexes the cases rely on: "$null" is 0 and the record
  // is 1. $top then names object 1, so a fresh Archive is a well-formed archive whose record is
  // empty.
  Archive() {
    plist_array_append_item(objects, plist_new_string("$null"));
    plist_array_append_item(objects, record);
    plist_dict_set_item(root.get(), "$objects", objects);
    set_top(plist_new_uid(1));
  }
  // Hands the node to the array and returns its index for use in a UID. The first object added to
  // a fresh Archive gets 2, after "$null" and the record.
  uint64_t add(plist_t node) {
    plist_array_append_item(objects, node);
    return plist_array_get_size(objects) - 1;
  }
  // Setting a key that exists replaces its node and frees the old one, so a case can call this
  // again after the constructor has. The value passed in belongs to the tree from then on.
  void set_top(plist_t root_value) {
    plist_t top = plist_new_dict();
    plist_dict_set_item(top, "root", root_value);
    plist_dict_set_item(root.get(), "$top", top);
  }
  // Archives keep a key outside the record: the record holds a UID, which names a dictionary whose
  // NS.data entry has the bytes. This adds that dictionary and returns the index for the UID.
  uint64_t add_key_holder(const Bytes& key) {
    plist_t holder = plist_new_dict();
    plist_dict_set_item(holder, "NS.data", plist_new_data(reinterpret_cast<const char*>(key.data()), key.size()));
    return add(holder);
  }
  // plist_to_bin allocates the buffer and leaves freeing it to the caller, so the bytes are copied
  // out first. The tree is unchanged and stays owned by root.
  Bytes bin() const {
    char* out = nullptr;
    uint32_t len = 0;
    plist_to_bin(root.get(), &out, &len);
    Bytes b(out, out + len);
    std::free(out);
    return b;
  }
};

// Puts a whole record into one line for comparison. The mode is in octal, so 0100644 reads
// "100644". Of the key just the length is shown, and "none" differs from a length of 0; the key's
// bytes are compared separately.
std::string record_text(const FileRecord& r) {
  return fmt::format("size={} mode={:o} class={} key={}", r.size, r.mode, r.protection_class,
                     r.encryption_key ? std::to_string(r.encryption_key->size()) : "none");
}

constexpr const char* kDefault = "size=0 mode=0 class=0 key=none";

TEST(ParseFileRecord, ReadsTheRecordTheArchiveNames) {
  const Bytes key(44, 0x42);
  EXPECT_EQ(record_text(backup::parse_file_record(fixture::file_record_blob(1234, 0100644, 3, key, "a/b"))),
            "size=1234 mode=100644 class=3 key=44");
  EXPECT_EQ(backup::parse_file_record(fixture::file_record_blob(1, 0, 3, key, "a")).encryption_key, key);
  EXPECT_EQ(record_text(backup::parse_file_record(fixture::file_record_blob(0, 040755, 0, std::nullopt, "dir"))),
            "size=0 mode=40755 class=0 key=none");

  struct Case {
    std::string name;
    std::function<void(Archive&)> build;
    std::string expected;
  };
  // Each case starts from an empty record and edits one thing. When $top or its root cannot be
  // used as a UID, object 1 is read instead; a UID that is present but names nothing useful gives
  // the default record and no such second try. "root past the end" uses 3 where the array holds
  // objects 0 and 1. The last case shows that an empty key is still a key: its length is 0, not
  // "none".
  const std::vector<Case> cases = {
      {"root names another object",
       [](Archive& a) {
         plist_t other = plist_new_dict();
         plist_dict_set_item(other, "Size", plist_new_uint(99));
         a.set_top(plist_new_uid(a.add(other)));
       },
       "size=99 mode=0 class=0 key=none"},
      {"no $top: index 1",
       [](Archive& a) {
         // The record gets a size of its own so that the fall-back to object 1 can be told from
         // the default record, which would also come out without an error.
         plist_dict_set_item(a.record, "Size", plist_new_uint(5));
         plist_dict_remove_item(a.root.get(), "$top");
       },
       "size=5 mode=0 class=0 key=none"},
      {"root not a UID: index 1",
       [](Archive& a) {
         plist_dict_set_item(a.record, "Size", plist_new_uint(6));
         // The root is a plain integer 0, not a UID. Had it been accepted as an index it would
         // have named "$null" and given the default record; size 6 proves that object 1 was read.
         a.set_top(plist_new_uint(0));
       },
       "size=6 mode=0 class=0 key=none"},
      {"$top not a dictionary: index 1",
       [](Archive& a) {
         plist_dict_set_item(a.record, "Size", plist_new_uint(8));
         plist_dict_set_item(a.root.get(), "$top", plist_new_string("top"));
       },
       "size=8 mode=0 class=0 key=none"},
      {"root past the end", [](Archive& a) { a.set_top(plist_new_uid(3)); }, kDefault},
      {"root at $null", [](Archive& a) { a.set_top(plist_new_uid(0)); }, kDefault},
      {"$objects not an array",
       [](Archive& a) { plist_dict_set_item(a.root.get(), "$objects", plist_new_dict()); }, kDefault},
      {"wide values",
       [](Archive& a) {
         plist_dict_set_item(a.record, "Size", plist_new_uint(uint64_t{1} << 40));
         // Mode and ProtectionClass are cut to their low 32 bits: 2^32 + 0100644 becomes 0100644,
         // and 7 * 2^32 + 2 becomes 2. Size keeps 64 bits, so 2^40 comes through as 1099511627776.
         plist_dict_set_item(a.record, "Mode", plist_new_uint((uint64_t{1} << 32) + 0100644));
         plist_dict_set_item(a.record, "ProtectionClass", plist_new_uint((uint64_t{7} << 32) + 2));
       },
       "size=1099511627776 mode=100644 class=2 key=none"},
      {"values of other types",
       [](Archive& a) {
         // Values of another type are not converted, however plausible: the text "12", the real
         // 420.0 and the boolean true each leave their field at 0.
         plist_dict_set_item(a.record, "Size", plist_new_string("12"));
         plist_dict_set_item(a.record, "Mode", plist_new_real(420.0));
         plist_dict_set_item(a.record, "ProtectionClass", plist_new_bool(1));
       },
       kDefault},
      {"key through its UID",
       [](Archive& a) { plist_dict_set_item(a.record, "EncryptionKey", plist_new_uid(a.add_key_holder(Bytes(44, 1)))); },
       "size=0 mode=0 class=0 key=44"},
      {"key UID past the end", [](Archive& a) { plist_dict_set_item(a.record, "EncryptionKey", plist_new_uid(9)); },
       kDefault},
      {"key UID naming a string",
       [](Archive& a) { plist_dict_set_item(a.record, "EncryptionKey", plist_new_uid(0)); }, kDefault},
      {"key held as data directly",
       [](Archive& a) {
         // Ten bytes of real key data, but placed in the record itself. The key is looked for
         // through a UID, so this counts as no key.
         plist_dict_set_item(a.record, "EncryptionKey", plist_new_data("0123456789", 10));
       },
       kDefault},
      {"NS.data not data",
       [](Archive& a) {
         plist_t holder = plist_new_dict();
         plist_dict_set_item(holder, "NS.data", plist_new_string("key"));
         plist_dict_set_item(a.record, "EncryptionKey", plist_new_uid(a.add(holder)));
       },
       kDefault},
      {"empty key", [](Archive& a) { plist_dict_set_item(a.record, "EncryptionKey", plist_new_uid(a.add_key_holder({}))); },
       "size=0 mode=0 class=0 key=0"},
  };
  for (const Case& c : cases) {
    Archive a;
    c.build(a);
    EXPECT_EQ(record_text(backup::parse_file_record(a.bin())), c.expected) << c.name;
  }
}

TEST(ParseFileRecord, AnythingUnreadableGivesTheDefaultRecord) {
  // Parsing has no error to return, so each of these has to end in a default record. The last one
  // is a well-formed property list and fails one step later, because its root is an array and has
  // no "$objects" to look up.
  const std::vector<std::pair<std::string, Bytes>> cases = {
      {"empty", {}},
      {"not a property list", bytes_of("this is not a property list")},
      {"binary header only", bytes_of("bplist00")},
      {"root an array",
       bytes_of("<?xml version=\"1.0\"?><plist version=\"1.0\"><array><integer>1</integer></array></plist>")},
  };
  for (const auto& [name, bytes] : cases) {
    EXPECT_EQ(record_text(backup::parse_file_record(bytes)), kDefault) << name;
  }
}

TEST(ParseFileRecord, IntegersOutsideTheUnsignedRangeGiveZero) {
  // Written as XML because it lets the test spell integers as text, including negative ones and
  // ones above the signed range. There is no $top, so the dictionary is found through the
  // fall-back to object 1.
  auto xml = [](const std::string& size, const std::string& mode) {
    return bytes_of("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>$objects</key><array>"
                    "<string>$null</string><dict><key>Size</key><integer>" + size +
                    "</integer><key>Mode</key><integer>" + mode + "</integer></dict></array></dict></plist>");
  };
  EXPECT_EQ(record_text(backup::parse_file_record(xml("-1", "-5"))), kDefault);
  // A negative size becomes 0 by itself and does not spoil the rest of the record. The mode is
  // written in decimal, and 420 is 0644 in octal.
  EXPECT_EQ(record_text(backup::parse_file_record(xml("-9223372036854775808", "420"))), "size=0 mode=644 class=0 key=none");
  // 18446744073709551615 is the largest unsigned 64-bit value and is kept. The mode 4294967297 is
  // 2^32 + 1, of which the low 32 bits leave 1.
  EXPECT_EQ(record_text(backup::parse_file_record(xml("18446744073709551615", "4294967297"))),
            "size=18446744073709551615 mode=1 class=0 key=none");
  // 2^63 is the first value that would turn negative in a signed 64-bit integer, so it shows that
  // the size is handled as unsigned throughout.
  EXPECT_EQ(record_text(backup::parse_file_record(xml("9223372036854775808", "0"))),
            "size=9223372036854775808 mode=0 class=0 key=none");
}

// ---------------------------------------------------------------- stored files

TEST(SingleName, FileIdIsOneNameInsideTheBackup) {
  // A fileID comes from the catalogue and becomes part of a path, so it may not contain
  // separators: slash, backslash and colon each turn into an underscore. The names "." and ".."
  // mean folders and become "_", while "..." is an ordinary name and is kept. An empty id stays
  // empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"3d0d7e5fb2ce288813306e4d4636395e047a3d28", "3d0d7e5fb2ce288813306e4d4636395e047a3d28"},
      {"a/b", "a_b"},
      {"a\\b", "a_b"},
      {"c:d", "c_d"},
      {"../../etc/passwd", ".._.._etc_passwd"},
      {".", "_"},
      {"..", "_"},
      {"...", "..."},
      {"/", "_"},
      {"", ""},
  };
  for (const auto& [id, name] : cases) EXPECT_EQ(backup::single_name(id), name) << id;
}

TEST(ResolveFilePath, PrefersTheTwoCharacterFolderThenTheBackupFolder) {
  TempDir tmp;
  // The catalogue is left without rows: resolving a path uses the backup's folder and the id, and
  // does not ask the catalogue.
  std::string rows;
  const HandMade h = hand_made(tmp, "b", rows);
  fixture::store_file(h.folder, "abcdef", bytes_of("nested"));
  // The last argument puts the file directly in the backup folder instead of under the folder
  // named by the first two characters of its id.
  fixture::store_file(h.folder, "flat01", bytes_of("flat"), true);
  fixture::store_file(h.folder, "both00", bytes_of("nested wins"));
  fixture::store_file(h.folder, "both00", bytes_of("flat loses"), true);
  fs::create_directories(h.folder / "di" / "dirname");  // a folder is not a stored file
  // The letter é takes two bytes in UTF-8, so the folder "éa" is two characters but three bytes
  // long. Cutting the id after two bytes would look for a folder named "é".
  fixture::write_bytes(h.folder / "éa" / "éa1234", bytes_of("two whole characters"));
  backup::Backup b = open_ok(h.folder);
  const fs::path& f = h.folder;
  EXPECT_EQ(backup::resolve_file_path(b, "abcdef"), f / "ab" / "abcdef");
  EXPECT_EQ(backup::resolve_file_path(b, "flat01"), f / "flat01");
  EXPECT_EQ(backup::resolve_file_path(b, "both00"), f / "bo" / "both00");
  EXPECT_EQ(backup::resolve_file_path(b, "dirname"), f / "dirname");
  // With no stored file in either place the path in the backup folder is returned all the same, so
  // a later failure to open it can name a sensible path. Ids with fewer than two characters, such
  // as "x" and the empty one, take this path too.
  EXPECT_EQ(backup::resolve_file_path(b, "missing"), f / "missing");
  EXPECT_EQ(backup::resolve_file_path(b, "x"), f / "x");
  EXPECT_EQ(backup::resolve_file_path(b, ""), f / "");
  EXPECT_EQ(backup::resolve_file_path(b, "éa1234"), f / "éa" / "éa1234");
  // The separators are replaced before the folder is chosen. A folder "ab" does exist here, from
  // the first stored file, but it holds no file of the new name, so the answer is the backup
  // folder.
  EXPECT_EQ(backup::resolve_file_path(b, "ab/../../x"), f / "ab_.._.._x");
}

TEST(ResolveFilePath, FileIdsStartingWithDotsNeverReachOutsideTheBackup) {
  TempDir tmp;
  // The files a naive look-up would find, beside the backup folder.
  fixture::write_bytes(tmp / "..secret", bytes_of("outside 1"));
  // Taking the first two characters as a folder would give "..", and from there ".._secret" for
  // the id "../secret" and "..secret" for the id of that name. The third file is what the raw
  // "../secret" would reach. All three stand ready, so a wrong path would read something and not
  // just fail.
  fixture::write_bytes(tmp / ".._secret", bytes_of("outside 2"));
  fixture::write_bytes(tmp / "secret", bytes_of("outside 3"));
  std::string rows;
  rows += fixture::files_row("..secret", "D", "dots", 1, std::nullopt);
  rows += fixture::files_row("../secret", "D", "dots slash", 1, std::nullopt);
  rows += fixture::files_row("..", "D", "parent", 1, std::nullopt);
  rows += fixture::files_row("../", "D", "parent slash", 1, std::nullopt);
  rows += fixture::files_row(".", "D", "self", 1, std::nullopt);
  const HandMade h = hand_made(tmp, "b", rows);
  // Taken over the parent of the backup, so that the files beside the backup folder are covered as
  // well.
  const std::string before = fixture::folder_digest(tmp.path());
  backup::Backup b = open_ok(h.folder);

  auto entries = backup::list_files(b, "D", "");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 5u);
  TempDir out;
  for (const ManifestFile& e : *entries) {
    const fs::path p = backup::resolve_file_path(b, e.file_id);
    // Whatever the id, the file must be looked for directly in the backup folder. For ids that
    // start with two dots this means that ".." is not accepted as a two-character folder.
    EXPECT_EQ(p.parent_path(), h.folder) << e.file_id;
    auto bytes = backup::read_file(b, e);
    ASSERT_FALSE(bytes) << e.file_id << " read " << text_of(*bytes);
    EXPECT_EQ(bytes.error().describe(), io_text(p, ENOENT)) << e.file_id;
    auto n = backup::extract_file(b, e, out / "x");
    ASSERT_FALSE(n) << e.file_id;
    // The same missing file has two descriptions: read_file names the path with the system's
    // error, while extract_file names the entry by domain and path. Callers that show one or the
    // other depend on this.
    EXPECT_EQ(n.error().describe(), "file not found in backup: D " + e.relative_path);
  }
  EXPECT_FALSE(fs::exists(out / "x"));

  EXPECT_EQ(fixture::folder_digest(tmp.path()), before);

  // Stored inside the backup under the neutral name, it is found there.
  fixture::write_bytes(h.folder / ".._secret", bytes_of("inside"));
  EXPECT_EQ(text_of(*backup::read_file(b, found(b, "D", "dots slash"))), "inside");
}

TEST(ReadFile, PlainFilesAreGivenAsStoredWhereverTheyLie) {
  TempDir tmp;
  BackupSpec spec = sample_spec();
  // The last two values say whether the contents are stored at all and whether they go directly
  // into the backup folder. The entry on the next line is in the catalogue but has no stored file.
  spec.files.push_back({"HomeDomain", "flat.txt", bytes_of("stored flat"), 1, 0100644, 3, std::nullopt, true, true});
  spec.files.push_back({"HomeDomain", "gone.txt", bytes_of("never stored"), 1, 0100644, 3, std::nullopt, false});
  spec.files.push_back(file_spec("HomeDomain", "empty.txt", {}));
  spec.files.push_back({"HomeDomain", "folder.txt", bytes_of("x"), 1, 0100644, 3, std::nullopt, false});
  const fs::path folder = fixture::write_backup(tmp.path(), "b", spec);
  // A folder is put exactly where the file would be looked for directly in the backup folder, so
  // the entry resolves to something that exists and is still no file.
  fs::create_directories(folder / fixture::file_id_for("HomeDomain", "folder.txt"));
  const std::string before = fixture::folder_digest(folder);
  backup::Backup b = open_ok(folder);

  EXPECT_EQ(text_of(*backup::read_file(b, found(b, "HomeDomain", "Library/SMS/sms.db"))), "pretend this is sms.db");
  EXPECT_EQ(text_of(*backup::read_file(b, found(b, "HomeDomain", "flat.txt"))), "stored flat");
  EXPECT_EQ(describe(backup::read_file(b, found(b, "HomeDomain", "empty.txt"))), "ok");
  // A stored file of no bytes is a success with an empty result, distinct from the failure for a
  // file that is missing.
  EXPECT_TRUE(backup::read_file(b, found(b, "HomeDomain", "empty.txt"))->empty());

  const ManifestFile gone = found(b, "HomeDomain", "gone.txt");
  auto r = backup::read_file(b, gone);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Io);
  EXPECT_EQ(r.error().describe(), io_text(backup::resolve_file_path(b, gone.file_id), ENOENT));

  // A folder where the stored file should be is no file to read.
  const ManifestFile folder_entry = found(b, "HomeDomain", "folder.txt");
  const fs::path folder_path = backup::resolve_file_path(b, folder_entry.file_id);
  EXPECT_EQ(folder_path, folder / folder_entry.file_id);
  EXPECT_EQ(describe(backup::read_file(b, folder_entry)), io_text(folder_path, EISDIR));
  TempDir out;
  EXPECT_EQ(describe(backup::extract_file(b, folder_entry, out / "f")), "file not found in backup: HomeDomain folder.txt");

  // An encryption key in a plain backup's catalogue is not used.
  ManifestFile keyed = found(b, "HomeDomain", "Library/Notes/notes.txt");
  keyed.encryption_key = Bytes(44, 7);
  EXPECT_EQ(text_of(*backup::read_file(b, keyed)), "a note");
  EXPECT_EQ(fixture::folder_digest(folder), before);
}

TEST(ReadFile, APipeOrDeviceInPlaceOfTheStoredFileIsAnIoErrorAndNeverWaits) {
  TempDir tmp;
  BackupSpec spec;
  spec.files.push_back({"HomeDomain", "pipe", bytes_of("x"), 1, 0100644, 3, std::nullopt, false});
  spec.files.push_back({"HomeDomain", "device", bytes_of("x"), 1, 0100644, 3, std::nullopt, false});
  const fs::path folder = fixture::write_backup(tmp.path(), "b", spec);
  // Opening a pipe for reading normally blocks until someone opens it for writing, and nobody does
  // here. A reader that opened the path without guarding against that would hang this test instead
  // of failing it.
  const std::string pipe_id = fixture::file_id_for("HomeDomain", "pipe");
  const std::string device_id = fixture::file_id_for("HomeDomain", "device");
  // Where there is no regular file under the two-character folder, the
  // stored file is looked for directly in the backup folder.
  ASSERT_EQ(::mkfifo((folder / pipe_id).c_str(), 0600), 0) << std::strerror(errno);
  // A link to a device is never followed (see StoredFileThatIsALink).
  fs::create_symlink("/dev/null", folder / device_id);
  backup::Backup b = open_ok(folder);

  // read_file tells the two obstacles apart, while extract_file and check_stored_file call both a
  // missing file. The device is reached through a link, so the link is what is refused and the
  // device behind it is not examined.
  for (const auto& [path, why] : {std::pair{"pipe", "not a regular file"}, std::pair{"device", "is a symbolic link"}}) {
    SCOPED_TRACE(path);
    const ManifestFile entry = found(b, "HomeDomain", path);
    auto r = backup::read_file(b, entry);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Io);
    EXPECT_EQ(r.error().describe(),
              fmt::format("io error at {}: {}", backup::resolve_file_path(b, entry.file_id).string(), why));
    TempDir out;
    EXPECT_EQ(describe(backup::extract_file(b, entry, out / "x")), fmt::format("file not found in backup: HomeDomain {}", path));
    EXPECT_EQ(describe(backup::check_stored_file(b, entry)), fmt::format("file not found in backup: HomeDomain {}", path));
  }
}

// A backup whose stored files are links to files of the computer: none of
// them is read, copied or decrypted; each counts as a missing file.  Both
// places a stored file can be are tried, and a two-character folder that is
// itself a link.
TEST(ReadFile, StoredFileThatIsALinkCountsAsMissing) {
  TempDir tmp;
  fixture::write_bytes(tmp / "private" / "secret", bytes_of("the computer's own file"));
  fixture::write_bytes(tmp / "private" / "xy" / "secret", bytes_of("the computer's own file"));
  BackupSpec spec;
  for (const char* name : {"flat", "nested", "folder"}) {
    FileSpec f = file_spec("HomeDomain", name, bytes_of("stored"));
    // The entries are in the catalogue while nothing is stored for them, so the links made below
    // can take the places of the stored files.
    f.store = false;
    spec.files.push_back(f);
  }
  const fs::path folder = fixture::write_backup(tmp.path(), "b", spec);
  const std::string flat_id = fixture::file_id_for("HomeDomain", "flat");
  const std::string nested_id = fixture::file_id_for("HomeDomain", "nested");
  const std::string folder_id = fixture::file_id_for("HomeDomain", "folder");
  fs::create_symlink(tmp / "private" / "secret", folder / flat_id);
  fs::create_directories(folder / nested_id.substr(0, 2));
  fs::create_symlink(tmp / "private" / "secret", folder / nested_id.substr(0, 2) / nested_id);
  // The two-character folder is a link to a folder holding the file.
  ASSERT_NE(folder_id.substr(0, 2), nested_id.substr(0, 2));
  // The file gets the entry's own id as its name. A look-up that followed the linked folder would
  // then find a regular file under exactly the expected path, so a pass cannot be due to a name
  // that does not match.
  fs::rename(tmp / "private" / "xy" / "secret", tmp / "private" / "xy" / folder_id);
  fs::create_symlink(tmp / "private" / "xy", folder / folder_id.substr(0, 2));
  // Taken after the rename, since that changes the folder itself; from here on nothing in it may
  // change.
  const std::string private_before = fixture::folder_digest(tmp / "private");
  backup::Backup b = open_ok(folder);

  for (const char* name : {"flat", "nested", "folder"}) {
    SCOPED_TRACE(name);
    const ManifestFile entry = found(b, "HomeDomain", name);
    // Never the path through the folder link.
    EXPECT_EQ(backup::resolve_file_path(b, entry.file_id).parent_path(), folder);
    auto r = backup::read_file(b, entry);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Io);
    TempDir out;
    EXPECT_EQ(describe(backup::extract_file(b, entry, out / "copy")),
              fmt::format("file not found in backup: HomeDomain {}", name));
    EXPECT_FALSE(fs::exists(out / "copy"));
    EXPECT_EQ(describe(backup::check_stored_file(b, entry)), fmt::format("file not found in backup: HomeDomain {}", name));
  }
  EXPECT_EQ(describe(backup::read_file(b, found(b, "HomeDomain", "flat"))),
            fmt::format("io error at {}: is a symbolic link", (folder / flat_id).string()));
  EXPECT_EQ(fixture::folder_digest(tmp / "private"), private_before);
}

// Where the system cannot open a path without following any link in it
// (no openat2, before Linux 5.6), stored files are found by their paths,
// with the same outcome: the same files read, the same ones missing.
TEST(ReadFile, WithoutOpeningBeneathAFolderTheSameFilesAreRead) {
  // The threadsafe style starts the test program anew for the death test, and that child runs this
  // test from the top before it reaches the statement. Refusing a system call lasts for the life
  // of a process, so it has to happen in a child that ends.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each stored file's outcome, the backup folder written "<b>".
  const auto outcomes = [] {
    // Each call builds its own folders and so has other paths. That is why the result cannot be
    // compared until the backup folder's path has been replaced.
    TempDir tmp;
    fixture::write_bytes(tmp / "private" / "xy" / "secret", bytes_of("the computer's own file"));
    BackupSpec spec;
    spec.files.push_back(file_spec("HomeDomain", "nested", bytes_of("stored nested")));
    spec.files.push_back({"HomeDomain", "flat", bytes_of("stored flat"), 1, 0100644, 3, std::nullopt, true, true});
    for (const char* name : {"pipe", "link", "linked folder"}) {
      FileSpec f = file_spec("HomeDomain", name, bytes_of("x"));
      f.store = false;
      spec.files.push_back(f);
    }
    const fs::path folder = fixture::write_backup(tmp.path(), "b", spec);
    const auto id = [](const char* name) { return fixture::file_id_for("HomeDomain", name); };
    // The pipe is placed under its two-character folder, where it is passed over as no regular
    // file. The search then goes on to the backup folder itself, which has nothing under that id,
    // so the expected text is "No such file or directory" with the flat path.
    fs::create_directories(folder / id("pipe").substr(0, 2));
    ::mkfifo((folder / id("pipe").substr(0, 2) / id("pipe")).c_str(), 0600);
    fs::create_symlink(tmp / "private" / "xy" / "secret", folder / id("link"));
    fs::rename(tmp / "private" / "xy" / "secret", tmp / "private" / "xy" / id("linked folder"));
    fs::create_symlink(tmp / "private" / "xy", folder / id("linked folder").substr(0, 2));
    backup::Backup b = open_ok(folder);
    std::string text;
    for (const char* name : {"nested", "flat", "pipe", "link", "linked folder"}) {
      auto r = backup::read_file(b, found(b, "HomeDomain", name));
      std::string outcome = r ? text_of(*r) : r.error().describe();
      // Replaces each occurrence of the folder's path. The loop ends because the replacement "<b>"
      // cannot contain the absolute path being searched for.
      for (size_t at; (at = outcome.find(folder.string())) != std::string::npos;) outcome.replace(at, folder.string().size(), "<b>");
      text += fmt::format("{}: {}\n", name, outcome);
    }
    return text;
  };
  // The ids depend on domain and path alone, so they are the same in both processes and can stand
  // in the expected text, unlike the temporary folder's name.
  const std::string expected = fmt::format(
      "nested: stored nested\nflat: stored flat\npipe: io error at <b>/{}: No such file or directory\n"
      "link: io error at <b>/{}: is a symbolic link\n"
      "linked folder: io error at <b>/{}: No such file or directory\n",
      fixture::file_id_for("HomeDomain", "pipe"), fixture::file_id_for("HomeDomain", "link"),
      fixture::file_id_for("HomeDomain", "linked folder"));
  EXPECT_EQ(outcomes(), expected);
  const auto by_paths = [&] {
    // The refused call returns ENOSYS, as a kernel without openat2 does. Exit code 20 sets a
    // refusal that could not be installed apart from code 1, where the outcomes differ.
    if (!fixture::refuse_calls({{__NR_openat2, -1, 0, 0, ENOSYS}})) std::_Exit(20);
    const std::string text = outcomes();
    // Printed so that a failing run shows what the child saw; the empty pattern of EXPECT_EXIT
    // accepts any such output. _Exit then ends the child without running destructors, and the
    // folders made by outcomes() are already gone by that time.
    std::fprintf(stderr, "%s", text.c_str());
    std::_Exit(text == expected ? 0 : 1);
  };
  EXPECT_EXIT(by_paths(), ::testing::ExitedWithCode(0), "");
}

// The destination of an extraction may hold a link, planted or left over:
// it is refused, and the file it points to stays as it was.
TEST(ExtractFile, NeverWritesThroughALinkAtTheDestination) {
  // Plain and encrypted files are both tried, because copying stored bytes and writing decrypted
  // ones can reach the destination by different code.
  for (const std::optional<std::string>& password : {std::optional<std::string>(), std::optional<std::string>("pw")}) {
    SCOPED_TRACE(password ? "encrypted" : "plain");
    TempDir tmp;
    BackupSpec spec = sample_spec();
    spec.password = password;
    const fs::path folder = fixture::write_backup(tmp.path(), "b", spec);
    backup::Backup b = open_ok(folder, password ? std::optional<std::string_view>(*password) : std::nullopt);
    const ManifestFile notes = found(b, "HomeDomain", "Library/Notes/notes.txt");
    fixture::write_bytes(tmp / "elsewhere" / "victim", bytes_of("keep me"));
    fs::create_directories(tmp / "out");
    fs::create_symlink(tmp / "elsewhere" / "victim", tmp / "out" / "notes.txt");
    // The target of this link does not exist. Creating a file through it would make that target
    // appear, so the check further down is that it is still absent.
    fs::create_symlink(tmp / "elsewhere" / "nothing yet", tmp / "out" / "dangling.txt");
    for (const char* name : {"notes.txt", "dangling.txt"}) {
      const fs::path dest = tmp / "out" / name;
      EXPECT_EQ(describe(backup::extract_file(b, notes, dest)),
                fmt::format("io error at {}: is a symbolic link", dest.string()));
    }
    EXPECT_EQ(text_of(fixture::read_bytes(tmp / "elsewhere" / "victim")), "keep me");
    EXPECT_FALSE(fs::exists(tmp / "elsewhere" / "nothing yet"));
    // A regular file there is replaced, as before.
    fixture::write_bytes(tmp / "out" / "plain.txt", bytes_of("an older, longer copy"));
    EXPECT_EQ(*backup::extract_file(b, notes, tmp / "out" / "plain.txt"), 6u);
    EXPECT_EQ(text_of(fixture::read_bytes(tmp / "out" / "plain.txt")), "a note");
    // Its name is: another name of the older file keeps the older bytes.
    fixture::write_bytes(tmp / "out" / "linked.txt", bytes_of("an older, longer copy"));
    // The second name refers to the same file as linked.txt. Writing into the file in place would
    // change what both names show; the snapshot keeps its older bytes because the name is given to
    // a new file.
    fs::create_hard_link(tmp / "out" / "linked.txt", tmp / "elsewhere" / "snapshot.txt");
    EXPECT_EQ(*backup::extract_file(b, notes, tmp / "out" / "linked.txt"), 6u);
    EXPECT_EQ(text_of(fixture::read_bytes(tmp / "out" / "linked.txt")), "a note");
    EXPECT_EQ(text_of(fixture::read_bytes(tmp / "elsewhere" / "snapshot.txt")), "an older, longer copy");
  }
}

TEST(ExtractFile, CopiesCreatingParentsAndReplacingTheDestination) {
  TempDir tmp;
  BackupSpec spec = sample_spec();
  spec.files.push_back({"HomeDomain", "gone.txt", bytes_of("never stored"), 1, 0100644, 3, std::nullopt, false});
  const fs::path folder = fixture::write_backup(tmp.path(), "b", spec);
  const std::string before = fixture::folder_digest(folder);
  backup::Backup b = open_ok(folder);
  TempDir out;

  const fs::path dest = out / "new" / "nested" / "IMG_0001.JPG";
  auto n = backup::extract_file(b, found(b, "CameraRollDomain", "Media/DCIM/100APPLE/IMG_0001.JPG"), dest);
  ASSERT_TRUE(n) << describe(n);
  EXPECT_EQ(*n, 5000u);
  EXPECT_EQ(fixture::read_bytes(dest), Bytes(5000, 0xAB));

  // 10000 bytes are replaced by 6. If the old file were overwritten without being cut, its tail
  // would remain after "a note".
  fixture::write_bytes(out / "notes.txt", Bytes(10000, 'x'));
  n = backup::extract_file(b, found(b, "HomeDomain", "Library/Notes/notes.txt"), out / "notes.txt");
  ASSERT_TRUE(n) << describe(n);
  EXPECT_EQ(*n, 6u);
  EXPECT_EQ(text_of(fixture::read_bytes(out / "notes.txt")), "a note");

  // Nothing is created for an entry without a stored file: not even the
  // destination's folders.
  for (const char* path : {"gone.txt", "Library/SMS"}) {
    // "Library/SMS" is a folder entry with nothing stored, and it gets the same error as a file
    // that is gone. The stored file has to be found before the destination's parents are made, or
    // "absent" would be left behind.
    auto missing = backup::extract_file(b, found(b, "HomeDomain", path), out / "absent" / "x");
    ASSERT_FALSE(missing) << path;
    EXPECT_EQ(missing.error().kind(), CoreError::Kind::FileNotFound);
    EXPECT_EQ(missing.error().describe(), fmt::format("file not found in backup: HomeDomain {}", path));
  }
  EXPECT_FALSE(fs::exists(out / "absent"));

  // A parent that is a file cannot be made a folder.
  fixture::write_bytes(out / "blocker", bytes_of("file"));
  auto blocked = backup::extract_file(b, found(b, "HomeDomain", "Library/Notes/notes.txt"), out / "blocker" / "sub" / "n");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), CoreError::Kind::Io);
  // The error names the folder that could not be made, not the destination file below it.
  EXPECT_EQ(blocked.error().first(), (out / "blocker" / "sub").string());
  EXPECT_EQ(fixture::folder_digest(folder), before);
}

// ---------------------------------------------------------------- encrypted files

struct EncryptedFile {
  std::string name;
  Bytes stored_plain;   // encrypted without padding, whole blocks
  uint64_t size;        // the catalogue's Size
  size_t expected;      // bytes kept
};

TEST(EncryptedFiles, TrimmedToSizeOrPaddingAndExtractGivesTheSameBytes) {
  // Gives 32 bytes counting up from 0x30, with the last ones replaced by the given ending. Without
  // an ending the last byte is 0x4F, which is no padding value, so the block can lose bytes
  // through the recorded size alone.
  auto block32 = [](std::initializer_list<uint8_t> ending) {
    Bytes b(32);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(0x30 + i);
    std::copy(ending.begin(), ending.end(), b.end() - static_cast<ptrdiff_t>(ending.size()));
    return b;
  };
  Bytes big(3 * 1048576 + 32);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + i / 4096);
  Bytes big_padded = big;
  // A full block of padding, sixteen bytes of value 16. The plain length is already a multiple of
  // 16, and padding then adds a whole block, which must come off again.
  big_padded.insert(big_padded.end(), 16, 16);
  Bytes one_block(16, 0x10);
  // A recorded size from 1 up to the decrypted length decides alone: "size 32 of 32" keeps its 04
  // bytes. With size 0, or one larger than what is there, padding is removed if valid: the last
  // byte n is 1 to 16 and the last n bytes all equal n. So four 04 bytes leave 32 - 4 = 28, while
  // 0x11 (17) is out of range and 02 03 03 lacks its third 03, and both keep 32.
  const std::vector<EncryptedFile> cases = {
      {"size 20 of 32", block32({}), 20, 20},
      {"size 0, 04 padding", block32({4, 4, 4, 4}), 0, 28},
      {"size 0, ends 00", block32({0}), 0, 32},
      {"size 0, ends 11", block32({0x11}), 0, 32},
      {"size 0, ends 03 03 but one 02", block32({2, 3, 3}), 0, 32},
      {"size 40 of 32, 05 padding", block32({5, 5, 5, 5, 5}), 40, 27},
      {"size 40 of 32, no padding", block32({9}), 40, 32},
      {"size 32 of 32, padding kept", block32({4, 4, 4, 4}), 32, 32},
      {"a whole block of padding", one_block, 0, 0},
      {"size 1 of 16", one_block, 1, 1},
      {"nothing stored", {}, 0, 0},
      {"several chunks, exact size", big, big.size(), big.size()},
      {"several chunks, padded", big_padded, 0, big.size()},
      {"several chunks, size inside the first", big, 100, 100},
      {"several chunks, size at a chunk edge", big, 1048576, 1048576},
      {"several chunks, size in the last block", big, big.size() - 3, big.size() - 3},
  };
  TempDir tmp;
  fixture::ScopedTempRoot temp_root;
  const auto keys = fixture::make_keybag({.password = "pw"});
  std::string rows;
  std::vector<std::pair<std::string, Bytes>> stored;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Key256 key = fixture::random_key();
    // Two digits and 38 letters give an id of the usual 40 characters, and the digits in front
    // give each case its own two-character folder.
    const std::string id = fmt::format("{:02}{}", i, std::string(38, 'e'));
    rows += fixture::files_row(id, "D", cases[i].name, 1,
                               fixture::file_record_blob(cases[i].size, 0100644, 3,
                                                         fixture::wrapped_key_blob(3, keys.class_keys.at(3), key),
                                                         cases[i].name));
    // Encrypted without added padding, so the decrypted bytes end exactly as the case wrote them
    // and the trimming under test sees the intended ending.
    stored.emplace_back(id, fixture::encrypt_cbc_raw(key, cases[i].stored_plain));
  }
  const fs::path folder = tmp / "enc";
  write_encrypted_folder(folder, "pw", keys, fixture::catalogue_bytes(tmp / "scratch.db", rows));
  for (const auto& [id, bytes] : stored) fixture::store_file(folder, id, bytes);
  const std::string before = fixture::folder_digest(folder);

  backup::Backup b = open_ok(folder, "pw");
  TempDir out;
  for (const EncryptedFile& c : cases) {
    const ManifestFile e = found(b, "D", c.name);
    auto plain = backup::read_file(b, e);
    ASSERT_TRUE(plain) << c.name << ": " << describe(plain);
    EXPECT_EQ(plain->size(), c.expected) << c.name;
    // Compares as many bytes as were read with the start of the stored plain text. That is enough
    // because the length has been checked on the line before.
    EXPECT_TRUE(std::equal(plain->begin(), plain->end(), c.stored_plain.begin())) << c.name;
    const fs::path dest = out / "x" / c.name;
    fixture::write_bytes(dest, Bytes(5 * 1048576, 'o'));  // replaced, not overwritten in place
    auto n = backup::extract_file(b, e, dest);
    ASSERT_TRUE(n) << c.name << ": " << describe(n);
    EXPECT_EQ(*n, c.expected) << c.name;
    // Compared inside EXPECT_TRUE so that a failure does not print several megabytes of bytes.
    EXPECT_TRUE(fixture::read_bytes(dest) == *plain) << c.name;
  }
  EXPECT_EQ(fixture::folder_digest(folder), before);
}

TEST(EncryptedFiles, StoredBytesThatAreNotWholeBlocksLoseTheirPartialBlock) {
  TempDir tmp;
  const auto keys = fixture::make_keybag({.password = "pw"});
  const Key256 key = fixture::random_key();
  // The letter p is 0x70, far above 16, so it cannot be taken for padding. With a recorded size of
  // 0, the 32 bytes that survive are then explained by the whole blocks alone.
  Bytes plain(32, 'p');
  const Bytes key_blob = fixture::wrapped_key_blob(3, keys.class_keys.at(3), key);
  std::string rows = fixture::files_row("aa01", "D", "33 bytes", 1, fixture::file_record_blob(0, 0, 3, key_blob, "x")) +
                     fixture::files_row("aa02", "D", "10 bytes", 1, fixture::file_record_blob(0, 0, 3, key_blob, "x")) +
                     fixture::files_row("aa03", "D", "missing", 1, fixture::file_record_blob(0, 0, 3, key_blob, "x"));
  const fs::path folder = tmp / "enc";
  write_encrypted_folder(folder, "pw", keys, fixture::catalogue_bytes(tmp / "scratch.db", rows));
  Bytes stored = fixture::encrypt_cbc_raw(key, plain);
  // One byte past two whole blocks: 33 stored bytes hold 32 that can be decrypted, and the last
  // one is dropped without an error. The 10 bytes stored for the next entry hold no whole block,
  // so that file reads as empty.
  stored.push_back(0x99);
  fixture::store_file(folder, "aa01", stored);
  fixture::store_file(folder, "aa02", Bytes(10, 0x55));

  backup::Backup b = open_ok(folder, "pw");
  TempDir out;
  EXPECT_EQ(*backup::read_file(b, found(b, "D", "33 bytes")), plain);
  EXPECT_EQ(*backup::extract_file(b, found(b, "D", "33 bytes"), out / "33"), 32u);
  EXPECT_EQ(fixture::read_bytes(out / "33"), plain);

  EXPECT_EQ(*backup::read_file(b, found(b, "D", "10 bytes")), Bytes{});
  EXPECT_EQ(*backup::extract_file(b, found(b, "D", "10 bytes"), out / "10"), 0u);
  EXPECT_EQ(fixture::read_bytes(out / "10"), Bytes{});

  const ManifestFile missing = found(b, "D", "missing");
  EXPECT_EQ(describe(backup::read_file(b, missing)), io_text(folder / "aa03", ENOENT));
  EXPECT_EQ(describe(backup::extract_file(b, missing, out / "m")), "file not found in backup: D missing");
  EXPECT_FALSE(fs::exists(out / "m"));
  EXPECT_EQ(describe(backup::check_stored_file(b, missing)), "file not found in backup: D missing");
  // check_stored_file looks at whether the file is there and its key can be unwrapped; a length
  // that is not a whole number of blocks does not make it fail, in line with read and extract.
  EXPECT_EQ(describe(backup::check_stored_file(b, found(b, "D", "10 bytes"))), "ok");
}

TEST(EncryptedFiles, KeyProblemsFailReadAndExtractAlikeAndCreateNoDestination) {
  TempDir tmp;
  const auto keys = fixture::make_keybag({.password = "pw", .classes = {1, 2, 3, 4}});
  // The same password and class number, but a separate keybag with class keys of its own. A key
  // wrapped under it has the right form and still cannot be unwrapped with this backup's keybag.
  const auto other_keys = fixture::make_keybag({.password = "pw", .classes = {3}});
  const Key256 key = fixture::random_key();
  const Bytes plain = bytes_of("sixteen bytes!!!sixteen bytes!!!");
  const Bytes good = fixture::wrapped_key_blob(3, keys.class_keys.at(3), key);
  Bytes short_key = good;
  short_key.resize(43);
  Bytes long_key = good;
  long_key.push_back(0);
  Bytes class_zero = good;
  // The first 4 bytes of the blob are the protection class, lowest byte first. Clearing them gives
  // class 0; setting the first one to 99 further down gives class 99, which the keybag does not
  // have.
  std::fill(class_zero.begin(), class_zero.begin() + 4, 0);
  Bytes class_99 = good;
  class_99[0] = 99;
  const Bytes other_class = fixture::wrapped_key_blob(4, keys.class_keys.at(4), key);
  const Bytes foreign = fixture::wrapped_key_blob(3, other_keys.class_keys.at(3), key);

  struct Case {
    std::string name;
    std::optional<Bytes> key;
    uint32_t protection_class;
    std::string expected;  // "ok" or the error text
  };
  // The class in the key blob is used unless it is 0, in which case the entry's own class counts.
  // So a zeroed class works with entry class 3, while entry class 4 picks the wrong class key. Key
  // wrapping carries an integrity check, so a wrong class key is noticed, and it is reported as a
  // wrong password.
  const std::vector<Case> cases = {
      {"good", good, 3, "ok"},
      {"class 0 in the key: the entry's class", class_zero, 3, "ok"},
      {"class 0 in the key, entry class 4", class_zero, 4, "wrong backup password"},
      {"key's class wins over the entry's", other_class, 3, "ok"},
      {"43-byte key", short_key, 3, "keybag error: file EncryptionKey too short"},
      {"45-byte key", long_key, 3, "keybag error: wrapped key length 41 (expected 40)"},
      {"class missing from the keybag", class_99, 3, "keybag error: no class key for protection class 99"},
      {"wrapped under another keybag", foreign, 3, "wrong backup password"},
  };
  std::string rows;
  for (size_t i = 0; i < cases.size(); ++i) {
    rows += fixture::files_row(fmt::format("k{}", i), "D", cases[i].name, 1,
                               fixture::file_record_blob(32, 0, cases[i].protection_class, cases[i].key, "x"));
  }
  // An entry without a key in an encrypted backup is not decrypted: its bytes are handed out as
  // stored. The recorded size of 32 plays no part either, as all 14 bytes come back.
  rows += fixture::files_row("nokey", "D", "no key", 1, fixture::file_record_blob(32, 0, 3, std::nullopt, "x"));
  const fs::path folder = tmp / "enc";
  write_encrypted_folder(folder, "pw", keys, fixture::catalogue_bytes(tmp / "scratch.db", rows));
  const Bytes stored = fixture::encrypt_cbc_raw(key, plain);
  for (size_t i = 0; i < cases.size(); ++i) fixture::store_file(folder, fmt::format("k{}", i), stored);
  fixture::store_file(folder, "nokey", bytes_of("kept as stored"));
  const std::string before = fixture::folder_digest(folder);

  backup::Backup b = open_ok(folder, "pw");
  TempDir out;
  for (const Case& c : cases) {
    const ManifestFile e = found(b, "D", c.name);
    auto r = backup::read_file(b, e);
    EXPECT_EQ(describe(r), c.expected) << c.name;
    const fs::path dest = out / c.name;
    auto n = backup::extract_file(b, e, dest);
    EXPECT_EQ(describe(n), c.expected) << c.name;
    // The check before a save says the same without reading the file.
    EXPECT_EQ(describe(backup::check_stored_file(b, e)), c.expected) << c.name;
    if (r) {
      EXPECT_EQ(*r, plain) << c.name;
      EXPECT_EQ(fixture::read_bytes(dest), plain) << c.name;
    } else {
      // The key has to be unwrapped before the destination is created, or a failure would leave an
      // empty file that looks like an extracted one.
      EXPECT_FALSE(fs::exists(dest)) << c.name;
    }
  }
  const ManifestFile nokey = found(b, "D", "no key");
  EXPECT_EQ(text_of(*backup::read_file(b, nokey)), "kept as stored");
  EXPECT_EQ(*backup::extract_file(b, nokey, out / "nokey"), 14u);
  EXPECT_EQ(text_of(fixture::read_bytes(out / "nokey")), "kept as stored");
  EXPECT_EQ(fixture::folder_digest(folder), before);
}

// ---------------------------------------------------------------- real data

TEST(RealBackup, CatalogueOfARealDevice) {
  const fs::path source = fs::path(QV_REALDATA_DIR) / "mvt_ios_backup";
  // The data is optional, so a checkout without it skips this test and does not fail it.
  if (!fs::exists(source / "Manifest.db")) GTEST_SKIP() << "no real data at " << source;
  TempDir tmp;
  const fs::path folder = tmp / "mvt";
  // Works on a copy, because a Manifest.plist is written into the folder next. The spec for it has
  // no password, so the backup opens as a plain one.
  fs::copy(source, folder, fs::copy_options::recursive);
  BackupSpec spec;
  fixture::write_bytes(folder / "Manifest.plist", fixture::manifest_plist_bytes(spec));
  const std::string before = fixture::folder_digest(folder);
  backup::Backup b = open_ok(folder);
  EXPECT_EQ(b.info.device_name, "iPhone");

  auto counts = backup::count_files_by_domain(b);
  ASSERT_TRUE(counts) << describe(counts);
  EXPECT_EQ(counts->size(), 562u);
  int64_t sum = 0;
  for (const DomainCount& c : *counts) sum += c.file_count;
  // The sum over the domains equals the plain row count here because no row has a domain that is
  // not text; CountFiles above shows a catalogue where the two differ.
  EXPECT_EQ(sum, 3721);
  EXPECT_EQ(*backup::count_files(b), 3721);
  EXPECT_TRUE(std::is_sorted(counts->begin(), counts->end(),
                             [](const DomainCount& x, const DomainCount& y) { return x.domain < y.domain; }));

  // The same counts straight from the file.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(("file:" + (folder / "Manifest.db").string() + "?immutable=1").c_str(), &raw,
                            SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr),
            SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  // Prepared once and used for each domain: bind, step, reset. A statement that has not been reset
  // refuses a new binding, so the reset at the end of the loop body must stay. The immutable flag
  // in the address above lets SQLite read the file without locks or side files, so the folder's
  // digest is not disturbed.
  ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT COUNT(*) FROM Files WHERE domain = ?1", -1, &st, nullptr), SQLITE_OK);
  for (const DomainCount& c : *counts) {
    sqlite3_bind_text(st, 1, c.domain.c_str(), -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int64(st, 0), c.file_count) << c.domain;
    sqlite3_reset(st);
  }
  // The statement has to be finalized before the connection is closed; sqlite3_close refuses while
  // statements are left.
  sqlite3_finalize(st);
  sqlite3_close(raw);

  auto sms_folder = backup::list_files(b, "HomeDomain", "Library/SMS/");
  ASSERT_TRUE(sms_folder) << describe(sms_folder);
  ASSERT_FALSE(sms_folder->empty());
  EXPECT_TRUE(std::is_sorted(sms_folder->begin(), sms_folder->end(),
                             [](const ManifestFile& x, const ManifestFile& y) { return x.relative_path < y.relative_path; }));
  bool has_sms_db = false;
  for (const ManifestFile& f : *sms_folder) {
    // rfind with position 0 looks for the text at the start alone, so a result of 0 means that the
    // path begins with the prefix, in the same case.
    EXPECT_EQ(f.relative_path.rfind("Library/SMS/", 0), 0u) << f.relative_path;
    has_sms_db = has_sms_db || f.relative_path == "Library/SMS/sms.db";
  }
  EXPECT_TRUE(has_sms_db);

  const ManifestFile sms = found(b, "HomeDomain", "Library/SMS/sms.db");
  EXPECT_EQ(sms.file_id, "3d0d7e5fb2ce288813306e4d4636395e047a3d28");
  EXPECT_EQ(sms.flags, 1);
  EXPECT_EQ(sms.size, 278528u);  // the device's file; the one stored here is a trimmed copy
  // 0170000 masks the file type out of the mode: 0100000 is a regular file and 0040000, used
  // further down, a folder.
  EXPECT_EQ(sms.mode & 0170000, 0100000u);
  // The device's key stays in the record; a plain backup does not use it.
  ASSERT_TRUE(sms.encryption_key);
  EXPECT_EQ(sms.encryption_key->size(), 44u);
  auto sms_bytes = backup::read_file(b, sms);
  ASSERT_TRUE(sms_bytes) << describe(sms_bytes);
  // An SQLite file starts with 16 bytes, the last of them a zero. The length is given explicitly,
  // as a string made from the literal alone would stop before the zero and have 15.
  EXPECT_EQ(text_of(*sms_bytes).substr(0, 16), std::string("SQLite format 3\0", 16));

  // Every row maps; its record's mode agrees with its flags; the stored
  // files (trimmed copies, so not of the recorded size) are read whole.
  int stored = 0;
  for (const auto& c : *counts) {
    auto rows = backup::list_files(b, c.domain, "");
    ASSERT_TRUE(rows) << describe(rows);
    // list_files leaves out rows it cannot map, so an equal count proves that none was skipped in
    // this domain.
    EXPECT_EQ(static_cast<int64_t>(rows->size()), c.file_count) << c.domain;
    for (const ManifestFile& f : *rows) {
      if (f.flags == 1) {
        EXPECT_EQ(f.mode & 0170000, 0100000u) << f.relative_path;
      } else if (f.flags == 2) {
        EXPECT_EQ(f.mode & 0170000, 0040000u) << f.relative_path;
      }
      const fs::path p = backup::resolve_file_path(b, f.file_id);
      // Most rows may have no stored file in this trimmed copy. Those are passed over, and the
      // total checked after the loops makes sure that the reading part did run.
      if (f.flags != 1 || !fs::is_regular_file(p)) continue;
      ++stored;
      EXPECT_EQ(p.parent_path().filename(), f.file_id.substr(0, 2));
      auto bytes = backup::read_file(b, f);
      ASSERT_TRUE(bytes) << describe(bytes);
      // The length is compared with the file on disk and not with the recorded size: a plain
      // backup's files are given as stored and are not cut to the catalogue's Size.
      EXPECT_EQ(bytes->size(), fs::file_size(p));
    }
  }
  EXPECT_EQ(stored, 10);  // the eleventh stored file has no catalogue row
  EXPECT_EQ(fixture::folder_digest(folder), before);
}

}  // namespace
