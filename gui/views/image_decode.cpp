// image_decode.cpp: pictures from bytes.  JPEG through libjpeg-turbo, PNG
// and GIF through stb_image, WebP through libwebp; the EXIF orientation is
// read here from the picture's own container.
//
// Headers come first and are trusted for nothing but sizing the decode:
// the limits are checked before any pixel buffer exists.  Each decoder is
// asked for as few pixels as it can give at the stored orientation
// (turbojpeg at 1/2, 1/4 or 1/8 of the size, libwebp straight at the final
// size); what it gives is averaged down to the final size and then turned
// upright.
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
#include <stb_image.h>
#include <turbojpeg.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>

#include "views/images.h"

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

int jpeg_orientation(Span b) {
  size_t pos = 2;  // after SOI
  while (pos + 4 <= b.size()) {
    if (b[pos] != 0xFF) return 1;
    const uint8_t marker = b[pos + 1];
    if (marker == 0xFF) {  // fill byte
      ++pos;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {  // no length
      pos += 2;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) return 1;  // the picture data starts: no more headers
    const size_t length = be16(b, pos + 2);
    if (length < 2 || pos + 2 + length > b.size()) return 1;
    const Span segment = b.subspan(pos + 4, length - 2);
    if (marker == 0xE1 && starts_with(segment, 0, std::string_view("Exif\0\0", 6))) {
      return tiff_orientation(segment.subspan(6));
    }
    pos += 2 + length;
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
// much of each: `count` weights from `offset` in `weights`, for the pixels
// from `first` on.  The weights of one output pixel add up to in / out.
struct Coverage {
  std::vector<int> first, count, offset;
  std::vector<float> weights;
};

Coverage coverage(int in, int out) {
  Coverage c;
  c.first.resize(static_cast<size_t>(out));
  c.count.resize(static_cast<size_t>(out));
  c.offset.resize(static_cast<size_t>(out));
  const double step = static_cast<double>(in) / out;
  for (int i = 0; i < out; ++i) {
    const double start = i * step;
    const double end = std::min(static_cast<double>(in), (i + 1) * step);
    const int first = static_cast<int>(start);
    const int last = std::max(first, static_cast<int>(std::ceil(end)) - 1);
    c.first[static_cast<size_t>(i)] = first;
    c.count[static_cast<size_t>(i)] = last - first + 1;
    c.offset[static_cast<size_t>(i)] = static_cast<int>(c.weights.size());
    for (int k = first; k <= last; ++k) {
      c.weights.push_back(static_cast<float>(std::min(end, k + 1.0) - std::max(start, static_cast<double>(k))));
    }
  }
  return c;
}

// One input row averaged across into `out` (4 sums per output pixel).  An
// opaque picture sums plain colours; otherwise colours are weighted by
// their opacity (summed premultiplied), so transparent pixels lend none.
// The row is widened to floats first and the four channels summed side by
// side: both loops become vector operations.
void reduce_row(const uint8_t* src, size_t src_width, const Coverage& across, bool opaque, std::vector<float>& wide,
                float* out) {
  wide.resize(src_width * 4);
  for (size_t i = 0; i < wide.size(); ++i) wide[i] = src[i];
  if (!opaque) {
    for (size_t i = 0; i < wide.size(); i += 4) {
      const float a = wide[i + 3];
      wide[i] *= a;
      wide[i + 1] *= a;
      wide[i + 2] *= a;
    }
  }
  const size_t width = across.first.size();
  for (size_t x = 0; x < width; ++x) {
    const float* p = &wide[static_cast<size_t>(across.first[x]) * 4];
    const float* w = &across.weights[static_cast<size_t>(across.offset[x])];
    const int n = across.count[x];
    float sum[4] = {0, 0, 0, 0};
    for (int k = 0; k < n; ++k, p += 4) {
      for (int c = 0; c < 4; ++c) sum[c] += w[k] * p[c];
    }
    std::memcpy(out + x * 4, sum, sizeof sum);
  }
}

bool is_opaque(const DecodedImage& im) {
  for (size_t i = 3; i < im.pixels.size(); i += 4) {
    if (im.pixels[i] != 255) return false;
  }
  return true;
}

// Each output pixel is the average of the input area it covers (a box
// filter of exactly the right width), row by row: each input row is
// averaged across once and added, weighted, into the output rows it
// touches.
DecodedImage shrink(const DecodedImage& in, int width, int height, bool opaque) {
  const Coverage across = coverage(in.width, width);
  const Coverage down = coverage(in.height, height);
  const float area = static_cast<float>(in.width) / width * static_cast<float>(in.height) / height;
  const size_t row_floats = static_cast<size_t>(width) * 4;

  DecodedImage out{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 4)};
  std::vector<float> row(row_floats), sum(row_floats), wide;
  int reduced = -1;  // the input row held in `row`
  auto byte = [](float v) { return static_cast<uint8_t>(std::min(255.0f, v + 0.5f)); };
  for (int y = 0; y < height; ++y) {
    std::fill(sum.begin(), sum.end(), 0.0f);
    const float* w = &down.weights[static_cast<size_t>(down.offset[static_cast<size_t>(y)])];
    const int first = down.first[static_cast<size_t>(y)];
    for (int k = 0; k < down.count[static_cast<size_t>(y)]; ++k) {
      const int i = first + k;
      if (i != reduced) {
        reduce_row(&in.pixels[static_cast<size_t>(i) * in.width * 4], static_cast<size_t>(in.width), across, opaque,
                   wide, row.data());
        reduced = i;
      }
      for (size_t j = 0; j < row_floats; ++j) sum[j] += w[k] * row[j];
    }
    uint8_t* dst = &out.pixels[static_cast<size_t>(y) * row_floats];
    for (size_t x = 0; x < static_cast<size_t>(width); ++x) {
      const float* s = &sum[x * 4];
      if (opaque) {
        dst[x * 4 + 0] = byte(s[0] / area);
        dst[x * 4 + 1] = byte(s[1] / area);
        dst[x * 4 + 2] = byte(s[2] / area);
        dst[x * 4 + 3] = 255;
      } else {
        if (s[3] > 0.0f) {
          dst[x * 4 + 0] = byte(s[0] / s[3]);
          dst[x * 4 + 1] = byte(s[1] / s[3]);
          dst[x * 4 + 2] = byte(s[2] / s[3]);
        }
        dst[x * 4 + 3] = byte(s[3] / area);
      }
    }
  }
  return out;
}

// ---- Decoders -------------------------------------------------------------------

struct TurboJpeg {
  tjhandle handle = tjInitDecompress();
  ~TurboJpeg() {
    if (handle != nullptr) tjDestroy(handle);
  }
};

// A failure that is only a warning (a truncated or slightly damaged file)
// still gives its pixels, as other viewers show them.
bool turbo_ok(int rc, tjhandle handle) { return rc == 0 || tjGetErrorCode(handle) == TJERR_WARNING; }

// At a reduced size the decode is averaged further down, so the faster
// reconstruction is not seen.
std::optional<DecodedImage> decode_jpeg(Span b, const PictureHeader& h, PixelSize wanted) {
  TurboJpeg tj;
  if (tj.handle == nullptr) return std::nullopt;
  int width = h.width, height = h.height, flags = 0;
  for (const int denominator : {8, 4, 2}) {
    const tjscalingfactor factor{1, denominator};
    const int w = TJSCALED(h.width, factor), hh = TJSCALED(h.height, factor);
    if (w >= wanted.width && hh >= wanted.height) {
      width = w;
      height = hh;
      flags = TJFLAG_FASTDCT | TJFLAG_FASTUPSAMPLE;
      break;
    }
  }
  DecodedImage out{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 4)};
  const int rc = tjDecompress2(tj.handle, b.data(), static_cast<unsigned long>(b.size()), out.pixels.data(), width,
                               0, height, TJPF_RGBA, flags);
  if (!turbo_ok(rc, tj.handle)) return std::nullopt;
  return out;
}

std::optional<DecodedImage> decode_stb(Span b) {
  if (b.size() > static_cast<size_t>(INT_MAX)) return std::nullopt;
  int w = 0, h = 0, channels = 0;
  stbi_uc* data = stbi_load_from_memory(b.data(), static_cast<int>(b.size()), &w, &h, &channels, 4);
  if (data == nullptr) return std::nullopt;
  std::unique_ptr<stbi_uc, void (*)(void*)> owned(data, stbi_image_free);
  if (w <= 0 || h <= 0) return std::nullopt;
  return DecodedImage{w, h, std::vector<uint8_t>(data, data + static_cast<size_t>(w) * h * 4)};
}

// The first frame of an animated WebP, on its canvas.
std::optional<DecodedImage> decode_webp_animation(Span b) {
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
  const int w = static_cast<int>(info.canvas_width), h = static_cast<int>(info.canvas_height);
  return DecodedImage{w, h, std::vector<uint8_t>(frame, frame + static_cast<size_t>(w) * h * 4)};
}

// A still WebP comes from libwebp already at the size wanted.
std::optional<DecodedImage> decode_webp(Span b, PixelSize wanted) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return std::nullopt;
  if (WebPGetFeatures(b.data(), b.size(), &config.input) != VP8_STATUS_OK) return std::nullopt;
  if (config.input.has_animation) return decode_webp_animation(b);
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

std::optional<PictureHeader> read_picture_header(Span b) {
  PictureHeader h;
  uint64_t bytes_per_pixel = 4;
  if (starts_with(b, 0, "\xFF\xD8\xFF")) {
    h.format = PictureFormat::Jpeg;
    TurboJpeg tj;
    int subsampling = 0, colourspace = 0;
    if (tj.handle == nullptr ||
        tjDecompressHeader3(tj.handle, b.data(), static_cast<unsigned long>(b.size()), &h.width, &h.height,
                            &subsampling, &colourspace) != 0) {
      return std::nullopt;
    }
    h.orientation = jpeg_orientation(b);
  } else if (starts_with(b, 0, "\x89PNG\r\n\x1A\n")) {
    // The first chunk is IHDR: width, height, bit depth.
    if (b.size() < 33 || !starts_with(b, 12, "IHDR")) return std::nullopt;
    const uint32_t w = be32(b, 16), hh = be32(b, 20);
    if (w > INT_MAX || hh > INT_MAX) return std::nullopt;
    h.format = PictureFormat::Png;
    h.width = static_cast<int>(w);
    h.height = static_cast<int>(hh);
    if (b[24] == 16) bytes_per_pixel = 8;  // decoded at 16 bits before it becomes 8
    h.orientation = png_orientation(b);
  } else if (starts_with(b, 0, "GIF87a") || starts_with(b, 0, "GIF89a")) {
    if (b.size() < 10) return std::nullopt;
    h.format = PictureFormat::Gif;
    h.width = static_cast<int>(le16(b, 6));  // the logical screen every frame is drawn on
    h.height = static_cast<int>(le16(b, 8));
  } else if (starts_with(b, 0, "RIFF") && starts_with(b, 8, "WEBP")) {
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(b.data(), b.size(), &features) != VP8_STATUS_OK) return std::nullopt;
    h.format = PictureFormat::Webp;
    h.width = features.width;
    h.height = features.height;
    h.orientation = webp_orientation(b);
  } else {
    return std::nullopt;
  }
  if (h.width <= 0 || h.height <= 0) return std::nullopt;
  h.decode_bytes = static_cast<uint64_t>(h.width) * static_cast<uint64_t>(h.height) * bytes_per_pixel;
  return h;
}

