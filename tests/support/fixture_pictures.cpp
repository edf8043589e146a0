// fixture_pictures.cpp: JPEG and PNG through stb_image_write, WebP through
// libwebp, GIF written here (stb writes none); EXIF blocks written here.
// CMYK JPEGs through libjpeg itself, which alone lets the Adobe marker be
// left out.
#include "fixture_pictures.h"

#include <stb_image.h>
#include <turbojpeg.h>
// jpeglib.h needs size_t and FILE declared before it.
#include <csetjmp>
#include <cstdio>
#include <jpeglib.h>
#include <zlib.h>
#include <stb_image_write.h>
#include <webp/decode.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace qv::fixture {
namespace {

// stb may hand over the encoded file in several pieces, so this callback appends and relies on
// `context` being the Bytes that the caller passed with it.
void append_to_bytes(void* context, void* data, int size) {
  auto* out = static_cast<Bytes*>(context);
  const auto* p = static_cast<const uint8_t*>(data);
  out->insert(out->end(), p, p + size);
}

// Writes the low `bytes` bytes, the highest first. Higher bits are dropped without an error:
// 0x12345 in 2 bytes becomes 23 45.
void put_be(Bytes& out, uint32_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// The same cut as put_be with the lowest byte first, so a GIF side above 65535 wraps when it is
// put into 2 bytes.
void put_le(Bytes& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// A string literal turned into a string_view ends at its first NUL; text that holds NULs has to
// come with an explicit length.
void put_text(Bytes& out, std::string_view s) {
  for (char c : s) out.push_back(static_cast<uint8_t>(c));
}

// The CRC that PNG asks for, the same polynomial as zlib's, taken a byte at a time through a table
// that is built on the first call. Register and result are both inverted, so empty input gives 0.
uint32_t crc32(const uint8_t* data, size_t size) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      // Eight shift steps for one byte, low bit first, which is why the polynomial stands with its
      // bits reversed.
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) c = table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// A PNG chunk: length, type, data, CRC of type and data.
Bytes png_chunk(std::string_view type, const Bytes& data) {
  Bytes out;
  put_be(out, static_cast<uint32_t>(data.size()), 4);
  // The CRC leaves the length field out, so the place where the type begins is kept.
  const size_t from = out.size();
  put_text(out, type);
  out.insert(out.end(), data.begin(), data.end());
  put_be(out, crc32(out.data() + from, out.size() - from), 4);
  return out;
}

// IHDR colour types.
constexpr uint8_t kPngRgb = 2;
constexpr uint8_t kPngRgba = 6;

// The data are 13 bytes, which makes the whole chunk 25 with length, type and CRC;
// with_orientation counts on that number. The two zeros are the compression and filter methods,
// the one value PNG defines for either.
Bytes png_ihdr(uint32_t width, uint32_t height, uint8_t bit_depth, uint8_t colour_type, bool interlaced = false) {
  Bytes header;
  put_be(header, width, 4);
  put_be(header, height, 4);
  for (uint8_t b : {bit_depth, colour_type, uint8_t{0}, uint8_t{0}, uint8_t{interlaced}}) header.push_back(b);
  return png_chunk("IHDR", header);
}

// Adam7: each pass takes the pixels from (x0, y0) on, every dx-th of a row
// and every dy-th row.
struct Adam7Pass {
  uint32_t x0, y0, dx, dy;
};
// In the order in which the passes are stored. png_image_data uses the index of a png_passes entry
// to look up its step here, so the two must stay parallel.
constexpr Adam7Pass kAdam7[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                 {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};

// The pixels a pass (or the whole picture, when not interlaced) holds: its
// columns and rows; none of either when it has no pixel.
struct PassSize {
  uint64_t columns, rows;
};
// Gives one entry when not interlaced and seven otherwise. A pass without pixels keeps its place
// as {0, 0}, so an index is still the pass number.
std::vector<PassSize> png_passes(uint32_t width, uint32_t height, bool interlaced) {
  if (!interlaced) return {{width, height}};
  std::vector<PassSize> passes;
  for (const Adam7Pass& p : kAdam7) {
    // Division rounded up: a width of 5 gives the first pass (5 + 7) / 8 = 1 column and the third
    // (5 + 3) / 4 = 2. The comparison with x0 comes first because the unsigned subtraction would
    // wrap for a picture that ends before the pass begins.
    const uint64_t columns = width > p.x0 ? (width - p.x0 + p.dx - 1) / p.dx : 0;
    const uint64_t rows = height > p.y0 ? (height - p.y0 + p.dy - 1) / p.dy : 0;
    // A pass with columns but no rows, or the reverse, is stored as nothing at all, not even
    // filter bytes, so both counts go to 0.
    passes.push_back(columns == 0 || rows == 0 ? PassSize{0, 0} : PassSize{columns, rows});
  }
  return passes;
}

// Samples a pixel, not bytes: a palette picture (3) has one index, and callers multiply by the bit
// depth where it is not 8.
int png_channels(uint8_t colour_type) {
  switch (colour_type) {
    case 0: case 3: return 1;
    case 4: return 2;
    case 2: return 3;
    case 6: return 4;
    default: throw std::invalid_argument("png: no such colour type");
  }
}

// A PNG file: the signature, then `chunks` (IHDR first) and IEND.
Bytes png_file(const std::vector<Bytes>& chunks) {
  Bytes out;
  put_text(out, "\x89PNG\r\n\x1A\n");
  for (const Bytes& chunk : chunks) out.insert(out.end(), chunk.begin(), chunk.end());
  const Bytes iend = png_chunk("IEND", {});
  out.insert(out.end(), iend.begin(), iend.end());
  return out;
}

// A GIF's data as sub-blocks: a length byte and up to 255 bytes each,
// then an empty one.
void put_gif_sub_blocks(Bytes& out, const Bytes& data) {
  // 600 bytes become blocks of 255, 255 and 90. Empty data give just the closing zero byte.
  for (size_t at = 0; at < data.size(); at += 255) {
    const size_t n = std::min<size_t>(255, data.size() - at);
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
               data.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
  out.push_back(0);
}

// A TIFF block whose IFD0 holds only the orientation.
Bytes tiff_orientation(int orientation, bool little_endian) {
  Bytes out;
  // The byte order named by the "II" or "MM" mark has to hold for each number after it, so they
  // all go through this.
  auto put = [&](uint32_t v, int bytes) { little_endian ? put_le(out, v, bytes) : put_be(out, v, bytes); };
  put_text(out, little_endian ? "II" : "MM");
  put(42, 2);
  put(8, 4);  // IFD0 right after the header
  put(1, 2);  // one entry
  put(0x0112, 2);
  put(3, 2);  // SHORT
  put(1, 4);
  // A SHORT sits at the front of the 4-byte value field in either byte order, so orientation 6 is
  // 00 06 00 00 in big-endian. Writing it as one 4-byte number would put it in the wrong half
  // there.
  put(static_cast<uint32_t>(orientation), 2);
  put(0, 2);  // the rest of the value field
  put(0, 4);  // no further IFD
  return out;
}

// Frees what libwebp or libwebpmux assembled, on a throw as well. A copy would hold the same
// pointer and clear it a second time, so keep it a local and take the contents out with bytes().
struct WebPDataOwner {
  WebPData data;
  WebPDataOwner() { WebPDataInit(&data); }
  ~WebPDataOwner() { WebPDataClear(&data); }
  Bytes bytes() const { return Bytes(data.bytes, data.bytes + data.size); }
};

}  // namespace

// `rgb` is read as tightly packed rows of width * 3 bytes; its length is not compared with the
// size given.
Bytes encode_jpeg(const std::vector<uint8_t>& rgb, int width, int height, int quality) {
  Bytes out;
  if (stbi_write_jpg_to_func(append_to_bytes, &out, width, height, 3, rgb.data(), quality) == 0) {
    throw std::runtime_error("encode_jpeg: stb failed");
  }
  return out;
}

Bytes encode_png(const std::vector<uint8_t>& rgb, int width, int height) {
  Bytes out;
  if (stbi_write_png_to_func(append_to_bytes, &out, width, height, 3, rgb.data(), width * 3) == 0) {
    throw std::runtime_error("encode_png: stb failed");
  }
  return out;
}

Bytes encode_png_rgba(const std::vector<uint8_t>& rgba, int width, int height) {
  Bytes out;
  if (stbi_write_png_to_func(append_to_bytes, &out, width, height, 4, rgba.data(), width * 4) == 0) {
    throw std::runtime_error("encode_png_rgba: stb failed");
  }
  return out;
}

// Writes full-size frames against one fixed palette of 3 bits red, 3 green and 2 blue. Pixels are
// dithered to that palette and stored as uncompressed LZW literals, so files are large but need no
// dictionary.
Bytes encode_gif(const std::vector<std::vector<uint8_t>>& frames, int width, int height) {
  Bytes out;
  put_text(out, "GIF89a");
  put_le(out, static_cast<uint32_t>(width), 2);
  put_le(out, static_cast<uint32_t>(height), 2);
  out.push_back(0xF7);  // a global table of 256 colours of 8 bits
  out.push_back(0);     // background colour
  out.push_back(0);     // no aspect ratio
  for (uint32_t i = 0; i < 256; ++i) {
    // The index is read as rrrgggbb and each part is stretched to 0..255: index 0xE3 is red 7,
    // green 0, blue 3, so (255, 0, 255). The packing of the pixels below must use the same layout.
    out.push_back(static_cast<uint8_t>((i >> 5) * 255 / 7));
    out.push_back(static_cast<uint8_t>(((i >> 2) & 7) * 255 / 7));
    out.push_back(static_cast<uint8_t>((i & 3) * 255 / 3));
  }
  // The looping extension, with a count of 0 for endless, goes in just for an animation; a single
  // frame stays a plain still.
  if (frames.size() > 1) {
    const uint8_t loop[] = {0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0',
                            0x03, 0x01, 0x00, 0x00, 0x00};
    out.insert(out.end(), std::begin(loop), std::end(loop));
  }
  for (const std::vector<uint8_t>& rgb : frames) {
    const uint8_t control[] = {0x21, 0xF9, 0x04, 0x00, 50, 0x00, 0x00, 0x00};  // half a second each
    out.insert(out.end(), std::begin(control), std::end(control));
    out.push_back(0x2C);
    put_le(out, 0, 2);
    put_le(out, 0, 2);
    put_le(out, static_cast<uint32_t>(width), 2);
    put_le(out, static_cast<uint32_t>(height), 2);
    out.push_back(0);  // no local table, not interlaced
    out.push_back(8);  // LZW minimum code size

    // Every pixel as a literal 9-bit code, with a clear code often enough
    // that the decoder's table never makes the codes wider.
    constexpr uint32_t kClear = 256, kEnd = 257;
    Bytes packed;
    uint32_t bits = 0;
    int bit_count = 0;
    // GIF packs codes from the low bit up. At most 7 bits are left over between calls, so with 9
    // new ones 32 bits are ample.
    auto emit = [&](uint32_t code) {
      bits |= code << bit_count;
      bit_count += 9;
      while (bit_count >= 8) {
        packed.push_back(static_cast<uint8_t>(bits & 0xFF));
        bits >>= 8;
        bit_count -= 8;
      }
    };
    // Each channel to its nearest palette levels, ordered-dithered so that
    // gradients do not fall into bands.
    static constexpr int kBayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
    const size_t pixels = static_cast<size_t>(width) * height;
    for (size_t p = 0; p < pixels; ++p) {
      // The decoder's first free entry is 258, and the first code after a clear adds none, so 250
      // literals fill the table up to 506. Codes would widen to 10 bits once 511 is filled. Pixel
      // 0 also lands here, so the data open with a clear code.
      if (p % 250 == 0) emit(kClear);
      const uint8_t* c = &rgb[p * 3];
      // A threshold between 0.5/16 and 15.5/16 that depends on the pixel's place in a 4 x 4 tile.
      // It is added before rounding down: red 128 is 3.51 of 7 levels, so the 8 cells with the
      // higher thresholds give 4 and the other 8 give 3.
      const double d = (kBayer[(p / static_cast<size_t>(width)) % 4][p % static_cast<size_t>(width) % 4] + 0.5) / 16;
      auto level = [d](uint8_t v, int top) { return std::min(top, static_cast<int>(v * top / 255.0 + d)); };
      emit(static_cast<uint32_t>(level(c[0], 7) << 5 | level(c[1], 7) << 2 | level(c[2], 3)));
    }
    emit(kEnd);
    // The unused high bits of the last byte stay zero.
    if (bit_count > 0) packed.push_back(static_cast<uint8_t>(bits & 0xFF));
    put_gif_sub_blocks(out, packed);
  }
  out.push_back(0x3B);
  return out;
}

// A single frame becomes a plain still WebP; otherwise the animation encoder is used, with half a
// second a frame.
Bytes encode_webp(const std::vector<std::vector<uint8_t>>& frames, int width, int height, float quality) {
  if (frames.size() == 1) {
    uint8_t* data = nullptr;
    const size_t size = WebPEncodeRGB(frames[0].data(), width, height, width * 3, quality, &data);
    if (size == 0) throw std::runtime_error("encode_webp: libwebp failed");
    Bytes out(data, data + size);
    WebPFree(data);
    return out;
  }
  WebPAnimEncoderOptions options;
  WebPConfig config;
  // Both calls fail when the header and the linked library differ in their ABI version.
  if (!WebPAnimEncoderOptionsInit(&options) || !WebPConfigInit(&config)) {
    throw std::runtime_error("encode_webp: libwebp version");
  }
  config.quality = quality;
  std::unique_ptr<WebPAnimEncoder, void (*)(WebPAnimEncoder*)> encoder(
      WebPAnimEncoderNew(width, height, &options), WebPAnimEncoderDelete);
  int timestamp = 0;
  for (const std::vector<uint8_t>& rgb : frames) {
    WebPPicture picture;
    WebPPictureInit(&picture);
    // Set before the import, which fills the ARGB buffer or the YUV planes according to this flag;
    // the animation encoder works on ARGB.
    picture.use_argb = 1;
    picture.width = width;
    picture.height = height;
    // The outcome is kept so that the picture is freed before a throw. && skips the encoder when
    // the import failed.
    const bool ok = WebPPictureImportRGB(&picture, rgb.data(), width * 3) &&
                    WebPAnimEncoderAdd(encoder.get(), &picture, timestamp, &config);
    WebPPictureFree(&picture);
    if (!ok) throw std::runtime_error("encode_webp: a frame failed");
    timestamp += 500;
  }
  WebPDataOwner assembled;
  // The call without a picture marks the end and gives the last frame its length: two frames start
  // at 0 and 500, and this one comes at 1000.
  if (!WebPAnimEncoderAdd(encoder.get(), nullptr, timestamp, nullptr) ||
      !WebPAnimEncoderAssemble(encoder.get(), &assembled.data)) {
    throw std::runtime_error("encode_webp: assembling failed");
  }
  return assembled.bytes();
}

Bytes encode_webp_lossless(const std::vector<uint8_t>& rgb, int width, int height) {
  uint8_t* data = nullptr;
  const size_t size = WebPEncodeLosslessRGB(rgb.data(), width, height, width * 3, &data);
  if (size == 0) throw std::runtime_error("encode_webp_lossless: libwebp failed");
  Bytes out(data, data + size);
  WebPFree(data);
  return out;
}

// Recognises the format by its first bytes and adds an EXIF block with the orientation; the pixels
// are not turned. Use stored_for_orientation beforehand to get pixels that look upright once the
// tag is applied.
Bytes with_orientation(const Bytes& picture, int orientation) {
  auto starts = [&](std::string_view magic) {
    return picture.size() >= magic.size() && std::memcmp(picture.data(), magic.data(), magic.size()) == 0;
  };
  if (starts("\xFF\xD8")) {
    Bytes payload;
    // The length is spelled out because the two NULs belong to the EXIF mark and would otherwise
    // be cut off.
    put_text(payload, std::string_view("Exif\0\0", 6));
    const Bytes tiff = tiff_orientation(orientation, false);
    payload.insert(payload.end(), tiff.begin(), tiff.end());
    // The EXIF segment goes directly behind the 2-byte start marker, ahead of the segments already
    // there.
    Bytes out(picture.begin(), picture.begin() + 2);
    out.push_back(0xFF);
    out.push_back(0xE1);
    // A JPEG segment's length counts its own two bytes but not the marker: 6 bytes of mark and 26
    // of TIFF give 34.
    put_be(out, static_cast<uint32_t>(payload.size() + 2), 2);
    out.insert(out.end(), payload.begin(), payload.end());
    out.insert(out.end(), picture.begin() + 2, picture.end());
    return out;
  }
  if (starts("\x89PNG")) {
    // The 25 are length 4, type 4, data 13 and CRC 4. Inserting here keeps eXIf ahead of the image
    // data, as PNG requires.
    constexpr size_t kAfterHeader = 8 + 25;  // signature and IHDR
    Bytes out(picture.begin(), picture.begin() + kAfterHeader);
    const Bytes chunk = png_chunk("eXIf", tiff_orientation(orientation, true));
    out.insert(out.end(), chunk.begin(), chunk.end());
    out.insert(out.end(), picture.begin() + kAfterHeader, picture.end());
    return out;
  }
  if (starts("RIFF")) {
    const WebPData image{picture.data(), picture.size()};
    // The 1 makes the mux copy the data it is given; the assembled file is a new buffer that
    // `assembled` owns.
    std::unique_ptr<WebPMux, void (*)(WebPMux*)> mux(WebPMuxCreate(&image, 1), WebPMuxDelete);
    const Bytes tiff = tiff_orientation(orientation, true);
    const WebPData exif{tiff.data(), tiff.size()};
    WebPDataOwner assembled;
    if (!mux || WebPMuxSetChunk(mux.get(), "EXIF", &exif, 1) != WEBP_MUX_OK ||
        WebPMuxAssemble(mux.get(), &assembled.data) != WEBP_MUX_OK) {
      throw std::runtime_error("with_orientation: libwebpmux failed");
    }
    return assembled.bytes();
  }
  throw std::invalid_argument("with_orientation: not a JPEG, PNG or WebP");
}

// The inverse of what a viewer does: moves the pixels of an upright RGB picture to where a file
// with this orientation stores them. With orientation 6 an upright 3 x 2 picture is stored as 2 x
// 3, where (0, 0) goes to (0, 2) and (2, 0) to (0, 0). Values outside 2..8 leave the pixels in
// place.
std::vector<uint8_t> stored_for_orientation(const std::vector<uint8_t>& upright, int width, int height,
                                            int orientation, int& stored_width, int& stored_height) {
  // Orientations 5 to 8 involve a quarter turn or a transposition, so width and height change
  // places.
  const bool swap = orientation >= 5 && orientation <= 8;
  stored_width = swap ? height : width;
  stored_height = swap ? width : height;
  const int sw = stored_width, sh = stored_height;
  std::vector<uint8_t> stored(upright.size());
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Where the shown pixel (x, y) lies in the stored picture.
      int sx = x, sy = y;
      switch (orientation) {
        case 2: sx = sw - 1 - x; break;
        case 3: sx = sw - 1 - x; sy = sh - 1 - y; break;
        case 4: sy = sh - 1 - y; break;
        case 5: sx = y; sy = x; break;
        case 6: sx = y; sy = sh - 1 - x; break;
        case 7: sx = sw - 1 - y; sy = sh - 1 - x; break;
        case 8: sx = sw - 1 - y; sy = x; break;
        default: break;
      }
      std::memcpy(&stored[(static_cast<size_t>(sy) * sw + sx) * 3], &upright[(static_cast<size_t>(y) * width + x) * 3], 3);
    }
  }
  return stored;
}

// WebP is told apart first because stb_image does not read it. On failure a fresh PictureSize is
// returned, so nothing half filled in gets out.
PictureSize picture_size(const Bytes& picture) {
  PictureSize size;
  int channels = 0;
  if (picture.size() >= 12 && std::memcmp(picture.data(), "RIFF", 4) == 0 &&
      std::memcmp(picture.data() + 8, "WEBP", 4) == 0) {
    if (!WebPGetInfo(picture.data(), picture.size(), &size.width, &size.height)) return {};
  } else if (!stbi_info_from_memory(picture.data(), static_cast<int>(picture.size()), &size.width, &size.height,
                                    &channels)) {
    return {};
  }
  return size;
}

// An RGBA picture of whatever size is claimed, with image data that inflate to nothing: 8 + 25 +
// 23 + 12 = 68 bytes for the whole file.
Bytes png_header_only(uint32_t width, uint32_t height, uint8_t bit_depth) {
  return png_file({png_ihdr(width, height, bit_depth, kPngRgba),
                   // A zlib stream of one empty stored block.
                   png_chunk("IDAT", {0x78, 0x01, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01})});
}

Bytes encode_jpeg_progressive(const std::vector<uint8_t>& rgb, int width, int height, int quality,
                              JpegChroma chroma) {
  tjhandle tj = tjInitCompress();
  if (tj == nullptr) throw std::runtime_error("encode_jpeg_progressive: turbojpeg failed");
  unsigned char* data = nullptr;
  unsigned long size = 0;
  // Chroma at half size both ways, at full size, or, for the remaining value, left out so that the
  // JPEG is grey.
  const int sampling = chroma == JpegChroma::Half ? TJSAMP_420 : chroma == JpegChroma::Full ? TJSAMP_444 : TJSAMP_GRAY;
  // A pitch of 0 means rows of width * 3 bytes. Starting from a null buffer lets TurboJPEG
  // allocate it, so it has to go back through tjFree, after a failure too.
  const int rc = tjCompress2(tj, rgb.data(), width, 0, height, TJPF_RGB, &data, &size, sampling, quality,
                             TJFLAG_PROGRESSIVE);
  tjDestroy(tj);
  if (rc != 0) {
    tjFree(data);
    throw std::runtime_error("encode_jpeg_progressive: turbojpeg failed");
  }
  Bytes out(data, data + size);
  tjFree(data);
  return out;
}

// Appends further copies of the last scan in front of the end marker. With the last scan at 900 of
// 1000 bytes the scan is 98 bytes, and ten copies make 1980. Tables defined ahead of that scan are
// not repeated; they stay in force for the copies.
Bytes with_repeated_last_scan(const Bytes& jpeg, int times) {
  size_t last_scan = 0;
  for (size_t i = 2; i + 1 < jpeg.size(); ++i) {
    // Inside entropy-coded data an FF is followed by a stuffed 00 or a restart marker, so FF DA
    // there is a real scan start. The search begins at 2, which leaves 0 free to mean that none
    // was found.
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) last_scan = i;
  }
  if (last_scan == 0 || jpeg.size() < 2 || jpeg[jpeg.size() - 2] != 0xFF || jpeg.back() != 0xD9) {
    throw std::runtime_error("with_repeated_last_scan: not a JPEG that ends in a scan");
  }
  const Bytes scan(jpeg.begin() + static_cast<ptrdiff_t>(last_scan), jpeg.end() - 2);
  Bytes out(jpeg.begin(), jpeg.end() - 2);
  for (int i = 0; i < times; ++i) out.insert(out.end(), scan.begin(), scan.end());
  out.push_back(0xFF);
  out.push_back(0xD9);
  return out;
}

