// gui_images_bench: attachment pictures, decoded and held.
//
// Decoding (CPU time of views::images::decode_image on one picture in
// memory, the way a thumbnail or the viewer asks for it): a 12-megapixel
// photo (4032 x 3024 as stored, EXIF orientation 6 so it is shown 3024 x
// 4032, landscape pixels with film grain so the JPEG has a phone photo's
// weight of about 2.9 MB) as JPEG (quality 90), PNG and WebP (quality 80),
// each decoded to the 520-pixel thumbnail and to the 2400-pixel viewer
// picture; a lighter JPEG of the same photo (less grain, 1.1 MB); and
// turbojpeg's decode at 1/4 alone, the floor under the JPEG thumbnail.
//
// Memory (thumbnails_scale_conversation): the scale backup's conversation
// of 100,000 messages with 20,000 picture attachments; every attachment's
// thumbnail is looked up in order, a few per frame as a scroll from top to
// bottom would, with textures that hold a copy of their pixels (as the GPU
// would).  Reports the cache's pixel bytes and the process's resident and
// peak memory after the last one, against those before the first.
//
// Four new photos (BM_FourNewPhotos): four 12-megapixel photos coming into
// view in one frame, one after another and side by side, against one
// decode (see there).
//
// A burst of photos (BM_BurstOfNewPhotos): 8 and 24 new photos in one
// frame, side by side (see there); target: 24 in at most 3.5 times the
// time of 8.
//
//   build/rel/bench/gui/gui_images_bench [--benchmark_filter=decode]
#include <benchmark/benchmark.h>
#include <imgui.h>
#include <fmt/format.h>
#include <turbojpeg.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "fixture.h"
#include "fixture_pictures.h"
#include "fixture_rng.h"
#include "fixture_sample.h"
#include "fixture_scale.h"
#include "fixture_gui.h"
#include "fixture_sms.h"
#include "headless_screen.h"
#include "qv/backup.h"
#include "qv/messages.h"
#include "views/images.h"

// Designated initializers name only the fields that differ from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

namespace images = qv::views::images;
using qv::Bytes;

constexpr int kWidth = 4032, kHeight = 3024;

// The landscape with film grain of +-`grain` on every channel: the grain
// sets how much a JPEG of it weighs, and decoding time follows the weight.
// Each `seed` gives other grain, so another photo of the same weight.
std::vector<uint8_t> photo_pixels(int grain, uint64_t seed = 99) {
  static const std::vector<uint8_t> landscape = qv::fixture::landscape_rgb(kWidth, kHeight, 2024);
  std::vector<uint8_t> p = landscape;
  qv::fixture::Rng rng{seed};
  for (uint8_t& v : p) {
    v = static_cast<uint8_t>(std::clamp(static_cast<int>(v) + static_cast<int>(rng.below(2 * grain + 1)) - grain, 0, 255));
  }
  return p;
}

enum class Format {
  Jpeg,        // grain 12: about 2.9 MB, a phone photo's weight
  JpegLight,   // grain 4: about 1.1 MB
  Png,
  Webp,
};

const Bytes& photo(Format f) {
  static std::map<Format, Bytes> cache;
  Bytes& b = cache[f];
  if (b.empty()) {
    static const std::vector<uint8_t> grainy = photo_pixels(12);
    switch (f) {
      case Format::Jpeg: b = qv::fixture::encode_jpeg(grainy, kWidth, kHeight, 90); break;
      case Format::JpegLight: b = qv::fixture::encode_jpeg(photo_pixels(4), kWidth, kHeight, 90); break;
      case Format::Png: b = qv::fixture::encode_png(grainy, kWidth, kHeight); break;
      case Format::Webp: b = qv::fixture::encode_webp({grainy}, kWidth, kHeight, 80); break;
    }
    b = qv::fixture::with_orientation(b, 6);
  }
  return b;
}

void BM_Decode(benchmark::State& state, Format format, int edge) {
  const Bytes& bytes = photo(format);
  int w = 0, h = 0;
  for (auto _ : state) {
    auto im = images::decode_image(bytes, edge);
    if (!im) {
      state.SkipWithError("did not decode");
      return;
    }
    w = im->width;
    h = im->height;
    benchmark::DoNotOptimize(im->pixels.data());
  }
  state.counters["file_MB"] = static_cast<double>(bytes.size()) / 1e6;
  state.counters["width"] = w;
  state.counters["height"] = h;
}

