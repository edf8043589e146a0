#include "fixture_blobs.h"

namespace qv::fixture {

Bytes attributed_body(std::string_view text) { return attributed_body(AttributedBodySpec{std::string(text), true, {}}); }
Bytes attributed_body(const AttributedBodySpec&) { return {}; }
uint64_t utf16_length(std::string_view text) { return text.size(); }
Bytes message_summary_info(const SummaryInfoSpec&) { return {}; }

}  // namespace qv::fixture