// Inserts `bytes` ahead of a marker, with occurrences counted from 0. It compares raw byte pairs
// and does not walk the segments, so an equal pair inside a segment's payload counts as well.
Bytes with_bytes_before_marker(const Bytes& jpeg, uint8_t marker, int occurrence, const Bytes& bytes) {
  for (size_t i = 2; i + 1 < jpeg.size(); ++i) {
    // The count goes down on a match alone, since || stops earlier otherwise. With occurrence 1
    // the first match is passed over (1 > 0) and the second is taken (0 > 0 is false).
    if (jpeg[i] != 0xFF || jpeg[i + 1] != marker || occurrence-- > 0) continue;
    Bytes out(jpeg.begin(), jpeg.begin() + static_cast<ptrdiff_t>(i));
    out.insert(out.end(), bytes.begin(), bytes.end());
    out.insert(out.end(), jpeg.begin() + static_cast<ptrdiff_t>(i), jpeg.end());
    return out;
  }
  throw std::runtime_error("with_bytes_before_marker: no such marker");
}

// Overwrites just the size in the header; the compressed pixels stay as they were, so the two no
// longer agree. Formats without a branch here, such as lossy WebP without a VP8X chunk, end in the
// throw.
Bytes with_claimed_size(const Bytes& picture, uint32_t width, uint32_t height) {
  Bytes out = picture;
  auto starts = [&](size_t at, std::string_view magic) {
    return out.size() >= at + magic.size() && std::memcmp(out.data() + at, magic.data(), magic.size()) == 0;
  };
  auto set_be = [&](size_t at, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * (bytes - 1 - i)));
  };
  auto set_le = [&](size_t at, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  if (starts(0, "\xFF\xD8")) {
    // After the 2 marker bytes come 2 of length and 1 of precision, so height is at i + 5 and
    // width at i + 7. C0 to C2 are the baseline, extended and progressive frame headers; C4 is a
    // Huffman table and must not match.
    for (size_t i = 2; i + 9 < out.size(); ++i) {
      if (out[i] == 0xFF && out[i + 1] >= 0xC0 && out[i + 1] <= 0xC2) {
        set_be(i + 5, height, 2);
        set_be(i + 7, width, 2);
        return out;
      }
    }
  } else if (starts(0, "\x89PNG\r\n\x1A\n") && starts(12, "IHDR")) {
    set_be(16, width, 4);
    set_be(20, height, 4);
    // Has to come after both sizes are set: the CRC covers the 4 bytes of type and 13 of data from
    // offset 12, and is stored at 29.
    set_be(29, crc32(out.data() + 12, 17), 4);
    return out;
  } else if (starts(0, "GIF8")) {
    // This is the logical screen; the frames keep the sizes in their own descriptors.
    set_le(6, width, 2);
    set_le(8, height, 2);
    return out;
  } else if (starts(0, "RIFF") && starts(12, "VP8X")) {
    // The canvas is stored as size minus one in 3 bytes each, after the 12 bytes of RIFF header, 8
    // of chunk header and 4 of flags. The image chunks keep their own size.
    set_le(24, width - 1, 3);
    set_le(27, height - 1, 3);
    return out;
  } else if (starts(0, "RIFF") && starts(12, "VP8L") && out.size() >= 25 && out[20] == 0x2F) {
    // After the signature byte, 14 bits each of width - 1 and height - 1.
    uint32_t bits = static_cast<uint32_t>(out[21]) | static_cast<uint32_t>(out[22]) << 8 |
                    static_cast<uint32_t>(out[23]) << 16 | static_cast<uint32_t>(out[24]) << 24;
    // The top 4 bits, the alpha flag and the version, are kept. Each side has 14 bits, so 16384 is
    // the largest that fits and larger ones wrap.
    bits = (bits & 0xF0000000u) | ((height - 1) & 0x3FFF) << 14 | ((width - 1) & 0x3FFF);
    set_le(21, bits, 4);
    return out;
  }
  throw std::runtime_error("with_claimed_size: no size to change");
}

