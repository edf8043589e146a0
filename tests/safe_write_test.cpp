// Writing below a chosen folder: links and other entries already there are
// never gone through.
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "fixture.h"
#include "platform/safe_write.h"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so the tests compare with non-empty text
// to notice a missing file.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary, closed at the end of the statement, so the text is in the file before
// the next call looks at it.
void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Gives each test two sibling folders in a fresh directory: one to write below, and one that links
// lead to and where nothing may appear. The constructor body can use both paths because tmp_ is
// already built by then.
class SafeWrite : public ::testing::Test {
 protected:
  SafeWrite() {
    fs::create_directories(chosen());
    fs::create_directories(outside());
  }
  fs::path chosen() const { return tmp_.path() / "chosen"; }
  fs::path outside() const { return tmp_.path() / "outside"; }
  fixture::TempDir tmp_;
};

TEST_F(SafeWrite, CreatesEveryFolderBelowTheBaseAndTheBaseItself) {
  // Neither "new" nor "base" exists yet, so the base has to be created along with its parent.
  const fs::path base = chosen() / "new" / "base";
  auto made = create_folders_below(base, fs::path("a") / "b c" / "d");
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, base / "a" / "b c" / "d");
  EXPECT_TRUE(fs::is_directory(*made));
  // Again: folders already there are entered.
  EXPECT_TRUE(create_folders_below(base, fs::path("a") / "b c" / "d"));
  // An empty relative path names the base itself and is not an error.
  EXPECT_TRUE(create_folders_below(base, fs::path()));
}

TEST_F(SafeWrite, ALinkOrAFileOnTheWayStopsTheWalk) {
  fs::create_symlink(outside(), chosen() / "linked");
  fs::create_directories(chosen() / "real");
  // A link one step further down shows that each component is examined as the walk reaches it, not
  // just the first.
  fs::create_symlink(outside(), chosen() / "real" / "inner");
  write_text(chosen() / "plain", "x");
  // The explicit length of 4 keeps the NUL and the "x" after it in the path. Passed on as a C
  // string, that component would end at the NUL and turn into "..", which is why it must be
  // refused before any system call.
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
  for (const auto& c : cases) {
    auto made = create_folders_below(chosen(), c.relative);
    ASSERT_FALSE(made) << c.relative;
    // The reason is looked up in the message text, so rewording these errors breaks the test.
    EXPECT_NE(made.error().find(c.why), std::string::npos) << made.error();
  }
  EXPECT_TRUE(fs::is_empty(outside()));
}

TEST_F(SafeWrite, TheChosenFolderItselfMayBeALink) {
  // The user's own choice of folder may go through a link; the ban applies to what lies below it.
  fs::create_symlink(outside(), tmp_.path() / "via-link");
  auto made = create_folders_below(tmp_.path() / "via-link", "sub");
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(fs::is_directory(outside() / "sub"));
}

TEST_F(SafeWrite, OpensNewAndTruncatesExistingRegularFiles) {
  const fs::path file = chosen() / "messages.csv";
  // Longer than what is written next, so a missing truncation shows: the file would then read
  // "newolder and longer text".
  write_text(file, "an older and longer text");
  auto fd = open_for_writing(file);
  ASSERT_TRUE(fd) << fd.error();
  ASSERT_EQ(::write(*fd, "new", 3), 3);
  ::close(*fd);
  EXPECT_EQ(read_text(file), "new");

  auto fresh = open_for_writing(chosen() / "fresh.txt");
  ASSERT_TRUE(fresh) << fresh.error();
  ::close(*fresh);
  EXPECT_TRUE(fs::is_regular_file(chosen() / "fresh.txt"));
}

TEST_F(SafeWrite, RefusesLinksPipesFoldersAndLeavesTheirTargetsAlone) {
  write_text(outside() / "target", "keep me");
  fs::create_symlink(outside() / "target", chosen() / "link.csv");
  // A plain creating open would follow this link and make the missing target, which the last check
  // of this test looks for.
  fs::create_symlink(outside() / "missing", chosen() / "dangling.csv");
  // Opening a pipe for writing normally waits for a reader. There is none here, so an open that
  // waits would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((chosen() / "pipe.csv").c_str(), 0600), 0);
  fs::create_directories(chosen() / "folder.csv");
  // The 17 characters of the path are followed by a NUL and an "x", 19 in all. Cut at the NUL, it
  // would name the existing target outside.
  EXPECT_FALSE(open_for_writing(chosen() / std::string("../outside/target\0x", 19)));
  for (const char* name : {"link.csv", "dangling.csv", "pipe.csv", "folder.csv"}) {
    auto fd = open_for_writing(chosen() / name);
    EXPECT_FALSE(fd) << name;
    // Reached with a descriptor only if the check above failed; closing it keeps that failure from
    // leaking one.
    if (fd) ::close(*fd);
  }
  EXPECT_EQ(read_text(outside() / "target"), "keep me");
  EXPECT_FALSE(fs::exists(outside() / "missing"));
}

TEST_F(SafeWrite, ExclusiveRefusesAnyExistingEntry) {
  write_text(chosen() / "taken", "x");
  EXPECT_FALSE(open_for_writing(chosen() / "taken", /*exclusive=*/true));
  // The contents are checked too, because a refusal that comes after truncating would already have
  // destroyed the file.
  EXPECT_EQ(read_text(chosen() / "taken"), "x");
  auto fd = open_for_writing(chosen() / "free", /*exclusive=*/true);
  ASSERT_TRUE(fd) << fd.error();
  ::close(*fd);
}

