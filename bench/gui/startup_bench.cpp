// gui_startup_bench: how long the program takes, warm, from App::create to
// its first frame on a phone's worth of data: discovery (the folder size
// included), opening the backup, the address book, the message database and
// the chat list, then the first frame on the Messages page, in a headless
// ImGui context with the program's fonts (built once before, as they do not
// depend on the backup; their time is printed apart).  Target: under 1 s.
//
//   build/bench/gui/gui_startup_bench [--keep DIR] [--repeats N]
//
// The backup is bench::phone_spec() (2,000 conversations, 500,000 message
// rows, 260,003 stored files), written into a temporary folder first (about
// 45 s) or kept in DIR with --keep (the same DIR as phone_bench's), and
// linked into a home folder's standard backup root.  The best of N runs
// (default 5), each with a new App.
#include <imgui.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "app/app.h"
#include "bench_util.h"
#include "fixture.h"
#include "fixture_gui.h"
#include "headless_screen.h"

namespace fs = std::filesystem;
using qv::bench::Clock;
using qv::bench::cpu_seconds;
using qv::bench::seconds_since;

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const auto args = qv::bench::parse_bench_args(argc, argv);
  if (!args || !args->rest.empty()) {
    std::fprintf(stderr, "usage: gui_startup_bench [--keep DIR] [--repeats N]\n");
    return 2;
  }
  const int repeats = args->repeats;
  const std::optional<fs::path>& keep = args->keep;
  const qv::bench::BenchBackup made(qv::bench::phone_spec(), keep);
  qv::fixture::TempDir home;
  const fs::path root = qv::fixture::standard_backup_root(home.path());
  fs::create_directories(root);
  fs::create_directory_symlink(made.folder(), root / made.folder().filename());
  ::setenv("USERPROFILE", home.path().c_str(), 1);
  ::unsetenv("APPDATA");

  auto start = Clock::now();
  qv::app::HeadlessScreen screen;
  std::printf("fonts and context (not counted): %.3f s\n", seconds_since(start));

  double best = 1e300, best_cpu = 1e300, best_create = 0;
  size_t chats = 0;
  for (int r = 0; r < repeats; ++r) {
    const double cpu = cpu_seconds();
    start = Clock::now();
    auto app = std::make_unique<qv::app::App>(qv::app::App::create());
    const double created = seconds_since(start);
    screen.frame(*app);
    const double total = seconds_since(start);
    if (!app->loaded_backup) {
      std::fprintf(stderr, "the backup did not open\n");
      return 1;
    }
    chats = app->loaded_backup->chats.size();
    if (total < best) best_create = created;
    best = std::min(best, total);
    best_cpu = std::min(best_cpu, cpu_seconds() - cpu);
  }
  std::printf("start-up (discovery, open, contacts, chat list, first frame), %zu conversations, best of %d: %.3f s "
              "(of which App::create %.3f s; CPU %.3f s); target under 1 s: %s\n",
              chats, repeats, best, best_create, best_cpu, best < 1.0 ? "ok" : "OVER");
  return 0;
}