// The floor under the JPEG thumbnail: turbojpeg's own decode at 1/4 (1008 x
// 756), the reduction the thumbnail uses, with nothing of ours around it.
void BM_TurboJpegQuarter(benchmark::State& state, Format format) {
  const Bytes& bytes = photo(format);
  tjhandle tj = tjInitDecompress();
  const int w = (kWidth + 3) / 4, h = (kHeight + 3) / 4;
  std::vector<uint8_t> out(static_cast<size_t>(w) * h * 4);
  for (auto _ : state) {
    tjDecompress2(tj, bytes.data(), static_cast<unsigned long>(bytes.size()), out.data(), w, 0, h, TJPF_RGBA,
                  TJFLAG_FASTDCT | TJFLAG_FASTUPSAMPLE);
    benchmark::DoNotOptimize(out.data());
  }
  tjDestroy(tj);
  state.counters["file_MB"] = static_cast<double>(bytes.size()) / 1e6;
}

BENCHMARK_CAPTURE(BM_TurboJpegQuarter, jpeg, Format::Jpeg)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_TurboJpegQuarter, jpeg_light, Format::JpegLight)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_Decode, jpeg_light_thumbnail, Format::JpegLight, 520)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_Decode, jpeg_thumbnail, Format::Jpeg, 520)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_Decode, png_thumbnail, Format::Png, 520)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_Decode, webp_thumbnail, Format::Webp, 520)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_Decode, jpeg_viewer, Format::Jpeg, 2400)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_Decode, png_viewer, Format::Png, 2400)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_Decode, webp_viewer, Format::Webp, 2400)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// Resident and peak resident memory of the process, in MB.
struct Memory {
  double rss = 0, peak = 0;
};
Memory memory() {
  Memory m;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) m.rss = std::stod(line.substr(6)) / 1024.0;
    if (line.rfind("VmHWM:", 0) == 0) m.peak = std::stod(line.substr(6)) / 1024.0;
  }
  return m;
}

void BM_ThumbnailsOfTheScaleConversation(benchmark::State& state) {
  qv::fixture::TempDir dir;
  qv::fixture::ScaleSpec spec;
  spec.messages_per_conversation = {100000};
  spec.attachments = 20000;
  spec.attachment_files = qv::fixture::ScaleFiles::Pictures;
  const auto made = qv::fixture::write_scale_backup(dir.path(), spec);
  auto backup = qv::backup::open_backup(made.folder, std::nullopt);
  if (!backup) return state.SkipWithError("backup did not open");
  auto db = qv::messages::open_message_database(*backup, qv::AddressBook{});
  if (!db) return state.SkipWithError("messages did not open");
  auto list = qv::messages::list_messages(*db, made.chats.front());
  if (!list) return state.SkipWithError("messages did not read");
  std::vector<qv::Attachment> pictures;
  for (const qv::Message& m : *list) {
    for (const qv::Attachment& a : m.attachments) pictures.push_back(a);
  }

  // Textures that keep their pixels in this process, as a GPU would keep them.
  std::map<ImTextureID, std::vector<uint8_t>> held;
  uintptr_t next = 1;
  double uploaded_bytes = 0;  // what keeping every thumbnail would hold
  images::set_texture_hooks({[&](std::string_view, const images::DecodedImage& im) {
                               const auto id = reinterpret_cast<ImTextureID>(next++);
                               held[id] = im.pixels;
                               uploaded_bytes += static_cast<double>(im.pixels.size());
                               return id;
                             },
                             [&](ImTextureID id) { held.erase(id); }});

  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(1280, 820);
  io.IniFilename = nullptr;
  unsigned char* font = nullptr;
  int fw = 0, fh = 0;
  io.Fonts->GetTexDataAsRGBA32(&font, &fw, &fh);

  const Memory before = memory();
  images::ThumbnailCache cache;
  constexpr size_t kPerFrame = 4;  // pictures coming into view per frame of a brisk scroll
  double longest_ms = 0;
  size_t shown = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < pictures.size(); i += kPerFrame) {
      ImGui::NewFrame();
      const auto start = std::chrono::steady_clock::now();
      for (size_t j = i; j < std::min(pictures.size(), i + kPerFrame); ++j) {
        shown += cache.lookup(&*backup, pictures[j]) != nullptr ? 1 : 0;
      }
      longest_ms = std::max(longest_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      ImGui::EndFrame();
    }
  }
  const Memory after = memory();
  state.counters["pictures"] = static_cast<double>(pictures.size());
  state.counters["shown"] = static_cast<double>(shown);
  state.counters["held_textures"] = static_cast<double>(cache.textures());
  state.counters["held_MB"] = static_cast<double>(cache.pixel_bytes()) / (1 << 20);
  state.counters["all_thumbnails_MB"] = uploaded_bytes / (1 << 20);
  state.counters["rss_before_MB"] = before.rss;
  state.counters["rss_after_MB"] = after.rss;
  state.counters["peak_rss_MB"] = after.peak;
  state.counters["slowest_frame_ms"] = longest_ms;
  cache = {};
  ImGui::DestroyContext();
  images::set_texture_hooks({});
}