namespace {

// Deflates what `z` is given into `out`, ending the stream when `last`.
void deflate_all(z_stream& z, bool last, Bytes& out) {
  // The caller sets next_in and avail_in. A buffer filled to the brim may mean that more output is
  // waiting, so the loop goes on until some room is left, and at the end of the stream until zlib
  // reports Z_STREAM_END.
  uint8_t buffer[1 << 16];
  const int flush = last ? Z_FINISH : Z_NO_FLUSH;
  int rc;
  do {
    z.next_out = buffer;
    z.avail_out = sizeof buffer;
    rc = deflate(&z, flush);
    out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
  } while (z.avail_out == 0 || (last && rc != Z_STREAM_END));
}

// `size` zero bytes, deflated at level 9; `spoiled_end`: the last bytes
// of the stream (the last quarter at most) overwritten with garbage.
Bytes deflated_zeros(uint64_t size, bool spoiled_end) {
  Bytes data;
  z_stream z{};
  if (deflateInit(&z, 9) != Z_OK) throw std::runtime_error("deflated_zeros: zlib failed");
  // One block of 1 MB is fed again and again, so memory goes with the deflated size, not with
  // `size`.
  const std::vector<uint8_t> zeros(size_t{1} << 20, 0);
  // The test sits at the end of the loop so that a size of 0 still makes one pass and yields a
  // complete, empty stream. For 2.5 MB the passes take 1, 1 and 0.5, and the third ends the
  // stream.
  for (uint64_t left = size;;) {
    const size_t take = static_cast<size_t>(std::min<uint64_t>(left, zeros.size()));
    left -= take;
    z.next_in = const_cast<uint8_t*>(zeros.data());
    z.avail_in = static_cast<uInt>(take);
    deflate_all(z, left == 0, data);
    if (left == 0) break;
  }
  deflateEnd(&z);
  if (spoiled_end) {
    // A stream of 400 bytes has its last 100 overwritten, one of 4000 its last 256. zlib's
    // checksum is at the very end, so it goes too.
    for (size_t i = data.size() - std::min<size_t>(data.size() / 4, 256); i < data.size(); ++i) data[i] = 0xFF;
  }
  return data;
}

// Hands over the input in one go, so `raw` must fit zlib's 32-bit count.
Bytes zlib_compress(const Bytes& raw) {
  z_stream z{};
  if (deflateInit(&z, 6) != Z_OK) throw std::runtime_error("zlib_compress: zlib failed");
  Bytes data;
  z.next_in = const_cast<uint8_t*>(raw.data());
  z.avail_in = static_cast<uInt>(raw.size());
  deflate_all(z, true, data);
  deflateEnd(&z);
  return data;
}

// The chunks from IHDR on of a PNG whose image data are `data`, in IDAT
// chunks of 1 MB as encoders write them.
std::vector<Bytes> png_chunks(uint32_t width, uint32_t height, PngLayout layout, const Bytes& data) {
  std::vector<Bytes> chunks = {png_ihdr(width, height, layout.bit_depth, layout.colour_type, layout.interlaced)};
  // A palette of one black entry: the image data may use index 0 alone, which suits png_of_zeros.
  if (layout.colour_type == 3) chunks.push_back(png_chunk("PLTE", {0, 0, 0}));
  constexpr size_t kPiece = size_t{1} << 20;
  for (size_t at = 0; at < data.size(); at += kPiece) {
    chunks.push_back(png_chunk("IDAT", Bytes(data.begin() + static_cast<ptrdiff_t>(at),
                                             data.begin() + static_cast<ptrdiff_t>(std::min(data.size(), at + kPiece)))));
  }
  return chunks;
}

// The image data of an 8-bit RGB or RGBA PNG, its rows filtered with "Sub"
// and deflated at level 6.  Interlaced and with `sound_passes` below 7,
// only those passes and the first row of the next (a decoder may read a
// little ahead), then garbage.
Bytes png_image_data(const std::vector<uint8_t>& pixels, int width, int height, PngLayout layout,
                     int sound_passes = 7) {
  if (layout.bit_depth != 8 || layout.colour_type == 3) {
    throw std::invalid_argument("png_image_data: only 8-bit grey, grey and alpha, RGB or RGBA");
  }
  // Without interlacing there are no passes to spoil, so a lower `sound_passes` has no effect
  // then.
  const bool spoiled = layout.interlaced && sound_passes < 7;
  const size_t channels = static_cast<size_t>(png_channels(layout.colour_type));
  z_stream z{};
  if (deflateInit(&z, 6) != Z_OK) throw std::runtime_error("png_image_data: zlib failed");
  Bytes data, row;
  const std::vector<PassSize> sizes = png_passes(static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                                                 layout.interlaced);
  for (size_t p = 0; p < sizes.size(); ++p) {
    const Adam7Pass step = layout.interlaced ? kAdam7[p] : Adam7Pass{0, 0, 1, 1};
    // From here on the pass counts as lost, apart from its first row.
    const bool past = static_cast<int>(p) >= sound_passes;
    for (uint64_t r = 0; r < sizes[p].rows && !(past && r > 0); ++r) {
      const uint64_t y = step.y0 + r * step.dy;
      // The fill value 1 matters for the first byte alone, where it is the number of the "Sub"
      // filter; the loop below replaces the others.
      row.assign(1 + sizes[p].columns * channels, 1);  // "Sub": each byte less the one a pixel before
      for (uint64_t c = 0; c < sizes[p].columns; ++c) {
        // Row and column of the pass are turned back into a place in the full picture.
        const uint8_t* px = &pixels[(y * static_cast<uint64_t>(width) + step.x0 + c * step.dx) * channels];
        for (size_t k = 0; k < channels; ++k) {
          // The left neighbour within a pass lies dx pixels back in the source: 12 bytes for RGB
          // at a step of 4. The first column has none and is stored as it is. Differences wrap at
          // 256, so 10 after 250 is stored as 16.
          row[1 + c * channels + k] = static_cast<uint8_t>(px[k] - (c == 0 ? 0 : px[k - step.dx * channels]));
        }
      }
      z.next_in = row.data();
      z.avail_in = static_cast<uInt>(row.size());
      deflate_all(z, false, data);
    }
    // An empty pass does not end the loop, so the extra row comes from the next pass that has one.
    if (past && sizes[p].rows > 0) break;
  }
  // The last row is already taken in; what follows just drives out what zlib still holds.
  z.avail_in = 0;
  if (!spoiled) {
    deflate_all(z, true, data);
  } else {
    // All that was given, to a byte boundary, then garbage.
    uint8_t buffer[1 << 16];
    do {
      z.next_out = buffer;
      z.avail_out = sizeof buffer;
      deflate(&z, Z_SYNC_FLUSH);
      data.insert(data.end(), buffer, buffer + (sizeof buffer - z.avail_out));
    } while (z.avail_out == 0);
    // The flush leaves the stream at the start of a new block, and FF there names a block type
    // that deflate does not have, so inflating stops right at the garbage.
    data.insert(data.end(), 4096, 0xFF);
  }
  deflateEnd(&z);
  return data;
}

}  // namespace

