/*
 * Checks the process-wide services of the platform layer against a real file system: reading
 * environment variables, handing out a per-user temporary folder, making opener marks, turning
 * paths into text and asking dialogs. The folder tests clear XDG_RUNTIME_DIR and point TMPDIR at a
 * fresh directory before calling temp_dir(), so what it creates can be listed and compared there.
 * They then plant something at the fixed name and look at what the program does beside it. What
 * must happen at process end is run in a child, whose leavings the parent inspects. The dialog
 * test swaps in a global fake and has to take it out again.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include <functional>
#include <set>

#include "fixture.h"
#include "platform/dialogs.h"
#include "platform/platform.h"
#include "test_env.h"

namespace fs = std::filesystem;
using namespace qv;

namespace {

TEST(Platform, EnvVarIsNothingWhenUnsetOrNotText) {
  fixture::ScopedEnv env;
  env.set("QV_TEST_VAR", std::nullopt);
  EXPECT_EQ(platform::env_var("QV_TEST_VAR"), std::nullopt);
  env.set("QV_TEST_VAR", "C:\\Users\\Ann");
  EXPECT_EQ(platform::env_var("QV_TEST_VAR"), std::optional<std::string>("C:\\Users\\Ann"));
  // The byte 0xFF cannot occur in UTF-8, so a variable that is set but not valid text gives the
  // same answer as one that is unset.
  env.set("QV_TEST_VAR", std::string("bad\xff"));
  EXPECT_EQ(platform::env_var("QV_TEST_VAR"), std::nullopt);
}

TEST(Platform, TempDirIsPrivateAndNotALink) {
  fixture::TempDir tmp;
  fixture::ScopedEnv env;
  env.set("XDG_RUNTIME_DIR", std::nullopt);
  env.set("TMPDIR", tmp.path().string());
  auto held = platform::temp_dir();
  ASSERT_TRUE(held) << held.error();
  const fs::path dir = held->path();
  // lstat does not follow links, so a link to a good folder would fail the S_ISDIR check instead
  // of passing on its target's merits.
  struct stat st {};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(dir.parent_path(), tmp.path());
  EXPECT_EQ(dir.filename(), fmt::format("quorvel-{}", ::getuid()));
  // Asked again while the first result is still held, temp_dir() must accept its own folder and
  // not treat the name as taken.
  EXPECT_EQ(platform::temp_dir()->path(), dir);
}

// Another local user can create the fixed name first.  Whatever stands
// there, the program gets a fresh private folder of its own beside it (the
// same one for the rest of the run) and leaves the name alone.
TEST(Platform, TempDirTakenByAnotherIsReplacedByAFreshPrivateFolder) {
  const std::string fixed = fmt::format("quorvel-{}", ::getuid());
  struct Taken {
    const char* what;
    std::function<void(const fs::path& name, const fs::path& elsewhere)> plant;
  };
  const std::vector<Taken> cases = {
      {"a link to another folder", [](const fs::path& n, const fs::path& e) { fs::create_directory_symlink(e, n); }},
      {"a file", [](const fs::path& n, const fs::path&) { fixture::write_bytes(n, fixture::to_bytes("x")); }},
      {"a folder open to others",
       [](const fs::path& n, const fs::path&) {
         fs::create_directory(n);
         // The mode given at creation is cut by the umask, so the open permissions are set in a
         // separate step.
         fs::permissions(n, fs::perms::all);
       }},
      {"another user's folder",
       [](const fs::path& n, const fs::path&) {
         fs::create_directory(n);
         fs::permissions(n, fs::perms::owner_all);
         // Only the superuser can give a folder away; elsewhere the case
         // is the same as the link's.
         if (::geteuid() != 0 || ::chown(n.c_str(), 65534, 65534) != 0) {
           fs::remove(n);
           fs::create_directory_symlink("/", n);
         }
       }},
  };
  for (const Taken& c : cases) {
    SCOPED_TRACE(c.what);
    fixture::TempDir tmp;
    fixture::TempDir elsewhere;
    fixture::ScopedEnv env;
    env.set("XDG_RUNTIME_DIR", std::nullopt);
    env.set("TMPDIR", tmp.path().string());
    c.plant(tmp / fixed, elsewhere.path());
    // Taken after planting and before the call, so the later comparison covers the planted entry
    // and nothing the program adds.
    const std::string planted = fixture::folder_digest(tmp.path());

    auto held = platform::temp_dir();
    ASSERT_TRUE(held) << held.error();
    const fs::path dir = held->path();
    EXPECT_EQ(dir.parent_path(), tmp.path());
    // The trailing "-" tells the fallback from the fixed name itself, which would also match
    // without it.
    EXPECT_TRUE(dir.filename().string().starts_with(fixed + "-")) << dir;
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(platform::temp_dir()->path(), dir);

    // fs::remove does not delete a folder with contents, so this also requires the fresh folder to
    // be empty. It has to go before the digest is taken again, or its presence would change the
    // result.
    fs::remove(dir);
    EXPECT_EQ(fixture::folder_digest(tmp.path()), planted);
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  }
}

// The fixed name taken, and TMPDIR written with a "/" at its end (or
// through a link): still one fallback folder for the whole run.
TEST(Platform, OneFallbackFolderPerRunHoweverTmpdirIsWritten) {
  fixture::TempDir tmp;
  fixture::ScopedEnv env;
  env.set("XDG_RUNTIME_DIR", std::nullopt);
  fixture::write_bytes(tmp / fmt::format("quorvel-{}", ::getuid()), fixture::to_bytes("taken"));
  fs::create_directory_symlink(tmp.path(), tmp / "link");
  std::set<fs::path> given;
  // Each result goes out of scope at the end of its pass, so the folder has to stay the same
  // without a caller holding it.
  for (const std::string& base : {tmp.path().string() + "/", tmp.path().string(), (tmp / "link").string() + "/",
                                  tmp.path().string() + "//", tmp.path().string() + "/."}) {
    env.set("TMPDIR", base);
    auto dir = platform::temp_dir();
    ASSERT_TRUE(dir) << dir.error();
    // The spellings give different path strings for one folder. Resolving links, doubled slashes
    // and "/." makes the set count folders, not spellings.
    given.insert(fs::weakly_canonical(dir->path()));
  }
  EXPECT_EQ(given.size(), 1u);
  size_t fallbacks = 0;
  // Counting on disk also catches a folder that was created but not returned by any call.
  for (const auto& e : fs::directory_iterator(tmp.path())) {
    if (e.path().filename().string().starts_with(fmt::format("quorvel-{}-", ::getuid()))) ++fallbacks;
  }
  EXPECT_EQ(fallbacks, 1u);
  fs::remove(*given.begin());
}

// The fallback folder goes when the process ends, by exit() or by
// quick_exit(), if nothing is left in it; a file that outlives the run
// (the viewer's, the printout) keeps it.
TEST(Platform, TheFallbackFolderIsRemovedAtExitWhenEmpty) {
  enum class End { Exit, QuickExit };
  for (const End end : {End::Exit, End::QuickExit}) {
    for (const bool keep_a_file : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", end == End::Exit ? "exit" : "quick_exit", keep_a_file ? "a file" : "empty"));
      fixture::TempDir tmp;
      const std::string fixed = fmt::format("quorvel-{}", ::getuid());
      fixture::write_bytes(tmp / fixed, fixture::to_bytes("taken"));
      // The exit has to happen in a child, since it would end the test program. The environment
      // can be changed directly there, because the change dies with the child.
      const int status = fixture::exit_status_in_child([&] {
        ::setenv("TMPDIR", tmp.path().c_str(), 1);
        ::unsetenv("XDG_RUNTIME_DIR");
        auto dir = platform::temp_dir();
        // Status 3 marks a failed temp_dir() apart from the expected 0.
        if (!dir) ::_exit(3);
        if (keep_a_file) fixture::write_bytes(dir->path() / "quorvel-view", fixture::to_bytes("viewed"));
        // Neither exit() nor quick_exit() destroys local objects, so the removal cannot come from
        // the destructor of dir. The two also run separate lists of handlers, so a cleanup
        // registered for one is not run by the other.
        if (end == End::Exit) std::exit(0);
        std::quick_exit(0);
      });
      EXPECT_EQ(status, 0);
      std::set<std::string> left;
      for (const auto& e : fs::directory_iterator(tmp.path())) left.insert(e.path().filename().string());
      if (keep_a_file) {
        ASSERT_EQ(left.size(), 2u);
        // The dereference relies on the size check above: of two distinct names at least one
        // differs from the fixed one, so the search finds something.
        const std::string kept =
            *std::find_if(left.begin(), left.end(), [&](const std::string& n) { return n != fixed; });
        EXPECT_TRUE(kept.starts_with(fixed + "-")) << kept;
        EXPECT_TRUE(fs::exists(tmp / kept / "quorvel-view"));
      } else {
        EXPECT_EQ(left, std::set<std::string>{fixed});
      }
    }
  }
}

TEST(Platform, OpenerMarksDiffer) {
  std::set<std::string> tags;
  for (int i = 0; i < 100; ++i) tags.insert(platform::opener_tag());
  EXPECT_EQ(tags.size(), 100u);
  // rfind with position 0 can match only at the start, so this asks whether the mark begins with
  // the process id.
  EXPECT_EQ(platform::opener_tag().rfind(std::to_string(platform::process_id()), 0), 0u);
}

TEST(Platform, PathToTextReplacesInvalidBytes) {
  EXPECT_EQ(platform::path_to_text(fs::path("/a/ü b#%?")), "/a/ü b#%?");
  // The invalid byte becomes U+FFFD, which is EF BF BD in UTF-8, and the text around it stays. The
  // line above shows that valid non-ASCII letters and characters special in URLs are not escaped.
  EXPECT_EQ(platform::path_to_text(fs::path(std::string("/a/x\xff" "y"))), "/a/x\xEF\xBF\xBDy");
}

TEST(Platform, FakeDialogsAnswerInOrderAndRecordCalls) {
  auto fake = std::make_unique<platform::FakeDialogs>();
  // The plain pointer is taken before ownership moves away, and is good only while the fake stays
  // installed.
  auto* f = fake.get();
  f->folder_answers = {fs::path("/chosen"), std::nullopt};
  platform::set_dialog_backend(std::move(fake));
  EXPECT_EQ(platform::pick_folder("Choose"), std::optional<fs::path>("/chosen"));
  EXPECT_EQ(platform::pick_folder("Again"), std::nullopt);
  // No answer was prepared for saving, and the fake then reports that no file was chosen. The call
  // is recorded all the same.
  EXPECT_EQ(platform::save_file("a.vcf"), std::nullopt);
  EXPECT_TRUE(platform::open_path("/x"));
  EXPECT_EQ(f->calls, (std::vector<std::string>{"pick_folder:Choose", "pick_folder:Again", "save_file:a.vcf", "open:/x"}));
  // Comes after the last use of f, since replacing the backend may destroy the fake. Left
  // installed, it would answer dialogs in later tests.
  platform::set_dialog_backend(nullptr);
}

}  // namespace
