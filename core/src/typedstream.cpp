#include "qv/typedstream.h"

namespace qv::typedstream {

std::optional<std::string> extract_text(std::span<const uint8_t> blob) {
  (void)blob;
  return std::nullopt;
}

}  // namespace qv::typedstream
