// Odd pictures that real files hold and other viewers show: JPEGs with
// stray bytes between their segments, CMYK and YCCK JPEGs (plain, and
// inverted as Adobe's programs write them), and GIFs that only a careful
// reader reads (no colour table, a first frame reaching past the screen,
// LZW data without a clear code first or with a table kept once full).
// Each is checked for its colours, not only for decoding.
#include <fmt/format.h>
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

std::string text(Rgba c) { return fmt::format("({},{},{},{})", c.r, c.g, c.b, c.a); }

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

// ---- GIF ------------------------------------------------------------------------------------

const std::vector<uint8_t> kFourColours = {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255};

// A frame of `w` x `h` whose indices (below `colours`) make bands and
// diagonals, so that rows out of place or out of order show.
GifFrame frame(int w, int h, int colours) {
  GifFrame f;
  f.width = w;
  f.height = h;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) f.indices.push_back(static_cast<uint8_t>((y / 3 + x / 5 + (x == y)) % colours));
  }
  return f;
}

// A frame of random indices below `colours`: few repeats, so the LZW table
// fills quickly and codes stay short.
GifFrame noise(int w, int h, int colours, uint64_t seed) {
  GifFrame f;
  f.width = w;
  f.height = h;
  fixture::Rng rng{seed};
  for (int i = 0; i < w * h; ++i) f.indices.push_back(static_cast<uint8_t>(rng.below(static_cast<uint64_t>(colours))));
  return f;
}

// What a first frame shows on a `width` x `height` picture: each index's
// colour in `palette` (RGB triples) at its place, transparent elsewhere
// and where the index is the transparent one.
std::vector<uint8_t> drawn(const GifFrame& f, const std::vector<uint8_t>& palette, int width, int height) {
  std::vector<uint8_t> out(static_cast<size_t>(width) * height * 4, 0);
  for (int y = 0; y < f.height; ++y) {
    for (int x = 0; x < f.width; ++x) {
      const uint8_t index = f.indices[static_cast<size_t>(y) * f.width + x];
      if (f.transparent == index) continue;
      uint8_t* p = &out[(static_cast<size_t>(f.y + y) * width + f.x + x) * 4];
      std::copy(&palette[index * 3u], &palette[index * 3u] + 3, p);
      p[3] = 255;
    }
  }
  return out;
}

// Each is the first frame of an animation whose second frame is other
// colours: the picture is exactly the first frame drawn.
TEST(Gif, FilesOtherReadersShowGiveTheirFirstFrameExactly) {
  std::vector<uint8_t> grey_levels;  // what a file without a colour table shows: each index its grey level
  for (int i = 0; i < 256; ++i) grey_levels.insert(grey_levels.end(), 3, static_cast<uint8_t>(i));
  const std::vector<uint8_t> other = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120};
  GifFrame second = frame(40, 30, 4);
  second.palette = other;

  GifFrame past = frame(40, 30, 4);  // on a 40 x 30 screen, from (10, 5)
  past.x = 10;
  past.y = 5;
  GifFrame local = frame(40, 30, 4);
  local.palette = kFourColours;
  GifFrame interlaced = frame(37, 29, 4);
  interlaced.interlaced = true;
  GifFrame holes = frame(40, 30, 4);
  holes.transparent = 2;
  GifFrame levels = frame(40, 30, 4);
  for (uint8_t& i : levels.indices) i = static_cast<uint8_t>(i * 85);  // 0, 85, 170, 255
  const struct {
    const char* what;
    std::vector<uint8_t> global;
    GifFrame first;
    fixture::GifLzw lzw;
    PixelSize screen, shown;
    const std::vector<uint8_t>& shown_palette;
  } cases[] = {
      {"no colour table, global or its own", {}, levels, {}, {40, 30}, {40, 30}, grey_levels},
      {"a first frame reaching past the screen", kFourColours, past, {}, {40, 30}, {50, 35}, kFourColours},
      {"LZW data without a clear code first", kFourColours, frame(40, 30, 4), {false, true}, {40, 30}, {40, 30},
       kFourColours},
      {"a full LZW table kept without a clear", kFourColours, noise(300, 300, 4, 7), {true, false}, {300, 300},
       {300, 300}, kFourColours},
      {"256 colours, a full table kept without a clear", grey_levels, noise(120, 100, 256, 9), {true, false},
       {120, 100}, {120, 100}, grey_levels},
      {"no global table, a local one", {}, local, {}, {40, 30}, {40, 30}, kFourColours},
      {"an interlaced frame", kFourColours, interlaced, {}, {37, 29}, {37, 29}, kFourColours},
      {"a transparent index", kFourColours, holes, {}, {40, 30}, {40, 30}, kFourColours},
  };
  for (const auto& c : cases) {
    const Bytes file = fixture::encode_gif_frames(c.screen.width, c.screen.height, c.global, {c.first, second}, c.lzw);
    const auto header = read_picture_header(file);
    const auto im = decode_image(file, 2400);
    if (!header || !im) {
      ADD_FAILURE() << c.what << ": " << (header ? "does not decode" : "no header");
      continue;
    }
    EXPECT_EQ(PixelSize(header->width, header->height), c.shown) << c.what;
    ASSERT_EQ(PixelSize(im->width, im->height), c.shown) << c.what;
    EXPECT_TRUE(im->pixels == drawn(c.first, c.shown_palette, c.shown.width, c.shown.height)) << c.what;
  }
}

