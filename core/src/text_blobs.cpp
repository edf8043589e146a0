#include "qv/typedstream.h"

namespace qv::messages {

EditHistory read_edit_history(std::span<const uint8_t> summary_info) {
  (void)summary_info;
  return {};
}

std::string clean_text(std::string text) { return text; }

}  // namespace qv::messages
