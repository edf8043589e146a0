// image_decode.cpp: pictures from bytes.  JPEG through libjpeg-turbo, PNG
// through libspng, GIF through giflib, WebP through libwebp; the EXIF
// orientation is read here from the picture's own container.
//
// Headers come first and are trusted for nothing but sizing the decode:
// the limits are checked before any pixel buffer exists.  Each decoder is
// asked for as few pixels as it can give at the stored orientation
// (turbojpeg at 1/2, 1/4 or 1/8 of the size, libwebp straight at the final
// size, libspng a row at a time); what it gives is averaged down to the
// final size and then turned upright.
//
// Where the orientation lives:
//
//   format  container piece                   payload
//   JPEG    APP1 segment (FF E1) before SOS   "Exif\0\0" then a TIFF block
//   PNG     "eXIf" chunk                      a TIFF block
//   WebP    "EXIF" chunk of the RIFF file     a TIFF block (some writers put
//                                             "Exif\0\0" before it)
//   GIF     -                                 none
//
// TIFF block: "II" (little-endian) or "MM" (big-endian), 42, the offset of
// IFD0; IFD0: a 16-bit count, then 12-byte entries of tag, type, count and
// value.  Tag 0x0112 (SHORT) is the orientation 1..8.
#include <gif_lib.h>
#include <spng.h>
#include <turbojpeg.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "views/image_decode.h"

namespace qv::views::images {
namespace {

using Span = std::span<const uint8_t>;

uint32_t be16(Span b, size_t at) { return static_cast<uint32_t>(b[at]) << 8 | b[at + 1]; }
uint32_t be32(Span b, size_t at) { return be16(b, at) << 16 | be16(b, at + 2); }
uint32_t le16(Span b, size_t at) { return static_cast<uint32_t>(b[at + 1]) << 8 | b[at]; }
uint32_t le32(Span b, size_t at) { return le16(b, at + 2) << 16 | le16(b, at); }

bool starts_with(Span b, size_t at, std::string_view text) {
  return b.size() >= at + text.size() && std::memcmp(b.data() + at, text.data(), text.size()) == 0;
}

// ---- Orientation ----------------------------------------------------------------

int tiff_orientation(Span t) {
  if (t.size() < 8) return 1;
  bool little;
  if (starts_with(t, 0, "II")) {
    little = true;
  } else if (starts_with(t, 0, "MM")) {
    little = false;
  } else {
    return 1;
  }
  auto u16 = [&](size_t at) { return little ? le16(t, at) : be16(t, at); };
  auto u32 = [&](size_t at) { return little ? le32(t, at) : be32(t, at); };
  if (u16(2) != 42) return 1;
  const size_t ifd = u32(4);
  if (ifd + 2 > t.size()) return 1;
  const size_t count = u16(ifd);
  for (size_t i = 0; i < count; ++i) {
    const size_t entry = ifd + 2 + 12 * i;
    if (entry + 12 > t.size()) break;
    if (u16(entry) != 0x0112) continue;
    const uint32_t type = u16(entry + 2);
    uint32_t value = 0;
    if (type == 3) {
      value = u16(entry + 8);  // SHORT: in the first two bytes of the value field
    } else if (type == 4) {
      value = u32(entry + 8);
    }
    return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
  }
  return 1;
}

int png_orientation(Span b) {
  size_t pos = 8;  // after the signature
  while (pos + 12 <= b.size()) {
    const size_t length = be32(b, pos);
    if (length > b.size() - pos - 12) return 1;
    if (starts_with(b, pos + 4, "eXIf")) return tiff_orientation(b.subspan(pos + 8, length));
    if (starts_with(b, pos + 4, "IEND")) return 1;
    pos += 12 + length;
  }
  return 1;
}

int webp_orientation(Span b) {
  size_t pos = 12;  // after "RIFF", the size and "WEBP"
  while (pos + 8 <= b.size()) {
    const size_t length = le32(b, pos + 4);
    if (length > b.size() - pos - 8) return 1;
    if (starts_with(b, pos, "EXIF")) {
      Span tiff = b.subspan(pos + 8, length);
      if (starts_with(tiff, 0, std::string_view("Exif\0\0", 6))) tiff = tiff.subspan(6);
      return tiff_orientation(tiff);
    }
    pos += 8 + length + (length & 1);
  }
  return 1;
}

// Orientations 5 to 8 turn the picture by a quarter: width and height swap.
bool swaps_edges(int orientation) { return orientation >= 5; }

// Where the upright pixel (x, y) of a `w` x `h` stored picture comes from.
struct Source {
  int x, y;
};
Source source_of(int orientation, int x, int y, int w, int h) {
  switch (orientation) {
    case 2: return {w - 1 - x, y};          // mirrored left to right
    case 3: return {w - 1 - x, h - 1 - y};  // half a turn
    case 4: return {x, h - 1 - y};          // mirrored top to bottom
    case 5: return {y, x};                  // mirrored along the diagonal
    case 6: return {y, h - 1 - x};          // a quarter turn clockwise
    case 7: return {w - 1 - y, h - 1 - x};  // mirrored along the other diagonal
    case 8: return {w - 1 - y, x};          // a quarter turn anticlockwise
    default: return {x, y};
  }
}

// Copied in square tiles, so that reading along rows and writing along
// columns (or the other way round) both stay within a few cache lines.
DecodedImage upright(DecodedImage stored, int orientation) {
  if (orientation <= 1 || orientation > 8) return stored;
  DecodedImage out;
  out.width = swaps_edges(orientation) ? stored.height : stored.width;
  out.height = swaps_edges(orientation) ? stored.width : stored.height;
  out.pixels.resize(stored.pixels.size());
  const auto* src = stored.pixels.data();
  auto* dst = out.pixels.data();
  constexpr int kTile = 32;
  for (int ty = 0; ty < out.height; ty += kTile) {
    for (int tx = 0; tx < out.width; tx += kTile) {
      const int y_end = std::min(out.height, ty + kTile), x_end = std::min(out.width, tx + kTile);
      for (int y = ty; y < y_end; ++y) {
        for (int x = tx; x < x_end; ++x) {
          const Source s = source_of(orientation, x, y, stored.width, stored.height);
          std::memcpy(dst + (static_cast<size_t>(y) * out.width + x) * 4,
                      src + (static_cast<size_t>(s.y) * stored.width + s.x) * 4, 4);
        }
      }
    }
  }
  return out;
}

// ---- Shrinking ----------------------------------------------------------------

// For each output pixel along one edge, the input pixels it covers and how
// much of each: `count` pixels from `first`.  The weights of one output
// pixel add up to in / out.  Along the rows, where every row uses them
// again, they are kept: `count` from `offset` in `weights`.  Down the
// picture each is needed once, and computed then, so a picture of many
// rows keeps nothing per row.
struct Coverage {
  int in = 0;
  double step = 1;  // in / out: the input pixels an output pixel covers
  std::vector<int> first, count, offset;
  std::vector<float> weights;

