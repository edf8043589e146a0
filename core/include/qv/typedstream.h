// qv/typedstream.h: the words hidden in a message's two binary columns.
//
// attributedBody is an NSAttributedString archived as a typedstream; we do
// not decode the archive, we find its one string by a fixed byte pattern.
// message_summary_info is a property list holding earlier versions of edited
// message parts ("ec") and the parts that were unsent ("rp").
//
// Both readers take hostile bytes and never fail: anything malformed gives
// no text, or fewer (or no) history entries.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qv/timestamp.h"

namespace qv {

// One earlier version of an edited message part.
struct EditEntry {
  std::optional<Timestamp> date;    // when this version was current
  std::optional<std::string> text;  // cleaned text; absent when none or empty

  friend bool operator==(const EditEntry&, const EditEntry&) = default;
};

}  // namespace qv

namespace qv::typedstream {

// The string of an attributedBody-style typedstream: present (possibly
// empty) when the blob has the pattern, absent otherwise.  Invalid UTF-8
// inside the string becomes U+FFFD.  Reads only `blob`; keeps nothing.
std::optional<std::string> extract_text(std::span<const uint8_t> blob);

}  // namespace qv::typedstream

namespace qv::messages {

struct EditHistory {
  // Earlier versions, by part number (smallest first), oldest first within
  // a part; the current version of each part is not included.
  std::vector<EditEntry> entries;
  // The message had at least one part unsent.
  bool has_unsent_part = false;
};

// Reads message_summary_info (binary or XML property list).  Never fails:
// bytes that are not a property list give an empty history and false.
EditHistory read_edit_history(std::span<const uint8_t> summary_info);

// The text as shown and exported: every U+FFFC (attachment placeholder) and
// U+FFFD (replacement character) removed, then Unicode White_Space trimmed
// at both ends.  May be empty.  Invalid UTF-8 in `text` is first made U+FFFD
// (and so removed).
std::string clean_text(std::string text);

}  // namespace qv::messages
