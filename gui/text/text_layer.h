// text/text_layer.h: the program's fonts, and text of any script and emoji
// on top of Dear ImGui 1.86.
//
// That ImGui keeps glyphs by 16-bit code point in an atlas baked ahead of
// time.  The layer owns the atlas and its five fonts, one per text style,
// and fills them on demand:
//
//   1. Text goes through `prepare` before it reaches ImGui.  Characters the
//      atlas lacks are noted; characters ImGui cannot hold (above U+FFFF)
//      and emoji sequences (flags, skin tones, ZWJ chains, U+FE0F) are
//      replaced by one private-use code point (U+E000..U+F8FF) each.  The
//      real text is never changed; `unmap` gives it back from what ImGui
//      shows or edits.
//      At most 6,400 distinct pieces get code points in a layer's life;
//      after that a new piece shows as U+FFFD and cannot be given back.
//   2. `begin_frame`, before ImGui::NewFrame, adds the noted glyphs and
//      rebuilds the atlas.  A frame that met no new character does no font
//      work.  A frame that first draws a character draws ImGui's stand-in
//      (the replacement mark) for it: such a frame is drawn again after
//      begin_frame before it is shown (`stand_ins_drawn` tells it; see
//      app/fonts.h), so what is shown has the character.
//
// Fonts, in the order they are asked for a character: the family's own
// files (platform::FontFamilies), the colour emoji font "os-emoji-0", the
// symbol font "os-emoji-1", then any installed font that has it.  Emoji
// that ask to be pictures (see emoji.h) try "os-emoji-0" first.  A
// character no font has shows as U+FFFD (the replacement mark); format
// characters (joiners, selectors, direction marks) show as nothing.
// Colour glyphs keep their colours whatever the text colour.  Glyphs are
// loaded per style, for the styles the text was prepared in.
//
// Characters are drawn one after the other from left to right, as ImGui
// draws: no right-to-left reordering and no shaping (Arabic letters keep
// their isolated forms, Indic scripts show no conjuncts).
//
// Everything here runs on the UI thread.
#pragma once

#include <imgui.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/fonts.h"

namespace qv::text {

enum class Style { Small, Body, Button, Heading, Mono };
inline constexpr int kStyleCount = 5;
inline constexpr std::array<Style, kStyleCount> kAllStyles = {Style::Small, Style::Body, Style::Button,
                                                              Style::Heading, Style::Mono};

// Line height in pixels at scale 1: Small 12, Body 15, Button 14, Heading
// 20 (proportional family), Mono 13 (monospace family).
float style_size(Style style);
const char* style_name(Style style);

// How one character or sequence of the text is drawn.
struct Resolution {
  enum class Kind {
    Pending,      // seen, its glyph comes with the next begin_frame
    Glyph,        // a glyph of a font
    Colour,       // a colour picture of the emoji font
    Invisible,    // a format character: drawn as nothing
    Replacement,  // no font has it: drawn as the replacement mark
  };
  Kind kind = Kind::Pending;
  std::string font;  // the font that drew it: its registered name or file name
  ImWchar shown = 0; // the code point ImGui draws for it
};

class TextLayer {
 public:
  struct Options {
    platform::FontFamilies fonts = platform::system_font_families();
    // Also look among the computer's installed fonts for characters that
    // none of `fonts` has.
    bool use_installed_fonts = true;
    // Multiplies every style size (for high-density screens).
    float pixel_scale = 1.0f;
  };

  // Opens the font files (a file FreeType cannot read is left out; with no
  // usable file at all, ImGui's built-in ASCII font stands in) and builds the
  // first atlas with ASCII, the ellipsis and the replacement mark.
  TextLayer();
  explicit TextLayer(Options options);
  ~TextLayer();
  TextLayer(const TextLayer&) = delete;
  TextLayer& operator=(const TextLayer&) = delete;

  // The atlas to create the ImGui context with:
  // ImGui::CreateContext(&layer.atlas()).  The layer must outlive the context.
  ImFontAtlas& atlas();

  // The ImGui font of a style.  The pointer stays valid for the layer's life
  // (rebuilds refill the same fonts).  Body is the atlas's default font.
  ImFont* font(Style style) const;

  // Called with the atlas after every rebuild, to upload its RGBA texture
  // (atlas.GetTexDataAsRGBA32) and set its texture id.
  void set_texture_uploader(std::function<void(ImFontAtlas&)> upload);

  // The text to hand ImGui for `utf8` drawn in `style`.  It is `utf8`
  // itself when nothing needs mapping; otherwise a mapped copy that stays
  // valid until the next begin_frame.  Notes new characters for the next
  // begin_frame.  Invalid UTF-8 bytes show as the replacement mark.
  std::string_view prepare(std::string_view utf8, Style style);
  // The same for the style of ImGui's current font (Body outside a frame or
  // when the current font is not one of the layer's).
  std::string_view prepare(std::string_view utf8);

  // The real text of something `prepare` (or an edit of it) gave: every
  // private-use code point the layer handed out becomes its text again;
  // anything else is kept as it is.
  std::string unmap(std::string_view shown) const;

  // For the window's character callback, in place of ImGui's: what to give
  // ImGuiIO::AddInputCharacter for a typed character.  Characters ImGui
  // cannot take from the keyboard (above U+FFFF; private use, which its text
  // fields drop) are kept instead, mapped, for the layer's InputText to
  // insert at the cursor, and 0 is returned (AddInputCharacter ignores 0).
  ImWchar input_character(char32_t c);

  // The kept typed text (shown form), handed over once; the layer's
  // InputText takes it for the active field.  What no field took in the
  // frame after it was typed is dropped.
  std::string take_typed_text();

  // Makes ImGui's copy and paste go through the mapping: pasted text is
  // prepared in the current style, copied text is unmapped.  Call after the
  // platform backend installed its clipboard functions; wraps them.
  void wrap_clipboard(ImGuiIO& io);

  // Before ImGui::NewFrame: adds the glyphs noted since the last call,
  // rebuilds the atlas and calls the uploader, only when some are new.
  // Returns whether it rebuilt.  Also ends the life of prepared copies.
  bool begin_frame();

  // Whether text drawn since the last begin_frame needs a rebuild: the
  // program should draw another frame soon (e.g. glfwPostEmptyEvent).
  bool has_pending() const;

  // How many glyphs `draw_data` draws as a style's stand-in: ImGui's
  // fallback glyph, which it draws for a character its font does not hold
  // (yet).  The replacement mark itself, where text holds one or no font
  // has a character, counts too.
  int stand_ins_drawn(const ImDrawData& draw_data) const;

  // How `piece` (one character or one emoji sequence, as real UTF-8) is
  // drawn in `style`.  A piece never prepared is Pending.
  Resolution resolve(std::string_view piece, Style style) const;

  // How many times the atlas was built, the first build included.
  int build_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The layer the widget helpers (widgets.h) and the clipboard wrapper use.
void set_current_layer(TextLayer* layer);
TextLayer* current_layer();

}  // namespace qv::text