// Takes 8-bit layouts without a palette; png_image_data throws for others.
Bytes encode_png_fast(const std::vector<uint8_t>& pixels, int width, int height, PngLayout layout) {
  return png_file(png_chunks(static_cast<uint32_t>(width), static_cast<uint32_t>(height), layout,
                             png_image_data(pixels, width, height, layout)));
}

// The first `sound_passes` passes can be decoded and the rest is garbage; 7 or more gives a whole
// picture.
Bytes encode_png_adam7_spoiled(const std::vector<uint8_t>& rgb, int width, int height, int sound_passes) {
  const PngLayout layout{8, 2, true};
  return png_file(png_chunks(static_cast<uint32_t>(width), static_cast<uint32_t>(height), layout,
                             png_image_data(rgb, width, height, layout, sound_passes)));
}

// Levels are packed without masking, so each must be below 1 << bit_depth or it runs into its
// neighbours. Depths below 16 have to divide 8 for the byte count to come out.
Bytes encode_png_grey(const std::vector<uint16_t>& levels, int width, int height, uint8_t bit_depth,
                      std::optional<uint16_t> transparent) {
  const PngLayout layout{bit_depth, 0, false};
  Bytes raw;
  for (int y = 0; y < height; ++y) {
    raw.push_back(0);  // no filter
    const uint16_t* row = &levels[static_cast<size_t>(y) * static_cast<size_t>(width)];
    if (bit_depth == 16) {
      for (int x = 0; x < width; ++x) put_be(raw, row[x], 2);
      continue;
    }
    uint32_t bits = 0;
    int count = 0;
    for (int x = 0; x < width; ++x) {
      // The first pixel takes the highest bits: 2-bit levels 3, 0, 1, 2 make 0xC6.
      bits = bits << bit_depth | row[x];
      count += bit_depth;
      if (count == 8) {
        raw.push_back(static_cast<uint8_t>(bits));
        bits = 0;
        count = 0;
      }
    }
    // A row starts on a byte boundary, so a last partial byte is filled up with zeros at its low
    // end: 1-bit levels 1, 0, 1 make 0xA0.
    if (count > 0) raw.push_back(static_cast<uint8_t>(bits << (8 - count)));
  }
  std::vector<Bytes> chunks = png_chunks(static_cast<uint32_t>(width), static_cast<uint32_t>(height), layout,
                                         zlib_compress(raw));
  if (transparent) {
    Bytes key;
    put_be(key, *transparent, 2);
    // Right behind IHDR, because tRNS has to precede the image data. For grey the value takes 2
    // bytes at whatever bit depth.
    chunks.insert(chunks.begin() + 1, png_chunk("tRNS", key));
  }
  return png_file(chunks);
}

