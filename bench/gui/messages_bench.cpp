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
//   5. wheel           a fast flick of the wheel, 30 notches 10 ms apart,
//                      fed to the frames as a window's events reach them
//                      (a frame takes every notch that came while the one
//                      before it ran); the time from the last notch until
//                      the view stops moving, target 100 ms.  On the
//                      100,000-message conversation, then on a second
//                      backup: a 19,352-message conversation with a
//                      12-megapixel photo in every third message, right
//                      after it loads (rows still measured) and once
//                      measured, up from the end and down again.
//
//   build/rel/bench/gui/gui_messages_bench [--keep DIR] [--wheel-only]
//
// --keep DIR writes the backups into DIR once and reuses them on later runs.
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
#include "views/images.h"
#include "fixture.h"
#include "fixture_gui.h"
#include "fixture_pictures.h"
#include "fixture_rng.h"
#include "fixture_scale.h"
#include "fixture_sms.h"

// Fixture specs name only the fields the benchmark cares about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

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

// ---- The wheel ------------------------------------------------------------------

// What the pane shows: its first and last bubble on the screen.  (Where
// the view stands in the column may change without that: a row above it
// that grows moves it down by as much.)
struct Seen {
  int64_t first = -1;
  float first_y = 0;
  int64_t last = -1;
  float last_y = 0;
  bool operator==(const Seen&) const = default;
};

Seen seen(const App& app) {
  const auto& pane = app.messages_view.pane;
  Seen s;
  if (!pane.drawn.empty()) {
    s.first = pane.drawn.front().rowid;
    s.first_y = pane.drawn.front().min.y;
    s.last = pane.drawn.back().rowid;
    s.last_y = pane.drawn.back().min.y;
  }
  return s;
}

struct Flick {
  double rest_ms = 0;      // from the last notch until the last frame that moved the view ended
  int frames_after = 0;    // frames after the one that took the last notch, until the view rested
  double max_frame = 0;    // the slowest frame (wall), from the first notch to rest
  double moved = 0;        // how far the view went
  size_t decoded = 0;      // thumbnails looked up from the first notch to rest
};

// `notches` notches of the wheel (up: positive), `interval_ms` apart, over
// the conversation: each frame gets the notches that came while the frame
// before it ran, as a window's event queue hands them over.  Frames go on
// until 30 in a row change nothing that is seen.
Flick flick(qv::app::HeadlessScreen& screen, App& app, int notches, double interval_ms, float direction) {
  ImGuiWindow* view = window_named("/conversation-scroll_");
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = ImVec2(view->Pos.x + view->Size.x * 0.5f, view->Pos.y + view->Size.y * 0.5f);
  frame(screen, app);  // the pointer over the pane
  const double start_top = app.messages_view.pane.view_top;
  const size_t start_thumbnails = app.messages_view.pane.thumbnails.size();
  size_t thumbnails_at_rest = start_thumbnails;
  const auto t0 = Clock::now();
  auto now_ms = [&] { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); };
  const double last_notch = (notches - 1) * interval_ms;
  Flick f;
  int given = 0;
  Seen before = seen(app);
  double last_move_end = last_notch;
  int quiet = 0, after = 0, last_move_after = 0;
  double last_frame_start = -1000.0 / 60.0;
  while (quiet < 30) {
    // Notches still to come are waited for, as a window waits for events.
    if (given < notches && now_ms() < given * interval_ms && quiet > 0) {
      while (now_ms() < given * interval_ms) {
      }
    }
    int n = 0;
    while (given < notches && given * interval_ms <= now_ms()) {
      ++given;
      ++n;
    }
    io.MouseWheel = direction * static_cast<float>(n);
    // ImGui's clock follows the real one, as the window's backend makes it.
    const double frame_start = now_ms();
    io.DeltaTime = static_cast<float>(std::max(0.01, frame_start - last_frame_start) / 1000.0);
    last_frame_start = frame_start;
    const FrameTime t = frame(screen, app);
    io.MouseWheel = 0;
    f.max_frame = std::max(f.max_frame, t.wall);
    const Seen s = seen(app);
    const bool moved = !(s == before);
    if (std::getenv("QV_FLICK_TRACE")) {
      fmt::print("    t {:7.1f} notches {:2} frame {:6.1f} ms top {:10.1f} first {} y {:6.1f} thumbs {} ahead {} {}\n",
                 now_ms(), n, t.wall, app.messages_view.pane.view_top, s.first, s.first_y,
                 app.messages_view.pane.thumbnails.size(),
                 app.messages_view.pane.pictures_ahead, moved ? "moved" : "");
    }
    before = s;
    if (given == notches) {
      if (n == 0) ++after;
      if (moved) {
        thumbnails_at_rest = app.messages_view.pane.thumbnails.size();
        last_move_end = now_ms();
        last_move_after = after;
        quiet = 0;
      } else {
        ++quiet;
      }
    }
  }
  io.DeltaTime = 1.0f / 60.0f;
  f.rest_ms = last_move_end - last_notch;
  f.frames_after = last_move_after;
  f.decoded = thumbnails_at_rest - start_thumbnails;
  f.moved = app.messages_view.pane.view_top - start_top;
  io.MousePos = ImVec2(-1, -1);
  return f;
}

