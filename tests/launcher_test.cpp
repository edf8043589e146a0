// The launcher with its real backend (platform::open_path): xdg-open is
// looked up on PATH, so scripts of that name stand in for it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "fixture.h"
#include "fixture_export.h"
#include "no_new_threads.h"
#include "platform/dialogs.h"
#include "test_env.h"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;

class Launcher : public ::testing::Test {
 protected:
  // The launchers here answer at once, but a busy machine may take its
  // time to start them: the wait for their answer only bounds a hang.
  Launcher() {
    set_dialog_backend(nullptr);
    set_launcher_answer_wait(std::chrono::minutes(2));
    env_.set("PATH", bin_.path().string());
  }
  ~Launcher() override { set_launcher_answer_wait(std::nullopt); }
  // xdg-open as a /bin/sh script with `body` (only the shell's own
  // commands are on PATH).
  void launcher(const std::string& body) {
    const fs::path p = bin_ / "xdg-open";
    fixture::write_bytes(p, fixture::to_bytes("#!/bin/sh\n" + body + "\n"));
    fs::permissions(p, fs::perms::owner_all);
  }

  fixture::TempDir bin_;
  fixture::TempDir out_;
  fixture::ScopedEnv env_;
};

TEST_F(Launcher, ThePathReachesTheLauncherAsItIs) {
  const fs::path got = out_ / "argument";
  launcher("printf '%s' \"$1\" > '" + got.string() + "'");
  const fs::path page = out_ / "Family; $(rm -rf x) [2]" / "messages.html";
  EXPECT_TRUE(open_path(page));
  EXPECT_EQ(fixture::read_text(got), page.string());
}

TEST_F(Launcher, AFailureTheLauncherReportsIsOne) {
  for (const char* status : {"3", "4", "1"}) {
    launcher(std::string("exit ") + status);
    EXPECT_FALSE(open_path(out_ / "page.html")) << status;
  }
}

TEST_F(Launcher, NoLauncherIsAFailure) { EXPECT_FALSE(open_path(out_ / "page.html")); }

TEST_F(Launcher, ALauncherStillRunningCountsAsStarted) {
  // Some desktops' xdg-open waits for the application to end.  This one
  // would report a failure when it ends, long after the wait: the call
  // answers from its still running.
  set_launcher_answer_wait(std::chrono::milliseconds(100));
  launcher("exec </dev/null >/dev/null 2>&1; /bin/sleep 60; exit 3");
  EXPECT_TRUE(open_path(out_ / "page.html"));
}

// Zombie children of this process: launchers that ended and were not
// reaped.
int zombie_children() {
  int zombies = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "pid (name) S ppid ...": the name may hold anything but ends at the
    // last ")".
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    const char state = stat[close + 2];
    const long parent = std::strtol(stat.c_str() + close + 4, nullptr, 10);
    if (state == 'Z' && parent == ::getpid()) ++zombies;
  }
  return zombies;
}

TEST_F(Launcher, ALauncherLeftRunningIsReapedOnceItEndsWithoutAThreadOfItsOwn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!fixture::forbid_new_threads()) std::_Exit(2);
        set_launcher_answer_wait(std::chrono::milliseconds(50));
        launcher("exec </dev/null >/dev/null 2>&1; /bin/sleep 0.5");
        if (!open_path(out_ / "page.html")) std::_Exit(3);
        // It ends after its call returned...
        for (int i = 0; i < 6000 && zombie_children() == 0; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (zombie_children() != 1) std::_Exit(4);
        // ...and the next launch reaps it.
        set_launcher_answer_wait(std::chrono::minutes(2));
        launcher("exit 0");
        if (!open_path(out_ / "page.html")) std::_Exit(5);
        std::_Exit(zombie_children() == 0 ? 0 : 6);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qv::platform