  // The weight of input pixel `k` in output pixel `i`.
  float weight(int i, int k) const {
    const double start = i * step;
    const double end = std::min(static_cast<double>(in), (i + 1) * step);
    return static_cast<float>(std::min(end, k + 1.0) - std::max(start, static_cast<double>(k)));
  }
};

Coverage coverage(int in, int out, bool keep_weights) {
  Coverage c;
  c.in = in;
  c.step = static_cast<double>(in) / out;
  c.first.resize(static_cast<size_t>(out));
  c.count.resize(static_cast<size_t>(out));
  if (keep_weights) c.offset.resize(static_cast<size_t>(out));
  for (int i = 0; i < out; ++i) {
    const double end = std::min(static_cast<double>(in), (i + 1) * c.step);
    const int first = static_cast<int>(i * c.step);
    const int last = std::max(first, static_cast<int>(std::ceil(end)) - 1);
    c.first[static_cast<size_t>(i)] = first;
    c.count[static_cast<size_t>(i)] = last - first + 1;
    if (!keep_weights) continue;
    c.offset[static_cast<size_t>(i)] = static_cast<int>(c.weights.size());
    for (int k = first; k <= last; ++k) c.weights.push_back(c.weight(i, k));
  }
  return c;
}

// One input row averaged across into `out` (4 sums per output pixel).  An
// opaque picture sums plain colours; otherwise colours are weighted by
// their opacity (summed premultiplied), so transparent pixels lend none.
// The row is widened to floats a piece at a time and the four channels
// summed side by side: both loops become vector operations, and what is
// held beside the row stays small however long it is.  An output pixel
// whose inputs run on into the next piece is summed on there, in the same
// order.
using Float4 = float __attribute__((vector_size(16)));  // one pixel's four channels

void reduce_row(const uint8_t* src, const Coverage& across, bool opaque, std::vector<float>& wide, float* out) {
  constexpr size_t kPiece = 2048;  // input pixels widened at a time
  wide.resize(kPiece * 4);
  const size_t width = across.first.size();
  size_t x = 0, done = 0;  // the output pixel being summed, and how many of its inputs are in
  Float4 sum = {0, 0, 0, 0};
  while (x < width) {
    const size_t start = static_cast<size_t>(across.first[x]) + done;
    const size_t end = std::min(static_cast<size_t>(across.in), start + kPiece);
    const uint8_t* from = src + start * 4;
    for (size_t i = 0; i < (end - start) * 4; ++i) wide[i] = from[i];
    if (!opaque) {
      for (size_t i = 0; i < (end - start) * 4; i += 4) {
        const float a = wide[i + 3];
        wide[i] *= a;
        wide[i + 1] *= a;
        wide[i + 2] *= a;
      }
    }
    while (x < width && static_cast<size_t>(across.first[x]) + done < end) {
      const size_t first = static_cast<size_t>(across.first[x]);
      const size_t last = first + static_cast<size_t>(across.count[x]);  // one past
      const float* w = &across.weights[static_cast<size_t>(across.offset[x])];
      const size_t stop = std::min(last, end);
      for (size_t i = first + done; i < stop; ++i) {
        Float4 p;
        std::memcpy(&p, &wide[(i - start) * 4], sizeof p);
        sum += w[i - first] * p;
      }
      if (stop < last) {
        done = stop - first;
        break;
      }
      std::memcpy(out + x * 4, &sum, sizeof sum);
      sum = Float4{0, 0, 0, 0};
      done = 0;
      ++x;
    }
  }
}

bool is_opaque(const uint8_t* rgba, size_t pixels) {
  for (size_t i = 0; i < pixels; ++i) {
    if (rgba[i * 4 + 3] != 255) return false;
  }
  return true;
}

// Brings a picture to a smaller (or the same) size as its rows come in, top
// to bottom, so a decoder that gives rows one at a time never needs the
// whole picture in memory.  Each output pixel is the average of the input
// area it covers (a box filter of exactly the right width): each input row
// is averaged across once and added, weighted, into the output rows it
// touches.  As no edge grows, an input row touches at most two output rows,
// so only those are summed at a time.
class RowShrinker {
 public:
  RowShrinker(int in_width, int in_height, PixelSize out, bool opaque)
      : out_(out), opaque_(opaque), same_(in_width == out.width && in_height == out.height),
        picture_{out.width, out.height, std::vector<uint8_t>(static_cast<size_t>(out.width) * out.height * 4)} {
    if (same_) return;
    across_ = coverage(in_width, out.width, true);
    down_ = coverage(in_height, out.height, false);
    area_ = static_cast<float>(in_width) / out.width * static_cast<float>(in_height) / out.height;
    const size_t row_floats = static_cast<size_t>(out.width) * 4;
    row_.resize(row_floats);
    for (auto& sum : sums_) sum.assign(row_floats, 0.0f);
  }

  // The next input row: `in_width` RGBA pixels.
  void add_row(const uint8_t* rgba) {
    const int i = rows_in_++;
    if (same_) {
      if (i < out_.height) {
        std::memcpy(&picture_.pixels[static_cast<size_t>(i) * out_.width * 4], rgba, static_cast<size_t>(out_.width) * 4);
      }
      return;
    }
    reduce_row(rgba, across_, opaque_, wide_, row_.data());
    const size_t row_floats = row_.size();
    for (int y = done_; y < out_.height && down_.first[static_cast<size_t>(y)] <= i; ++y) {
      const int k = i - down_.first[static_cast<size_t>(y)];
      if (k >= down_.count[static_cast<size_t>(y)]) continue;
      const float w = down_.weight(y, i);
      float* sum = sums_[static_cast<size_t>(y) % sums_.size()].data();
      for (size_t j = 0; j < row_floats; ++j) sum[j] += w * row_[j];
    }
    while (done_ < out_.height &&
           down_.first[static_cast<size_t>(done_)] + down_.count[static_cast<size_t>(done_)] - 1 <= i) {
      emit(done_++);
    }
  }

