// Attachment pictures: which names are tried, the sizes pictures are made
// and drawn at, EXIF orientations, the limits checked before decoding, and
// the name a picture is handed to the launcher under.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <string>

#include "fixture_pictures.h"
#include "fixture_rng.h"
#include "fixture_sample.h"
#include "views/images.h"

namespace qv::views::images {
namespace {

using fixture::encode_gif;
using fixture::encode_jpeg;
using fixture::encode_png;
using fixture::encode_webp;
using fixture::with_orientation;

TEST(ImageName, PictureEndingsInAnyAsciiCase) {
  const struct {
    const char* name;
    bool picture;
  } cases[] = {
      {"IMG_0001.jpg", true},   {"photo.JPG", true},  {"a.jpeg", true},      {"x.PnG", true},
      {"anim.gif", true},       {"s.webp", true},     {"IMG_0001.HEIC", false}, {"scan.heif", false},
      {"doc.pdf", false},       {"jpg", false},       {".png", true},        {"", false},
      {"a.jpg.desktop", false}, {"a.jpgx", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_image_name(c.name), c.picture) << c.name;
}

TEST(ThumbnailSize, LongerEdgeAtMost260PointsNeverEnlarged) {
  const struct {
    int w, h;
    float dw, dh;
  } cases[] = {
      {390, 520, 195.0f, 260.0f},
      {300, 200, 260.0f, 173.333f},
      {100, 50, 100.0f, 50.0f},
      {520, 1, 260.0f, 0.5f},
  };
  for (const auto& c : cases) {
    const ImVec2 s = thumbnail_draw_size(c.w, c.h);
    EXPECT_NEAR(s.x, c.dw, 0.01f) << c.w << "x" << c.h;
    EXPECT_NEAR(s.y, c.dh, 0.01f) << c.w << "x" << c.h;
  }
}

TEST(FittedSize, ShrunkToTheMaximumEdgeRoundedNeverBelowOnePixel) {
  const struct {
    int w, h, max;
    PixelSize fitted;
  } cases[] = {
      {3024, 4032, 520, {390, 520}},    // the upright photo's thumbnail
      {3024, 4032, 2400, {1800, 2400}},  // and its viewer picture
      {300, 200, 520, {300, 200}},       // small pictures keep their size
      {520, 520, 520, {520, 520}},
      {6000, 10, 520, {520, 1}},         // the short edge never drops below 1
      {10, 6000, 520, {1, 520}},
      {521, 100, 520, {520, 100}},       // 99.8 rounds to 100
      {1000, 3, 520, {520, 2}},          // 1.56 rounds to 2
  };
  for (const auto& c : cases) EXPECT_EQ(fitted_size(c.w, c.h, c.max), c.fitted) << c.w << "x" << c.h << " in " << c.max;
}

TEST(ViewerSize, FittedIntoTheSpaceNeverEnlarged) {
  const struct {
    int w, h;
    ImVec2 space;
    ImVec2 drawn;
  } cases[] = {
      {1800, 2400, {900, 600}, {450, 600}},    // s = min(0.5, 0.25)
      {300, 200, {1000, 800}, {300, 200}},     // s capped at 1
      {2400, 1800, {1200, 1000}, {1200, 900}},
      {300, 200, {0, 0}, {0, 0}},
      {0, 200, {0, 100}, {0, 100}},            // 0 / 0 is no number: the height's ratio counts
      {300, 200, {-20, 500}, {0, 0}},          // no room at all
  };
  for (const auto& c : cases) {
    const ImVec2 s = viewer_draw_size(c.w, c.h, c.space);
    EXPECT_NEAR(s.x, c.drawn.x, 0.01f) << c.w << "x" << c.h << " in " << c.space.x << "x" << c.space.y;
    EXPECT_NEAR(s.y, c.drawn.y, 0.01f) << c.w << "x" << c.h << " in " << c.space.x << "x" << c.space.y;
  }
}

// ---- Orientation -------------------------------------------------------------------

struct Rgb {
  int r, g, b;
};
constexpr Rgb kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kWhite{255, 255, 255};

// A `w` x `h` picture in four quadrants: red, green on top; blue, white below.
std::vector<uint8_t> quadrants(int w, int h) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const Rgb c = y < h / 2 ? (x < w / 2 ? kRed : kGreen) : (x < w / 2 ? kBlue : kWhite);
      uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 3];
      p[0] = static_cast<uint8_t>(c.r);
      p[1] = static_cast<uint8_t>(c.g);
      p[2] = static_cast<uint8_t>(c.b);
    }
  }
  return px;
}

std::string colour_name(const DecodedImage& im, int x, int y) {
  const uint8_t* p = &im.pixels[(static_cast<size_t>(y) * im.width + x) * 4];
  for (const auto& [name, c] : {std::pair{"red", kRed}, {"green", kGreen}, {"blue", kBlue}, {"white", kWhite}}) {
    if (std::abs(p[0] - c.r) < 40 && std::abs(p[1] - c.g) < 40 && std::abs(p[2] - c.b) < 40) return name;
  }
  return "other";
}

// The colours at the four corners, a few pixels in: top left, top right,
// bottom left, bottom right.
std::string corners(const DecodedImage& im) {
  const int in = 4;
  return colour_name(im, in, in) + " " + colour_name(im, im.width - 1 - in, in) + " " +
         colour_name(im, in, im.height - 1 - in) + " " + colour_name(im, im.width - 1 - in, im.height - 1 - in);
}

