// text_clean.h: messages::clean_text for text already known to be valid
// UTF-8 (a text column read strictly, a lossy decode), without a second
// validating pass over it.
#pragma once

#include <string>

namespace qv::messages::detail {

// The same result as messages::clean_text; `text` must be valid UTF-8.
std::string clean_valid_text(std::string text);

}  // namespace qv::messages::detail