  DecodedImage finish() { return std::move(picture_); }

 private:
  void emit(int y) {
    std::vector<float>& sum = sums_[static_cast<size_t>(y) % sums_.size()];
    uint8_t* dst = &picture_.pixels[static_cast<size_t>(y) * out_.width * 4];
    auto byte = [](float v) { return static_cast<uint8_t>(std::min(255.0f, v + 0.5f)); };
    for (size_t x = 0; x < static_cast<size_t>(out_.width); ++x) {
      const float* s = &sum[x * 4];
      if (opaque_) {
        dst[x * 4 + 0] = byte(s[0] / area_);
        dst[x * 4 + 1] = byte(s[1] / area_);
        dst[x * 4 + 2] = byte(s[2] / area_);
        dst[x * 4 + 3] = 255;
      } else {
        if (s[3] > 0.0f) {
          dst[x * 4 + 0] = byte(s[0] / s[3]);
          dst[x * 4 + 1] = byte(s[1] / s[3]);
          dst[x * 4 + 2] = byte(s[2] / s[3]);
        }
        dst[x * 4 + 3] = byte(s[3] / area_);
      }
    }
    std::fill(sum.begin(), sum.end(), 0.0f);
  }

  PixelSize out_;
  bool opaque_;
  bool same_;
  DecodedImage picture_;
  Coverage across_, down_;
  float area_ = 1;
  std::vector<float> row_, wide_;
  std::array<std::vector<float>, 3> sums_;  // by output row, modulo 3
  int rows_in_ = 0;
  int done_ = 0;  // output rows written
};

// A whole picture in memory, `width` x `height` RGBA, at `target` (no edge
// larger than the picture's).
DecodedImage fit(const uint8_t* rgba, int width, int height, PixelSize target, bool opaque) {
  RowShrinker shrinker(width, height, target, opaque);
  for (int y = 0; y < height; ++y) shrinker.add_row(rgba + static_cast<size_t>(y) * width * 4);
  return shrinker.finish();
}

// What a decoder should bring a `width` x `height` picture to: the size
// asked for, or, should a decoder give less than its header promised, what
// it gave fitted to the edge.
PixelSize target_for(int width, int height, PixelSize wanted, int max_edge) {
  return width >= wanted.width && height >= wanted.height ? wanted : fitted_size(width, height, max_edge);
}

// A whole picture a decoder holds in its own buffer, `width` x `height`
// RGBA, brought to the size wanted.
DecodedImage from_decoder(const uint8_t* rgba, int width, int height, PixelSize wanted, int max_edge) {
  const PixelSize target = target_for(width, height, wanted, max_edge);
  const size_t pixels = static_cast<size_t>(width) * height;
  if (target == PixelSize{width, height}) {
    return DecodedImage{width, height, std::vector<uint8_t>(rgba, rgba + pixels * 4)};
  }
  return fit(rgba, width, height, target, is_opaque(rgba, pixels));
}

// ---- JPEG ---------------------------------------------------------------------------

// What the markers of a JPEG say about the work of decoding it, its
// orientation, and whether it carries Adobe's marker (APP14), which says
// that CMYK inks are stored inverted.
struct JpegLayout {
  int scans = 0;
  bool buffered = false;           // the decoder keeps every coefficient (several scans)
  uint64_t coefficient_bytes = 0;  // that buffer
  int orientation = 1;
  bool adobe = false;
};

bool is_frame_marker(uint8_t m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }

// The coefficients of the whole picture: for each component its blocks of 8
// x 8, rounded up to whole MCUs, 64 coefficients of 2 bytes each.  0 for a
// frame header too short for its components.
uint64_t coefficient_bytes(Span sof) {
  if (sof.size() < 6) return 0;
  const uint64_t height = be16(sof, 1), width = be16(sof, 3);
  const size_t components = sof[5];
  if (sof.size() < 6 + 3 * components) return 0;
  uint64_t h_max = 1, v_max = 1;
  for (size_t c = 0; c < components; ++c) {
    h_max = std::max<uint64_t>(h_max, sof[6 + 3 * c + 1] >> 4);
    v_max = std::max<uint64_t>(v_max, sof[6 + 3 * c + 1] & 15);
  }
  auto blocks = [](uint64_t pixels, uint64_t sampling, uint64_t max) {
    const uint64_t samples = (pixels * std::max<uint64_t>(sampling, 1) + max - 1) / max;
    const uint64_t b = (samples + 7) / 8;
    const uint64_t s = std::max<uint64_t>(sampling, 1);
    return (b + s - 1) / s * s;
  };
  uint64_t total = 0;
  for (size_t c = 0; c < components; ++c) {
    const uint8_t sampling = sof[6 + 3 * c + 1];
    total += blocks(width, sampling >> 4, h_max) * blocks(height, sampling & 15, v_max) * 128;
  }
  return total;
}

// Walks the markers and the entropy-coded data between them as the decoder
// does, up to the end of the picture: one pass over the bytes, nothing
// decoded.  The decoder takes a segment's length as it finds it: after a
// length below 2 it reads the very next bytes as a marker, and a length
// running past the end hides whatever the walk would have found there.  So
// either refuses the file, as does a file whose frame header the walk did
// not count; then no scan and no buffer can go uncounted.
std::optional<JpegLayout> jpeg_layout(Span b) {
  JpegLayout layout;
  bool progressive = false, exif_seen = false;
  size_t pos = 2;  // after SOI
  while (pos + 2 <= b.size()) {
    if (b[pos] != 0xFF) {
      ++pos;  // stray bytes between segments: the decoder skips them too
      continue;
    }
    const uint8_t marker = b[pos + 1];
    if (marker == 0xFF) {  // fill byte
      ++pos;
      continue;
    }
    if (marker == 0xD9) break;  // the end of the picture
    if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {
      pos += 2;
      continue;
    }
    if (pos + 4 > b.size()) return std::nullopt;
    const size_t length = be16(b, pos + 2);
    if (length < 2 || length > b.size() - pos - 2) return std::nullopt;
    const Span segment = b.subspan(pos + 4, length - 2);
    if (is_frame_marker(marker) && layout.coefficient_bytes == 0) {
      progressive = marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
      layout.coefficient_bytes = coefficient_bytes(segment);
      if (layout.coefficient_bytes == 0) return std::nullopt;
    }
    // The orientation: the first EXIF block before the picture data.
    if (marker == 0xE1 && layout.scans == 0 && !exif_seen && starts_with(segment, 0, std::string_view("Exif\0\0", 6))) {
      exif_seen = true;
      layout.orientation = tiff_orientation(segment.subspan(6));
    }
    // As the decoder takes it when it chooses the colour space: before the
    // picture data, "Adobe" and at least the 12 bytes of its fields.
    if (marker == 0xEE && layout.scans == 0 && segment.size() >= 12 && starts_with(segment, 0, "Adobe")) {
      layout.adobe = true;
    }
    pos += 2 + length;
    if (marker != 0xDA) continue;
    ++layout.scans;
    // The scan's data runs to the next marker that is not a stuffed zero, a
    // restart or a fill byte.
    while (pos < b.size()) {
      const void* ff = std::memchr(b.data() + pos, 0xFF, b.size() - pos);
      if (ff == nullptr) {
        pos = b.size();
        break;
      }
      pos = static_cast<size_t>(static_cast<const uint8_t*>(ff) - b.data());
      if (pos + 1 >= b.size()) {
        pos = b.size();
        break;
      }
      const uint8_t next = b[pos + 1];
      if (next == 0x00 || next == 0xFF || (next >= 0xD0 && next <= 0xD7)) {
        pos += next == 0xFF ? 1 : 2;
        continue;
      }
      break;
    }
  }
  if (layout.coefficient_bytes == 0) return std::nullopt;
  layout.buffered = progressive || layout.scans > 1;
  return layout;
}

struct TurboJpeg {
  tjhandle handle = tjInitDecompress();
  ~TurboJpeg() {
    if (handle != nullptr) tjDestroy(handle);
  }
};

// A failure that is only a warning (a truncated or slightly damaged file)
// still gives its pixels, as other viewers show them.
bool turbo_ok(int rc, tjhandle handle) { return rc == 0 || tjGetErrorCode(handle) == TJERR_WARNING; }

// Inks (C, M, Y, K) made light, in place: each of cyan, magenta and yellow
// takes its share away from red, green or blue, and black from all three,
// as viewers show CMYK without a colour profile.  Inks written by Adobe's
// programs (with their marker) are stored inverted: 255 is no ink.
void inks_to_rgba(uint8_t* pixels, size_t count, bool inverted) {
  for (uint8_t* p = pixels; p != pixels + count * 4; p += 4) {
    const uint32_t k = inverted ? p[3] : 255u - p[3];
    for (int i = 0; i < 3; ++i) {
      const uint32_t left = inverted ? p[i] : 255u - p[i];  // the light an ink leaves
      p[i] = static_cast<uint8_t>((left * k + 127) / 255);
    }
    p[3] = 255;
  }
}

// At a reduced size the decode is averaged further down, so the faster
// reconstruction is not seen.  A CMYK (or YCCK) picture comes from the
// decoder as inks, four bytes a pixel, into the very buffer that then holds
// it in RGBA: it costs no more than any other.
std::optional<DecodedImage> decode_jpeg(Span b, const PictureHeader& h, PixelSize wanted, int max_edge) {
  TurboJpeg tj;
  if (tj.handle == nullptr) return std::nullopt;
  int width = h.width, height = h.height, flags = TJFLAG_LIMITSCANS;
  for (const int denominator : {8, 4, 2}) {
    const tjscalingfactor factor{1, denominator};
    const int w = TJSCALED(h.width, factor), hh = TJSCALED(h.height, factor);
    if (w >= wanted.width && hh >= wanted.height) {
      width = w;
      height = hh;
      flags |= TJFLAG_FASTDCT | TJFLAG_FASTUPSAMPLE;
      break;
    }
  }
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
  const bool inks = h.inks != JpegInks::None;
  const int rc = tjDecompress2(tj.handle, b.data(), static_cast<unsigned long>(b.size()), pixels.data(), width, 0,
                               height, inks ? TJPF_CMYK : TJPF_RGBA, flags);
  if (!turbo_ok(rc, tj.handle)) return std::nullopt;
  if (inks) inks_to_rgba(pixels.data(), static_cast<size_t>(width) * height, h.inks == JpegInks::Inverted);
  const PixelSize target = target_for(width, height, wanted, max_edge);
  if (target == PixelSize{width, height}) return DecodedImage{width, height, std::move(pixels)};
  return fit(pixels.data(), width, height, target, true);  // a JPEG has no transparency
}

// ---- PNG ----------------------------------------------------------------------------

struct Spng {
  // The checksum of the compressed data is not checked (as stb_image did not):
  // a picture whose rows all decode is shown.
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_IGNORE_ADLER32);
  ~Spng() {
    if (ctx != nullptr) spng_ctx_free(ctx);
  }
};

// Text, colour profiles and other chunks kept aside by the decoder: none of
// them is needed for the pixels, and none may cost much.
constexpr size_t kPngChunkLimit = size_t{4} << 20;
constexpr size_t kPngChunkCache = size_t{16} << 20;

// What each row of a `width`-pixel PNG goes through: libspng's two
// scanlines (the row and the one before, as stored) and the RGBA row it
// makes of them; the row handed to the shrinker and the shrinker's weights
// along it (at most two per input pixel).  The shrinker's sums go by the
// width asked for, not the picture's.
uint64_t png_row_bytes(uint64_t width, uint8_t bit_depth, uint8_t colour_type) {
  const uint64_t channels = colour_type == 2 ? 3 : colour_type == 4 ? 2 : colour_type == 6 ? 4 : 1;
  const uint64_t scanline = 1 + (width * channels * bit_depth + 7) / 8;
  return 2 * scanline + width * (4 + 4 + 8);
}

// Adam7: pass p holds every `dx`-th pixel from `x0` of every `dy`-th row
// from `y0`.  The first pass alone holds every 8th pixel of every 8th row,
// the first three every 4th of every 4th, the first five every 2nd of every
// 2nd; each of those grids is the picture at an eighth, a quarter or a half
// of each edge.
struct Adam7Pass {
  int x0, y0, dx, dy;
};
constexpr std::array<Adam7Pass, 7> kAdam7 = {
    {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}}};