// The screen is counted as the first frame will make it, however small
// the screen the file claims: a frame of one pixel far from the corner of
// a screen of one makes a large picture, mostly transparent.
TEST(Gif, AFrameFarPastTheScreenIsCountedAsTheScreenItMakes) {
  GifFrame dot = frame(1, 1, 4);
  const struct {
    int at;
    bool within;
  } cases[] = {{5999, false}, {2999, true}};
  for (const auto& c : cases) {
    dot.x = dot.y = c.at;
    const Bytes file = fixture::encode_gif_frames(1, 1, kFourColours, {dot});
    const auto header = read_picture_header(file);
    ASSERT_TRUE(header) << c.at;
    EXPECT_EQ(PixelSize(header->width, header->height), PixelSize(c.at + 1, c.at + 1));
    EXPECT_GE(header->decode_bytes, static_cast<uint64_t>(c.at + 1) * static_cast<uint64_t>(c.at + 1) * 4);
    EXPECT_EQ(within_decode_limits(*header), c.within) << c.at;
    const auto im = decode_image(file, 520);
    EXPECT_EQ(im.has_value(), c.within) << c.at;
    if (im) {
      EXPECT_EQ(PixelSize(im->width, im->height), PixelSize(520, 520));
    }
  }
}

// A file cut short shows the rows it holds, whole, and the rest
// transparent; one cut right after its last data block (without the
// block that ends them or the trailer) every row; one cut before any row
// does not decode.
TEST(Gif, AFileCutShortShowsTheRowsItHolds) {
  const GifFrame f = noise(100, 80, 4, 3);
  const Bytes whole = fixture::encode_gif_frames(100, 80, kFourColours, {f});
  const std::vector<uint8_t> full = drawn(f, kFourColours, 100, 80);
  const size_t row_bytes = 100 * 4;

  const auto unended = decode_image(Bytes(whole.begin(), whole.end() - 2), 520);
  ASSERT_TRUE(unended);
  EXPECT_TRUE(unended->pixels == full);

  const auto cut = decode_image(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 2)), 520);
  ASSERT_TRUE(cut);
  ASSERT_EQ(cut->pixels.size(), full.size());
  int shown = 0;
  while (shown < 80 && std::equal(full.begin() + static_cast<std::ptrdiff_t>(shown * row_bytes),
                                  full.begin() + static_cast<std::ptrdiff_t>((shown + 1) * row_bytes),
                                  cut->pixels.begin() + static_cast<std::ptrdiff_t>(shown * row_bytes))) {
    ++shown;
  }
  EXPECT_GT(shown, 20);
  EXPECT_LT(shown, 60);
  EXPECT_TRUE(std::all_of(cut->pixels.begin() + static_cast<std::ptrdiff_t>(shown * row_bytes), cut->pixels.end(),
                          [](uint8_t v) { return v == 0; }));

  // The header, the table, the frame's descriptor and its code size only.
  const size_t descriptor = 13 + kFourColours.size() + 8;
  EXPECT_EQ(whole[descriptor], 0x2C);
  EXPECT_FALSE(decode_image(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(descriptor + 11)), 520));
}

}  // namespace
}  // namespace qv::views::images