BENCHMARK(BM_ThumbnailsOfTheScaleConversation)->Unit(benchmark::kSecond)->Iterations(1);

// Four 12-megapixel photos coming into view at once (wall time, as the
// frame waits for all of them): one decode alone, the four looked up one
// after another, the four handed to the cache's prefetch (decoded side by
// side), and a whole frame of the Messages page that brings them, its
// conversation just selected.  Two conversations of four photos take
// turns, so every frame meets four new ones.
struct FourPhotos {
  qv::fixture::TempDir home;
  std::unique_ptr<qv::app::App> app;
  int64_t chats[2] = {0, 0};
};

FourPhotos& four_photos() {
  static FourPhotos made;
  static const bool written = [] {
    qv::fixture::SmsDb sms;
    const int64_t ann = sms.add_handle("+15550100001");
    int64_t date = 700'000'000;
    for (int c = 0; c < 2; ++c) {
      made.chats[c] = sms.add_chat({.identifier = "+1555010000" + std::to_string(c + 1), .participants = {ann}});
      for (int i = 0; i < 4; ++i) {
        const int64_t m = sms.add_message(made.chats[c], {.text = "\xEF\xBF\xBC", .date = date++, .handle_id = ann});
        qv::fixture::SmsAttachmentSpec a;
        a.filename = "~/Library/SMS/Attachments/0a/0" + std::to_string(c) + "/P" + std::to_string(i) + "/IMG_000" +
                     std::to_string(i) + ".JPG";
        a.contents = photo(Format::Jpeg);
        sms.add_attachment(m, a);
      }
    }
    qv::fixture::write_sms_backup(qv::fixture::standard_backup_root(made.home.path()), "photos", sms, {});
    ::setenv("USERPROFILE", made.home.path().c_str(), 1);
    ::unsetenv("APPDATA");
    return true;
  }();
  (void)written;
  return made;
}

qv::app::HeadlessScreen& screen() {
  static qv::app::HeadlessScreen s;
  return s;
}

enum class FourWays { OneDecode, OneAtATime, SideBySide, Frame };

void BM_FourNewPhotos(benchmark::State& state, FourWays way) {
  FourPhotos& f = four_photos();
  screen();
  // Tall enough for all four photos of a conversation to be in view: at
  // 820 points the topmost one is above the pane and is not decoded.
  ImGui::GetIO().DisplaySize = ImVec2(1280, 1600);
  if (!f.app) f.app = std::make_unique<qv::app::App>(qv::app::App::create());
  qv::app::App& app = *f.app;
  if (!app.loaded_backup) return state.SkipWithError("backup did not open");
  static int turn = 0;  // across runs too: each iteration loads the conversation not loaded
  for (auto _ : state) {
    state.PauseTiming();
    app.selected_chat = f.chats[turn % 2];
    app.select_conversation(f.chats[turn++ % 2]);
    std::vector<const qv::Attachment*> photos;
    for (const qv::Message& m : app.messages) {
      for (const qv::Attachment& a : m.attachments) photos.push_back(&a);
    }
    if (photos.size() != 4) return state.SkipWithError("not four photos");
    state.ResumeTiming();
    switch (way) {
      case FourWays::OneDecode: benchmark::DoNotOptimize(images::decode_image(photo(Format::Jpeg), 520)); break;
      case FourWays::OneAtATime:
        for (const qv::Attachment* a : photos) benchmark::DoNotOptimize(app.thumbnails.lookup(&app.loaded_backup->backup, *a));
        break;
      case FourWays::SideBySide: app.thumbnails.prefetch(&app.loaded_backup->backup, photos); break;
      case FourWays::Frame: screen().frame(app); break;
    }
  }
  if (way != FourWays::OneDecode && app.thumbnails.textures() != 4) state.SkipWithError(fmt::format("not four thumbnails: {} textures, {} failures, {} started", app.thumbnails.textures(), app.thumbnails.failures(), app.thumbnails.started()).c_str());
}

