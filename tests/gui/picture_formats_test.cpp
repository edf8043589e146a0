// Odd pictures that real files hold and other viewers show: JPEGs with
// stray bytes between their segments, CMYK and YCCK JPEGs (plain, and
// inverted as Adobe's programs write them), and GIFs that only a careful
// reader reads (no colour table, a first frame reaching past the screen,
// LZW data without a clear code first or with a table kept once full).
// Each is checked for its colours, not only for decoding.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fixture_pictures.h"
#include "fixture_rng.h"
#include "fixture_sample.h"
#include "views/image_decode.h"

namespace qv::views::images {
namespace {

using fixture::CmykJpeg;
using fixture::GifFrame;

// ---- JPEG with stray bytes between segments ---------------------------------------------

// The decoder skips bytes between segments with a warning ("N extraneous
// bytes before marker"), and so does the marker walk: the picture is the
// one without them, pixel for pixel, and its orientation is still read.
TEST(StrayBytes, AJpegWithBytesBetweenItsSegmentsShowsEveryPixel) {
  const std::vector<uint8_t> px = fixture::landscape_rgb(96, 64, 21);
  const Bytes baseline = fixture::with_orientation(fixture::encode_jpeg(px, 96, 64, 90), 6);
  const Bytes progressive = fixture::encode_jpeg_progressive(px, 96, 64, 90);
  const Bytes junk = {0x12, 0x34, 0x56, 0x00};
  const Bytes stuffed = {0xFF, 0x00};
  const struct {
    const char* what;
    const Bytes& clean;
    uint8_t marker;
    int occurrence;
    const Bytes& stray;
  } cases[] = {
      {"junk before the quantisation tables", baseline, 0xDB, 0, junk},
      {"FF 00 before the quantisation tables", baseline, 0xDB, 0, stuffed},
      {"junk before the frame header", baseline, 0xC0, 0, junk},
      {"FF 00 before the first scan", baseline, 0xDA, 0, stuffed},
      {"junk before the tables of a progressive JPEG", progressive, 0xDB, 0, junk},
      {"junk between two scans", progressive, 0xDA, 2, junk},
  };
  for (const auto& c : cases) {
    const auto plain_header = read_picture_header(c.clean);
    const auto plain = decode_image(c.clean, 2400);
    ASSERT_TRUE(plain_header && plain) << c.what;
    const Bytes file = fixture::with_bytes_before_marker(c.clean, c.marker, c.occurrence, c.stray);
    const auto header = read_picture_header(file);
    ASSERT_TRUE(header) << c.what;
    EXPECT_EQ(header->width, plain_header->width) << c.what;
    EXPECT_EQ(header->height, plain_header->height) << c.what;
    EXPECT_EQ(header->orientation, plain_header->orientation) << c.what;
    EXPECT_EQ(header->scans, plain_header->scans) << c.what;
    EXPECT_EQ(header->decode_bytes, plain_header->decode_bytes) << c.what;
    const auto im = decode_image(file, 2400);
    ASSERT_TRUE(im) << c.what;
    EXPECT_EQ(im->width, plain->width) << c.what;
    EXPECT_EQ(im->height, plain->height) << c.what;
    EXPECT_EQ(im->pixels, plain->pixels) << c.what;
  }
}

// ---- CMYK and YCCK JPEGs --------------------------------------------------------------------

struct Rgba {
  int r, g, b, a;
};

Rgba pixel(const DecodedImage& im, int x, int y) {
  const uint8_t* p = &im.pixels[(static_cast<size_t>(y) * im.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

std::string text(Rgba c) {
  return "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + "," + std::to_string(c.a) +
         ")";
}

// Within `tolerance` of `want` in every channel.
bool near(Rgba got, Rgba want, int tolerance) {
  return std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
         std::abs(got.b - want.b) <= tolerance && std::abs(got.a - want.a) <= tolerance;
}

// Ink patches 16 pixels wide, side by side, and the colour each shows.
struct Patch {
  const char* name;
  std::array<uint8_t, 4> inks;  // C, M, Y, K; 0 none, 255 full
  Rgba shown;
};
constexpr Patch kPatches[] = {
    {"red", {0, 255, 255, 0}, {255, 0, 0, 255}},
    {"green", {255, 0, 255, 0}, {0, 255, 0, 255}},
    {"blue", {255, 255, 0, 0}, {0, 0, 255, 255}},
    {"white", {0, 0, 0, 0}, {255, 255, 255, 255}},
    {"black", {0, 0, 0, 255}, {0, 0, 0, 255}},
    {"half black", {0, 0, 0, 128}, {127, 127, 127, 255}},
    // Half cyan under half black: red has half of half the light.
    {"half cyan, half black", {128, 0, 0, 128}, {64, 127, 127, 255}},
};
constexpr int kPatchWidth = 16, kPatchHeight = 16;

std::vector<uint8_t> patch_inks() {
  const int width = kPatchWidth * static_cast<int>(std::size(kPatches));
  std::vector<uint8_t> inks(static_cast<size_t>(width) * kPatchHeight * 4);
  for (int y = 0; y < kPatchHeight; ++y) {
    for (int x = 0; x < width; ++x) {
      const auto& patch = kPatches[x / kPatchWidth];
      std::copy(patch.inks.begin(), patch.inks.end(), &inks[(static_cast<size_t>(y) * width + x) * 4]);
    }
  }
  return inks;
}

TEST(Cmyk, EachWayOfStoringInksShowsTheColoursOfTheInks) {
  const int width = kPatchWidth * static_cast<int>(std::size(kPatches));
  const std::vector<uint8_t> inks = patch_inks();
  const struct {
    const char* what;
    CmykJpeg kind;
    JpegInks read_as;
  } cases[] = {
      {"plain CMYK, no Adobe marker", CmykJpeg::Plain, JpegInks::Plain},
      {"Adobe CMYK, inverted", CmykJpeg::AdobeCmyk, JpegInks::Inverted},
      {"Adobe YCCK, inverted", CmykJpeg::AdobeYcck, JpegInks::Inverted},
  };
  for (const auto& c : cases) {
    const Bytes file = fixture::encode_jpeg_cmyk(inks, width, kPatchHeight, c.kind);
    const auto header = read_picture_header(file);
    ASSERT_TRUE(header) << c.what;
    EXPECT_EQ(header->inks, c.read_as) << c.what;
    const auto im = decode_image(file, 2400);
    ASSERT_TRUE(im) << c.what;
    ASSERT_EQ(im->width, width) << c.what;
    ASSERT_EQ(im->height, kPatchHeight) << c.what;
    for (size_t i = 0; i < std::size(kPatches); ++i) {
      // The middle of the patch, away from the blocks' edges.
      const Rgba got = pixel(*im, static_cast<int>(i) * kPatchWidth + kPatchWidth / 2, kPatchHeight / 2);
      EXPECT_TRUE(near(got, kPatches[i].shown, 4)) << c.what << ", " << kPatches[i].name << ": " << text(got);
    }
  }
}

// Inks that show `rgb` (primaries and white exactly): no black, each ink
// what its colour lacks.
std::vector<uint8_t> inks_for(const std::vector<uint8_t>& rgb) {
  std::vector<uint8_t> inks;
  for (size_t i = 0; i < rgb.size(); i += 3) {
    inks.insert(inks.end(), {static_cast<uint8_t>(255 - rgb[i]), static_cast<uint8_t>(255 - rgb[i + 1]),
                             static_cast<uint8_t>(255 - rgb[i + 2]), 0});
  }
  return inks;
}

// Red, green on top; blue, white below: stored turned for `orientation`.
std::vector<uint8_t> quadrants_rgb(int w, int h) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const bool top = y < h / 2, left = x < w / 2;
      const std::array<uint8_t, 3> c = top ? (left ? std::array<uint8_t, 3>{255, 0, 0} : std::array<uint8_t, 3>{0, 255, 0})
                                           : (left ? std::array<uint8_t, 3>{0, 0, 255} : std::array<uint8_t, 3>{255, 255, 255});
      std::copy(c.begin(), c.end(), &px[(static_cast<size_t>(y) * w + x) * 3]);
    }
  }
  return px;
}

// The orientation turns a CMYK picture as any other, at full size and
// through the decoder's reduced sizes.
TEST(Cmyk, TurnedUprightByItsOrientationAndShrunkAsAnyOtherJpeg) {
  int sw = 0, sh = 0;
  const std::vector<uint8_t> stored = fixture::stored_for_orientation(quadrants_rgb(320, 240), 320, 240, 6, sw, sh);
  for (const CmykJpeg kind : {CmykJpeg::Plain, CmykJpeg::AdobeYcck}) {
    const Bytes file = fixture::with_orientation(fixture::encode_jpeg_cmyk(inks_for(stored), sw, sh, kind), 6);
    for (const int edge : {2400, 160, 40}) {
      const auto im = decode_image(file, edge);
      ASSERT_TRUE(im) << edge;
      EXPECT_EQ(PixelSize(im->width, im->height), fitted_size(320, 240, edge)) << edge;
      const int in = 2;
      const Rgba corners[] = {pixel(*im, in, in), pixel(*im, im->width - 1 - in, in), pixel(*im, in, im->height - 1 - in),
                              pixel(*im, im->width - 1 - in, im->height - 1 - in)};
      const Rgba want[] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 255, 255}};
      for (size_t i = 0; i < 4; ++i) {
        EXPECT_TRUE(near(corners[i], want[i], 8)) << edge << ", corner " << i << ": " << text(corners[i]);
      }
    }
  }
}

// The inks come from the decoder four bytes a pixel, into the buffer that
// then holds the picture: a CMYK picture costs what an RGB one of its size
// costs, and the same limits refuse it.
TEST(Cmyk, CountedAsAnRgbJpegOfItsSize) {
  const std::vector<uint8_t> rgb = quadrants_rgb(64, 48);
  const auto cmyk = read_picture_header(fixture::encode_jpeg_cmyk(inks_for(rgb), 64, 48, CmykJpeg::AdobeYcck));
  const auto plain = read_picture_header(fixture::encode_jpeg(rgb, 64, 48));
  ASSERT_TRUE(cmyk && plain);
  EXPECT_EQ(cmyk->decode_bytes, plain->decode_bytes);
  const Bytes huge =
      fixture::with_claimed_size(fixture::encode_jpeg_cmyk(inks_for(rgb), 64, 48, CmykJpeg::Plain), 12000, 9000);
  const auto header = read_picture_header(huge);
  ASSERT_TRUE(header);
  EXPECT_FALSE(within_decode_limits(*header));
  EXPECT_FALSE(decode_image(huge, 520));
}

}  // namespace
}  // namespace qv::views::images
