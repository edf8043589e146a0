// Picture files from anywhere, decoded as a thumbnail or the viewer would:
// a picture that decodes is the size its header promises, turned upright
// and fitted to the edge asked for, with exactly its pixels.  A header
// beyond the limits never decodes.
//
// A long run bounds each input as the limits do, so that a decode costing
// more than they allow is a finding: no allocation over 200 MB, no more
// than 300 MB resident (the process's own 50 MB, a decode's 200 MB and the
// sanitizer's shadow of it), and no input slower than half again the
// costliest picture the limits let through (a black 100-megapixel PNG,
// about 10 s in this sanitized build):
//
//   ASAN_OPTIONS=quarantine_size_mb=16 build/fuzz/fuzz/fuzz_pictures -max_total_time=1800
//     -rss_limit_mb=300 -malloc_limit_mb=200 -timeout=15 CORPUS fuzz/seeds/pictures
//
// (one command; a small quarantine, so that freed pixel buffers do not
// stay resident).
#include <cstdint>
#include <cstdlib>

#include "views/image_decode.h"

namespace images = qv::views::images;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  // Both reductions of a JPEG and both paths of the shrinking get their turn.
  const int edge = size % 2 == 0 ? 64 : 700;
  const auto header = images::read_picture_header(bytes);
  const auto picture = images::decode_image(bytes, edge);
  if (!picture) return 0;
  if (!header || !images::within_decode_limits(*header)) std::abort();
  const bool turned = header->orientation >= 5;
  const images::PixelSize promised = turned ? images::fitted_size(header->height, header->width, edge)
                                            : images::fitted_size(header->width, header->height, edge);
  if (picture->width != promised.width || picture->height != promised.height) std::abort();
  if (picture->pixels.size() != static_cast<size_t>(picture->width) * picture->height * 4) std::abort();
  return 0;
}
