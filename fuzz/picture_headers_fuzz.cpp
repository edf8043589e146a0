// Picture headers from anywhere: the markers, chunks and EXIF blocks a
// header is read from.  What is read is in range, and the cost counted for
// a decode is never less than the picture it would give.  A long run takes
// the bounds of pictures_fuzz.cpp; reading a header allocates next to
// nothing and takes one pass over the bytes.
#include <cstdint>
#include <cstdlib>

#include "views/image_decode.h"

namespace images = qv::views::images;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto header = images::read_picture_header({data, size});
  if (!header) return 0;
  if (header->width <= 0 || header->height <= 0) std::abort();
  if (header->orientation < 1 || header->orientation > 8) std::abort();
  if (header->scans < 1) std::abort();
  const uint64_t rgba = static_cast<uint64_t>(header->width) * static_cast<uint64_t>(header->height) * 4;
  if (header->decode_bytes < rgba) std::abort();
  return 0;
}
