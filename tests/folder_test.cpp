// Writing into a folder held open: links and other entries already there
// are never gone through, a folder swapped for a link after it was opened
// is still the one written into, documents replace their name and never
// the bytes at it, and no temporary name outlives the run.
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <vector>

#include "fixture.h"
#include "platform/folder.h"
#include "refused_calls.h"
#include "test_env.h"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

Folder held(const fs::path& path) {
  auto folder = Folder::open(path);
  if (!folder) throw std::runtime_error(folder.error());
  return std::move(*folder);
}

class FolderTest : public ::testing::Test {
 protected:
  FolderTest() {
    fs::create_directories(chosen());
    fs::create_directories(outside());
  }
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  fs::path chosen() const { return tmp_.path() / "chosen"; }
  fs::path outside() const { return tmp_.path() / "outside"; }
  fixture::TempDir tmp_;
};

TEST_F(FolderTest, MakesEveryFolderBelowAndTheChosenOneItself) {
  const fs::path base = chosen() / "new" / "base";
  auto opened = Folder::open(base, /*create=*/true);
  ASSERT_TRUE(opened) << opened.error();
  auto made = opened->folders_below(fs::path("a") / "b c" / "d");
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->path(), base / "a" / "b c" / "d");
  EXPECT_TRUE(fs::is_directory(made->path()));
  // Again: folders already there are entered.
  EXPECT_TRUE(opened->folders_below(fs::path("a") / "b c" / "d"));
  EXPECT_EQ(opened->folders_below(fs::path())->path(), base);
  EXPECT_FALSE(Folder::open(chosen() / "missing"));
}

TEST_F(FolderTest, ALinkOrAFileOnTheWayStopsTheWalk) {
  fs::create_symlink(outside(), chosen() / "linked");
  fs::create_directories(chosen() / "real");
  fs::create_symlink(outside(), chosen() / "real" / "inner");
  write_text(chosen() / "plain", "x");
  const struct {
    fs::path relative;
    const char* why;
  } cases[] = {
      {fs::path("linked") / "sub", "symbolic link"},
      {fs::path("real") / "inner", "symbolic link"},
      {fs::path("plain") / "sub", "not a folder"},
      {fs::path("real") / ".." / ".." / "outside", "\"..\""},
      {fs::path("/etc"), "not a relative path"},
      {fs::path(std::string("..\0x", 4)) / "y", "NUL"},
  };
  const Folder folder = held(chosen());
  for (const auto& c : cases) {
    auto made = folder.folders_below(c.relative);
    ASSERT_FALSE(made) << c.relative;
    EXPECT_NE(made.error().find(c.why), std::string::npos) << made.error();
  }
  EXPECT_EQ(folder.folder("linked").error(), ELOOP);
  EXPECT_EQ(folder.folder("plain").error(), ENOTDIR);
  for (const char* name : {"", ".", "..", "a/b"}) EXPECT_EQ(folder.folder(name).error(), EINVAL) << name;
  EXPECT_EQ(folder.folder(std::string("..\0x", 4)).error(), EINVAL);
  EXPECT_TRUE(fs::is_empty(outside()));
}

TEST_F(FolderTest, TheChosenFolderItselfMayBeALink) {
  fs::create_symlink(outside(), tmp_.path() / "via-link");
  auto made = held(tmp_.path() / "via-link").folders_below("sub");
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(fs::is_directory(outside() / "sub"));
}

// Another user who can write into a shared destination swaps a folder the
// program made for a link to a folder of their choice: everything after
// still goes into the folder that was opened, nothing through the link.
TEST_F(FolderTest, AFolderSwappedForALinkAfterItWasOpenedIsStillTheOneWrittenInto) {
  const Folder top = held(chosen());
  auto chat = top.folder("Chat [1]");
  ASSERT_TRUE(chat);
  fs::rename(chosen() / "Chat [1]", chosen() / "moved away");
  fs::create_directory_symlink(outside(), chosen() / "Chat [1]");

  ASSERT_TRUE(write_document(*chat, "messages.txt", "the export"));
  auto made = chat->create_file("copy.jpg");
  ASSERT_TRUE(made);
  auto sub = chat->folder("attachments");
  ASSERT_TRUE(sub);
  ASSERT_TRUE(write_document(*sub, "a.jpg", "picture"));

  EXPECT_TRUE(fs::is_empty(outside()));
  EXPECT_EQ(read_text(chosen() / "moved away" / "messages.txt"), "the export");
  EXPECT_TRUE(fs::exists(chosen() / "moved away" / "copy.jpg"));
  EXPECT_EQ(read_text(chosen() / "moved away" / "attachments" / "a.jpg"), "picture");
}

