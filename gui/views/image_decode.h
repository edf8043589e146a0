// views/image_decode.h: pictures from bytes, without the toolkit.  Safe to
// call from any thread: nothing here touches shared state, so thumbnails
// can be decoded side by side by helpers.
//
// A picture comes from a backup, which may be damaged or hostile: its
// header is trusted for nothing but sizing the decode, and the cost of a
// decode (the decoder's buffers, the passes a JPEG makes over them) is
// checked against the limits below before any pixel buffer exists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qv::views::images {

// A decoded picture: RGBA, 8 bits per channel, not premultiplied, rows top
// to bottom.
struct DecodedImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width * height * 4
};

enum class PictureFormat { Jpeg, Png, Gif, Webp };

// A JPEG's colours as inks, to be made RGB after the decode: none (the
// decoder gives RGB itself), CMYK stored plainly (0 is no ink), or CMYK
// stored inverted, as Adobe's programs write it (and YCCK, which only they
// write).
enum class JpegInks { None, Plain, Inverted };

// The largest picture decoded: 100 megapixels.  Pictures are decoded a
// row at a time, and each row costs a call as well as its pixels: a row
// is counted as at least kRowPixels pixels, so that a picture of a pixel
// or two across and millions of rows is as dear as its calls make it.
inline constexpr uint64_t kMaxPicturePixels = 100'000'000;
inline constexpr int kRowPixels = 16;
// Every row goes through the decoder's row buffers and the shrinker's in
// full.  A row larger than a processor's caches makes each of its pixels
// dearer (libspng alone takes twice as long a pixel for one row of
// 100,000,000 pixels as for the same pixels in square), and a decoder
// holds such a row several times over, so a row's buffers are kept within
// a few megabytes: a PNG up to about a million pixels across.
inline constexpr uint64_t kMaxRowBytes = uint64_t{16} << 20;
// No decode whose buffers take more than the largest picture in RGBA and
// the largest row's buffers.
inline constexpr uint64_t kMaxDecodeBytes = kMaxPicturePixels * 4 + kMaxRowBytes;
// Some buffers are held whole and every byte of them touched, whatever
// size is asked for and however little the file holds: a GIF's screen and
// an animated WebP's canvas (several times over, however small their
// frames), a progressive JPEG's coefficients, a lossless WebP's picture
// (decoded whole before it is scaled).  Touching costs time as well
// as memory, so they get a quarter of the largest picture in RGBA: real
// ones are a few megapixels.
inline constexpr uint64_t kMaxWholeBufferBytes = kMaxPicturePixels * 4 / 4;
// The largest picture file read at all.  A phone's largest photos weigh
// tens of megabytes; a file claiming more is not read into memory.
inline constexpr uint64_t kMaxPictureFileBytes = uint64_t{256} << 20;
// A progressive JPEG goes over all its coefficients once per scan.  Phones
// write about ten scans; a file may repeat one scan thousands of times.
// Both the number of scans and the work they make (pixels x scans) are
// bounded; the second keeps the costliest decode allowed (10 megapixels
// with 100 scans, or 100 with 10) within about a second.
inline constexpr int kMaxJpegScans = 100;
inline constexpr uint64_t kMaxJpegPixelScans = uint64_t{1'000'000'000};

// What a picture's header says, read without decoding any pixel.
struct PictureHeader {
  PictureFormat format = PictureFormat::Jpeg;
  int width = 0;   // as stored, before the orientation is applied
  int height = 0;
  int orientation = 1;        // EXIF orientation 1..8; 1 when absent or unreadable
  int scans = 1;              // JPEG: the scans before the end of the picture
  JpegInks inks = JpegInks::None;  // JPEG: CMYK or YCCK, and how its inks are stored
  uint64_t whole_bytes = 0;   // of decode_bytes, what is held whole and touched, whatever the size asked for
  uint64_t row_bytes = 0;     // of decode_bytes, the buffers each row goes through (counted for PNG)
  uint64_t decode_bytes = 0;  // what the decoder holds at once for the whole picture
};

// The format, recognised from the content (not the name), and the header
// of a JPEG, PNG, GIF or WebP picture; nothing for anything else or an
// unreadable header.
std::optional<PictureHeader> read_picture_header(std::span<const uint8_t> bytes);

// Whether a picture of that header may be decoded (the limits above).
bool within_decode_limits(const PictureHeader& header);

// Decodes JPEG, PNG, GIF or WebP content, turns it upright by its EXIF
// orientation and shrinks it so neither edge exceeds `max_edge`; nothing
// when it does not decode or exceeds the limits.  An animated GIF or WebP
// gives its first frame.
std::optional<DecodedImage> decode_image(std::span<const uint8_t> bytes, int max_edge);

// The size of the upright picture once shrunk to fit `max_edge`: each edge
// scaled by min(max_edge / width, max_edge / height), rounded, at least 1;
// a picture within max_edge x max_edge keeps its size.
struct PixelSize {
  int width = 0;
  int height = 0;
  bool operator==(const PixelSize&) const = default;
};
PixelSize fitted_size(int width, int height, int max_edge);

}  // namespace qv::views::images