Bytes png_of_zeros(uint32_t width, uint32_t height, PngLayout layout) {
  const uint64_t bits = static_cast<uint64_t>(png_channels(layout.colour_type)) * layout.bit_depth;
  uint64_t size = 0;
  // Each row is a filter byte and its bits rounded up to bytes: 10 pixels of 1 bit take 1 + 2 = 3.
  // A zero filter byte means no filter, so zeros throughout are a valid picture of just this
  // length.
  for (const PassSize& pass : png_passes(width, height, layout.interlaced)) size += pass.rows * (1 + (pass.columns * bits + 7) / 8);
  return png_file(png_chunks(width, height, layout, deflated_zeros(size, false)));
}

// `inflated` need not match the header: 100 x 100 RGB would take 100 * 301 = 30100 bytes. The data
// go into a single IDAT, not the 1 MB pieces of png_chunks.
Bytes png_inflating_to(uint32_t width, uint32_t height, uint64_t inflated, bool spoiled_end) {
  return png_file({png_ihdr(width, height, 8, kPngRgb), png_chunk("IDAT", deflated_zeros(inflated, spoiled_end))});
}

namespace {

// libjpeg knows just the manager, and jump_out casts its address back to the whole struct, so
// `manager` has to stay the first member.
struct JpegFailure {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

// libjpeg requires that error_exit does not return, so control leaves its C frames by longjmp and
// the caller throws from its own frame.
[[noreturn]] void jump_out(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<JpegFailure*>(cinfo->err)->jump, 1); }

}  // namespace

