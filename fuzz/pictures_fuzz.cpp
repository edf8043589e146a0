// Picture files from anywhere, decoded as a thumbnail or the viewer would:
// a picture that decodes is the size its header promises, turned upright
// and fitted to the edge asked for, with exactly its pixels.  A header
// beyond the limits never decodes.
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