// The passes that make the grid of every `step`-th pixel and row.
int adam7_passes(int step) { return step == 8 ? 1 : step == 4 ? 3 : step == 2 ? 5 : 7; }

int ceil_div(int a, int b) { return a / b + (a % b != 0); }

// Shrinking a picture read through every pass holds half of it.
constexpr uint64_t kMostHeldForEveryPass = uint64_t{32} << 20;

// The coarsest grid of a `width` x `height` picture that holds `target`
// twice over along each edge, so that each of its pixels is still the
// average of at least two by two pixels of its area, never one picked out.
// A large picture with no such grid but the whole uses the grid of every
// 2nd pixel as long as that holds `target` once: its half would cost too
// much to hold.
int adam7_step(int width, int height, PixelSize target) {
  for (const int step : {8, 4, 2}) {
    if (width >= 2 * step * target.width && height >= 2 * step * target.height) return step;
  }
  const uint64_t half = static_cast<uint64_t>(width) * ((height + 1) / 2) * 4;
  if (half > kMostHeldForEveryPass && width >= 2 * target.width && height >= 2 * target.height) return 2;
  return 1;
}

// A grey picture of up to 8 bits comes from libspng as grey and alpha, far
// sooner than as RGBA, and is widened here, in place: `pixels` grey and
// alpha pairs at the start of `row` become RGBA.
void widen_grey(uint8_t* row, size_t pixels) {
  for (size_t i = pixels; i-- > 0;) {
    const uint8_t g = row[i * 2], a = row[i * 2 + 1];
    row[i * 4] = row[i * 4 + 1] = row[i * 4 + 2] = g;
    row[i * 4 + 3] = a;
  }
}