bool within_decode_limits(const PictureHeader& h) {
  const uint64_t pixels = static_cast<uint64_t>(h.width) * static_cast<uint64_t>(h.height);
  return pixels <= kMaxPicturePixels && h.decode_bytes <= kMaxDecodeBytes;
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

  std::optional<DecodedImage> decoded;
  switch (header->format) {
    case PictureFormat::Jpeg: decoded = decode_jpeg(bytes, *header, stored); break;
    case PictureFormat::Png:
    case PictureFormat::Gif: decoded = decode_stb(bytes); break;
    case PictureFormat::Webp: decoded = decode_webp(bytes, stored); break;
  }
  if (!decoded) return std::nullopt;
  // Every decoder gives at least the size asked for; should one give less
  // than its header promised, what it gave is fitted instead.
  const PixelSize target = decoded->width >= stored.width && decoded->height >= stored.height
                               ? stored
                               : fitted_size(decoded->width, decoded->height, max_edge);
  DecodedImage picture = std::move(*decoded);
  if (picture.width != target.width || picture.height != target.height) {
    // A JPEG has no transparency: no need to look.
    const bool opaque = header->format == PictureFormat::Jpeg || is_opaque(picture);
    picture = shrink(std::move(picture), target.width, target.height, opaque);
  }
  return upright(std::move(picture), header->orientation);
}

}  // namespace qv::views::images