BENCHMARK_CAPTURE(BM_FourNewPhotos, one_decode, FourWays::OneDecode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_FourNewPhotos, four_one_at_a_time, FourWays::OneAtATime)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_FourNewPhotos, four_side_by_side, FourWays::SideBySide)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_FourNewPhotos, frame_with_four, FourWays::Frame)->Unit(benchmark::kMillisecond)->UseRealTime();

// A burst of new photos in one frame, as a burst of photos sent together
// or a jump into a photo-heavy stretch brings them (wall time, as the
// frame waits for all of them): the first `range(0)` of 24 distinct photos
// of BM_FourNewPhotos' kind (12 megapixels, a 2.9 MB JPEG each) handed to
// one prefetch, into a fresh cache each round.  The decodes run
// most_decodes() at a time (8 on an 8-core machine), so 24 photos take
// three rounds where 8 take one: target 24 in at most 3.5 times the time
// of 8.  "decoded_here" is how many of a round's photos the frame's thread
// decoded itself.
struct Burst {
  qv::fixture::TempDir dir;
  std::optional<qv::backup::Backup> backup;
  std::vector<qv::Attachment> photos;
};

constexpr int kBurst = 24;

Burst& burst() {
  static Burst made;
  if (made.backup) return made;
  qv::fixture::BackupSpec spec;
  for (int i = 0; i < kBurst; ++i) {
    const std::string relative = fmt::format("Library/SMS/Attachments/{:02x}/P{}/IMG_{:04}.JPG", i, i, i);
    const Bytes jpeg = qv::fixture::encode_jpeg(photo_pixels(12, 1000 + static_cast<uint64_t>(i)), kWidth, kHeight, 90);
    spec.files.push_back(qv::fixture::stored_file("MediaDomain", relative, qv::fixture::with_orientation(jpeg, 6)));
    qv::Attachment a;
    a.rowid = i + 1;
    a.filename = fmt::format("IMG_{:04}.JPG", i);
    a.device_path = "~/" + relative;
    made.photos.push_back(a);
  }
  auto backup = qv::backup::open_backup(qv::fixture::write_backup(made.dir.path(), "burst", spec), std::nullopt);
  if (backup) made.backup.emplace(std::move(*backup));
  return made;
}

void BM_BurstOfNewPhotos(benchmark::State& state) {
  Burst& b = burst();
  if (!b.backup) return state.SkipWithError("backup did not open");
  std::vector<const qv::Attachment*> photos;
  for (int i = 0; i < state.range(0); ++i) photos.push_back(&b.photos[static_cast<size_t>(i)]);
  images::ThumbnailCache cache;
  size_t here = 0;
  for (auto _ : state) {
    state.PauseTiming();
    cache = images::ThumbnailCache();
    state.ResumeTiming();
    cache.prefetch(&*b.backup, photos);
    here = cache.decoded_here();
  }
  if (cache.textures() != photos.size()) state.SkipWithError(fmt::format("{} thumbnails of {}", cache.textures(), photos.size()).c_str());
  state.counters["decoded_here"] = static_cast<double>(here);
  state.counters["decodes_at_once"] = static_cast<double>(images::decode_budget().most_decodes());
}

BENCHMARK(BM_BurstOfNewPhotos)->Arg(8)->Arg(kBurst)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