// A libspng context over `b`, with the limits every PNG is read under.
bool open_png(Spng& png, Span b) {
  return png.ctx != nullptr &&
         spng_set_image_limits(png.ctx, static_cast<uint32_t>(INT_MAX), static_cast<uint32_t>(INT_MAX)) == 0 &&
         spng_set_chunk_limits(png.ctx, kPngChunkLimit, kPngChunkCache) == 0 &&
         spng_set_png_buffer(png.ctx, b.data(), b.size()) == 0;
}

// Ready to give its rows one at a time in `format`.
bool start_rows(Spng& png, int format) {
  return spng_decode_image(png.ctx, nullptr, 0, format, SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE) == 0;
}

// libspng inflates no more than the rows the header promises, however much
// compressed data follows, and gives them one at a time: a picture that is
// not interlaced comes row by row straight into the shrinking, and is
// never held whole.  An interlaced one is read only through the passes its
// size needs, into their grid; the rest of its data is never inflated.
std::optional<DecodedImage> decode_png(Span b, PixelSize wanted, int max_edge) {
  Spng png;
  spng_ihdr ihdr{};
  if (!open_png(png, b) || spng_get_ihdr(png.ctx, &ihdr) != 0 || ihdr.width == 0 || ihdr.height == 0) {
    return std::nullopt;
  }
  const int width = static_cast<int>(ihdr.width), height = static_cast<int>(ihdr.height);
  const PixelSize target = target_for(width, height, wanted, max_edge);
  spng_trns trns{};
  const bool has_alpha = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
                         ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA || spng_get_trns(png.ctx, &trns) == 0;
  const bool grey = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE && ihdr.bit_depth <= 8;
  const int format = grey ? SPNG_FMT_GA8 : SPNG_FMT_RGBA8;
  if (!start_rows(png, format)) return std::nullopt;
  std::vector<uint8_t> row(static_cast<size_t>(width) * 4);
  // The next row (of the picture, or of a pass) of `from` into `row` as
  // RGBA: `pixels` of it.  False when the data fail (or end before `last`).
  auto next_row = [&](Spng& from, size_t pixels, bool last) {
    const int rc = spng_decode_scanline(from.ctx, row.data(), row.size());
    if (rc != 0 && !(rc == SPNG_EOI && last)) return false;
    if (grey) widen_grey(row.data(), pixels);
    return true;
  };
  if (ihdr.interlace_method == SPNG_INTERLACE_NONE) {
    RowShrinker shrinker(width, height, target, !has_alpha);
    for (int y = 0; y < height; ++y) {
      if (!next_row(png, static_cast<size_t>(width), y == height - 1)) return std::nullopt;
      shrinker.add_row(row.data());
    }
    return shrinker.finish();
  }

  // The passes needed make the grid of every `step`-th pixel and row.
  const int step = adam7_step(width, height, target);
  const int last_pass = adam7_passes(step) - 1;
  const PixelSize grid{ceil_div(width, step), ceil_div(height, step)};
  const size_t grid_row = static_cast<size_t>(grid.width) * 4;
  auto scatter = [&](const Adam7Pass& pass, int columns, uint8_t* dst) {
    for (int c = 0; c < columns; ++c) {
      std::memcpy(dst + static_cast<size_t>((pass.x0 + c * pass.dx) / step) * 4, &row[static_cast<size_t>(c) * 4], 4);
    }
  };

  // Shrunk to a grid coarser than the picture: one reader per pass needed,
  // each gone ahead to its own pass, so that every row of the grid is put
  // together from the rows of the passes that hold it, in order, and
  // nothing more is held.  Going ahead inflates the passes before its own
  // once more: with five passes, about as much again as they hold.  Each
  // reader also keeps its own copy of the chunks before the image data,
  // within the chunk limits.
  if (step > 1) {
    std::array<std::optional<Spng>, 5> readers;  // by pass; the first is `png`
    for (int p = 1; p <= last_pass; ++p) {
      if (kAdam7[static_cast<size_t>(p)].x0 >= width || kAdam7[static_cast<size_t>(p)].y0 >= height) continue;
      Spng& reader = readers[static_cast<size_t>(p)].emplace();
      if (!open_png(reader, b) || !start_rows(reader, format)) return std::nullopt;
      for (;;) {
        spng_row_info info{};
        if (spng_get_row_info(reader.ctx, &info) != 0 || info.pass > p) return std::nullopt;
        if (info.pass == p) break;
        if (spng_decode_scanline(reader.ctx, row.data(), row.size()) != 0) return std::nullopt;
      }
    }
    RowShrinker shrinker(grid.width, grid.height, target, !has_alpha);
    std::vector<uint8_t> assembled(grid_row);
    for (int y = 0; y < height; y += step) {
      for (int p = 0; p <= last_pass; ++p) {
        const Adam7Pass& pass = kAdam7[static_cast<size_t>(p)];
        if (pass.x0 >= width || y < pass.y0 || (y - pass.y0) % pass.dy != 0) continue;
        Spng& reader = p == 0 ? png : *readers[static_cast<size_t>(p)];
        spng_row_info info{};
        if (spng_get_row_info(reader.ctx, &info) != 0 || info.pass != p || static_cast<int>(info.row_num) != y) {
          return std::nullopt;
        }
        const int columns = ceil_div(width - pass.x0, pass.dx);
        if (!next_row(reader, static_cast<size_t>(columns), true)) return std::nullopt;
        scatter(pass, columns, assembled.data());
      }
      shrinker.add_row(assembled.data());
    }
    return shrinker.finish();
  }

  // Every pass: the last one brings every other row, each whole and in
  // order; the passes before it, the rows between, which are held until
  // then.  So the rows reach the shrinker in order while only half the
  // picture is held.  A picture that is not shrunk is filled in whole.
  const bool whole = grid == target;
  const size_t held_rows = static_cast<size_t>(whole ? grid.height : ceil_div(grid.height, 2));
  if (!whole && (held_rows * grid_row + static_cast<uint64_t>(target.width) * target.height * 4 > kMaxPicturePixels * 4)) {
    return std::nullopt;
  }
  std::vector<uint8_t> held(held_rows * grid_row);
  std::optional<RowShrinker> shrinker;
  if (!whole) shrinker.emplace(grid.width, grid.height, target, !has_alpha);
  int handed = 0;  // rows handed to the shrinker
  for (;;) {
    spng_row_info info{};
    const int rc = spng_get_row_info(png.ctx, &info);
    if (rc == SPNG_EOI) break;
    if (rc != 0 || info.pass < 0) return std::nullopt;
    const Adam7Pass& pass = kAdam7[static_cast<size_t>(info.pass)];
    const int columns = ceil_div(width - pass.x0, pass.dx);
    if (columns <= 0 || !next_row(png, static_cast<size_t>(columns), true)) return std::nullopt;
    const int y = static_cast<int>(info.row_num);
    if (whole || info.pass < last_pass) {
      scatter(pass, columns, &held[static_cast<size_t>(whole ? y : y / 2) * grid_row]);
      continue;
    }
    shrinker->add_row(&held[static_cast<size_t>(y / 2) * grid_row]);
    shrinker->add_row(row.data());
    handed = y + 1;
  }
  if (whole) return DecodedImage{grid.width, grid.height, std::move(held)};
  // A last row with none after it in the last pass.
  if (handed == grid.height - 1 && handed % 2 == 0) {
    shrinker->add_row(&held[static_cast<size_t>(handed / 2) * grid_row]);
    ++handed;
  }
  if (handed != grid.height) return std::nullopt;
  return shrinker->finish();
}

