// gui_frame_bench: the CPU time of one frame of App::update.
//
// The frame is drawn in a headless ImGui context (the program's fonts, a
// 1280 x 820 display, no window and no renderer): ImGui::NewFrame,
// App::update, ImGui::Render, which is all the CPU work of a frame but the
// GL backend's upload of the draw lists.  Two backups are loaded, each as
// the program would after "Unlock" or a pick in the sidebar:
//   sample  the plain sample backup (tools/make_sample_backups): 13
//           conversations, 342 messages, contacts, calls, media
//   large   a synthetic backup of 2,000 conversations, 12 messages each
//   scale   the scale backup of fixture_scale.h: 2,000 conversations,
//           500,000 message rows (5,500 recently deleted or edited), 3,000
//           contacts, 20,000 calls
// and the frame is measured on the Messages page (the one shown at start),
// the Backups page and a placeholder page, and with the scale backup on the
// Recovered, Phone and Contacts pages with their whole lists, once with an
// empty search and once with "an" typed (it matches enough entries to fill
// the page, and the filter still looks at every entry).  The pages' first
// frame (the scan, reading the call history) is drawn before measuring.
// The budget is 4 ms of CPU per frame.
//
//   build/bench/gui/gui_frame_bench [--benchmark_repetitions=5]
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <cstdlib>
#include <map>
#include <memory>

#include "app/app.h"
#include "headless_screen.h"
#include "fixture.h"
#include "fixture_gui.h"
#include "fixture_sample.h"
#include "fixture_scale.h"

namespace {

using qv::app::App;
using qv::app::Section;

struct Loaded {
  qv::fixture::TempDir home;
  std::unique_ptr<App> app;
};

// One UiFonts and context for the whole run.
qv::app::HeadlessScreen& screen() {
  static qv::app::HeadlessScreen s;
  return s;
}

enum class Backup { Sample, Large, Scale };

// The app with the backup loaded, made once per backup.  App::create opens
// the newest backup found, which is the plain sample for the samples.
App& loaded_app(Backup which) {
  static std::map<Backup, std::unique_ptr<Loaded>> cache;
  auto& slot = cache[which];
  if (!slot) {
    screen();
    slot = std::make_unique<Loaded>();
    const auto root = qv::fixture::standard_backup_root(slot->home.path());
    if (which == Backup::Sample) {
      qv::fixture::write_sample_backups(root);
    } else if (which == Backup::Large) {
      qv::fixture::GuiBackupSpec spec;
      spec.conversations = 2000;
      qv::fixture::write_gui_backup(root, "backup", spec);
    } else {
      qv::fixture::ScaleSpec spec;
      spec.conversations = 2000;
      spec.messages = 500000;
      spec.contacts = 3000;
      spec.calls = 20000;
      spec.folder_name = "scale";
      qv::fixture::write_scale_backup(root, spec);
    }
    ::setenv("USERPROFILE", slot->home.path().c_str(), 1);
    ::unsetenv("APPDATA");
    slot->app = std::make_unique<App>(App::create());
    if (!slot->app->loaded_backup) std::abort();
  }
  return *slot->app;
}

void frame(App& app) { screen().frame(app); }

void BM_Frame(benchmark::State& state, Backup backup, Section section) {
  App& app = loaded_app(backup);
  app.section = section;
  for (int i = 0; i < 3; ++i) frame(app);  // the first frames lay things out
  for (auto _ : state) {
    frame(app);
    benchmark::DoNotOptimize(ImGui::GetDrawData());
  }
  state.counters["conversations"] = static_cast<double>(app.loaded_backup->chats.size());
}

// A page of the scale backup with its whole list and `search` typed into
// its search field; on the Contacts page a contact is chosen.
void BM_PageFrame(benchmark::State& state, Section section, const char* search) {
  App& app = loaded_app(Backup::Scale);
  app.section = section;
  app.recovered.filter = search;
  app.phone.query = search;
  app.contacts.query = search;
  app.contacts.selected_contact = 0;
  for (int i = 0; i < 3; ++i) frame(app);  // the first frame scans or reads the history
  for (auto _ : state) {
    frame(app);
    benchmark::DoNotOptimize(ImGui::GetDrawData());
  }
  if (app.recovered.items) state.counters["finds"] = static_cast<double>(app.recovered.items->size());
  state.counters["contacts"] = static_cast<double>(app.loaded_backup->db.address_book.contacts.size());
}

// The Recovered page's first frame after its scan, without the scan: the
// lower-cased texts of every find made and every card measured.
void BM_RecoveredFirstFrame(benchmark::State& state) {
  App& app = loaded_app(Backup::Scale);
  app.section = Section::Recovered;
  app.recovered.filter.clear();
  for (int i = 0; i < 3; ++i) frame(app);
  for (auto _ : state) {
    app.recovered.cards.reset();
    frame(app);
  }
}
BENCHMARK(BM_RecoveredFirstFrame)->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(BM_PageFrame, scale_recovered, Section::Recovered, "")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_PageFrame, scale_recovered_an, Section::Recovered, "an")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_PageFrame, scale_phone, Section::Phone, "")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_PageFrame, scale_phone_an, Section::Phone, "an")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_PageFrame, scale_contacts, Section::Contacts, "")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_PageFrame, scale_contacts_an, Section::Contacts, "an")->Unit(benchmark::kMicrosecond);

BENCHMARK_CAPTURE(BM_Frame, sample_messages, Backup::Sample, Section::Messages)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Frame, sample_backups, Backup::Sample, Section::Backups)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Frame, sample_placeholder, Backup::Sample, Section::WhatsApp)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Frame, large_messages, Backup::Large, Section::Messages)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Frame, large_backups, Backup::Large, Section::Backups)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Frame, large_placeholder, Backup::Large, Section::WhatsApp)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