TEST(Orientation, EachOfTheEightTurnsTheStoredPictureUpright) {
  // Stored 64 x 32: red, green on top; blue, white below.
  const Bytes stored = encode_jpeg(quadrants(64, 32), 64, 32, 95);
  const struct {
    int orientation;
    int w, h;
    const char* corners;
  } cases[] = {
      {1, 64, 32, "red green blue white"},
      {2, 64, 32, "green red white blue"},   // mirrored left to right
      {3, 64, 32, "white blue green red"},   // half a turn
      {4, 64, 32, "blue white red green"},   // mirrored top to bottom
      {5, 32, 64, "red blue green white"},   // mirrored along the diagonal
      {6, 32, 64, "blue red white green"},   // a quarter turn clockwise
      {7, 32, 64, "white green blue red"},   // mirrored along the other diagonal
      {8, 32, 64, "green white red blue"},   // a quarter turn anticlockwise
  };
  for (const auto& c : cases) {
    const Bytes file = with_orientation(stored, c.orientation);
    const auto header = read_picture_header(file);
    ASSERT_TRUE(header) << c.orientation;
    EXPECT_EQ(header->orientation, c.orientation);
    EXPECT_EQ(header->width, 64);  // the header tells the stored size
    const auto im = decode_image(file, 520);
    ASSERT_TRUE(im) << c.orientation;
    EXPECT_EQ(im->width, c.w) << c.orientation;
    EXPECT_EQ(im->height, c.h) << c.orientation;
    EXPECT_EQ(corners(*im), c.corners) << "orientation " << c.orientation;
  }
}

TEST(Orientation, ReadFromPngAndWebPToo) {
  const std::vector<uint8_t> px = quadrants(64, 32);
  for (const Bytes& stored : {encode_png(px, 64, 32), encode_webp({px}, 64, 32, 95)}) {
    const auto im = decode_image(with_orientation(stored, 6), 520);
    ASSERT_TRUE(im);
    EXPECT_EQ(im->width, 32);
    EXPECT_EQ(im->height, 64);
    EXPECT_EQ(corners(*im), "blue red white green");
  }
}

TEST(Orientation, DamagedOrUnusualExifCountsAsUpright) {
  const Bytes plain = encode_jpeg(quadrants(64, 32), 64, 32, 95);
  Bytes out_of_range = with_orientation(plain, 9);
  Bytes cut = with_orientation(plain, 6);
  // The APP1 length says the segment runs past the end of the file.
  cut[4] = 0xFF;
  cut[5] = 0xF0;
  for (const Bytes& file : {plain, out_of_range}) {
    const auto header = read_picture_header(file);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->orientation, 1);
  }
  const auto header = read_picture_header(cut);
  if (header) {
    EXPECT_EQ(header->orientation, 1);
  }
}

TEST(Orientation, NothingIsReadPastTheExifBlock) {
  // A TIFF block of ten bytes whose IFD0 says it has two entries: they would
  // lie past its end, in the comment segment after it, which holds what
  // looks like an orientation entry of 6.
  const Bytes plain = encode_jpeg(quadrants(64, 32), 64, 32, 95);
  Bytes file(plain.begin(), plain.begin() + 2);
  const Bytes app1 = {0xFF, 0xE1, 0x00, 0x12, 'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8, 0, 2};
  const Bytes comment = {0xFF, 0xFE, 0x00, 0x16, 0, 0, 0, 0, 0, 0, 0, 0,
                         0x01, 0x12, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x06, 0x00, 0x00};
  file.insert(file.end(), app1.begin(), app1.end());
  file.insert(file.end(), comment.begin(), comment.end());
  file.insert(file.end(), plain.begin() + 2, plain.end());
  const auto header = read_picture_header(file);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->orientation, 1);
}

// ---- Formats and limits ------------------------------------------------------------

// The first SOF marker's height and width set to these values.
Bytes with_jpeg_size(Bytes jpeg, uint16_t width, uint16_t height) {
  for (size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
      jpeg[i + 5] = static_cast<uint8_t>(height >> 8);
      jpeg[i + 6] = static_cast<uint8_t>(height);
      jpeg[i + 7] = static_cast<uint8_t>(width >> 8);
      jpeg[i + 8] = static_cast<uint8_t>(width);
      return jpeg;
    }
  }
  ADD_FAILURE() << "no SOF marker";
  return jpeg;
}