// ---- GIF ----------------------------------------------------------------------------
//
// A GIF as far as its first frame, which is all that is shown:
//
//   offset  size  field
//   0       6     "GIF87a" or "GIF89a"
//   6       2     the logical screen's width, little-endian
//   8       2     its height
//   10      1     flags: 0x80, a global colour table of 2 << (flags & 7) entries follows
//   11      2     background colour, aspect ratio
//   13      -     the global table (3 bytes an entry), then blocks, each told by its first byte:
//                 0x21  an extension: a label, then sub-blocks
//                 0x2C  a frame: left, top, width, height (2 bytes each), flags (0x80, a local
//                       table of 2 << (flags & 7) entries follows; 0x40, interlaced), the
//                       table, the LZW minimum code size, then sub-blocks of LZW data
//                 0x3B  the end
//
// Sub-blocks: a length byte and that many bytes, up to one of length 0.
//
// giflib reads the frame, a row at a time, as the rest of the world's
// software does: LZW data that do not begin with a clear code and a full
// code table kept without a clear are read as browsers read them.  The
// picture is the screen, enlarged to hold the first frame where that
// reaches past it, as browsers and Pillow show such a file.  Pixels the
// frame does not draw are transparent (the background colour is not
// painted, as browsers do not).

// The first frame is drawn on the screen, held whole in RGBA, which is
// then shrunk into the picture asked for, at most as large.
constexpr uint64_t kGifBytesPerPixel = 8;

struct GifLayout {
  int width = 0, height = 0;  // the screen, enlarged to hold the first frame
  uint32_t frame_width = 0;   // giflib decodes the frame into a row this long
};

// Walks the blocks as giflib reads them, up to the first frame's
// descriptor; nothing when there is no frame.
std::optional<GifLayout> gif_layout(Span b) {
  if (b.size() < 13) return std::nullopt;
  size_t pos = 13 + (b[10] & 0x80 ? size_t{3} << ((b[10] & 7) + 1) : 0);
  while (pos < b.size()) {
    const uint8_t block = b[pos++];
    if (block == 0x21) {
      ++pos;  // the label
      while (pos < b.size() && b[pos] != 0) pos += 1 + size_t{b[pos]};
      ++pos;  // the empty sub-block
      continue;
    }
    if (block != 0x2C || pos + 9 > b.size()) return std::nullopt;
    const uint32_t x = le16(b, pos), y = le16(b, pos + 2), w = le16(b, pos + 4), h = le16(b, pos + 6);
    return GifLayout{static_cast<int>(std::max(le16(b, 6), x + w)), static_cast<int>(std::max(le16(b, 8), y + h)),
                     w};
  }
  return std::nullopt;
}

// What giflib reads: the file's bytes and then, once, a zero, which ends
// the frame's data for a file cut right after its last data block (no
// terminator and no trailer), so that its last row is read too.
struct GifSource {
  Span bytes;
  size_t at = 0;
  bool ended = false;
};

int read_gif(GifFileType* gif, GifByteType* to, int wanted) {
  auto* source = static_cast<GifSource*>(gif->UserData);
  const size_t n = std::min(static_cast<size_t>(std::max(wanted, 0)), source->bytes.size() - source->at);
  if (n > 0) std::memcpy(to, source->bytes.data() + source->at, n);
  source->at += n;
  if (n == 0 && wanted == 1 && !source->ended) {
    source->ended = true;
    *to = 0;
    return 1;
  }
  return static_cast<int>(n);
}

struct CloseGif {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};

