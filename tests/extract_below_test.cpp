// messages::extract_new_file: a stored file written below a chosen folder
// under a name that comes from the backup, never replacing a file, never
// through a link already there and never outside that folder.
#include <gtest/gtest.h>

#include <cstring>

#include <fmt/format.h>

#include "fixture.h"
#include "fixture_catalogue.h"
#include "fixture_crypto.h"
#include "qv/backup.h"
#include "qv/messages.h"
#include "test_env.h"

namespace fs = std::filesystem;
using namespace qv;
using qv::fixture::BackupSpec;
using qv::fixture::TempDir;

namespace {

// Gives a text in either case, so it can be streamed into an assertion or compared outright. A
// success compares as "ok", so an expected error text also fails when the call unexpectedly works.
// r.error() is read only when r holds no value.
template <typename T>
std::string describe(const Result<T>& r) {
  return r ? "ok" : r.error().describe();
}

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

fixture::FileSpec file(std::string domain, std::string path, std::string contents, bool store = true) {
  fixture::FileSpec f;
  f.domain = std::move(domain);
  f.relative_path = std::move(path);
  f.contents = fixture::to_bytes(contents);
  f.store = store;
  return f;
}

// A note, a photo and an entry whose stored file is missing; encrypted when
// `password` is set.
fs::path write_sample(const fs::path& parent, std::optional<std::string> password) {
  BackupSpec spec;
  spec.password = std::move(password);
  spec.files.push_back(file("HomeDomain", "Library/Notes/notes.txt", "a note"));
  // The photo is 5000 bytes, so the encrypted run has to give back exactly the plain length and
  // not the size of its encrypted form.
  spec.files.push_back(file("CameraRollDomain", "Media/DCIM/100APPLE/IMG_0001.JPG", std::string(5000, 'j')));
  spec.files.push_back(file("HomeDomain", "gone.txt", "never stored", /*store=*/false));
  // spec.password is read here because the parameter was moved from above. It also picks the
  // folder name, "enc" or "plain".
  return fixture::write_backup(parent, spec.password ? "enc" : "plain", spec);
}

// Throws because gtest's ASSERT macros need a function returning void, while this one returns a
// value and runs in the fixture's initialiser list. The test framework reports the exception as a
// failure.
backup::Backup open_ok(const fs::path& folder, std::optional<std::string_view> password) {
  auto b = backup::open_backup(folder, password);
  if (!b) throw std::runtime_error(b.error().describe());
  return std::move(*b);
}

// A failed lookup and a lookup that finds nothing both throw. The result wraps an optional, hence
// the two dereferences. Callers get their own ManifestFile and may change its file_id.
ManifestFile found(backup::Backup& b, std::string_view domain, std::string_view path) {
  auto f = backup::find_file(b, domain, path);
  if (!f || !*f) throw std::runtime_error(fmt::format("no entry {} {}", domain, path));
  return **f;
}

// The folder the user chose, made when missing and held open.
platform::Folder held(const fs::path& base) {
  auto folder = platform::Folder::open(base, /*create=*/true);
  if (!folder) throw std::runtime_error(folder.error());
  return std::move(*folder);
}

// messages::extract_new_file with names of its own.
Result<messages::ExtractedFile> extract(const backup::Backup& b, const ManifestFile& entry, const fs::path& base,
                                        const fs::path& relative) {
  // Starts empty on each call, so only what is on disk can make a name count as taken. held(base)
  // has made the base folder by the time extraction starts, so after a refusal the tests look for
  // an empty folder, not for an absent one.
  messages::TakenNames taken;
  return messages::extract_new_file(b, entry, held(base), relative, taken);
}

// The parameter chooses the backup: true gives one encrypted with "pw", false a plain one. Each
// test body therefore has to hold for both.
class ExtractBelow : public ::testing::TestWithParam<bool> {
 protected:
  ExtractBelow()
      : password_(GetParam() ? std::optional<std::string>("pw") : std::nullopt),
        folder_(write_sample(tmp_.path(), password_)),
        before_(fixture::folder_digest(folder_)),
        backup_(open_ok(folder_, password_)) {}
  // Runs after every test body, while the members are still alive, and checks that extraction
  // changed nothing in the backup folder.
  ~ExtractBelow() override { EXPECT_EQ(fixture::folder_digest(folder_), before_); }