void print_flick(const char* what, const Flick& f) {
  fmt::print("  {:<46} moved {:6.0f} points, {:2} pictures decoded; last notch to rest {:6.1f} ms ({} frames "
             "after the last notch), slowest frame {:6.1f} ms   target 100 ms: {}\n",
             what, f.moved, f.decoded, f.rest_ms, f.frames_after, f.max_frame, f.rest_ms <= 100 ? "ok" : "OVER");
  std::fflush(stdout);
}

// Frames for `ms` of real time with nothing happening, ImGui's clock
// following: a person between two turns of the wheel.
void pause(qv::app::HeadlessScreen& screen, App& app, double ms) {
  ImGuiIO& io = ImGui::GetIO();
  const auto t0 = Clock::now();
  auto last = t0;
  while (std::chrono::duration<double, std::milli>(Clock::now() - t0).count() < ms) {
    const auto now = Clock::now();
    io.DeltaTime = std::max(1e-4f, std::chrono::duration<float>(now - last).count());
    last = now;
    frame(screen, app);
  }
  io.DeltaTime = 1.0f / 60.0f;
}

// A second backup: one long conversation with a photo in every third
// message.  Four 12-megapixel JPEGs (two upright, two across) are stored
// once each; the attachments share their device paths, and each is
// decoded on its own, as the thumbnails are kept by attachment.
constexpr int kPhotoMessages = 19352;
constexpr int kPhotoEvery = 3;

qv::Bytes photo(int width, int height, uint64_t seed) {
  std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
  qv::fixture::Rng rng{seed};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
      const auto noise = static_cast<int>(rng.next() % 24);
      p[0] = static_cast<uint8_t>((x * 255 / width + noise) & 0xFF);
      p[1] = static_cast<uint8_t>((y * 255 / height + noise) & 0xFF);
      p[2] = static_cast<uint8_t>(((x + y) * 97 / (width + height) + 80 + noise) & 0xFF);
    }
  }
  return qv::fixture::encode_jpeg(rgb, width, height, 90);
}

