// attributedBody blobs from anywhere: a text, when one is found, is valid
// UTF-8 no longer than three bytes per byte of the blob.
#include <cstdint>
#include <cstdlib>

#include "qv/typedstream.h"
#include "qv/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = qv::typedstream::extract_text({data, size});
  if (!text) return 0;
  if (!qv::unicode::is_valid_utf8(*text)) std::abort();
  if (text->size() > 3 * size) std::abort();
  return 0;
}
