// text/font_source.h: one font file as the text layer uses it.
//
// Each source is opened once with FreeType to answer "has it this
// character?" and to draw the glyphs the layer places in the atlas itself
// (colour emoji, characters above U+FFFF).  Its bytes are read only when the
// atlas builder first needs them.  Sizes: ImGui sizes a font by its line
// height (ascender minus descender); the layer gives every font of a style
// the em size of the style's base font, so that scripts from different
// files look the same size.
#pragma once

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/fonts.h"

struct hb_font_t;

namespace qv::text::detail {

// Pixels of one glyph (or a row of glyphs drawn as one), placed relative to
// the pen on the baseline.  Pixels are premultiplied RGBA, row by row.
struct GlyphImage {
  int width = 0;
  int height = 0;
  int left = 0;  // pen to first column
  int top = 0;   // baseline up to first row
  float advance = 0;
  bool colored = false;
  std::vector<uint8_t> rgba;  // width * height * 4
};

class FontSource {
 public:
  // Nothing when FreeType cannot open the face or it has no Unicode map.
  static std::unique_ptr<FontSource> open(FT_Library library, const platform::FontFile& file,
                                          std::string name);
  // The same for a font held in memory (ImGui's built-in font).
  static std::unique_ptr<FontSource> open_memory(FT_Library library, std::vector<uint8_t> bytes,
                                                 std::string name);
  ~FontSource();
  FontSource(const FontSource&) = delete;
  FontSource& operator=(const FontSource&) = delete;

  const platform::FontFile& file() const { return file_; }
  // The registered name ("os-emoji-0") or the file name.
  const std::string& name() const { return name_; }
  // Colour glyphs (a bitmap or layered colour font): drawn by the layer,
  // never handed to the atlas builder.
  bool is_colour() const { return colour_; }
  // Outline font the atlas builder can draw at any size.
  bool is_scalable() const;

  // 0 when the font has no glyph for cp.
  unsigned glyph_index(char32_t cp) const;

  // The file's bytes for the atlas builder; empty when the file can no
  // longer be read.  Read once, kept for the source's life.
  std::span<const uint8_t> bytes();

  // Em size in pixels when ImGui sizes the font to a line height of
  // `size` pixels, and the reverse.
  float em_for_line_height(float size) const;
  float line_height_for_em(float em) const;

  // The glyph drawn with an em of `em` pixels.  Nothing when FreeType fails.
  std::optional<GlyphImage> render(unsigned glyph, float em) const;

  // The glyphs the font's own substitutions give for a sequence (a flag,
  // a skin-tone or ZWJ sequence becomes one glyph where the font has it).
  // Empty when the font cannot be shaped.
  std::vector<unsigned> shape(std::span<const char32_t> sequence) const;

 private:
  FontSource() = default;
  bool finish_open();

  platform::FontFile file_;
  std::string name_;
  FT_Face face_ = nullptr;
  bool colour_ = false;
  std::vector<uint8_t> bytes_;
  bool bytes_read_ = false;
  mutable hb_font_t* shaper_ = nullptr;  // made on first use
};

// The pieces drawn side by side as one image, each advancing the pen.
GlyphImage join_images(std::span<const GlyphImage> pieces);

// Straight-alpha RGBA packed as the atlas stores it (IM_COL32 order).
std::vector<uint32_t> atlas_pixels(const GlyphImage& image);

}  // namespace qv::text::detail
