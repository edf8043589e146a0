// gui_messages_bench: the Messages page on a phone's worth of messages.
//
// The scale backup (tests/support/fixture_scale.h): 2,000 conversations,
// 500,000 message rows of which 100,000 in one conversation (a group of
// three), 20,000 picture attachments with small real JPEG files, 2,000
// contacts.  It is opened as the program opens it (App::create finds it
// under USERPROFILE) and frames are drawn headless (the program's fonts, a
// 1280 x 820 display, no window, no renderer): ImGui::NewFrame,
// App::update, ImGui::Render, all the CPU work of a frame but the GL
// upload.  Figures, each the thread's CPU time per frame (wall time beside):
//
//   1. list, typing    the conversation list over 2,000 conversations while
//                      a query is typed, one character per frame (names and
//                      phone-like queries); target under 2 ms a frame.
//   2. open            loading the 100,000-message conversation and the
//                      frames until every message is measured (those in
//                      view at once, the others a few milliseconds' worth a
//                      frame); then the details panel opening and closing
//                      (all measured again at the new width) and a search
//                      typed in the conversation.
//   3. at the end      the page showing the end of that conversation, once
//                      the pictures in view are decoded; target under 4 ms.
//   4. scroll          a scripted scroll from the top to the bottom, half a
//                      view per frame; no frame over 16 ms but those that
//                      decode a thumbnail.
//
//   build/rel/bench/gui/gui_messages_bench [--keep DIR]
//
// --keep DIR writes the backup into DIR once and reuses it on later runs.
#include <imgui.h>
#include <imgui_internal.h>
#include <time.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/app.h"
#include "headless_screen.h"
#include "fixture.h"
#include "fixture_gui.h"
#include "fixture_scale.h"

namespace {

namespace fs = std::filesystem;
using qv::app::App;
using Clock = std::chrono::steady_clock;

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

long rss_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6) / 1024;
  }
  return -1;
}

struct FrameTime {
  double cpu = 0;
  double wall = 0;
};

FrameTime frame(qv::app::HeadlessScreen& screen, App& app) {
  const double cpu0 = thread_cpu_ms();
  const auto wall0 = Clock::now();
  screen.frame(app);
  return FrameTime{thread_cpu_ms() - cpu0, std::chrono::duration<double, std::milli>(Clock::now() - wall0).count()};
}

struct Stats {
  std::vector<double> cpu, wall;
  void add(FrameTime t) {
    cpu.push_back(t.cpu);
    wall.push_back(t.wall);
  }
  static double at(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
  }
  void print(const char* what, double target) const {
    fmt::print("  {:<34} {:6} frames  CPU median {:6.2f}  p95 {:6.2f}  max {:6.2f} ms   wall max {:6.2f} ms{}\n", what,
               cpu.size(), at(cpu, 0.5), at(cpu, 0.95), at(cpu, 1.0), at(wall, 1.0),
               target > 0 ? fmt::format("   target {} ms: {}", target, at(cpu, 1.0) < target ? "ok" : "OVER") : "");
    std::fflush(stdout);
  }
};

