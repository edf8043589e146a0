/*
 * Checks, repairs, lowercases, trims and cuts UTF-8 text, with ICU supplying the decoding, the
 * case mapping and the white space property. lossy_utf8 copies valid input unchanged and otherwise
 * rebuilds it through next_code_point and append_utf8; to_lower repairs non-ASCII input that way
 * before going through UTF-16 and back. The trimming and truncating functions return views into
 * the caller's bytes, which must outlive the result.
 */
#include "qv/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace qv::unicode {

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    // ASCII runs are the common case: skip them eight bytes at a time.
    while (i + 8 <= n) {
      // memcpy because the bytes need not be aligned for a 64-bit load. The mask tests the top bit
      // of all eight bytes at once; one set bit hands over to the check by sequence below.
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    // The skip may have used up the text, and utf8_sequence_length reads s[i] without a bounds
    // check.
    if (i >= n) break;
    const size_t length = utf8_sequence_length(s, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// 0 means ill-formed, which includes a sequence cut off by the end of the text: E2 82 AC gives 3,
// E2 82 alone gives 0. `i` must be below s.size().
size_t utf8_sequence_length(std::string_view s, size_t i) {
  if (static_cast<unsigned char>(s[i]) < 0x80) return 1;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data()) + i;
  // A window of at most four bytes keeps ICU's 32-bit index in range.
  const auto window = static_cast<int32_t>(std::min<size_t>(s.size() - i, 4));
  int32_t k = 0;
  UChar32 c;
  U8_NEXT(p, k, window, c);
  return c < 0 ? 0 : static_cast<size_t>(k);
}

// Moves `i` past what was read, at least one byte even when ill-formed, so loops over it end. An
// ill-formed sequence reads as U+FFFD. `i` must be below s.size().
char32_t next_code_point(std::string_view s, size_t& i) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  // Work on a window so the 32-bit index of ICU's macro never overflows.
  const size_t window = std::min<size_t>(s.size() - i, 8);
  int32_t k = 0;
  UChar32 c;
  U8_NEXT(p + i, k, static_cast<int32_t>(window), c);
  i += static_cast<size_t>(k);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

// The range of `c` picks one to four bytes, six bits in each after the first: U+20AC gives E2 82
// AC. `c` is not checked for being a valid code point.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string lossy_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // Only a starting size: one bad byte can grow into the three of U+FFFD, and the string then
  // grows as needed.
  out.reserve(bytes.size() + 8);
  size_t i = 0;
  while (i < bytes.size()) append_utf8(out, next_code_point(bytes, i));
  return out;
}

std::string to_lower(std::string_view s) {
  bool ascii = true;
  for (char ch : s) {
    if (static_cast<unsigned char>(ch) >= 0x80) { ascii = false; break; }
  }
  if (ascii) {
    std::string out(s);
    for (char& ch : out) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return out;
  }
  const std::string valid = lossy_utf8(s);
  UErrorCode err = U_ZERO_ERROR;
  int32_t ulen = 0;
  // Called without a buffer, ICU only measures and reports an overflow in err. That must be reset
  // before the next call, since ICU functions do nothing when err already holds a failure. The two
  // later conversions follow the same pattern.
  u_strFromUTF8(nullptr, 0, &ulen, valid.data(), static_cast<int32_t>(valid.size()), &err);
  err = U_ZERO_ERROR;
  std::vector<UChar> u(static_cast<size_t>(ulen) + 1);
  u_strFromUTF8(u.data(), ulen + 1, &ulen, valid.data(), static_cast<int32_t>(valid.size()), &err);
  // A failed conversion gives back the repaired text with its case unchanged.
  if (U_FAILURE(err)) return valid;
  err = U_ZERO_ERROR;
  // Measured anew, since lowercasing can change the number of UTF-16 units.
  int32_t llen = u_strToLower(nullptr, 0, u.data(), ulen, "", &err);
  err = U_ZERO_ERROR;
  std::vector<UChar> lower(static_cast<size_t>(llen) + 1);
  u_strToLower(lower.data(), llen + 1, u.data(), ulen, "", &err);
  if (U_FAILURE(err)) return valid;
  err = U_ZERO_ERROR;
  int32_t olen = 0;
  u_strToUTF8(nullptr, 0, &olen, lower.data(), llen, &err);
  err = U_ZERO_ERROR;
  std::string out(static_cast<size_t>(olen), '\0');
  // `out` has exactly olen bytes and no room for a terminator, which ICU reports as a warning, not
  // a failure.
  u_strToUTF8(out.data(), olen, &olen, lower.data(), llen, &err);
  if (U_FAILURE(err) && err != U_STRING_NOT_TERMINATED_WARNING) return valid;
  return out;
}

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

std::string_view trim_end(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    // Step back to the start of the last character.
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    size_t k = start;
    const char32_t c = next_code_point(s, k);
    // The character must end exactly at `end`; stray continuation bytes do not and stop the
    // trimming. For "a" followed by E3 80 80 (U+3000), start goes back to 1, k comes out as 4 and
    // end becomes 1.
    if (k != end || !is_white_space(c)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t k = begin;
    const char32_t c = next_code_point(s, k);
    if (!is_white_space(c)) break;
    begin = k;
  }
  return trim_end(s.substr(begin));
}

std::string_view truncate_bytes(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // s[cut] is the first byte dropped; while it is a continuation byte the cut would split a
  // character. 61 E2 82 AC cut at 3 steps back to 1 and leaves "a".
  size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

void erase_nul(std::string& s, size_t from) {
  // Nearly every text holds none: one fast scan finds that out.
  if (from >= s.size() || std::memchr(s.data() + from, '\0', s.size() - from) == nullptr) return;
  // Bytes before `from` stay as they are, NULs included.
  s.erase(std::remove(s.begin() + static_cast<std::ptrdiff_t>(from), s.end(), '\0'), s.end());
}

std::string without_nul(std::string_view s) {
  std::string out(s);
  erase_nul(out);
  return out;
}

}  // namespace qv::unicode
