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

}  // namespace
}  // namespace qv::views::images