TEST(PictureHeader, SizesAreReadFromTheHeaderAndTheLimitsAppliedBeforeDecoding) {
  const Bytes small_jpeg = encode_jpeg(quadrants(16, 16), 16, 16);
  const struct {
    const char* what;
    Bytes file;
    int w, h;
    bool within;
  } cases[] = {
      {"PNG claiming 60000 x 60000", fixture::png_header_only(60000, 60000), 60000, 60000, false},
      {"PNG of exactly 100 megapixels", fixture::png_header_only(10000, 10000), 10000, 10000, true},
      {"PNG just above", fixture::png_header_only(10001, 10000), 10001, 10000, false},
      {"16-bit PNG of 49 megapixels", fixture::png_header_only(7000, 7000, 16), 7000, 7000, true},
      {"16-bit PNG of 56 megapixels", fixture::png_header_only(8000, 7000, 16), 8000, 7000, false},
      {"16-bit PNG of the largest edges", fixture::png_header_only(INT_MAX, INT_MAX, 16), INT_MAX, INT_MAX, false},
      {"JPEG claiming 60000 x 60000", with_jpeg_size(small_jpeg, 60000, 60000), 60000, 60000, false},
      {"JPEG claiming 12000 x 9000", with_jpeg_size(small_jpeg, 12000, 9000), 12000, 9000, false},
  };
  for (const auto& c : cases) {
    const auto header = read_picture_header(c.file);
    ASSERT_TRUE(header) << c.what;
    EXPECT_EQ(header->width, c.w) << c.what;
    EXPECT_EQ(header->height, c.h) << c.what;
    EXPECT_EQ(within_decode_limits(*header), c.within) << c.what;
    // The cost counted is never less than the picture itself, however
    // large the product of the edges.
    const long double rgba = static_cast<long double>(c.w) * c.h * 4;
    EXPECT_GE(static_cast<long double>(header->decode_bytes), std::min(rgba, static_cast<long double>(UINT64_MAX)))
        << c.what;
    // None of them holds the pixels it claims.
    EXPECT_FALSE(decode_image(c.file, 520)) << c.what;
  }
}

TEST(PictureHeader, TheFormatComesFromTheContent) {
  const std::vector<uint8_t> px = quadrants(32, 16);
  const struct {
    const char* what;
    Bytes file;
    std::optional<PictureFormat> format;
  } cases[] = {
      {"JPEG", encode_jpeg(px, 32, 16), PictureFormat::Jpeg},
      {"PNG", encode_png(px, 32, 16), PictureFormat::Png},
      {"GIF", encode_gif({px}, 32, 16), PictureFormat::Gif},
      {"WebP", encode_webp({px}, 32, 16), PictureFormat::Webp},
      {"HEIC", fixture::to_bytes(std::string("\0\0\0\x18" "ftypheic\0\0\0\0mif1heic", 24)), std::nullopt},
      {"empty", {}, std::nullopt},
      {"text", fixture::to_bytes("hello, this is no picture"), std::nullopt},
      {"a PNG signature alone", fixture::to_bytes("\x89PNG\r\n\x1A\n"), std::nullopt},
      {"a JPEG start alone", Bytes{0xFF, 0xD8, 0xFF}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto header = read_picture_header(c.file);
    EXPECT_EQ(header ? std::optional(header->format) : std::nullopt, c.format) << c.what;
    const auto im = decode_image(c.file, 520);
    EXPECT_EQ(im.has_value(), c.format.has_value()) << c.what;
    if (im) {
      EXPECT_EQ(im->width, 32) << c.what;
      EXPECT_EQ(im->height, 16) << c.what;
      EXPECT_EQ(corners(*im), "red green blue white") << c.what;
    }
  }
}

TEST(Decode, AnimationsGiveTheirFirstFrame) {
  std::vector<uint8_t> red(32 * 32 * 3), blue(32 * 32 * 3);
  for (size_t i = 0; i < red.size(); i += 3) {
    red[i] = 255;
    blue[i + 2] = 255;
  }
  for (const Bytes& file : {encode_gif({red, blue}, 32, 32), encode_webp({red, blue}, 32, 32)}) {
    const auto im = decode_image(file, 520);
    ASSERT_TRUE(im);
    EXPECT_EQ(im->width, 32);
    EXPECT_EQ(colour_name(*im, 16, 16), "red");
  }
}

TEST(Decode, ATruncatedJpegShowsWhatItHoldsAndDamagedPngOrWebPDoNotDecode) {
  const std::vector<uint8_t> px = fixture::landscape_rgb(320, 240, 7);
  Bytes jpeg = encode_jpeg(px, 320, 240);
  jpeg.resize(jpeg.size() / 2);
  const auto im = decode_image(jpeg, 520);
  ASSERT_TRUE(im);
  EXPECT_EQ(im->width, 320);
  EXPECT_EQ(im->height, 240);

  Bytes png = encode_png(px, 320, 240);
  png.resize(png.size() / 2);
  EXPECT_FALSE(decode_image(png, 520));
  Bytes webp = encode_webp({px}, 320, 240);
  webp.resize(webp.size() / 2);
  EXPECT_FALSE(decode_image(webp, 520));
  Bytes garbage = encode_png(px, 320, 240);
  for (size_t i = 60; i < garbage.size(); i += 7) garbage[i] ^= 0x5A;
  EXPECT_FALSE(decode_image(garbage, 520));
}

TEST(Decode, TransparentPixelsLendNoColourWhenShrunk) {
  // Transparent black and opaque white, side by side, twice: averaged in
  // pairs they give white at half opacity, not grey.
  const std::vector<uint8_t> rgba = {0, 0, 0, 0, 255, 255, 255, 255, 0, 0, 0, 0, 255, 255, 255, 255};
  const auto im = decode_image(fixture::encode_png_rgba(rgba, 4, 1), 2);
  ASSERT_TRUE(im);
  ASSERT_EQ(im->width, 2);
  ASSERT_EQ(im->height, 1);
  EXPECT_EQ(im->pixels, (std::vector<uint8_t>{255, 255, 255, 128, 255, 255, 255, 128}));
}

// Mean difference per channel between two pictures of one size.
double mean_difference(const DecodedImage& a, const DecodedImage& b) {
  double sum = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i) sum += std::abs(a.pixels[i] - b.pixels[i]);
  return sum / static_cast<double>(a.pixels.size());
}

