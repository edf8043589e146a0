// gui_pages_bench: the Backups page and the Backup Extractor on a large
// catalogue, frame by frame.
//
//   build/rel/bench/gui/gui_pages_bench [catalogue files, default 300000] [frames, default 300]
//
// A home folder holds 20 backups: one synthetic backup whose catalogue has
// the given number of further files in other domains (a sixth of them, 50,000
// for the default, in CameraRollDomain) and 19 small ones.  The program's
// App opens the large one, as at start-up (it is the newest), and draws its
// frames in a headless ImGui context (the program's fonts, 1280 x 820, no
// window or renderer: NewFrame, App::update, Render, all of a frame's CPU
// work but the upload to the GPU).  Measured, each as wall-clock time and
// the UI thread's CPU time:
//   - the first Backup Extractor frame, which loads the domain list;
//   - a click on CameraRollDomain: its listing and the next frame;
//   - frames with no file filter, and with two filters typed, one matching
//     many entries and one matching a few;
//   - Backups page frames with the large backup open (the catalogue is
//     counted in the first of them) and with a small one open;
//   - the COUNT(*) on the large catalogue alone, which the page would pay in
//     every frame if it did not keep the count.
// The budgets: domain list and domain click under 300 ms, extractor frames
// under 16 ms, Backups page frames under 2 ms.
#include <imgui.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <vector>

#include <fmt/format.h>

#include "app/app.h"
#include "headless_screen.h"
#include "bench_util.h"
#include "fixture.h"
#include "fixture_gui.h"
#include "fixture_scale.h"
#include "views/extractor.h"

namespace {

using qv::app::App;
using qv::app::Section;
namespace fs = std::filesystem;

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Cost {
  double wall_ms = 0;
  double cpu_ms = 0;
};

template <typename F>
Cost measure(F&& f) {
  const double cpu0 = thread_cpu_seconds();
  const auto t0 = qv::bench::Clock::now();
  f();
  return {qv::bench::seconds_since(t0) * 1e3, (thread_cpu_seconds() - cpu0) * 1e3};
}

using Screen = qv::app::HeadlessScreen;

// `frames` frames after a few that settle the layout; per-frame figures.
void frames(Screen& screen, App& app, int count, const char* what) {
  for (int i = 0; i < 3; ++i) screen.frame(app);
  std::vector<double> wall, cpu;
  for (int i = 0; i < count; ++i) {
    const Cost c = measure([&] { screen.frame(app); });
    wall.push_back(c.wall_ms);
    cpu.push_back(c.cpu_ms);
  }
  auto stats = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const double mean = std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
    return fmt::format("mean {:.3f}  p99 {:.3f}  max {:.3f}", mean, v[v.size() * 99 / 100], v.back());
  };
  fmt::print("  {:<58} CPU ms: {}   wall ms: {}\n", what, stats(cpu), stats(wall));
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t catalogue = argc > 1 ? std::strtoll(argv[1], nullptr, 10) : 300000;
  const int count = argc > 2 ? std::atoi(argv[2]) : 300;

  qv::fixture::TempDir home;
  const fs::path root = qv::fixture::standard_backup_root(home.path());
  const auto t0 = qv::bench::Clock::now();
  qv::fixture::ScaleSpec spec;
  spec.conversations = 20;
  spec.messages = 400;
  spec.catalogue_files = catalogue;
  spec.catalogue_contents = qv::fixture::ScaleFiles::None;
  spec.device_name = "Large iPhone";
  const auto large = qv::fixture::write_scale_backup(root, spec);
  for (int i = 0; i < 19; ++i) {
    qv::fixture::GuiBackupSpec small;
    small.device_name = fmt::format("iPhone {}", i + 1);
    small.unique_id = fmt::format("00008101-{:016}", i);
    small.conversations = 3;
    small.messages_per_conversation = 4;
    small.date = qv::Timestamp::from_civil(2023, 1 + i % 12, 1 + i);
    if (i % 4 == 0) small.password = "pw";
    qv::fixture::write_gui_backup(root, fmt::format("small-{:02}", i), small);
  }
  fmt::print("fixture: 20 backups, the large one with {} catalogue entries, written in {:.1f} s\n",
             large.catalogue_entries, qv::bench::seconds_since(t0));

  ::setenv("USERPROFILE", home.path().c_str(), 1);
  ::unsetenv("APPDATA");
  Screen screen;
  App app = App::create();
  if (!app.loaded_backup || app.loaded_backup->backup.info.path != large.folder || app.backups.size() != 20) {
    std::fprintf(stderr, "the large backup did not open first\n");
    return 1;
  }

  fmt::print("Backup Extractor ({} catalogue entries):\n", large.catalogue_entries);
  app.section = Section::BackupExtractor;
  const Cost first = measure([&] { screen.frame(app); });
  fmt::print("  first frame, loading the domain list ({} domains)        wall {:.1f} ms, CPU {:.1f} ms\n",
             app.extractor.domains->size(), first.wall_ms, first.cpu_ms);
  const double process_cpu0 = qv::bench::cpu_seconds();
  const Cost click = measure([&] {
    qv::views::extractor::select_domain(app, "CameraRollDomain");
    screen.frame(app);
  });
  const double process_cpu_ms = (qv::bench::cpu_seconds() - process_cpu0) * 1e3;
  fmt::print("  click on CameraRollDomain ({} entries) and its frame   wall {:.1f} ms, CPU {:.1f} ms "
             "(UI thread), {:.1f} ms (all threads)\n",
             app.extractor.files.size(), click.wall_ms, click.cpu_ms, process_cpu_ms);
  frames(screen, app, count, "frames, no file filter");
  for (const char* filter : {"img_1", "0042.JPG"}) {
    app.extractor.file_filter = filter;
    const size_t listed =
        qv::views::extractor::listed_indexes(app.extractor.files_lower, app.extractor.file_filter).size();
    frames(screen, app, count, fmt::format("frames, filter \"{}\" ({} listed)", filter, listed).c_str());
  }

  fmt::print("Backups page (20 backups):\n");
  app.section = Section::Backups;
  const Cost counted = measure([&] { screen.frame(app); });
  fmt::print("  first frame, counting the large catalogue                  wall {:.1f} ms, CPU {:.1f} ms\n",
             counted.wall_ms, counted.cpu_ms);
  frames(screen, app, count, "frames, the large backup open");
  std::vector<double> counts;
  for (int i = 0; i < count; ++i) {
    counts.push_back(measure([&] {
                       if (!qv::backup::count_files(app.loaded_backup->backup)) std::abort();
                     }).wall_ms);
  }
  std::sort(counts.begin(), counts.end());
  fmt::print("  COUNT(*) on {} rows alone                               wall ms: median {:.3f}  max {:.3f}\n",
             large.catalogue_entries, counts[counts.size() / 2], counts.back());
  for (size_t i = 0; i < app.backups.size(); ++i) {
    if (!app.backups[i].is_encrypted && app.backups[i].path != large.folder) {
      app.open_backup(i, std::nullopt);
      break;
    }
  }
  frames(screen, app, count, "frames, a small backup open");
  return 0;
}