// A snapshot of an earlier export made with hard links ("cp -al", as
// rsnapshot makes them), and a user's own file linked in under a document's
// name: writing the document again gives the name new bytes and leaves the
// other names' bytes as they were.
TEST_F(FolderTest, ADocumentReplacesItsNameAndNeverTheBytesThere) {
  write_text(chosen() / "all-messages.csv", "the earlier export");
  fs::create_hard_link(chosen() / "all-messages.csv", outside() / "snapshot.csv");
  ASSERT_TRUE(write_document(held(chosen()), "all-messages.csv", "the new export"));
  EXPECT_EQ(read_text(chosen() / "all-messages.csv"), "the new export");
  EXPECT_EQ(read_text(outside() / "snapshot.csv"), "the earlier export");
  EXPECT_EQ(names_in(chosen()), std::set<std::string>{"all-messages.csv"});

  // A new document, and one whose mode is the caller's.
  ASSERT_TRUE(write_document(held(chosen()), "fresh.txt", "new", 0600));
  struct stat st {};
  ASSERT_EQ(::stat((chosen() / "fresh.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A document that is not finished (a failed write, a program closed) leaves
// the one that was there, whole, and nothing beside it.
TEST_F(FolderTest, AnUnfinishedDocumentLeavesTheOldOneAsItWas) {
  write_text(chosen() / "messages.html", "the old page");
  {
    auto doc = Document::create(held(chosen()), "messages.html");
    ASSERT_TRUE(doc) << doc.error();
    ASSERT_EQ(write_all(doc->fd(), "<html>cut mid-", 14), 0);
  }
  EXPECT_EQ(read_text(chosen() / "messages.html"), "the old page");
  EXPECT_EQ(names_in(chosen()), std::set<std::string>{"messages.html"});

  // A full disk part-way.
  const fixture::ScopedFileSizeLimit full_disk(4);
  auto written = write_document(held(chosen()), "messages.html", "far more than four bytes");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "File too large");
  EXPECT_EQ(read_text(chosen() / "messages.html"), "the old page");
  EXPECT_EQ(names_in(chosen()), std::set<std::string>{"messages.html"});
}

TEST_F(FolderTest, ADocumentRefusesLinksPipesAndFoldersAndLeavesTheirTargetsAlone) {
  write_text(outside() / "target", "keep me");
  fs::create_symlink(outside() / "target", chosen() / "link.csv");
  fs::create_symlink(outside() / "missing", chosen() / "dangling.csv");
  ASSERT_EQ(::mkfifo((chosen() / "pipe.csv").c_str(), 0600), 0);
  fs::create_directories(chosen() / "folder.csv");
  const Folder folder = held(chosen());
  const struct {
    const char* name;
    const char* why;
  } cases[] = {{"link.csv", "is a symbolic link"},
               {"dangling.csv", "is a symbolic link"},
               {"pipe.csv", "is not a regular file"},
               {"folder.csv", "Is a directory"}};
  for (const auto& c : cases) {
    auto doc = Document::create(folder, c.name);
    ASSERT_FALSE(doc) << c.name;
    EXPECT_EQ(doc.error(), c.why);
  }
  EXPECT_FALSE(Document::create(folder, "../outside/target"));
  EXPECT_EQ(read_text(outside() / "target"), "keep me");
  EXPECT_FALSE(fs::exists(outside() / "missing"));
  EXPECT_EQ(names_in(chosen()), (std::set<std::string>{"link.csv", "dangling.csv", "pipe.csv", "folder.csv"}));
}

TEST_F(FolderTest, CreatesANewFileOnlyWhereNothingIs) {
  write_text(chosen() / "file", "x");
  fs::create_symlink(outside() / "nowhere", chosen() / "dangling");
  const Folder folder = held(chosen());
  for (const char* taken : {"file", "dangling"}) {
    auto fd = folder.create_file(taken);
    ASSERT_FALSE(fd) << taken;
    EXPECT_EQ(fd.error(), EEXIST);
  }
  EXPECT_EQ(read_text(chosen() / "file"), "x");
  EXPECT_FALSE(fs::exists(outside() / "nowhere"));
  EXPECT_TRUE(folder.create_file("free"));
  EXPECT_TRUE(fs::is_regular_file(chosen() / "free"));
}

// Moving a file into place: anything at the name, a link that leads
// nowhere too, stays as it is and the file stays where it was.  `seen` is
// 0 when all held; else the first check that failed.
int moves_only_where_nothing_is(const fs::path& chosen, const fs::path& outside) {
  fs::remove_all(chosen);
  fs::create_directories(chosen);
  write_text(chosen / "copy", "new");
  write_text(chosen / "file", "the user's");
  fs::create_directory(chosen / "folder");
  fs::create_symlink(outside / "nowhere", chosen / "dangling");
  fs::create_directories(chosen / "elsewhere");
  const Folder folder = held(chosen);
  const Folder elsewhere = held(chosen / "elsewhere");
  for (const char* taken : {"file", "folder", "dangling"}) {
    if (folder.move_unless_taken("copy", folder, taken) != EEXIST) return 1;
  }
  if (read_text(chosen / "file") != "the user's" || !fs::is_empty(chosen / "folder")) return 2;
  if (!fs::is_symlink(chosen / "dangling") || fs::exists(outside / "nowhere")) return 3;
  if (read_text(chosen / "copy") != "new") return 4;
  if (folder.move_unless_taken("copy", elsewhere, "free") != 0) return 5;
  if (read_text(chosen / "elsewhere" / "free") != "new" || fs::exists(chosen / "copy")) return 6;
  if (folder.move_unless_taken("copy", folder, "again") != ENOENT || fs::exists(chosen / "again")) return 7;
  return 0;
}

TEST_F(FolderTest, MovesIntoPlaceOnlyWhereNothingIs) {
  EXPECT_EQ(moves_only_where_nothing_is(chosen(), outside()), 0);
  // A file system that cannot rename without replacing takes the name with
  // a file of its own first.
  EXPECT_EXIT(
      {
        if (!fixture::refuse_calls({{__NR_renameat2, 4, RENAME_NOREPLACE, RENAME_NOREPLACE, EINVAL}})) std::_Exit(20);
        std::_Exit(moves_only_where_nothing_is(chosen(), outside()));
      },
      ::testing::ExitedWithCode(0), "");
}

// A file without a name gets a name only where nothing is, and is gone
// when closed without one.  Without the privilege to name a descriptor
// directly (most users before Linux 6.10), it is named through /proc:
// tried in a child that gives the privilege up.
TEST_F(FolderTest, AFileWithoutANameIsNamedOnlyWhereNothingIs) {
  for (const bool privileged : {true, false}) {
    SCOPED_TRACE(privileged ? "as this user" : "without naming descriptors directly");
    fs::remove_all(chosen());
    fs::create_directories(chosen());
    write_text(chosen() / "taken", "the user's");
    fs::create_symlink(outside() / "nowhere", chosen() / "dangling");
    const int status = fixture::exit_status_in_child([&] {
      if (!privileged) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        if (::syscall(SYS_capget, &header, data) != 0) ::_exit(10);
        data[CAP_DAC_READ_SEARCH / 32].effective &= ~(1u << (CAP_DAC_READ_SEARCH % 32));
        if (::syscall(SYS_capset, &header, data) != 0) ::_exit(11);
      }
      const Folder folder = held(chosen());
      auto fd = folder.create_unnamed_file();
      if (!fd) ::_exit(12);
      if (::write(fd->get(), "new", 3) != 3) ::_exit(13);
      if (folder.link_unless_taken(fd->get(), "taken") != EEXIST) ::_exit(14);
      if (folder.link_unless_taken(fd->get(), "dangling") != EEXIST) ::_exit(15);
      if (folder.link_unless_taken(fd->get(), "named") != 0) ::_exit(16);
      fd->reset();
      if (!folder.create_unnamed_file()) ::_exit(17);
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_text(chosen() / "taken"), "the user's");
    EXPECT_TRUE(fs::is_symlink(chosen() / "dangling"));
    EXPECT_FALSE(fs::exists(outside() / "nowhere"));
    EXPECT_EQ(read_text(chosen() / "named"), "new");
    EXPECT_EQ(names_in(chosen()), (std::set<std::string>{"taken", "dangling", "named"}));
  }
}

// Where a file without a name can be made but never named (no privilege,
// no /proc), or cannot be made at all (vfat, NFS...), none is made:
// documents and copies go through temporary names, which leave nothing
// once they are done or dropped.
TEST_F(FolderTest, WithoutFilesWithoutNamesDocumentsGoThroughTemporaryNames) {
  for (bool (*const refuse)() : {&fixture::refuse_naming_descriptors, &fixture::refuse_files_without_names}) {
    EXPECT_EXIT(
        {
          if (!refuse()) std::_Exit(20);
          const fs::path dir = chosen();
          write_text(dir / "doc.txt", "old");
          const Folder folder = held(dir);
          auto unnamed = folder.create_unnamed_file();
          if (unnamed || unnamed.error() != EOPNOTSUPP) std::_Exit(1);
          if (!write_document(folder, "doc.txt", "new")) std::_Exit(2);
          if (read_text(dir / "doc.txt") != "new") std::_Exit(3);
          {
            auto doc = Document::create(folder, "doc.txt");
            if (!doc || write_all(doc->fd(), "cut", 3) != 0) std::_Exit(4);
            if (temporary_files() != 1 || names_in(dir).size() != 2) std::_Exit(5);
          }
          if (temporary_files() != 0 || names_in(dir) != std::set<std::string>{"doc.txt"}) std::_Exit(6);
          if (read_text(dir / "doc.txt") != "new") std::_Exit(7);
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

enum class End { Exit, QuickExit };

// Runs `body(end)` in a child process that then ends by exit() or by
// quick_exit() (the program closed during an export), into an empty chosen
// folder each time, and expects it to end well and leave that folder empty.
void expect_nothing_left_by_either_end(const fs::path& chosen, const std::function<void(End)>& body) {
  for (const End end : {End::Exit, End::QuickExit}) {
    SCOPED_TRACE(end == End::Exit ? "exit" : "quick_exit");
    fs::remove_all(chosen);
    fs::create_directories(chosen);
    const int status = fixture::exit_status_in_child([&] {
      body(end);
      if (end == End::Exit) std::exit(0);
      std::quick_exit(0);
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(fs::is_empty(chosen)) << fmt::format("{}", fmt::join(names_in(chosen), ", "));
  }
}

// Temporaries made in a child and never dropped, as a copy's are when the
// process ends during it.
const Folder* g_folder = nullptr;
std::vector<TemporaryFile>* g_kept = nullptr;
void keep_a_new_temporary() {
  if (auto made = TemporaryFile::create(*g_folder)) g_kept->push_back(std::move(*made));
}
void keep_temporaries_in(const fs::path& folder) {
  g_folder = new Folder(held(folder));
  g_kept = new std::vector<TemporaryFile>;
}

// A temporary name the process still has when it ends is removed.
TEST_F(FolderTest, NoTemporaryNameOutlivesTheProcess) {
  expect_nothing_left_by_either_end(chosen(), [&](End) {
    keep_temporaries_in(chosen());
    keep_a_new_temporary();
    if (g_kept->size() != 1 || write_all(g_kept->back().fd(), "half a copy", 11) != 0) ::_exit(10);
    if (names_in(chosen()).size() != 1) ::_exit(11);
  });
}

// Once the names were removed at the end, no new one is made to outlive the
// process.  A late exit handler stands for a copy still running on a worker
// meanwhile: registered before the first temporary, it runs after the
// removal (handlers run in the reverse order).
TEST_F(FolderTest, NoTemporaryNameIsMadeOnceTheProcessRemovedItsOwn) {
  expect_nothing_left_by_either_end(chosen(), [&](End end) {
    keep_temporaries_in(chosen());
    if ((end == End::Exit ? std::atexit : std::at_quick_exit)(keep_a_new_temporary) != 0) ::_exit(10);
    keep_a_new_temporary();
    if (names_in(chosen()).size() != 1) ::_exit(11);
  });
}

TEST_F(FolderTest, PrivateFoldersAreOursAndClosedToOthers) {
  const Folder folder = held(chosen());
  auto made = folder.private_folder("mine");
  ASSERT_TRUE(made) << made.error();
  struct stat st {};
  ASSERT_EQ(::lstat((chosen() / "mine").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(folder.private_folder("mine"));  // again: the same folder

  fs::create_directory(chosen() / "open");
  fs::permissions(chosen() / "open", fs::perms::all);
  fs::create_directory_symlink(outside(), chosen() / "link");
  write_text(chosen() / "file", "x");
  for (const auto& [name, why] : {std::pair{"open", "exists and is not a private folder"},
                                   std::pair{"link", "exists and is not a private folder"},
                                   std::pair{"file", "Not a directory"}}) {
    auto refused = folder.private_folder(name);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error(), why);
  }
}

}  // namespace
}  // namespace qv::platform
