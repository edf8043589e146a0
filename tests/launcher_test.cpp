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
  Launcher() {
    set_dialog_backend(nullptr);
    env_.set("PATH", bin_.path().string());
  }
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
  // Some desktops' xdg-open waits for the application to end.
  launcher("exec /bin/sleep 4 </dev/null >/dev/null 2>&1");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(open_path(out_ / "page.html"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

}  // namespace
}  // namespace qv::platform
