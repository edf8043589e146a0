// widgets/text.h: the program's text styles, and the one way text reaches
// ImGui.
//
// ImGui draws only glyphs baked into its atlas ahead of time, one font per
// size.  The program draws with five text styles, each a font of the atlas:
//
//   style    line height  family
//   Small    12           proportional  (secondary text: counts, hints, paths, status)
//   Body     15           proportional  (the default)
//   Button   14           proportional
//   Heading  20           proportional
//   Mono     13           monospace
//
// Whoever owns the atlas (app::UiFonts) installs itself as the current
// FontSet.  Every piece of text goes through `shown` before ImGui sees it,
// so the font set can note characters the atlas still lacks and map those
// ImGui cannot hold; text edited in a field comes back through `unshown`.
#pragma once

#include <imgui.h>

#include <string>
#include <string_view>

namespace qv::widgets {

enum class TextStyle { Small, Body, Button, Heading, Mono };

// Line height in points of a style at scale 1.
float style_size(TextStyle style);

class FontSet {
 public:
  virtual ~FontSet() = default;
  virtual ImFont* font(TextStyle style) const = 0;
  // The text to hand ImGui for `utf8` drawn in `style`; valid until the
  // next frame starts.
  virtual std::string_view prepare(std::string_view utf8, TextStyle style) = 0;
  // The real text of something `prepare` gave (or an edit of it).
  virtual std::string unmap(std::string_view shown) const = 0;
};

// The font set the widgets draw with; nothing before one is installed.
void set_font_set(FontSet* fonts);
FontSet* font_set();

// The font of a style; ImGui's current font when no font set is installed
// (a headless context with ImGui's built-in font).
ImFont* font(TextStyle style);

std::string_view shown(std::string_view utf8, TextStyle style);
std::string unshown(std::string_view shown);

}  // namespace qv::widgets