// Moving a file into place, both ways (the second is for file systems
// that cannot rename without replacing): anything at the name, a link that
// leads nowhere too, stays as it is and the file stays where it was.
TEST_F(SafeWrite, MovesIntoPlaceOnlyWhereNothingIs) {
  using Move = int (*)(const std::string&, const std::string&);
  // Both functions share one contract, 0 or an errno value, so the same steps run on each.
  for (const Move move : {Move(&move_unless_taken), Move(&move_unless_taken_by_holding)}) {
    // The first pass leaves its moved file at "free", which would make the second pass fail, so
    // each starts from an empty folder.
    fs::remove_all(chosen());
    fs::create_directories(chosen());
    write_text(chosen() / "copy", "new");
    write_text(chosen() / "file", "the user's");
    fs::create_directory(chosen() / "folder");
    fs::create_symlink(outside() / "nowhere", chosen() / "dangling");
    for (const char* taken : {"file", "folder", "dangling"}) {
      // An ordinary rename would silently replace the file and the dangling link, and would report
      // a different error for the folder. All three must give EEXIST.
      EXPECT_EQ(move(chosen() / "copy", chosen() / taken), EEXIST) << taken;
    }
    EXPECT_EQ(read_text(chosen() / "file"), "the user's");
    EXPECT_TRUE(fs::is_empty(chosen() / "folder"));
    EXPECT_TRUE(fs::is_symlink(chosen() / "dangling"));
    EXPECT_FALSE(fs::exists(outside() / "nowhere"));
    EXPECT_EQ(read_text(chosen() / "copy"), "new");

    EXPECT_EQ(move(chosen() / "copy", chosen() / "free"), 0);
    EXPECT_EQ(read_text(chosen() / "free"), "new");
    EXPECT_FALSE(fs::exists(chosen() / "copy"));
    // The source went away with the successful move, so this fails for a reason other than a taken
    // name. The next check makes sure that such a failure leaves nothing behind at the new name.
    EXPECT_EQ(move(chosen() / "copy", chosen() / "again"), ENOENT);
    EXPECT_FALSE(fs::exists(chosen() / "again"));
  }
}

TEST_F(SafeWrite, CreatesANewFileOnlyWhereNothingIs) {
  write_text(chosen() / "file", "x");
  fs::create_symlink(outside() / "nowhere", chosen() / "dangling");
  for (const char* taken : {"file", "dangling"}) {
    auto fd = create_new_file(chosen() / taken);
    ASSERT_FALSE(fd) << taken;
    // The error here is an errno number to compare with, unlike the message text that
    // create_folders_below gives.
    EXPECT_EQ(fd.error(), EEXIST);
  }
  EXPECT_EQ(read_text(chosen() / "file"), "x");
  EXPECT_FALSE(fs::exists(outside() / "nowhere"));
  auto fd = create_new_file(chosen() / "free");
  ASSERT_TRUE(fd) << fd.error();
  ::close(*fd);
  EXPECT_TRUE(fs::is_regular_file(chosen() / "free"));
}

// A file without a name gets a name only where nothing is, and is gone
// when closed without one.  Without the privilege to name a descriptor
// directly (most users), it is named through /proc: tried in a child that
// gives the privilege up.
TEST_F(SafeWrite, AFileWithoutANameIsNamedOnlyWhereNothingIs) {
  for (const bool privileged : {true, false}) {
    SCOPED_TRACE(privileged ? "as this user" : "without naming descriptors directly");
    fs::remove_all(chosen());
    fs::create_directories(chosen());
    write_text(chosen() / "taken", "the user's");
    fs::create_symlink(outside() / "nowhere", chosen() / "dangling");
    // A child is used because giving up a capability would otherwise last for the rest of the test
    // program. Test macros in the child would record failures in its own copy of the state, so
    // each step has its own exit status, 10 to 17. Leaving by _exit keeps the child from running
    // on into the parent's checks.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (!privileged) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        // Version 3 splits the capability set over two 32-bit words, hence two elements. They are
        // read first, so that writing them back changes just the one bit.
        __user_cap_data_struct data[2] = {};
        if (::syscall(SYS_capget, &header, data) != 0) ::_exit(10);
        // The capability number picks the word by division and the bit by remainder: number 2
        // gives word 0 and mask 4. Without it the kernel refuses to link a bare descriptor by an
        // empty path.
        data[CAP_DAC_READ_SEARCH / 32].effective &= ~(1u << (CAP_DAC_READ_SEARCH % 32));
        if (::syscall(SYS_capset, &header, data) != 0) ::_exit(11);
      }
      auto fd = create_unnamed_file(chosen());
      if (!fd) ::_exit(12);
      if (::write(*fd, "new", 3) != 3) ::_exit(13);
      // The two refusals come before the success on the same descriptor, so a failed attempt must
      // leave the file intact and still nameable.
      if (link_unless_taken(*fd, chosen() / "taken") != EEXIST) ::_exit(14);
      if (link_unless_taken(*fd, chosen() / "dangling") != EEXIST) ::_exit(15);
      if (link_unless_taken(*fd, chosen() / "named") != 0) ::_exit(16);
      ::close(*fd);
      auto lost = create_unnamed_file(chosen());
      if (!lost) ::_exit(17);
      ::close(*lost);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit status means something only if the child ended normally, so a death by signal is
    // ruled out first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_text(chosen() / "taken"), "the user's");
    EXPECT_TRUE(fs::is_symlink(chosen() / "dangling"));
    EXPECT_FALSE(fs::exists(outside() / "nowhere"));
    EXPECT_EQ(read_text(chosen() / "named"), "new");
    // The three entries are "taken", "dangling" and "named". A fourth would be a leftover of the
    // file closed without a name or of a refused link.
    EXPECT_EQ(std::distance(fs::directory_iterator(chosen()), fs::directory_iterator()), 3);
  }
}

}  // namespace
}  // namespace qv::platform