  ManifestFile note() { return found(backup_, "HomeDomain", "Library/Notes/notes.txt"); }
  fs::path chosen() const { return out_ / "chosen"; }

  // Members are built in this order, whatever the initialiser list says. The password must come
  // before the folder written with it, and the digest before the backup is opened, so that changes
  // made by opening are caught too.
  fixture::ScopedTempRoot temp_root_;
  TempDir tmp_;
  TempDir out_;
  std::optional<std::string> password_;
  fs::path folder_;
  std::string before_;
  backup::Backup backup_;
};

TEST_P(ExtractBelow, CreatesTheFoldersAndNeverReplacesAFile) {
  const ManifestFile photo = found(backup_, "CameraRollDomain", "Media/DCIM/100APPLE/IMG_0001.JPG");
  auto n = extract(backup_, photo, chosen(), photo.relative_path);
  ASSERT_TRUE(n) << describe(n);
  EXPECT_EQ(n->bytes, 5000u);
  EXPECT_EQ(n->path, chosen() / photo.relative_path);
  EXPECT_EQ(text_of(fixture::read_bytes(chosen() / photo.relative_path)), std::string(5000, 'j'));

  // A file already there stays; the extracted one goes beside it, and the
  // next one beside that.
  fixture::write_bytes(chosen() / "notes.txt", Bytes(100000, 'x'));
  const ManifestFile notes = note();
  // The tag put into a taken name is the first eight characters of the fileID.
  const std::string tag = notes.file_id.substr(0, 8);
  // Shared by both rounds, unlike in extract(), as in one extraction of several files.
  messages::TakenNames taken;
  // In round one only notes.txt is taken, so the tag is added. In round two the tagged name is
  // taken as well, so "-2" follows the tag.
  for (const std::string& name : {"notes-" + tag + ".txt", "notes-" + tag + "-2.txt"}) {
    auto again = messages::extract_new_file(backup_, notes, held(chosen()), "notes.txt", taken);
    ASSERT_TRUE(again) << describe(again);
    // "a note" is 6 bytes against the 100000 already in notes.txt, so the check after the loop
    // would show either a replacement or a partial overwrite.
    EXPECT_EQ(again->bytes, 6u);
    EXPECT_EQ(again->path, chosen() / name);
    EXPECT_EQ(text_of(fixture::read_bytes(chosen() / name)), "a note");
  }
  EXPECT_EQ(fixture::read_bytes(chosen() / "notes.txt"), Bytes(100000, 'x'));
}

TEST_P(ExtractBelow, AMissingStoredFileCreatesNothing) {
  const ManifestFile gone = found(backup_, "HomeDomain", "gone.txt");
  // Neither "a" nor "a/b" exists yet. The empty folder checked below shows that the missing stored
  // file is noticed before any folder on the way is made.
  auto n = extract(backup_, gone, chosen(), fs::path("a") / "b" / "gone.txt");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind(), CoreError::Kind::FileNotFound);
  EXPECT_EQ(n.error().describe(), "file not found in backup: HomeDomain gone.txt");
  EXPECT_TRUE(fs::is_empty(chosen()));
}

TEST_P(ExtractBelow, NamesThatLeaveTheFolderAreRefusedAndNothingIsWritten) {
  // Where the first two names would land if followed: chosen/../outside.txt and
  // chosen/a/../../outside.txt both come out here.
  const fs::path outside = out_ / "outside.txt";
  // Besides climbing and absolute names, the list has names whose last part is "..", "." or empty,
  // and the empty path. The last two are built with explicit lengths, 4 and 5, to keep the NUL in
  // them: a C interface would stop there and read "..", while a comparison of the whole part with
  // ".." would miss it.
  const std::vector<fs::path> names = {
      fs::path("..") / "outside.txt",  fs::path("a") / ".." / ".." / "outside.txt",
      out_ / "absolute.txt",           fs::path("a") / "..",
      fs::path("a") / ".",             fs::path("a") / "",
      fs::path(),                      fs::path(std::string("..\0x", 4)) / "outside.txt",
      fs::path(std::string("a/..\0", 5)),
  };
  for (const fs::path& name : names) {
    auto n = extract(backup_, note(), chosen(), name);
    ASSERT_FALSE(n) << name;
    EXPECT_EQ(n.error().kind(), CoreError::Kind::Io) << name;
  }
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_FALSE(fs::exists(out_ / "absolute.txt"));
  // Several of the names begin with a harmless "a". Its absence shows that the whole name is
  // checked before the first folder is made.
  EXPECT_FALSE(fs::exists(chosen() / "a"));
}