// ---- Pictures that would cost far more than they weigh ------------------------------

// Each is judged from its header and markers alone: the scans a JPEG
// repeats and the coefficients it keeps, the buffers a GIF or an animated
// WebP needs for its screen.
TEST(CostlyPictures, RefusedFromTheirHeadersBeforeAnyPixelBufferExists) {
  const std::vector<uint8_t> px = quadrants(16, 16);
  const Bytes progressive = fixture::encode_jpeg_progressive(px, 16, 16);
  const auto honest = read_picture_header(progressive);
  ASSERT_TRUE(honest);
  ASSERT_GT(honest->scans, 1);
  ASSERT_LT(honest->scans, 20);
  auto jpeg = [&](uint32_t w, uint32_t h, int more_scans) {
    return fixture::with_repeated_last_scan(fixture::with_claimed_size(progressive, w, h), more_scans);
  };
  const std::vector<uint8_t> red = {255, 0, 0}, blue = {0, 0, 255};
  const struct {
    const char* what;
    Bytes file;
    int added_scans;
    bool within;
  } cases[] = {
      {"10000 x 10000 repeating a scan 1,000 times", jpeg(10000, 10000, 1000), 1000, false},
      {"4 megapixels, 100 scans more", jpeg(2000, 2000, 100), 100, false},
      {"4 megapixels, 80 scans more", jpeg(2000, 2000, 80), 80, true},
      {"24 megapixels, 40 scans more", jpeg(6000, 4000, 40), 40, false},
      {"24 megapixels as written", jpeg(6000, 4000, 0), 0, true},
      {"49 megapixels as written (147 MB of coefficients)", jpeg(7000, 7000, 0), 0, false},
      {"GIF with a 10000 x 10000 screen", fixture::with_claimed_size(encode_gif({red}, 1, 1), 10000, 10000), 0,
       false},
      {"GIF with a 6000 x 6000 screen", fixture::with_claimed_size(encode_gif({red}, 1, 1), 6000, 6000), 0, false},
      {"GIF with a 3000 x 3000 screen", fixture::with_claimed_size(encode_gif({red}, 1, 1), 3000, 3000), 0, true},
      {"animated WebP with a 10000 x 10000 canvas",
       fixture::with_claimed_size(encode_webp({red, blue}, 1, 1), 10000, 10000), 0, false},
      {"animated WebP with a 5000 x 5000 canvas",
       fixture::with_claimed_size(encode_webp({red, blue}, 1, 1), 5000, 5000), 0, false},
      {"animated WebP with a 2800 x 2800 canvas",
       fixture::with_claimed_size(encode_webp({red, blue}, 1, 1), 2800, 2800), 0, true},
      // A lossless WebP is decoded whole, at its full size, before it is
      // scaled: 4 bytes a pixel touched, however small the file.
      {"lossless WebP of 7000 x 7000", fixture::with_claimed_size(fixture::encode_webp_lossless(red, 1, 1), 7000, 7000),
       0, false},
      {"lossless WebP of 5000 x 5000", fixture::with_claimed_size(fixture::encode_webp_lossless(red, 1, 1), 5000, 5000),
       0, true},
  };
  for (const auto& c : cases) {
    const auto header = read_picture_header(c.file);
    ASSERT_TRUE(header) << c.what;
    if (header->format == PictureFormat::Jpeg) {
      EXPECT_EQ(header->scans, honest->scans + c.added_scans) << c.what;
    }
    EXPECT_EQ(within_decode_limits(*header), c.within) << c.what;
    if (!c.within) {
      EXPECT_FALSE(decode_image(c.file, 520)) << c.what;
    }
  }
}

TEST(CostlyPictures, AProgressiveJpegOfFewScansDecodesLikeTheSameBaselineOne) {
  const std::vector<uint8_t> px = fixture::landscape_rgb(900, 600, 5);
  const Bytes progressive = with_orientation(fixture::encode_jpeg_progressive(px, 900, 600, 95), 8);
  const Bytes baseline = with_orientation(encode_jpeg(px, 900, 600, 95), 8);
  ASSERT_TRUE(within_decode_limits(*read_picture_header(progressive)));
  for (const int edge : {520, 2400}) {
    const auto a = decode_image(progressive, edge);
    const auto b = decode_image(baseline, edge);
    ASSERT_TRUE(a && b) << edge;
    EXPECT_EQ(PixelSize(a->width, a->height), fitted_size(600, 900, edge)) << edge;
    EXPECT_EQ(PixelSize(b->width, b->height), PixelSize(a->width, a->height)) << edge;
    EXPECT_LT(mean_difference(*a, *b), 3.0) << edge;
  }
}

