// gui_picture_formats_bench: the odd pictures real files are (CMYK and
// YCCK JPEGs, JPEGs with stray bytes between segments, GIFs that only a
// careful reader reads), at a phone photo's size and at the largest the
// limits let through, written into a folder so that gui_picture_cost_bench
// decodes each in a process of its own (time and peak memory):
//
//   gui_picture_formats_bench DIR
//   for f in DIR/*; do for e in 520 2400; do
//     build/rel/bench/gui/gui_picture_cost_bench decode $f $e; done; done
//
// The pictures (a landscape with film grain of +-12, as a phone photo):
//   cmyk-12mp-plain    4032 x 3024 CMYK JPEG, plain inks, no Adobe marker
//   ycck-12mp-adobe    the same as Photoshop writes it: YCCK, Adobe's
//                      inverted inks, EXIF orientation 6
//   cmyk-100mp-adobe   10000 x 10000 Adobe CMYK JPEG: the largest allowed
//   jpeg-12mp-stray    4032 x 3024 RGB JPEG, 4 stray bytes before its tables
//   gif-12mp-deferred  3535 x 3535 GIF of random indices of 256 colours
//                      (the shortest codes, the most work a pixel), its
//                      full LZW table kept without a clear: the largest
//                      screen allowed
//   gif-12mp-past      the same frame on a 1 x 1 screen, which it enlarges
//   gif-test-deferred  the largest GIF of the tests: 300 x 300, 4 colours
//   ycck-test-turned   the largest CMYK JPEG of the tests: 240 x 320
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fixture.h"
#include "fixture_pictures.h"
#include "fixture_rng.h"
#include "fixture_sample.h"

namespace {

namespace fs = std::filesystem;
namespace fixture = qv::fixture;
using qv::Bytes;

std::vector<uint8_t> grain(std::vector<uint8_t> px) {
  fixture::Rng rng{99};
  for (uint8_t& v : px) {
    v = static_cast<uint8_t>(std::clamp(static_cast<int>(v) + static_cast<int>(rng.below(25)) - 12, 0, 255));
  }
  return px;
}

// Inks that show `rgb` without a profile: black takes the darkness all
// three share, each ink what its colour lacks beside it.
std::vector<uint8_t> inks(const std::vector<uint8_t>& rgb) {
  std::vector<uint8_t> out;
  out.reserve(rgb.size() / 3 * 4);
  for (size_t i = 0; i < rgb.size(); i += 3) {
    const int light = std::max({rgb[i], rgb[i + 1], rgb[i + 2]});
    const int k = 255 - light;
    for (int c = 0; c < 3; ++c) {
      out.push_back(light == 0 ? 0 : static_cast<uint8_t>(255 - rgb[i + static_cast<size_t>(c)] * 255 / light));
    }
    out.push_back(static_cast<uint8_t>(k));
  }
  return out;
}

fixture::GifFrame noise(int w, int h, int colours) {
  fixture::GifFrame f;
  f.width = w;
  f.height = h;
  fixture::Rng rng{5};
  f.indices.resize(static_cast<size_t>(w) * h);
  for (uint8_t& i : f.indices) i = static_cast<uint8_t>(rng.below(static_cast<uint64_t>(colours)));
  return f;
}

void write(const fs::path& dir, const char* name, const Bytes& bytes) {
  fixture::write_bytes(dir / name, bytes);
  std::printf("%-20s %12zu bytes\n", name, bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const fs::path dir = argv[1];
  fs::create_directories(dir);
  {
    const std::vector<uint8_t> photo = inks(grain(fixture::landscape_rgb(4032, 3024, 2024)));
    write(dir, "cmyk-12mp-plain", fixture::encode_jpeg_cmyk(photo, 4032, 3024, fixture::CmykJpeg::Plain, 90));
    write(dir, "ycck-12mp-adobe",
          fixture::with_orientation(fixture::encode_jpeg_cmyk(photo, 4032, 3024, fixture::CmykJpeg::AdobeYcck, 90), 6));
  }
  {
    const std::vector<uint8_t> px = grain(fixture::landscape_rgb(4032, 3024, 2024));
    write(dir, "jpeg-12mp-stray",
          fixture::with_bytes_before_marker(fixture::encode_jpeg(px, 4032, 3024, 90), 0xDB, 0, {0x12, 0x34, 0xFF, 0x00}));
  }
  write(dir, "cmyk-100mp-adobe",
        fixture::encode_jpeg_cmyk(inks(grain(fixture::landscape_rgb(10000, 10000, 7))), 10000, 10000,
                                  fixture::CmykJpeg::AdobeCmyk, 90));
  {
    std::vector<uint8_t> greys;
    for (int i = 0; i < 256; ++i) greys.insert(greys.end(), 3, static_cast<uint8_t>(i));
    const fixture::GifFrame big = noise(3535, 3535, 256);
    write(dir, "gif-12mp-deferred", fixture::encode_gif_frames(3535, 3535, greys, {big}, {true, false}));
    write(dir, "gif-12mp-past", fixture::encode_gif_frames(1, 1, greys, {big}, {true, false}));
    const std::vector<uint8_t> four = {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255};
    write(dir, "gif-test-deferred", fixture::encode_gif_frames(300, 300, four, {noise(300, 300, 4)}, {true, false}));
  }
  {
    int sw = 0, sh = 0;
    std::vector<uint8_t> upright(320 * 240 * 3);
    for (size_t i = 0; i < upright.size(); ++i) upright[i] = static_cast<uint8_t>(i * 7);
    const std::vector<uint8_t> stored = fixture::stored_for_orientation(upright, 320, 240, 6, sw, sh);
    write(dir, "ycck-test-turned",
          fixture::with_orientation(fixture::encode_jpeg_cmyk(inks(stored), sw, sh, fixture::CmykJpeg::AdobeYcck), 6));
  }
  return 0;
}