// A link on the way is an error; a link at the file's own name counts as
// taken (a dangling one too) and the file goes beside it.  Nothing is ever
// written through one.
TEST_P(ExtractBelow, LinksAlreadyInTheChosenFolderAreNotFollowed) {
  fs::create_directories(chosen());
  const fs::path elsewhere = out_ / "elsewhere";
  fs::create_directories(elsewhere);
  fixture::write_bytes(elsewhere / "notes.txt", fixture::to_bytes("keep me"));
  fs::create_directory_symlink(elsewhere, chosen() / "Library");
  fs::create_symlink(elsewhere / "notes.txt", chosen() / "notes.txt");
  fs::create_symlink(elsewhere / "new.txt", chosen() / "dangling.txt");
  fs::create_directories(chosen() / "real");
  // Places a link one level below a real folder, so checking only the first part of a path would
  // not be enough.
  fs::create_directory_symlink(elsewhere, chosen() / "real" / "deeper");

  struct Case {
    fs::path relative;
    std::string error;
  };
  const std::vector<Case> cases = {
      {fs::path("Library") / "Notes" / "notes.txt", fmt::format("{}: is a symbolic link", (chosen() / "Library").string())},
      {fs::path("Library") / "notes.txt", fmt::format("{}: is a symbolic link", (chosen() / "Library").string())},
      {fs::path("real") / "deeper" / "notes.txt",
       fmt::format("{}: is a symbolic link", (chosen() / "real" / "deeper").string())},
  };
  for (const Case& c : cases) {
    auto n = extract(backup_, note(), chosen(), c.relative);
    ASSERT_FALSE(n) << c.relative;
    EXPECT_EQ(n.error().kind(), CoreError::Kind::Io);
    // Two paths appear in the message: first the file that was asked for, then the link that
    // stopped it. For real/deeper/notes.txt the second one is chosen/real/deeper.
    EXPECT_EQ(n.error().describe(), fmt::format("io error at {}: {}", (chosen() / c.relative).string(), c.error));
  }
  const std::string tag = note().file_id.substr(0, 8);
  // The same note is asked for under both names. One link leads to an existing file, the other to
  // nothing, and both must give a tagged name.
  for (const std::string& name : std::vector<std::string>{"notes", "dangling"}) {
    auto n = extract(backup_, note(), chosen(), name + ".txt");
    ASSERT_TRUE(n) << describe(n);
    EXPECT_EQ(n->path, chosen() / (name + "-" + tag + ".txt"));
    EXPECT_TRUE(fs::is_symlink(chosen() / (name + ".txt")));
  }
  EXPECT_EQ(text_of(fixture::read_bytes(elsewhere / "notes.txt")), "keep me");
  // The single entry is notes.txt. A write through the dangling link would have added new.txt, and
  // one through the Library link a Notes folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);
}

INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, ExtractBelow, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plain"; });