Bytes encode_jpeg_cmyk(const std::vector<uint8_t>& cmyk, int width, int height, CmykJpeg kind, int quality) {
  // Adobe's inks are stored inverted.
  std::vector<uint8_t> stored = cmyk;
  if (kind != CmykJpeg::Plain) {
    for (uint8_t& v : stored) v = static_cast<uint8_t>(255 - v);
  }
  jpeg_compress_struct cinfo{};
  JpegFailure failure{};
  cinfo.err = jpeg_std_error(&failure.manager);
  // Set after jpeg_std_error, which fills in the default handler that exits the process.
  failure.manager.error_exit = jump_out;
  unsigned char* data = nullptr;
  unsigned long size = 0;
  // Gives 0 on the way in and 1 when jump_out comes back here. longjmp runs no destructors, so
  // objects that have one must be made before this point, as `stored` is, or after the last
  // libjpeg call, as `out` is.
  if (setjmp(failure.jump) != 0) {
    jpeg_destroy_compress(&cinfo);
    std::free(data);
    throw std::runtime_error("encode_jpeg_cmyk: libjpeg failed");
  }
  jpeg_create_compress(&cinfo);
  // With a null pointer libjpeg allocates the buffer by malloc and stores its address and size
  // here, hence std::free.
  jpeg_mem_dest(&cinfo, &data, &size);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_CMYK;
  jpeg_set_defaults(&cinfo);
  // jpeg_set_defaults reads in_color_space, so it comes after that is set. This call resets both
  // marker flags, so they are assigned after it.
  jpeg_set_colorspace(&cinfo, kind == CmykJpeg::AdobeYcck ? JCS_YCCK : JCS_CMYK);
  cinfo.write_Adobe_marker = kind == CmykJpeg::Plain ? FALSE : TRUE;
  cinfo.write_JFIF_header = FALSE;
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  // next_scanline is moved on by jpeg_write_scanlines itself.
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = &stored[static_cast<size_t>(cinfo.next_scanline) * static_cast<size_t>(width) * 4];
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  Bytes out(data, data + size);
  std::free(data);
  return out;
}