std::optional<DecodedImage> decode_gif(Span b, const PictureHeader& h, PixelSize wanted, int max_edge) {
  GifSource source{b};
  int error = 0;
  const std::unique_ptr<GifFileType, CloseGif> gif(DGifOpen(&source, read_gif, &error));
  if (!gif) return std::nullopt;
  // Up to the first frame; the last graphic control block before it says
  // which index is transparent.
  int transparent = NO_TRANSPARENT_COLOR;
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return std::nullopt;
    if (type == IMAGE_DESC_RECORD_TYPE) break;
    if (type != EXTENSION_RECORD_TYPE) return std::nullopt;  // the end, and no frame
    int label = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(gif.get(), &label, &block) == GIF_ERROR) return std::nullopt;
    GraphicsControlBlock control{};
    if (label == GRAPHICS_EXT_FUNC_CODE && block != nullptr && DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK) {
      transparent = control.TransparentColor;
    }
    while (block != nullptr) {
      if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) return std::nullopt;
    }
  }
  if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return std::nullopt;
  const GifImageDesc& frame = gif->Image;
  const int width = std::max(gif->SWidth, frame.Left + frame.Width);
  const int height = std::max(gif->SHeight, frame.Top + frame.Height);
  // The header was counted from the same blocks.
  if (width != h.width || height != h.height) return std::nullopt;

  // Indices past the table, and the transparent one, draw nothing.  A GIF
  // without any colour table shows each index as its grey level, as Pillow
  // shows it (the format leaves the table to the reader).
  std::array<std::array<uint8_t, 4>, 256> palette{};
  const ColorMapObject* map = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
  for (int i = 0; i < 256; ++i) {
    const auto grey = static_cast<uint8_t>(i);
    if (map == nullptr) {
      palette[static_cast<size_t>(i)] = {grey, grey, grey, 255};
    } else if (i < map->ColorCount) {
      const GifColorType& c = map->Colors[i];
      palette[static_cast<size_t>(i)] = {c.Red, c.Green, c.Blue, 255};
    }
  }
  if (transparent >= 0 && transparent < 256) palette[static_cast<size_t>(transparent)][3] = 0;

  DecodedImage screen{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 4)};
  // The rows in the order they are stored: an interlaced frame's in four
  // passes.  A frame whose data fail part way shows the rows it gave, as
  // browsers show it; one that gives none does not decode.
  struct Pass {
    int from, step;
  };
  constexpr Pass kInterlaced[] = {{0, 8}, {4, 8}, {2, 4}, {1, 2}};
  constexpr Pass kInOrder[] = {{0, 1}};
  const std::span<const Pass> passes = frame.Interlace ? std::span<const Pass>(kInterlaced) : kInOrder;
  std::vector<GifPixelType> row(static_cast<size_t>(frame.Width));
  int rows = 0;
  bool failed = false;
  for (const Pass& pass : passes) {
    for (int y = pass.from; y < frame.Height && frame.Width > 0 && !failed; y += pass.step) {
      if (DGifGetLine(gif.get(), row.data(), frame.Width) == GIF_ERROR) {
        failed = true;
        continue;
      }
      ++rows;
      uint8_t* dst = &screen.pixels[(static_cast<size_t>(frame.Top + y) * width + frame.Left) * 4];
      for (size_t x = 0; x < row.size(); ++x) {
        const std::array<uint8_t, 4>& colour = palette[row[x]];
        if (colour[3] != 0) std::memcpy(dst + x * 4, colour.data(), 4);
      }
    }
  }
  if (failed && rows == 0) return std::nullopt;
  const PixelSize target = target_for(width, height, wanted, max_edge);
  if (target == PixelSize{width, height}) return screen;
  return fit(screen.pixels.data(), width, height, target, is_opaque(screen.pixels.data(), screen.pixels.size() / 4));
}

// ---- WebP ---------------------------------------------------------------------------

// libwebp's animation decoder keeps the canvas twice (the frame being drawn
// and the one before it) and decodes each frame into a buffer of its own,
// at most the canvas.
constexpr uint64_t kWebpAnimationBytesPerPixel = 12;

// The first frame of an animated WebP, on its canvas.
std::optional<DecodedImage> decode_webp_animation(Span b, PixelSize wanted, int max_edge) {
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) return std::nullopt;
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  const WebPData data{b.data(), b.size()};
  std::unique_ptr<WebPAnimDecoder, void (*)(WebPAnimDecoder*)> decoder(WebPAnimDecoderNew(&data, &options),
                                                                        WebPAnimDecoderDelete);
  if (!decoder) return std::nullopt;
  WebPAnimInfo info;
  uint8_t* frame = nullptr;
  int timestamp = 0;
  if (!WebPAnimDecoderGetInfo(decoder.get(), &info) || !WebPAnimDecoderGetNext(decoder.get(), &frame, &timestamp)) {
    return std::nullopt;
  }
  return from_decoder(frame, static_cast<int>(info.canvas_width), static_cast<int>(info.canvas_height), wanted,
                      max_edge);
}

// A still WebP comes from libwebp already at the size wanted.
std::optional<DecodedImage> decode_webp(Span b, PixelSize wanted, int max_edge) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return std::nullopt;
  if (WebPGetFeatures(b.data(), b.size(), &config.input) != VP8_STATUS_OK) return std::nullopt;
  if (config.input.has_animation) return decode_webp_animation(b, wanted, max_edge);
  if (wanted.width != config.input.width || wanted.height != config.input.height) {
    config.options.use_scaling = 1;
    config.options.scaled_width = wanted.width;
    config.options.scaled_height = wanted.height;
  }
  DecodedImage out{wanted.width, wanted.height,
                   std::vector<uint8_t>(static_cast<size_t>(wanted.width) * wanted.height * 4)};
  config.output.colorspace = MODE_RGBA;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = out.pixels.data();
  config.output.u.RGBA.stride = wanted.width * 4;
  config.output.u.RGBA.size = out.pixels.size();
  const VP8StatusCode status = WebPDecode(b.data(), b.size(), &config);
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK) return std::nullopt;
  return out;
}

}  // namespace

PixelSize fitted_size(int width, int height, int max_edge) {
  if (width <= max_edge && height <= max_edge) return {width, height};
  const double scale = std::min(static_cast<double>(max_edge) / width, static_cast<double>(max_edge) / height);
  auto edge = [scale](int e) { return std::max(1, static_cast<int>(std::lround(e * scale))); };
  return {edge(width), edge(height)};
}