// However much the image data inflate to, only the rows the header
// promises are inflated: the picture is there, of its own size, even when
// the data past its rows are garbage.
TEST(CostlyPictures, APngIsInflatedOnlyAsFarAsItsRowsReach) {
  const struct {
    uint32_t w, h;
    bool spoiled_end;
  } cases[] = {{1, 1, false}, {64, 48, false}, {1, 1, true}, {64, 48, true}};
  for (const auto& c : cases) {
    const Bytes file = fixture::png_inflating_to(c.w, c.h, uint64_t{64} << 20, c.spoiled_end);
    ASSERT_LT(file.size(), size_t{1} << 20);
    const auto im = decode_image(file, 520);
    ASSERT_TRUE(im) << c.w << "x" << c.h;
    EXPECT_EQ(PixelSize(im->width, im->height), PixelSize(static_cast<int>(c.w), static_cast<int>(c.h)));
    const std::vector<uint8_t> black = {0, 0, 0, 255};
    for (size_t i = 0; i < im->pixels.size(); i += 4) {
      ASSERT_TRUE(std::equal(black.begin(), black.end(), im->pixels.begin() + static_cast<ptrdiff_t>(i)));
    }
  }
}

// A small frame on a larger screen: the screen's size, the frame in its
// corner, the rest transparent.
TEST(CostlyPictures, AnimationsOnAScreenLargerThanTheirFramesGiveTheScreen) {
  const std::vector<uint8_t> red = {255, 0, 0}, blue = {0, 0, 255};
  for (const Bytes& file : {fixture::with_claimed_size(encode_gif({red, blue}, 1, 1), 100, 60),
                            fixture::with_claimed_size(encode_webp({red, blue}, 1, 1), 100, 60)}) {
    const auto im = decode_image(file, 520);
    ASSERT_TRUE(im);
    EXPECT_EQ(PixelSize(im->width, im->height), PixelSize(100, 60));
    EXPECT_EQ(colour_name(*im, 0, 0), "red");
    EXPECT_EQ(im->pixels[(60 * 100 - 1) * 4 + 3], 0);
  }
}

// Damaged files of every format: bytes overwritten here and there, or the
// file cut short.  Each one decodes to a picture of a sane size or to
// nothing; none crashes or reads outside its bytes (the sanitizers watch).
TEST(Decode, DamagedFilesDecodeOrNotButNeverCrash) {
  const std::vector<uint8_t> px = fixture::landscape_rgb(48, 40, 11);
  const Bytes files[] = {
      with_orientation(encode_jpeg(px, 48, 40), 6), with_orientation(encode_png(px, 48, 40), 3), encode_gif({px, px}, 48, 40),
      with_orientation(encode_webp({px}, 48, 40), 8), encode_webp({px, px}, 48, 40),
  };
  fixture::Rng rng{2024};
  int decoded = 0, refused = 0;
  for (const Bytes& original : files) {
    for (int round = 0; round < 150; ++round) {
      Bytes damaged = original;
      if (round % 5 == 4) {
        damaged.resize(rng.below(damaged.size()));
      } else {
        for (uint64_t n = 1 + rng.below(6); n > 0; --n) damaged[rng.below(damaged.size())] = static_cast<uint8_t>(rng.next());
      }
      const auto im = decode_image(damaged, 32);
      if (!im) {
        ++refused;
        continue;
      }
      ++decoded;
      EXPECT_TRUE(im->width >= 1 && im->width <= 32 && im->height >= 1 && im->height <= 32);
      EXPECT_EQ(im->pixels.size(), static_cast<size_t>(im->width) * im->height * 4);
    }
  }
  EXPECT_GT(decoded, 0);
  EXPECT_GT(refused, 0);
}

TEST(Decode, AReducedJpegDecodeGivesTheSamePictureAsAFullDecodeShrunk) {
  // The PNG goes through a full decode and the area average; the JPEG
  // through turbojpeg's reduced decode first.  Turned a quarter by EXIF.
  const std::vector<uint8_t> px = fixture::landscape_rgb(2000, 1500, 42);
  const Bytes jpeg = with_orientation(encode_jpeg(px, 2000, 1500, 95), 6);
  const Bytes png = with_orientation(encode_png(px, 2000, 1500), 6);
  for (const int edge : {520, 700, 2400}) {
    const auto a = decode_image(jpeg, edge);
    const auto b = decode_image(png, edge);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(PixelSize(a->width, a->height), PixelSize(b->width, b->height)) << edge;
    EXPECT_EQ(PixelSize(a->width, a->height), fitted_size(1500, 2000, edge)) << edge;
    EXPECT_LT(mean_difference(*a, *b), 3.0) << edge;
  }
}

// ---- JPEG markers ---------------------------------------------------------------------

