// message_summary_info blobs from anywhere: the history reads or is empty,
// and every text it gives is valid UTF-8 that cleaning leaves as it is.
#include <cstdint>
#include <cstdlib>

#include "qv/messages.h"
#include "qv/typedstream.h"
#include "qv/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const qv::messages::EditHistory history = qv::messages::read_edit_history({data, size});
  for (const qv::EditEntry& e : history.entries) {
    if (!e.text) continue;
    if (e.text->empty() || !qv::unicode::is_valid_utf8(*e.text)) std::abort();
    if (qv::messages::clean_text(*e.text) != *e.text) std::abort();
  }
  return 0;
}
