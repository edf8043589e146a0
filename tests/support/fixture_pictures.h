// fixture_pictures.h: picture files for tests and the sample backups, in
// the four formats attachments come in, with or without a stored (EXIF)
// orientation.
//
//   const std::vector<uint8_t> rgb = ...;                  // width * height * 3
//   Bytes photo = qv::fixture::encode_jpeg(rgb, 640, 480);
//   Bytes turned = qv::fixture::with_orientation(photo, 6);  // shown a quarter turn clockwise
//
// Pixels are RGB rows, top to bottom.  Every encoder gives the same bytes
// for the same pixels.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "fixture.h"

namespace qv::fixture {

Bytes encode_jpeg(const std::vector<uint8_t>& rgb, int width, int height, int quality = 90);
Bytes encode_png(const std::vector<uint8_t>& rgb, int width, int height);
// A PNG with an alpha channel: RGBA pixels, not premultiplied.
Bytes encode_png_rgba(const std::vector<uint8_t>& rgba, int width, int height);
// A GIF with a fixed 256-colour palette (3 bits red, 3 green, 2 blue); with
// more than one frame, an endlessly looping animation of them.
Bytes encode_gif(const std::vector<std::vector<uint8_t>>& frames, int width, int height);
// A lossy WebP; with more than one frame, an animated one.
Bytes encode_webp(const std::vector<std::vector<uint8_t>>& frames, int width, int height, float quality = 90);
// A lossless WebP of one frame.
Bytes encode_webp_lossless(const std::vector<uint8_t>& rgb, int width, int height);

// The picture with an EXIF block holding only `orientation` (1..8): an APP1
// segment of a JPEG (big-endian TIFF), an eXIf chunk of a PNG or an EXIF
// chunk of a WebP (little-endian TIFF).  Throws for a GIF or anything else.
Bytes with_orientation(const Bytes& picture, int orientation);

// The pixels to store so that a viewer that honours `orientation` shows
// `upright` (width x height, RGB) the right way up; `stored_width` and
// `stored_height` receive the stored size (swapped for 5 to 8).
std::vector<uint8_t> stored_for_orientation(const std::vector<uint8_t>& upright, int width, int height,
                                            int orientation, int& stored_width, int& stored_height);

// The width and height a picture file's header gives (JPEG, PNG, GIF or
// WebP), or 0 x 0.
struct PictureSize {
  int width = 0;
  int height = 0;
};
PictureSize picture_size(const Bytes& picture);

// A PNG that claims `width` x `height` in its IHDR chunk and holds one
// small IDAT that cannot fill it: a header to test limits with.
Bytes png_header_only(uint32_t width, uint32_t height, uint8_t bit_depth = 8);

// How a JPEG keeps its colour: Cb and Cr at half of each edge (4:2:0), at
// full size (4:4:4), or no colour at all (one grey component).
enum class JpegChroma { Half, Full, Grey };
// A progressive JPEG, as turbojpeg writes one (about ten scans; six when grey).
Bytes encode_jpeg_progressive(const std::vector<uint8_t>& rgb, int width, int height, int quality = 90,
                              JpegChroma chroma = JpegChroma::Half);
// The JPEG with its last scan repeated `times` more times before its end.
Bytes with_repeated_last_scan(const Bytes& jpeg, int times);
// The JPEG with `bytes` put just before its `occurrence`th (from 0) marker
// FF `marker`: a segment before the frame header (0xC2) or between two
// scans (0xDA).  Throws when there is no such marker.
Bytes with_bytes_before_marker(const Bytes& jpeg, uint8_t marker, int occurrence, const Bytes& bytes);
// The picture claiming another size and holding the same data: a JPEG's
// frame header, a PNG's IHDR, a GIF's logical screen, an extended
// WebP's canvas or a lossless WebP's header.  Throws for anything else.
Bytes with_claimed_size(const Bytes& picture, uint32_t width, uint32_t height);
// How a PNG stores its pixels (its IHDR chunk).
struct PngLayout {
  uint8_t bit_depth = 8;
  uint8_t colour_type = 2;  // 0 grey, 2 RGB, 3 palette, 4 grey and alpha, 6 RGBA
  bool interlaced = false;  // in Adam7's seven passes
};
// A PNG written quickly, as large pictures need: rows filtered with "Sub",
// deflated at level 6, in IDAT chunks of 1 MB.  `pixels` have the layout's
// channels (grey, grey and alpha, RGB or RGBA), 8 bits each; only those
// layouts are written.
Bytes encode_png_fast(const std::vector<uint8_t>& pixels, int width, int height, PngLayout layout = {});
// A grey PNG, not interlaced, of `bit_depth` 1, 2, 4, 8 or 16: one level
// (0 .. 2^bit_depth - 1) a pixel; with `transparent`, a tRNS chunk makes
// the pixels of that level transparent.
Bytes encode_png_grey(const std::vector<uint16_t>& levels, int width, int height, uint8_t bit_depth,
                      std::optional<uint16_t> transparent = std::nullopt);
// An interlaced RGB PNG whose first `sound_passes` passes (and the first
// row of the next, as a decoder may read a little ahead) are written as
// usual and whose image data after them are garbage (in IDAT chunks with
// right checksums): only a decoder that stops after those passes shows it.
Bytes encode_png_adam7_spoiled(const std::vector<uint8_t>& rgb, int width, int height, int sound_passes);
// A PNG of `width` x `height` in `layout` whose image data are exactly the
// zero bytes its rows need (every pass's rows when interlaced): a black
// (or transparent) picture of any size in a small file.  A palette
// picture gets a palette of one black entry.
Bytes png_of_zeros(uint32_t width, uint32_t height, PngLayout layout);
// An 8-bit RGB PNG of `width` x `height` whose image data inflate to
// `inflated` zero bytes, however many its rows need.  `spoiled_end`: the
// last bytes of the compressed data (the last quarter at most) are
// garbage, so that only a decoder that inflates further than the rows
// reach meets them.
Bytes png_inflating_to(uint32_t width, uint32_t height, uint64_t inflated, bool spoiled_end = false);

// How a CMYK JPEG keeps its inks: plainly (0 is no ink, 255 full) with no
// Adobe marker, or as Adobe writes them, inverted (255 is no ink), with
// its APP14 marker, as CMYK or as YCCK (the inks' own luminance and
// chroma, the way Photoshop writes most).
enum class CmykJpeg { Plain, AdobeCmyk, AdobeYcck };
// A JPEG of `cmyk` inks (width * height * 4: cyan, magenta, yellow and
// black, 0 no ink .. 255 full), at full chroma, stored as `kind` says.
Bytes encode_jpeg_cmyk(const std::vector<uint8_t>& cmyk, int width, int height, CmykJpeg kind, int quality = 95);

// One frame of encode_gif_frames: `indices` (width * height colour
// indices) placed at (x, y) on the logical screen.
struct GifFrame {
  int x = 0, y = 0, width = 0, height = 0;
  std::vector<uint8_t> indices;
  std::vector<uint8_t> palette;  // a local colour table (RGB triples, 2 to 256 entries, a power of 2); none when empty
  std::optional<uint8_t> transparent;
  bool interlaced = false;
};
// How the frames' LZW data are written.  Every decoder must read both
// variations: the clear code at the start is only a custom, and once the
// table is full an encoder may go on with it as it is (a "deferred
// clear") instead of clearing it.
struct GifLzw {
  bool clear_first = true;
  bool clear_when_full = true;
};
// A GIF of `frames` on a `screen_width` x `screen_height` screen, with a
// global table of `global_palette` (RGB triples, a power of 2 entries) or
// none when it is empty; a graphic control block before each frame, and
// with more than one frame an endlessly looping animation.  The indices
// are written with real LZW (repeats make longer codes, the table fills).
Bytes encode_gif_frames(int screen_width, int screen_height, const std::vector<uint8_t>& global_palette,
                        const std::vector<GifFrame>& frames, GifLzw lzw = {});

}  // namespace qv::fixture