ImGuiWindow* window_named(const char* part) {
  for (ImGuiWindow* w : GImGui->Windows) {
    if (w->Active && std::string_view(w->Name).find(part) != std::string_view::npos) return w;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<fs::path> keep;
  bool open_only = false;  // for profiling the first frames
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--keep" && i + 1 < argc) keep = argv[i + 1];
    if (std::string_view(argv[i]) == "--open-only") open_only = true;
  }

  std::optional<qv::fixture::TempDir> temp;
  const fs::path home = keep ? *keep : (temp.emplace(), temp->path());
  const fs::path root = qv::fixture::standard_backup_root(home);
  qv::fixture::ScaleSpec spec;
  spec.messages_per_conversation.assign(2000, 200);
  spec.messages_per_conversation[0] = 100000;
  spec.messages_per_conversation[1] = 100;  // 500,000 rows in all
  spec.attachments = 20000;
  spec.attachment_files = qv::fixture::ScaleFiles::Pictures;
  spec.contacts = 2000;
  spec.folder_name = "scale";
  const auto marker = root / "scale" / "Status.plist";
  const auto build_start = Clock::now();
  if (!fs::exists(marker)) {
    fmt::print("writing the scale backup into {} ...\n", root.string());
    std::fflush(stdout);
    const auto made = qv::fixture::write_scale_backup(root, spec);
    fmt::print("  {} conversations, {} message rows, {} attachments in {:.1f} s\n", made.chats.size(),
               made.message_rows, made.attachments,
               std::chrono::duration<double>(Clock::now() - build_start).count());
  }
  ::setenv("USERPROFILE", home.c_str(), 1);
  ::unsetenv("APPDATA");
  ::setenv("TZ", "UTC", 1);

  qv::app::HeadlessScreen screen;
  auto open_start = Clock::now();
  App app = App::create();
  if (!app.loaded_backup) {
    fmt::print("the scale backup did not open\n");
    return 1;
  }
  fmt::print("opened: {} conversations in {:.0f} ms, RSS {} MB\n", app.loaded_backup->chats.size(),
             std::chrono::duration<double, std::milli>(Clock::now() - open_start).count(), rss_mb());
  ImGui::GetIO().MousePos = ImVec2(-1, -1);
  for (int i = 0; i < 5; ++i) frame(screen, app);

  // 1. The list while a query is typed.
  if (!open_only) {
    const char* typed[] = {"group 1", "+1 (555) 010-", "555 01"};
    Stats typing, idle;
    // The first round also puts the typed characters into the font atlas,
    // once per program run; it is not counted.
    for (int round = 0; round < 21; ++round) {
      for (const char* query : typed) {
        const std::string q(query);
        for (size_t n = 0; n <= q.size(); ++n) {
          app.list_query = q.substr(0, n);
          const FrameTime t = frame(screen, app);
          if (round > 0) typing.add(t);
        }
      }
    }
    for (int i = 0; i < 100; ++i) idle.add(frame(screen, app));
    fmt::print("conversation list, 2,000 conversations, nothing selected:\n");
    typing.print("a character typed each frame", 2.0);
    idle.print("query unchanged", 0);
    app.list_query.clear();
    frame(screen, app);
  }

  // 2. Opening the 100,000-message conversation.
  const auto& chats = app.loaded_backup->chats;
  const auto big = std::max_element(chats.begin(), chats.end(), [](const qv::Chat& a, const qv::Chat& b) {
    return a.message_count < b.message_count;
  });
  const int64_t rowid = big->rowid;
  {
    const auto load_start = Clock::now();
    app.selected_chat = rowid;
    app.select_conversation(rowid);
    const double load = std::chrono::duration<double, std::milli>(Clock::now() - load_start).count();
    fmt::print("the {}-message conversation ({} messages listed): loaded in {:.0f} ms, RSS {} MB\n",
               big->message_count, app.messages.size(), load, rss_mb());
    // The first frame guesses every row's height and finds the day lines;
    // the second one adds the glyphs the first one met to the font atlas.
    Stats measuring;
    for (int n = 1;; ++n) {
      const FrameTime t = frame(screen, app);
      if (n <= 2) {
        fmt::print("  frame {} after loading: CPU {:.1f} ms, wall {:.1f} ms\n", n, t.cpu, t.wall);
      } else {
        measuring.add(t);
      }
      if (app.messages_view.pane.stale_units == 0) break;
    }
    measuring.print("later frames until all are measured", 16.0);
  }

  if (open_only) return 0;

  // The details panel opens and closes: the pane's width changes.
  {
    Stats opened, closed;
    app.details_message = app.messages.back().rowid;
    do {
      opened.add(frame(screen, app));
    } while (app.messages_view.pane.stale_units > 0);
    app.details_message.reset();
    do {
      closed.add(frame(screen, app));
    } while (app.messages_view.pane.stale_units > 0);
    fmt::print("the details panel opened, then closed (every message measured again at the new width):\n");
    opened.print("opened, until all are measured", 16.0);
    closed.print("closed, until all are measured", 16.0);
  }

  // A search typed in the conversation, one character per frame.
  {
    Stats typing;
    const std::string q = "lunch";
    for (size_t n = 1; n <= q.size(); ++n) {
      app.message_query = q.substr(0, n);
      do {
        typing.add(frame(screen, app));
      } while (app.messages_view.pane.stale_units > 0);
    }
    fmt::print("a search typed in the conversation ({} messages shown for \"{}\"):\n",
               app.messages_view.pane.units.size(), q);
    typing.print("frames while typing", 0);
    app.message_query.clear();
    do {
      frame(screen, app);
    } while (app.messages_view.pane.stale_units > 0);
  }

  // 3. At the end, pictures in view decoded.
  for (int i = 0; i < 10; ++i) frame(screen, app);
  {
    Stats end;
    for (int i = 0; i < 300; ++i) end.add(frame(screen, app));
    fmt::print("the page at the end of the conversation:\n");
    end.print("steady", 4.0);
  }

  // 4. From the top to the bottom.
  {
    ImGuiWindow* view = window_named("/conversation-scroll_");
    if (view == nullptr) {
      fmt::print("no conversation scroll area\n");
      return 1;
    }
    const auto& pane = app.messages_view.pane;
    ImGui::SetScrollY(view, 0.0f);
    frame(screen, app);
    frame(screen, app);
    Stats plain, decoding;
    size_t frames_over = 0, frames_over_8 = 0;
    float y = 0;
    while (true) {
      y += view->Size.y * 0.5f;
      ImGui::SetScrollY(view, y);
      const size_t before = pane.thumbnails.size();
      const FrameTime t = frame(screen, app);
      if (pane.thumbnails.size() != before) {
        decoding.add(t);
      } else {
        plain.add(t);
        if (t.cpu > 16.0) ++frames_over;
        if (t.cpu > 8.0) ++frames_over_8;
      }
      if (pane.stuck) break;
    }
    fmt::print("scrolled from the top to the bottom, half a view ({:.0f} points) per frame, content {:.0f} points:\n",
               view->Size.y * 0.5f, pane.tops.back());
    plain.print("frames without a new thumbnail", 16.0);
    decoding.print("frames looking up new thumbnails", 0);
    fmt::print("  frames without a new thumbnail over 16 ms CPU: {}, over 8 ms: {}; thumbnails looked up: {}; "
               "RSS {} MB\n",
               frames_over, frames_over_8, pane.thumbnails.size(), rss_mb());
    Stats end;
    for (int i = 0; i < 100; ++i) end.add(frame(screen, app));
    end.print("at the end again", 4.0);
  }
  return 0;
}