void write_photo_backup(const fs::path& root) {
  qv::fixture::SmsDb sms;
  const int64_t ann = sms.add_handle("+15550107777");
  const int64_t chat = sms.add_chat({.identifier = "+15550107777", .participants = {ann}});
  const struct {
    int width, height;
  } sizes[] = {{4032, 3024}, {3024, 4032}, {4032, 3024}, {3024, 4032}};
  const int64_t start = 700000000;
  for (int i = 0; i < kPhotoMessages; ++i) {
    const bool mine = i % 3 == 1;
    qv::fixture::SmsMessageSpec m{.text = fmt::format("Photo day {}: how was the trip, see you at lunch {}", i / 40, i),
                                  .date = start + int64_t{i} * 1800,
                                  .is_from_me = mine,
                                  .handle_id = mine ? 0 : ann,
                                  .is_sent = mine};
    const int64_t message = sms.add_message(chat, m);
    if (i % kPhotoEvery != kPhotoEvery - 1) continue;
    const int k = (i / kPhotoEvery) % 4;
    qv::fixture::SmsAttachmentSpec a{.filename = fmt::format("~/Library/SMS/Attachments/0{}/0{}/IMG_{}.JPG", k, k, k)};
    if (i / kPhotoEvery < 4) a.contents = photo(sizes[k].width, sizes[k].height, static_cast<uint64_t>(k + 1));
    else a.total_bytes = 3000000;
    sms.add_attachment(message, a);
  }
  qv::fixture::BackupSpec spec;
  spec.device_name = "Photo iPhone";
  qv::fixture::write_sms_backup(root, fmt::format("photos-{}", kPhotoEvery), sms, spec);
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<fs::path> keep;
  bool open_only = false;   // for profiling the first frames
  bool wheel_only = false;  // the conversation opened, then only the flicks
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--keep" && i + 1 < argc) keep = argv[i + 1];
    if (std::string_view(argv[i]) == "--open-only") open_only = true;
    if (std::string_view(argv[i]) == "--wheel-only") wheel_only = true;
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
  if (!open_only && !wheel_only) {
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
  if (!wheel_only) {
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
  if (!wheel_only) {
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
    typing.print("frames while typing", 50.0);
    app.message_query.clear();
    do {
      frame(screen, app);
    } while (app.messages_view.pane.stale_units > 0);
  }

  // 3. At the end, pictures in view decoded.
  for (int i = 0; i < 10; ++i) frame(screen, app);
  if (!wheel_only) {
    Stats end;
    for (int i = 0; i < 300; ++i) end.add(frame(screen, app));
    fmt::print("the page at the end of the conversation:\n");
    end.print("steady", 4.0);
  }

  // 4. From the top to the bottom.
  if (!wheel_only) {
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

  // 5. A flick of the wheel.
  fmt::print("a flick of the wheel, 30 notches 10 ms apart:\n");
  print_flick("100,000 messages, measured, up from the end", flick(screen, app, 30, 10.0, 1.0f));
  print_flick("100,000 messages, measured, down again", flick(screen, app, 30, 10.0, -1.0f));
  {
    const fs::path photo_home = home / "photos";
    const fs::path photo_root = qv::fixture::standard_backup_root(photo_home);
    if (!fs::exists(photo_root / fmt::format("photos-{}", kPhotoEvery) / "Status.plist")) {
      const auto made_start = Clock::now();
      write_photo_backup(photo_root);
      fmt::print("  wrote the photo backup in {:.1f} s\n",
                 std::chrono::duration<double>(Clock::now() - made_start).count());
    }
    ::setenv("USERPROFILE", photo_home.c_str(), 1);
    App photos = App::create();
    if (!photos.loaded_backup || photos.loaded_backup->chats.empty()) {
      fmt::print("the photo backup did not open\n");
      return 1;
    }
    frame(screen, photos);
    const int64_t chat = photos.loaded_backup->chats.front().rowid;
    photos.selected_chat = chat;
    photos.select_conversation(chat);
    {
      // The floor: one photo's thumbnail decoded, median of 5.
      const qv::Attachment& a = photos.messages[kPhotoEvery - 1].attachments.at(0);
      const auto bytes = qv::views::images::read_attachment_bytes(&photos.loaded_backup->backup, a);
      std::vector<double> times;
      for (int i = 0; bytes && i < 5; ++i) {
        const auto t0 = Clock::now();
        (void)qv::views::images::decode_image(*bytes, 520);
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      fmt::print("  one 12-megapixel photo's thumbnail decoded: {:.1f} ms (median of 5)\n", Stats::at(times, 0.5));
    }
    frame(screen, photos);
    frame(screen, photos);
    print_flick("19,352 messages with photos, just loaded, up", flick(screen, photos, 30, 10.0, 1.0f));
    while (photos.messages_view.pane.stale_units > 0) frame(screen, photos);
    // Up, each turn into photos not decoded yet, with a pause between turns.
    std::vector<double> rests;
    for (int turn = 1; turn <= 6; ++turn) {
      pause(screen, photos, 300);
      const Flick f = flick(screen, photos, 30, 10.0, 1.0f);
      rests.push_back(f.rest_ms);
      print_flick(fmt::format("19,352 messages with photos, measured, up {}", turn).c_str(), f);
    }
    pause(screen, photos, 300);
    print_flick("19,352 messages with photos, measured, down", flick(screen, photos, 30, 10.0, -1.0f));
    fmt::print("  the turns up: last notch to rest median {:.1f} ms, max {:.1f} ms\n", Stats::at(rests, 0.5),
               Stats::at(rests, 1.0));
  }
  return 0;
}
