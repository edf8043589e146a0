// Placeholder HTML and JSON writers, weak so the real ones replace them.
// This file goes away as soon as export_html.cpp and export_json.cpp exist.
#include "qv/export_.h"

namespace qv::export_ {

__attribute__((weak)) Result<void> write_index_html(const std::filesystem::path&, std::span<const Chat>,
                                                    std::string_view) {
  return fail(CoreError::other("html export not built"));
}
__attribute__((weak)) Result<void> write_chat_html(const std::filesystem::path&, const ChatExport&) {
  return fail(CoreError::other("html export not built"));
}
__attribute__((weak)) Result<void> write_json(const ChatExport&, const std::filesystem::path&) {
  return fail(CoreError::other("json export not built"));
}

}  // namespace qv::export_