namespace {

// The LZW data of one frame, cut into sub-blocks: the minimum code size,
// then blocks of up to 255 bytes and an empty one.
Bytes gif_lzw(const std::vector<uint8_t>& indices, int min_code_size, GifLzw lzw) {
  // Builds a dictionary as the indices go by. Indices 1 1 1 1 at a minimum size of 2 come out as 4
  // (clear), 1, 6, 1, 5 (end), where 6 is the new entry for the run 1 1.
  const uint32_t clear = 1u << min_code_size, end = clear + 1;
  Bytes packed;
  uint32_t bits = 0;
  int bit_count = 0, width = min_code_size + 1;
  auto emit = [&](uint32_t code) {
    bits |= code << bit_count;
    bit_count += width;
    while (bit_count >= 8) {
      packed.push_back(static_cast<uint8_t>(bits & 0xFF));
      bits >>= 8;
      bit_count -= 8;
    }
  };
  std::map<std::pair<uint32_t, uint8_t>, uint32_t> table;  // (prefix, next index) -> code
  uint32_t next = end + 1;
  if (lzw.clear_first) emit(clear);
  uint32_t prefix = indices.empty() ? 0 : indices[0];
  for (size_t i = 1; i < indices.size(); ++i) {
    const auto found = table.find({prefix, indices[i]});
    if (found != table.end()) {
      // The run is already known: keep extending it and emit nothing yet.
      prefix = found->second;
      continue;
    }
    emit(prefix);
    // The code this emission adds is one the present width cannot name:
    // what follows is one bit wider (a decoder, a code behind, widens at
    // the same point).
    if (next >= (1u << width) && width < 12) ++width;
    // The last entry handed out is 4094. After that the table is either cleared or left frozen, as
    // `lzw` says.
    if (next < 4095) {
      table[{prefix, indices[i]}] = next++;
    } else if (lzw.clear_when_full) {
      // Emitted at the old width, as the decoder still reads at that one; the reset comes after.
      emit(clear);
      table.clear();
      next = end + 1;
      width = min_code_size + 1;
    }  // else the full table stays as it is
    prefix = indices[i];
  }
  // The loop emits a run when the next index breaks it, so the last run is still pending. Without
  // indices there is none.
  if (!indices.empty()) emit(prefix);
  emit(end);
  if (bit_count > 0) packed.push_back(static_cast<uint8_t>(bits & 0xFF));
  Bytes out = {static_cast<uint8_t>(min_code_size)};
  put_gif_sub_blocks(out, packed);
  return out;
}

// The size field of a colour table of `bytes` (3 an entry): entries = 2 << field.
uint8_t gif_table_field(size_t bytes) {
  // 12 bytes are 4 entries and give field 1; 768 are 256 and give 7. For 15 bytes the loop stops
  // at 24, which does not match, so it throws.
  uint8_t field = 0;
  while ((size_t{2} << field) * 3 < bytes) ++field;
  if ((size_t{2} << field) * 3 != bytes || field > 7) throw std::invalid_argument("gif: a table of 2 to 256 entries, a power of 2");
  return field;
}

}  // namespace

