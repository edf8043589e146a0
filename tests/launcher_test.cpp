// The launcher with its real backend (platform::open_path): xdg-open is
// looked up on PATH, so scripts of that name stand in for it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "fixture.h"
#include "fixture_export.h"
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

}  // namespace
}  // namespace qv::platform
