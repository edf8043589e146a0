// qv/unicode.h: the text rules shared by the readers, the export and the GUI.
//
// Database text is read strictly (invalid UTF-8 makes a row unreadable);
// text from blobs is converted lossily.  Searching and sorting compare with
// full Unicode lower-casing, and trimming removes every Unicode White_Space
// character, not only ASCII blanks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::unicode {

bool is_valid_utf8(std::string_view s);

// The length of the well-formed UTF-8 sequence that starts at s[i] (1 for
// ASCII; no overlong forms, surrogates or values above U+10FFFF), or 0 when
// the bytes there are ill-formed or cut off.  `i` is below s.size().
size_t utf8_sequence_length(std::string_view s, size_t i);

// Every maximal invalid subsequence becomes one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Full Unicode lower-casing (multi-character mappings and final sigma
// included), the same mapping wherever the program compares text.
// REQUIRES: valid UTF-8 (invalid bytes are first made U+FFFD).
std::string to_lower(std::string_view s);

// Removes leading and trailing White_Space characters.
std::string_view trim(std::string_view s);
std::string_view trim_end(std::string_view s);
bool is_white_space(char32_t c);

// The longest prefix of at most `max_bytes` bytes that does not split a
// character.  REQUIRES: valid UTF-8.
std::string_view truncate_bytes(std::string_view s, size_t max_bytes);

// Removes every U+0000 from s[from...].  No file the program writes holds
// one: a reader that stops at it would lose the rest of the field.  (In
// UTF-8 the zero byte is U+0000 and nothing else, so this holds for text
// that is not valid UTF-8 as well.)
void erase_nul(std::string& s, size_t from = 0);
// `s` without U+0000.
std::string without_nul(std::string_view s);

// Decodes one code point at `i` and advances `i`; gives U+FFFD for an
// invalid sequence (advancing past it).
char32_t next_code_point(std::string_view s, size_t& i);
void append_utf8(std::string& out, char32_t c);

}  // namespace qv::unicode
