/*
 * Keeps one global pointer to the installed font set and sends font lookups and text mapping
 * through it; with none installed, text passes unchanged and ImGui's current font is used.
 */
#include "widgets/text.h"

namespace qv::widgets {
namespace {
// Not owned here: whoever installs a set must replace or clear it before destroying it.
FontSet* g_fonts = nullptr;
}

float style_size(TextStyle style) {
  switch (style) {
    case TextStyle::Small: return 12.0f;
    case TextStyle::Body: return 15.0f;
    case TextStyle::Button: return 14.0f;
    case TextStyle::Heading: return 20.0f;
    case TextStyle::Mono: return 13.0f;
  }
  return 15.0f;
}

void set_font_set(FontSet* fonts) { g_fonts = fonts; }
FontSet* font_set() { return g_fonts; }

ImFont* font(TextStyle style) {
  if (g_fonts != nullptr) {
    if (ImFont* f = g_fonts->font(style)) return f;
  }
  return ImGui::GetFont();
}

std::string_view shown(std::string_view utf8, TextStyle style) {
  return g_fonts != nullptr ? g_fonts->prepare(utf8, style) : utf8;
}

std::string unshown(std::string_view text) {
  return g_fonts != nullptr ? g_fonts->unmap(text) : std::string(text);
}

}  // namespace qv::widgets