// Writes palette indices as they are given, each frame at its own place on the screen with an
// optional palette of its own, and compresses them through gif_lzw. A frame with the wrong number
// of indices throws.
Bytes encode_gif_frames(int screen_width, int screen_height, const std::vector<uint8_t>& global_palette,
                        const std::vector<GifFrame>& frames, GifLzw lzw) {
  Bytes out;
  put_text(out, "GIF89a");
  put_le(out, static_cast<uint32_t>(screen_width), 2);
  put_le(out, static_cast<uint32_t>(screen_height), 2);
  // The top bit says that a global table follows, and the low three give its size; 0x70 has
  // neither.
  out.push_back(global_palette.empty() ? uint8_t{0x70} : static_cast<uint8_t>(0xF0 | gif_table_field(global_palette.size())));
  out.push_back(0);  // background colour
  out.push_back(0);  // no aspect ratio
  out.insert(out.end(), global_palette.begin(), global_palette.end());
  if (frames.size() > 1) {
    const uint8_t loop[] = {0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0',
                            0x03, 0x01, 0x00, 0x00, 0x00};
    out.insert(out.end(), std::begin(loop), std::end(loop));
  }
  for (const GifFrame& f : frames) {
    if (f.indices.size() != static_cast<size_t>(f.width) * static_cast<size_t>(f.height)) {
      throw std::invalid_argument("encode_gif_frames: indices are width * height");
    }
    // A tenth of a second each; the transparent index when there is one.
    const uint8_t control[] = {0x21, 0xF9, 0x04, static_cast<uint8_t>(f.transparent ? 1 : 0), 10, 0x00,
                               f.transparent.value_or(0), 0x00};
    out.insert(out.end(), std::begin(control), std::end(control));
    out.push_back(0x2C);
    put_le(out, static_cast<uint32_t>(f.x), 2);
    put_le(out, static_cast<uint32_t>(f.y), 2);
    put_le(out, static_cast<uint32_t>(f.width), 2);
    put_le(out, static_cast<uint32_t>(f.height), 2);
    // Bit 0x80 announces a table for this frame alone, which then takes the place of the global
    // one.
    const uint8_t table = f.palette.empty() ? 0 : static_cast<uint8_t>(0x80 | gif_table_field(f.palette.size()));
    out.push_back(static_cast<uint8_t>(table | (f.interlaced ? 0x40 : 0)));
    out.insert(out.end(), f.palette.begin(), f.palette.end());
    // Rows in the order they are stored: interlaced, every 8th from 0,
    // every 8th from 4, every 4th from 2, every 2nd from 1.
    std::vector<uint8_t> stored;
    auto rows = [&](int from, int step) {
      for (int y = from; y < f.height; y += step) {
        const auto row = f.indices.begin() + static_cast<std::ptrdiff_t>(y) * f.width;
        stored.insert(stored.end(), row, row + f.width);
      }
    };
    // For a height of 10 the stored order is 0, 8, then 4, then 2, 6, then 1, 3, 5, 7, 9.
    if (f.interlaced) {
      rows(0, 8);
      rows(4, 8);
      rows(2, 4);
      rows(1, 2);
    } else {
      rows(0, 1);
    }
    // Codes wide enough for every index used and every table entry.
    const size_t palette = std::max(f.palette.size(), global_palette.size()) / 3;
    const uint8_t top = stored.empty() ? 0 : *std::max_element(stored.begin(), stored.end());
    // GIF allows nothing below 2, even for two colours. A palette of 16 with an index of 20 in use
    // needs 21 values, so 5 bits.
    int min_code_size = 2;
    while ((size_t{1} << min_code_size) < std::max<size_t>(palette, size_t{top} + 1)) ++min_code_size;
    const Bytes data = gif_lzw(stored, min_code_size, lzw);
    out.insert(out.end(), data.begin(), data.end());
  }
  out.push_back(0x3B);
  return out;
}

}  // namespace qv::fixture