std::optional<PictureHeader> read_picture_header(Span b) {
  PictureHeader h;
  // What the decoder holds beside the RGBA picture it can be asked for.
  uint64_t extra_per_pixel = 0, extra_bytes = 0;
  bool screen = false;  // a screen or canvas held whole: all of it is
  bool whole_extra = false;  // what is held beside the picture is held whole
  if (starts_with(b, 0, "\xFF\xD8\xFF")) {
    h.format = PictureFormat::Jpeg;
    TurboJpeg tj;
    int subsampling = -1, colourspace = -1;
    // A warning (stray bytes between segments, as Photoshop and others
    // leave) costs the picture nothing: the decode takes it so too.
    if (tj.handle == nullptr ||
        !turbo_ok(tjDecompressHeader3(tj.handle, b.data(), static_cast<unsigned long>(b.size()), &h.width,
                                      &h.height, &subsampling, &colourspace),
                  tj.handle)) {
      return std::nullopt;
    }
    const std::optional<JpegLayout> layout = jpeg_layout(b);
    if (!layout) return std::nullopt;
    if (colourspace == TJCS_CMYK || colourspace == TJCS_YCCK) {
      h.inks = layout->adobe ? JpegInks::Inverted : JpegInks::Plain;
    }
    h.orientation = layout->orientation;
    h.scans = std::max(1, layout->scans);
    extra_bytes = layout->buffered ? layout->coefficient_bytes : 0;
    h.whole_bytes = extra_bytes;
  } else if (starts_with(b, 0, "\x89PNG\r\n\x1A\n")) {
    // The first chunk is IHDR: width, height, bit depth.
    if (b.size() < 33 || !starts_with(b, 12, "IHDR")) return std::nullopt;
    const uint32_t w = be32(b, 16), hh = be32(b, 20);
    if (w > INT_MAX || hh > INT_MAX) return std::nullopt;
    h.format = PictureFormat::Png;
    h.width = static_cast<int>(w);
    h.height = static_cast<int>(hh);
    h.orientation = png_orientation(b);
    // A deep picture is still counted as if held whole at 16 bits a
    // channel: none is held whole any more, but its rows cost twice, and
    // the margin keeps the program-wide budget on the safe side.
    if (b[24] == 16) extra_per_pixel = 4;
    h.row_bytes = png_row_bytes(w, b[24], b[25]);
    extra_bytes = h.row_bytes;
  } else if (starts_with(b, 0, "GIF87a") || starts_with(b, 0, "GIF89a")) {
    const std::optional<GifLayout> layout = gif_layout(b);
    if (!layout) return std::nullopt;
    h.format = PictureFormat::Gif;
    h.width = layout->width;  // the screen the first frame is drawn on
    h.height = layout->height;
    extra_per_pixel = kGifBytesPerPixel - 4;
    extra_bytes = layout->frame_width;
    screen = true;
  } else if (starts_with(b, 0, "RIFF") && starts_with(b, 8, "WEBP")) {
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(b.data(), b.size(), &features) != VP8_STATUS_OK) return std::nullopt;
    h.format = PictureFormat::Webp;
    h.width = features.width;
    h.height = features.height;
    h.orientation = webp_orientation(b);
    if (features.has_animation) {
      extra_per_pixel = kWebpAnimationBytesPerPixel - 4;
      screen = true;
    } else if (features.format != 1) {
      // A lossless picture is decoded whole, at its full size and in a
      // buffer of its own, before it is scaled.
      extra_per_pixel = 4;
      whole_extra = true;
    } else if (features.has_alpha) {
      extra_per_pixel = 1;  // the alpha plane
    }
  } else {
    return std::nullopt;
  }
  if (h.width <= 0 || h.height <= 0) return std::nullopt;
  // Every decoder can be asked for the whole picture in RGBA.  Edges of up
  // to 2^31 make a product that may not fit: such a cost is simply "too much".
  const uint64_t pixels = static_cast<uint64_t>(h.width) * static_cast<uint64_t>(h.height);
  const uint64_t per_pixel = 4 + extra_per_pixel;
  h.decode_bytes = pixels > (UINT64_MAX - extra_bytes) / per_pixel ? UINT64_MAX : pixels * per_pixel + extra_bytes;
  if (screen) h.whole_bytes = h.decode_bytes;
  if (whole_extra) h.whole_bytes = pixels * extra_per_pixel;
  return h;
}

bool within_decode_limits(const PictureHeader& h) {
  const uint64_t pixels = static_cast<uint64_t>(h.width) * static_cast<uint64_t>(h.height);
  const uint64_t work = static_cast<uint64_t>(std::max(h.width, kRowPixels)) * static_cast<uint64_t>(h.height);
  if (work > kMaxPicturePixels || h.decode_bytes > kMaxDecodeBytes) return false;
  if (h.whole_bytes > kMaxWholeBufferBytes || h.row_bytes > kMaxRowBytes) return false;
  if (h.format != PictureFormat::Jpeg || h.scans <= 1) return true;
  return h.scans <= kMaxJpegScans && pixels * static_cast<uint64_t>(h.scans) <= kMaxJpegPixelScans;
}

std::optional<DecodedImage> decode_image(Span bytes, int max_edge) {
  if (max_edge <= 0) return std::nullopt;
  const std::optional<PictureHeader> header = read_picture_header(bytes);
  if (!header || !within_decode_limits(*header)) return std::nullopt;

  // The final size is that of the upright picture; the decoders work at the
  // stored orientation.
  const bool swap = swaps_edges(header->orientation);
  const PixelSize final_size = swap ? fitted_size(header->height, header->width, max_edge)
                                    : fitted_size(header->width, header->height, max_edge);
  const PixelSize stored = swap ? PixelSize{final_size.height, final_size.width} : final_size;

  // Within the limits a decode needs a few hundred megabytes at most; a
  // machine without them has a picture that does not decode.
  try {
    std::optional<DecodedImage> decoded;
    switch (header->format) {
      case PictureFormat::Jpeg: decoded = decode_jpeg(bytes, *header, stored, max_edge); break;
      case PictureFormat::Png: decoded = decode_png(bytes, stored, max_edge); break;
      case PictureFormat::Gif: decoded = decode_gif(bytes, *header, stored, max_edge); break;
      case PictureFormat::Webp: decoded = decode_webp(bytes, stored, max_edge); break;
    }
    if (!decoded) return std::nullopt;
    return upright(std::move(*decoded), header->orientation);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace qv::views::images
