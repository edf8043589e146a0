/*
 * Measures the emoji sequence at the front of a run of code points and says which presentation it
 * asks for. The first code point picks the branch: flag, keycap or pictograph. A pictograph takes
 * in its own modifiers, then goes on over each joiner that has another pictograph behind it. ICU
 * answers the property questions, fixed ranges the rest, and no state is kept between calls.
 */
#include "text/emoji.h"

#include <unicode/uchar.h>

namespace qv::text::detail {
namespace {

constexpr char32_t kZwj = 0x200D;
constexpr char32_t kTextSelector = 0xFE0E;
constexpr char32_t kEmojiSelector = 0xFE0F;
constexpr char32_t kKeycap = 0x20E3;
constexpr char32_t kCancelTag = 0xE007F;

bool has(char32_t cp, UProperty p) { return u_hasBinaryProperty(static_cast<UChar32>(cp), p) != 0; }

bool is_regional_indicator(char32_t cp) { return cp >= 0x1F1E6 && cp <= 0x1F1FF; }
bool is_tag_spec(char32_t cp) { return cp >= 0xE0020 && cp <= 0xE007E; }
bool is_keycap_base(char32_t cp) { return (cp >= U'0' && cp <= U'9') || cp == U'#' || cp == U'*'; }
bool is_pictograph(char32_t cp) {
  // Most text is letters: skip the property lookups for the blocks that
  // hold no emoji (below U+203C but for (C) and (R); U+3300..U+1EFFF).
  if (cp < 0x203C) return cp == 0xA9 || cp == 0xAE;
  if (cp >= 0x3300 && cp < 0x1F000) return false;
  return has(cp, UCHAR_EMOJI) || has(cp, UCHAR_EXTENDED_PICTOGRAPHIC);
}

// The selector, skin tone, keycap mark and tag run that may follow one
// element; returns the index after them.
size_t element_tail(std::span<const char32_t> cps, size_t j) {
  const size_t n = cps.size();
  if (j < n && (cps[j] == kEmojiSelector || cps[j] == kTextSelector)) ++j;
  if (j < n && has(cps[j], UCHAR_EMOJI_MODIFIER)) ++j;
  if (j < n && cps[j] == kKeycap) ++j;
  // Tags count only as a closed run: without the cancel tag j stays before them and they fall
  // outside the sequence.
  if (j < n && is_tag_spec(cps[j])) {
    size_t k = j;
    while (k < n && is_tag_spec(cps[k])) ++k;
    if (k < n && cps[k] == kCancelTag) j = k + 1;
  }
  return j;
}

}  // namespace

bool is_default_ignorable(char32_t cp) { return has(cp, UCHAR_DEFAULT_IGNORABLE_CODE_POINT); }

bool has_emoji_presentation(char32_t cp) { return has(cp, UCHAR_EMOJI_PRESENTATION); }

size_t emoji_sequence_length(std::span<const char32_t> cps) {
  const size_t n = cps.size();
  if (n == 0) return 0;
  const char32_t first = cps[0];
  if (is_regional_indicator(first)) return n > 1 && is_regional_indicator(cps[1]) ? 2 : 1;
  // Must come before the pictograph test: ICU gives digits, # and * the emoji property too, so a
  // plain 7 would otherwise count as a sequence of 1.
  if (is_keycap_base(first)) {
    size_t j = 1;
    if (j < n && cps[j] == kEmojiSelector) ++j;
    return j < n && cps[j] == kKeycap ? j + 1 : 0;
  }
  if (!is_pictograph(first)) return 0;
  // A joiner with no pictograph after it is left out: U+1F468 U+200D U+0061 gives 1.
  size_t j = element_tail(cps, 1);
  while (j + 1 < n && cps[j] == kZwj && is_pictograph(cps[j + 1])) j = element_tail(cps, j + 2);
  return j;
}

Presentation presentation_of(std::span<const char32_t> sequence) {
  if (sequence.empty()) return Presentation::Default;
  if (sequence.size() == 1)
    return has_emoji_presentation(sequence[0]) ? Presentation::Emoji : Presentation::Default;
  if (sequence.size() == 2 && sequence[1] == kTextSelector) return Presentation::Text;
  return Presentation::Emoji;
}

}  // namespace qv::text::detail
