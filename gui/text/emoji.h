// text/emoji.h: where emoji sequences start and end, and how a piece of
// text asks to be shown.  The character properties come from ICU.
//
// Sequences recognised (each shown as one picture when the emoji font has
// one for it, else as its parts side by side):
//   flag          two regional indicators             U+1F1E9 U+1F1EA
//   keycap        [0-9#*] U+FE0F? U+20E3              U+0031 U+FE0F U+20E3
//   modifier      base, skin tone                     U+1F44D U+1F3FD
//   presentation  character, U+FE0F or U+FE0E        U+2764 U+FE0F
//   tag           U+1F3F4, tags U+E0020..E007E, U+E007F
//   ZWJ chain     element (U+200D element)+           U+1F468 U+200D U+1F469
#pragma once

#include <cstddef>
#include <span>

namespace qv::text::detail {

enum class Presentation {
  Default,  // the font list in its order decides
  Text,     // asked for a text (monochrome) glyph: U+FE0E
  Emoji,    // asked for a colour picture first
};

// Zero-width format characters: joiners, variation selectors, direction
// marks, tags, soft hyphen.  They are drawn as nothing, on purpose.
bool is_default_ignorable(char32_t cp);

bool has_emoji_presentation(char32_t cp);

// Length in code points of the emoji sequence that starts at cps[0], or 0
// when none starts there.  A lone emoji character is a sequence of 1.
size_t emoji_sequence_length(std::span<const char32_t> cps);

// What a sequence found by emoji_sequence_length (or a lone character)
// asks for.
Presentation presentation_of(std::span<const char32_t> sequence);

}  // namespace qv::text::detail