// A segment whose length is below 2 (an empty comment, FF FE 00 00) ends
// nothing for the decoder: it reads the bytes after it as the next marker.
// Such a segment hides no scan and no frame header from the count.
TEST(CostlyPictures, AnEmptySegmentHidesNeitherScansNorTheFrameHeader) {
  const Bytes empty_comment = {0xFF, 0xFE, 0x00, 0x00};
  const Bytes short_app3 = {0xFF, 0xE3, 0x00, 0x01};
  const std::vector<uint8_t> px = quadrants(16, 16);
  const Bytes grey = fixture::encode_jpeg_progressive(px, 16, 16, 90, fixture::JpegChroma::Grey);
  const int grey_scans = read_picture_header(grey)->scans;
  // 49 megapixels, 499 scans.
  const Bytes many_scans =
      fixture::with_repeated_last_scan(fixture::with_claimed_size(grey, 7000, 7000), 499 - grey_scans);
  // 10000 x 10000 at 4:4:4: 600 MB of coefficients.
  const Bytes big_frame = fixture::with_claimed_size(
      fixture::encode_jpeg_progressive(px, 16, 16, 90, fixture::JpegChroma::Full), 10000, 10000);
  const struct {
    const char* what;
    Bytes plain;
    uint8_t before;  // the marker the segment is put before
    int occurrence;
    Bytes segment;
  } cases[] = {
      {"499 scans, an empty comment after the first", many_scans, 0xDA, 1, empty_comment},
      {"499 scans, an APP3 of length 1 after the first", many_scans, 0xDA, 1, short_app3},
      {"600 MB of coefficients, an empty comment before the frame header", big_frame, 0xC2, 0, empty_comment},
  };
  for (const auto& c : cases) {
    const auto plain = read_picture_header(c.plain);
    ASSERT_TRUE(plain) << c.what;
    ASSERT_FALSE(within_decode_limits(*plain)) << c.what;
    const Bytes file = fixture::with_bytes_before_marker(c.plain, c.before, c.occurrence, c.segment);
    const auto header = read_picture_header(file);
    ASSERT_FALSE(header && within_decode_limits(*header)) << c.what;
    EXPECT_FALSE(decode_image(file, 520)) << c.what;
  }
}

TEST(CostlyPictures, SegmentsAreWalkedAsTheDecoderWalksThem) {
  const std::vector<uint8_t> px = fixture::landscape_rgb(64, 48, 3);
  const Bytes progressive = fixture::encode_jpeg_progressive(px, 64, 48);
  const auto honest = read_picture_header(progressive);
  const auto picture = decode_image(progressive, 520);
  ASSERT_TRUE(honest && picture);

  // A comment between two scans is stepped over: every scan is counted and
  // the picture is the same.
  const Bytes comment = {0xFF, 0xFE, 0x00, 0x04, 'h', 'i'};
  const Bytes commented = fixture::with_bytes_before_marker(progressive, 0xDA, 2, comment);
  const auto header = read_picture_header(commented);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->scans, honest->scans);
  const auto same = decode_image(commented, 520);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->pixels, picture->pixels);

  // A segment whose length runs past the end of the file, before the
  // picture's end or in place of it, makes the file unreadable.
  Bytes past_end(progressive.begin(), progressive.end() - 2);
  past_end.insert(past_end.end(), {0xFF, 0xFE, 0x10, 0x00, 'x', 'y'});
  EXPECT_FALSE(decode_image(past_end, 520));
  EXPECT_FALSE(decode_image(fixture::with_bytes_before_marker(progressive, 0xDA, 0, Bytes{0xFF, 0xE1, 0xFF, 0xF0}), 520));
}

// ---- PNG rows and passes ---------------------------------------------------------------

// Each row costs the decoder its buffers, gone through in full, and a
// call: a picture of very long rows, or of very many short ones, costs
// far more than its pixels say.  All of these are black pictures of a few
// kilobytes.
TEST(CostlyPictures, APngOfExtremeShapeIsJudgedByItsRowsAsWellAsItsPixels) {
  const fixture::PngLayout grey1{1, 0, false}, rgb{8, 2, false};
  const struct {
    const char* what;
    uint32_t w, h;
    fixture::PngLayout layout;
    bool within;
  } cases[] = {
      {"100,000,000 x 1, 1-bit grey", 100'000'000, 1, grey1, false},
      {"1 x 100,000,000, 1-bit grey", 1, 100'000'000, grey1, false},
      {"4,000,000 x 4, RGB", 4'000'000, 4, rgb, false},
      {"1,000,000 x 100, 1-bit grey", 1'000'000, 100, grey1, true},
      {"1 x 1,000,000, 1-bit grey", 1, 1'000'000, grey1, true},
      {"10,000 x 10,000, interlaced grey", 10'000, 10'000, {8, 0, true}, true},
  };
  for (const auto& c : cases) {
    const Bytes file = fixture::png_of_zeros(c.w, c.h, c.layout);
    ASSERT_LT(file.size(), size_t{1} << 20) << c.what;
    const auto header = read_picture_header(file);
    ASSERT_TRUE(header) << c.what;
    EXPECT_EQ(within_decode_limits(*header), c.within) << c.what;
    if (!c.within) {
      EXPECT_FALSE(decode_image(file, 520)) << c.what;
    }
  }
}

