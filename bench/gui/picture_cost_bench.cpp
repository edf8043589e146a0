// gui_picture_cost_bench: what one picture costs the thread that decodes
// it, in time and in peak memory, for pictures made to cost far more than
// they weigh and for honest pictures at the size limit.
//
// Peak memory is the process's own (VmHWM), so each picture is decoded in
// a process of its own:
//
//   gui_picture_cost_bench write DIR        # the pictures, into DIR
//   gui_picture_cost_bench decode FILE EDGE # one decode: time, result, peak
//   bench/gui/picture_cost.sh BUILD_DIR     # every picture at 520 and 2400
//
// The pictures:
//   jpeg-scans-1000   14 KB progressive JPEG claiming 10000 x 10000, its
//                     last scan repeated 1,000 times
//   jpeg-scans-10000  the same, 10,000 times
//   jpeg-10mp-scans   a 3162 x 3162 progressive JPEG, its last scan repeated
//                     up to 100 scans (just inside the scan limits)
//   png-bomb-1x1      1 x 1 PNG whose 3 MB of data inflate to 3 GiB
//   png-bomb-100mp    10000 x 10000 PNG whose 2 MB inflate to 2 GiB
//   webp-canvas       90-byte animated WebP: 10000 x 10000 canvas, 1 x 1 frames
//   gif-screen        35-byte GIF: 10000 x 10000 screen, one 1 x 1 frame
//   gif-screen-11mp   the same with a 3300 x 3300 screen (inside the limits)
//   webp-canvas-8mp   the WebP with a 2880 x 2880 canvas (inside the limits)
//   jpeg-comment0-scans  7 KB grey progressive JPEG claiming 7000 x 7000,
//                     499 scans, an empty comment (FF FE 00 00, a length
//                     of 0) after the first
//   jpeg-comment0-frame  a progressive 4:4:4 JPEG claiming 10000 x 10000
//                     (600 MB of coefficients), the empty comment before
//                     its frame header
//   png-wide          12 KB 1-bit grey PNG of 100,000,000 x 1
//   png-tall          1 x 100,000,000, the same
//   png-grey1-100mp   10000 x 10000, the same
//   png-tall-cap      1 x 6,250,000, the same: the most rows a picture
//                     one pixel wide may have
//   png-wide-cap      a black RGB PNG of 762,600 x 131: the longest rows
//                     allowed, as many as make 100 megapixels
//   png-adam7-bomb    a black 10000 x 10000 interlaced PNG (300 KB)
//   webp-lossless-49mp  a 16 KB lossless WebP of 7000 x 7000 (a gradient)
//   jpeg-100mp        an honest 10000 x 10000 baseline JPEG (a landscape)
//   png-100mp         the same picture as PNG
//   png-100mp-adam7   the same, interlaced
//   webp-100mp        the same as a lossy WebP
//   jpeg-12mp         a 4032 x 3024 phone photo, baseline
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixture.h"
#include "fixture_pictures.h"
#include "fixture_rng.h"
#include "fixture_sample.h"
#include "views/image_decode.h"