// The catalogue opens with the password, but the file's own key is wrapped by a class key from a
// different key bag. The error therefore comes at extraction and not at opening.
TEST(ExtractBelowKeys, AKeyThatDoesNotUnwrapCreatesNoFolderAndNoFile) {
  fixture::ScopedTempRoot temp_root;
  TempDir tmp;
  const auto keys = fixture::make_keybag({.password = "pw"});
  // The same password, yet a separate key bag with class keys of its own.
  const auto other = fixture::make_keybag({.password = "pw"});
  const Key256 key = fixture::random_key();
  const std::string rows = fixture::files_row(
      "aa01", "D", "x", 1,
      fixture::file_record_blob(16, 0100644, 3, fixture::wrapped_key_blob(3, other.class_keys.at(3), key), "x"));
  BackupSpec spec;
  spec.password = "pw";
  const auto enc = fixture::encrypt_catalogue(keys, fixture::catalogue_bytes(tmp / "scratch.db", rows));
  const fs::path folder = tmp / "enc";
  fixture::write_backup_folder(folder, spec, enc.manifest_db,
                               {{"BackupKeyBag", keys.keybag}, {"ManifestKey", enc.manifest_key}});
  // The stored file is really there, so the failure can only come from the key and not from a
  // missing file.
  fixture::store_file(folder, "aa01", fixture::encrypt_cbc_raw(key, Bytes(16, 1)));
  backup::Backup b = open_ok(folder, "pw");

  TempDir out;
  auto n = extract(b, found(b, "D", "x"), out / "chosen", fs::path("a") / "x");
  EXPECT_EQ(describe(n), "wrong backup password");
  // The chosen folder exists because held() made it, but "a" does not: the key is unwrapped before
  // anything is created.
  EXPECT_TRUE(fs::is_empty(out / "chosen"));
}

// Rows of one path in one extraction, and names made like the names
// beside taken ones: each file takes its path when it is free, else the
// first free name beside it, counting on where two fileIDs share their
// first eight bytes.
TEST(ExtractNewFile, LaterFilesOfATakenNameGoBesideIt) {
  fixture::ScopedTempRoot temp_root;
  TempDir tmp;
  BackupSpec spec;
  // One entry serves as a pattern. Each row takes a copy of it and puts in its own fileID.
  spec.files.push_back(file("D", "any", "unused"));
  const fs::path folder = fixture::write_backup(tmp.path(), "plain", spec);
  backup::Backup b = open_ok(folder, std::nullopt);
  // The rows build on each other, so their order matters. The third finds x.txt and x-22222222.txt
  // taken and gets "-2". The fourth asks for that tagged name itself and gets a second tag. A
  // leading dot starts no extension, so .profile takes its tag at the end, and archive.tar.gz
  // takes it before .gz only. A fileID under eight characters is used whole, and slashes in a tag
  // become "_".
  const struct {
    fs::path relative;
    std::string file_id;
    fs::path expected;
  } rows[] = {
      {fs::path("a") / "x.txt", "1111111111", fs::path("a") / "x.txt"},
      {fs::path("a") / "x.txt", "2222222222", fs::path("a") / "x-22222222.txt"},
      {fs::path("a") / "x.txt", "2222222233", fs::path("a") / "x-22222222-2.txt"},  // the same first eight
      {fs::path("a") / "x-22222222.txt", "4444444444", fs::path("a") / "x-22222222-44444444.txt"},
      {fs::path("a") / "X.txt", "5555555555", fs::path("a") / "X.txt"},  // another name
      {"README", "66666666", "README"},
      {"README", "77777777", "README-77777777"},
      {".profile", "8888", ".profile"},
      {".profile", "9999", ".profile-9999"},
      {fs::path("b") / "archive.tar.gz", "aaaaaaaaaa", fs::path("b") / "archive.tar.gz"},
      {fs::path("b") / "archive.tar.gz", "../../up", fs::path("b") / "archive.tar-.._.._up.gz"},
  };
  messages::TakenNames taken;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.relative.string() + " " + row.file_id);
    ManifestFile entry = found(b, "D", "any");
    entry.file_id = row.file_id;
    const fs::path stored = backup::resolve_file_path(b, row.file_id);
    // The contents are the fileID, so the last check shows that each output came from its own row
    // and that no earlier file was overwritten.
    fixture::write_bytes(stored, fixture::to_bytes(row.file_id));
    auto n = messages::extract_new_file(b, entry, held(tmp / "chosen"), row.relative, taken);
    // Removed before the assertion, so the stored file is gone even when the row fails.
    fs::remove(stored);
    ASSERT_TRUE(n) << describe(n);
    EXPECT_EQ(n->path, tmp / "chosen" / row.expected);
    EXPECT_EQ(text_of(fixture::read_bytes(n->path)), row.file_id);
  }
}

}  // namespace