TEST(CostlyPictures, LongAndTallPngsWithinTheLimitsDecodeToTheirFittedSize) {
  const struct {
    uint32_t w, h;
    fixture::PngLayout layout;
  } cases[] = {
      {200'000, 3, {1, 0, false}},
      {3, 200'000, {8, 2, false}},
      {2, 100'000, {8, 2, true}},
      {4, 3'000, {8, 2, true}},  // its second pass has no column
      {3'000, 4, {8, 2, true}},  // its third has no row
  };
  for (const auto& c : cases) {
    const auto im = decode_image(fixture::png_of_zeros(c.w, c.h, c.layout), 520);
    ASSERT_TRUE(im) << c.w << "x" << c.h;
    EXPECT_EQ(PixelSize(im->width, im->height), fitted_size(static_cast<int>(c.w), static_cast<int>(c.h), 520));
    for (size_t i = 0; i < im->pixels.size(); i += 4) {
      ASSERT_EQ(im->pixels[i] + im->pixels[i + 1] + im->pixels[i + 2], 0) << c.w << "x" << c.h;
      ASSERT_EQ(im->pixels[i + 3], 255) << c.w << "x" << c.h;
    }
  }
}

// Adam7's first pass holds every 8th pixel of every 8th row, the first
// three every 4th of every 4th, the first five every 2nd of every 2nd.  A
// picture shrunk to half the size of one of those grids or less is read
// only to the end of its passes: the image data after them may be
// garbage.
TEST(ReducedPng, AnInterlacedPictureIsReadOnlyAsFarAsThePassesItsSizeNeeds) {
  const std::vector<uint8_t> px = fixture::landscape_rgb(600, 400, 8);
  const struct {
    int sound_passes, edge;
    bool decodes;
  } cases[] = {
      {1, 16, true},    // the first pass is 75 x 50
      {1, 37, true},
      {1, 38, false},
      {3, 75, true},    // the first three are 150 x 100
      {3, 76, false},
      {5, 150, true},   // the first five are 300 x 200
      {5, 151, false},
      {6, 520, false},  // every pass
  };
  for (const auto& c : cases) {
    const Bytes file = fixture::encode_png_adam7_spoiled(px, 600, 400, c.sound_passes);
    const auto im = decode_image(file, c.edge);
    EXPECT_EQ(im.has_value(), c.decodes) << c.sound_passes << " passes, edge " << c.edge;
    if (im) {
      EXPECT_EQ(PixelSize(im->width, im->height), fitted_size(600, 400, c.edge)) << c.edge;
    }
  }
}

// A large interlaced picture shown at over a quarter of its size would
// need every pass, and half the picture held while the last one comes:
// the grid of every 2nd pixel, which still holds the size shown, is read
// instead, and the data after the fifth pass may be garbage.
TEST(ReducedPng, ALargeInterlacedPictureIsNotHeldByHalves) {
  const std::vector<uint8_t> black(size_t{4200} * 4200 * 3, 0);
  const Bytes file = fixture::encode_png_adam7_spoiled(black, 4200, 4200, 5);
  const auto im = decode_image(file, 2000);
  ASSERT_TRUE(im);
  EXPECT_EQ(PixelSize(im->width, im->height), PixelSize(2000, 2000));
  // Small enough to hold by halves: every pass is read, so the garbage fails it.
  const std::vector<uint8_t> small(size_t{1200} * 1200 * 3, 0);
  EXPECT_FALSE(decode_image(fixture::encode_png_adam7_spoiled(small, 1200, 1200, 5), 520));
}

// An interlaced picture gives what the same picture not interlaced gives:
// byte for byte when all passes are needed (it is shown at more than a
// quarter of its size), and an equivalent picture, of the same size and
// nearly the same pixels, when fewer passes hold it twice over.  Each of
// its pixels is then the average of at least two by two pixels of its
// area, every 2nd, 4th or 8th of every 2nd, 4th or 8th row, rather than of
// all of them.
TEST(ReducedPng, InterlacedPicturesAreTheSamePicturesAsNotInterlaced) {
  const struct {
    int w, h, edge, orientation;
    bool alpha;
    bool identical;
  } cases[] = {
      {600, 400, 600, 1, false, true},   // its own size
      {600, 400, 520, 1, false, true},
      {600, 400, 151, 6, false, true},   // just over a quarter
      {601, 401, 520, 1, true, true},    // transparent too
      {600, 400, 150, 1, false, false},  // five passes
      {600, 400, 75, 8, false, false},   // three
      {600, 400, 37, 1, false, false},   // one
      {601, 401, 64, 3, true, false},
      {997, 5, 100, 1, false, false},    // long and low: the short edge at 1
      {7, 900, 100, 6, false, false},
      {4200, 4200, 2000, 1, false, false},  // too large to hold by halves
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> rgb = fixture::landscape_rgb(c.w, c.h, 21);
    std::vector<uint8_t> pixels = rgb;
    if (c.alpha) {
      // Clear on the left, fading in towards the right.
      pixels.clear();
      for (size_t i = 0; i < rgb.size(); i += 3) {
        const int x = static_cast<int>(i / 3 % static_cast<size_t>(c.w));
        pixels.insert(pixels.end(), {rgb[i], rgb[i + 1], rgb[i + 2],
                                     static_cast<uint8_t>(std::clamp(2 * 255 * x / c.w - 128, 0, 255))});
      }
    }
    const uint8_t colour = c.alpha ? 6 : 2;
    auto file = [&](bool interlaced) {
      const Bytes png = fixture::encode_png_fast(pixels, c.w, c.h, {8, colour, interlaced});
      return c.orientation == 1 ? png : with_orientation(png, c.orientation);
    };
    const auto interlaced = decode_image(file(true), c.edge);
    const auto plain = decode_image(file(false), c.edge);
    const std::string what = std::to_string(c.w) + "x" + std::to_string(c.h) + " at " + std::to_string(c.edge);
    ASSERT_TRUE(interlaced && plain) << what;
    ASSERT_EQ(PixelSize(interlaced->width, interlaced->height), PixelSize(plain->width, plain->height)) << what;
    if (c.identical) {
      EXPECT_EQ(interlaced->pixels, plain->pixels) << what;
    } else {
      EXPECT_LT(mean_difference(*interlaced, *plain), 3.0) << what;
    }
  }
}

// Grey pictures come from the decoder as grey and alpha, and are widened
// to RGBA row by row: in every pass, whatever its length, they give what
// the same picture not interlaced gives.
TEST(ReducedPng, InterlacedGreyPicturesAreTheSamePicturesAsNotInterlaced) {
  for (const uint8_t colour : {uint8_t{0}, uint8_t{4}}) {  // grey, grey and alpha
    const std::vector<uint8_t> rgb = fixture::landscape_rgb(601, 401, 33);
    std::vector<uint8_t> pixels;
    for (size_t i = 0; i < rgb.size(); i += 3) {
      pixels.push_back(static_cast<uint8_t>((rgb[i] + rgb[i + 1] + rgb[i + 2]) / 3));
      if (colour == 4) pixels.push_back(static_cast<uint8_t>(i / 3 % 601 * 255 / 600));
    }
    for (const int edge : {601, 520, 150, 64}) {  // every pass, five, three
      const auto interlaced = decode_image(fixture::encode_png_fast(pixels, 601, 401, {8, colour, true}), edge);
      const auto plain = decode_image(fixture::encode_png_fast(pixels, 601, 401, {8, colour, false}), edge);
      const std::string what = "colour type " + std::to_string(colour) + " at " + std::to_string(edge);
      ASSERT_TRUE(interlaced && plain) << what;
      ASSERT_EQ(PixelSize(interlaced->width, interlaced->height), PixelSize(plain->width, plain->height)) << what;
      if (edge >= 520) {
        EXPECT_EQ(interlaced->pixels, plain->pixels) << what;
      } else {
        EXPECT_LT(mean_difference(*interlaced, *plain), 3.0) << what;
      }
    }
  }
}

// However few passes it needs, an interlaced picture shown large is
// refused when the half of it held while the last pass comes and the
// picture shown together pass the decode limit: 10,000 x 10,000 at 9,000.
TEST(ReducedPng, AnInterlacedPictureHeldPastTheLimitIsRefused) {
  EXPECT_FALSE(decode_image(fixture::png_of_zeros(10'000, 10'000, {8, 2, true}), 9000));
}

// Grey pictures of fewer than 8 bits are widened to RGBA by a quicker road
// than the other formats; the levels and the transparent level come out
// as for any other picture.
TEST(Decode, GreyPngsOfEveryDepthGiveTheirLevelsAndTheirTransparentLevel) {
  constexpr int kW = 13, kH = 7;  // rows that end within a byte
  for (const uint8_t depth : {1, 2, 4, 8}) {
    const int top = (1 << depth) - 1;
    std::vector<uint16_t> levels;
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) levels.push_back(static_cast<uint16_t>((x * 7 + y * 3) % (top + 1)));
    }
    for (const std::optional<uint16_t> transparent : {std::optional<uint16_t>{}, std::optional<uint16_t>{1}}) {
      const auto im = decode_image(fixture::encode_png_grey(levels, kW, kH, depth, transparent), 520);
      ASSERT_TRUE(im) << int{depth};
      ASSERT_EQ(PixelSize(im->width, im->height), PixelSize(kW, kH));
      for (size_t i = 0; i < levels.size(); ++i) {
        const auto grey = static_cast<uint8_t>(levels[i] * 255 / top);
        const uint8_t alpha = transparent && levels[i] == *transparent ? 0 : 255;
        const std::vector<uint8_t> want = {grey, grey, grey, alpha};
        ASSERT_TRUE(std::equal(want.begin(), want.end(), im->pixels.begin() + static_cast<ptrdiff_t>(i * 4)))
            << "depth " << int{depth} << (transparent ? " with" : " without") << " a transparent level, pixel " << i;
      }
    }
  }
}

// ---- The launcher's file name --------------------------------------------------------

TEST(ViewerFileName, KeepsAPictureEndingAndNeverGivesAnotherOne) {
  const std::string long_stem(200, 'a');
  const struct {
    std::string name;
    PictureFormat format;
    std::string written;
  } cases[] = {
      {"IMG_0001.JPG", PictureFormat::Jpeg, "IMG_0001.JPG"},
      {"a/b:c.png", PictureFormat::Png, "a_b_c.png"},
      {"", PictureFormat::Jpeg, "file.jpg"},
      {"photo", PictureFormat::Webp, "photo.webp"},
      {"run me.desktop", PictureFormat::Png, "run me.desktop.png"},
      {"..", PictureFormat::Gif, "file.gif"},
      {"photo.JPG", PictureFormat::Png, "photo.JPG"},  // a picture ending of another format stays
      {long_stem + ".jpeg", PictureFormat::Jpeg, std::string(145, 'a') + ".jpeg"},
      {long_stem, PictureFormat::Jpeg, std::string(146, 'a') + ".jpg"},
  };
  for (const auto& c : cases) EXPECT_EQ(viewer_file_name(c.name, c.format), c.written) << c.name;
  // A character is never cut in two.
  std::string two_byte;
  for (int i = 0; i < 80; ++i) two_byte += "\xC3\xA9";  // é, 160 bytes
  const std::string cut = viewer_file_name(two_byte + ".png", PictureFormat::Png);
  EXPECT_EQ(cut, [] {
    std::string s;
    for (int i = 0; i < 73; ++i) s += "\xC3\xA9";  // 146 bytes: the 74th would end past 146
    return s + ".png";
  }());
  EXPECT_LE(cut.size(), 150u);
}

}  // namespace
}  // namespace qv::views::images