namespace {

namespace fs = std::filesystem;
namespace images = qv::views::images;
using qv::Bytes;

// The process's peak resident memory so far, in MB.
double peak_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

void write(const fs::path& dir, const char* name, const Bytes& bytes) {
  qv::fixture::write_bytes(dir / name, bytes);
  std::printf("%-20s %12zu bytes\n", name, bytes.size());
}

int write_all(const fs::path& dir) {
  fs::create_directories(dir);
  namespace fx = qv::fixture;
  const Bytes small = fx::encode_jpeg_progressive(fx::landscape_rgb(16, 16, 1), 16, 16);
  const Bytes big_claim = fx::with_claimed_size(small, 10000, 10000);
  write(dir, "jpeg-scans-1000", fx::with_repeated_last_scan(big_claim, 1000));
  write(dir, "jpeg-scans-10000", fx::with_repeated_last_scan(big_claim, 10000));
  {
    // The costliest picture the scan limits let through: 10 megapixels
    // with 100 scans, the last repeated (a refinement of every coefficient).
    const Bytes honest = fx::encode_jpeg_progressive(fx::landscape_rgb(3162, 3162, 2), 3162, 3162);
    const int scans = images::read_picture_header(honest)->scans;
    write(dir, "jpeg-10mp-scans", fx::with_repeated_last_scan(honest, images::kMaxJpegScans - scans));
  }
  {
    // A comment segment of length 0: the bytes after it are read as the
    // next marker.
    const Bytes empty_comment = {0xFF, 0xFE, 0x00, 0x00};
    const Bytes grey = fx::encode_jpeg_progressive(fx::landscape_rgb(16, 16, 5), 16, 16, 90, fx::JpegChroma::Grey);
    const Bytes repeated = fx::with_repeated_last_scan(fx::with_claimed_size(grey, 7000, 7000),
                                                       499 - images::read_picture_header(grey)->scans);
    write(dir, "jpeg-comment0-scans", fx::with_bytes_before_marker(repeated, 0xDA, 1, empty_comment));
    const Bytes full = fx::encode_jpeg_progressive(fx::landscape_rgb(16, 16, 6), 16, 16, 90, fx::JpegChroma::Full);
    write(dir, "jpeg-comment0-frame",
          fx::with_bytes_before_marker(fx::with_claimed_size(full, 10000, 10000), 0xC2, 0, empty_comment));
  }
  const fx::PngLayout one_bit_grey{1, 0, false};
  write(dir, "png-wide", fx::png_of_zeros(100'000'000, 1, one_bit_grey));
  write(dir, "png-tall", fx::png_of_zeros(1, 100'000'000, one_bit_grey));
  write(dir, "png-grey1-100mp", fx::png_of_zeros(10000, 10000, one_bit_grey));
  write(dir, "png-tall-cap", fx::png_of_zeros(1, 6'250'000, one_bit_grey));
  write(dir, "png-wide-cap", fx::png_of_zeros(762'600, 131, {8, 2, false}));
  write(dir, "png-adam7-bomb", fx::png_of_zeros(10000, 10000, {8, 2, true}));
  {
    std::vector<uint8_t> gradient(size_t{7000} * 7000 * 3, 0);
    for (size_t i = 0; i < gradient.size(); i += 3) gradient[i] = static_cast<uint8_t>(i / 3 % 7000 * 255 / 7000);
    write(dir, "webp-lossless-49mp", fx::encode_webp_lossless(gradient, 7000, 7000));
  }
  write(dir, "png-bomb-1x1", fx::png_inflating_to(1, 1, uint64_t{3} << 30));
  write(dir, "png-bomb-100mp", fx::png_inflating_to(10000, 10000, uint64_t{2} << 30));
  const std::vector<uint8_t> red = {255, 0, 0}, blue = {0, 0, 255};
  write(dir, "webp-canvas", fx::with_claimed_size(fx::encode_webp({red, blue}, 1, 1), 10000, 10000));
  write(dir, "gif-screen", fx::with_claimed_size(fx::encode_gif({red}, 1, 1), 10000, 10000));
  write(dir, "gif-screen-11mp", fx::with_claimed_size(fx::encode_gif({red}, 1, 1), 3300, 3300));
  write(dir, "webp-canvas-8mp", fx::with_claimed_size(fx::encode_webp({red, blue}, 1, 1), 2880, 2880));
  {
    std::vector<uint8_t> land = fx::landscape_rgb(10000, 10000, 3);
    qv::fixture::Rng rng{7};
    for (uint8_t& v : land) v = static_cast<uint8_t>(std::clamp(static_cast<int>(v) + static_cast<int>(rng.below(9)) - 4, 0, 255));
    write(dir, "jpeg-100mp", fx::encode_jpeg(land, 10000, 10000, 90));
    write(dir, "png-100mp", fx::encode_png_fast(land, 10000, 10000));
    write(dir, "png-100mp-adam7", fx::encode_png_fast(land, 10000, 10000, {8, 2, true}));
    write(dir, "webp-100mp", fx::encode_webp({land}, 10000, 10000, 80));
  }
  write(dir, "jpeg-12mp", fx::encode_jpeg(fx::landscape_rgb(4032, 3024, 4), 4032, 3024, 90));
  return 0;
}

int decode_one(const fs::path& file, int edge) {
  std::ifstream in(file, std::ios::binary);
  Bytes bytes(static_cast<size_t>(fs::file_size(file)));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  const double before = peak_mb();
  rusage r0{}, r1{};
  getrusage(RUSAGE_SELF, &r0);
  const auto t0 = std::chrono::steady_clock::now();
  const auto picture = images::decode_image(bytes, edge);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  getrusage(RUSAGE_SELF, &r1);
  const double cpu = static_cast<double>(r1.ru_utime.tv_sec - r0.ru_utime.tv_sec + r1.ru_stime.tv_sec - r0.ru_stime.tv_sec) +
                     static_cast<double>(r1.ru_utime.tv_usec - r0.ru_utime.tv_usec + r1.ru_stime.tv_usec - r0.ru_stime.tv_usec) / 1e6;
  std::printf("%-20s edge %4d  %-9s  wall %7.3f s  cpu %7.3f s  peak %7.1f MB (file read: %6.1f MB)\n",
              file.filename().c_str(), edge,
              picture ? (std::to_string(picture->width) + "x" + std::to_string(picture->height)).c_str() : "refused",
              seconds, cpu, peak_mb(), before);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "write") == 0) return write_all(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "decode") == 0) return decode_one(argv[2], std::atoi(argv[3]));
  std::fprintf(stderr, "usage: %s write DIR | decode FILE EDGE\n", argv[0]);
  return 2;
}
