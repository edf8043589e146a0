// text_blobs.cpp: the edit history and unsent mark of message_summary_info,
// and the cleaning every message text goes through.
//
// message_summary_info is a small property list; the keys read here:
//
//   KEY   WHERE              TYPE        MEANING
//   "rp"  root               array       unsent parts (any element marks the message)
//   "ec"  root               dictionary  part number (decimal text) -> versions, oldest first,
//                                        the last being the current text
//   "t"   version            data        the version's text as a typedstream
//   "d"   version            real        the version's date, seconds since 2001-01-01 UTC
//
// Example (a real edited message, other keys left out):
//   { "ec": { "0": [ {t: "First message  ", d: 690513474.27}, {t: "Edit 1", d: 690513480.47},
//                    {t: "Edit 2", d: 690513485.97}, {t: "Edited message", d: 690513494.01} ] },
//     "ep": [0], "otr": {...}, "ust": true }
//   gives three entries ("First message", "Edit 1", "Edit 2") and no unsent part.
#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <utility>

#include "plist_guard.h"
#include "plist_util.h"
#include "qv/typedstream.h"
#include "qv/unicode.h"
#include "text_clean.h"

namespace qv::messages {
namespace {

// A device's list is five levels deep (root, "ec", part, version, value)
// with a few dozen values; these bounds leave ample room and keep hostile
// lists away from libplist's recursive reader (see plist_guard.h).
constexpr plist::Limits kSummaryLimits{64, 100'000};

// The part number of an "ec" key: an optional "+" and then only decimal
// digits.  Anything else, or a value beyond 64 bits, counts as part 0.
uint64_t part_number(std::string_view key) {
  if (!key.empty() && key.front() == '+') key.remove_prefix(1);
  if (key.empty()) return 0;
  uint64_t value = 0;
  for (char ch : key) {
    if (ch < '0' || ch > '9') return 0;
    const auto digit = static_cast<uint64_t>(ch - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::string> version_text(plist_t version) {
  const auto data = plist::data_value(plist::dict_get(version, "t"));
  if (!data) return std::nullopt;
  auto text = typedstream::extract_text(*data);
  if (!text) return std::nullopt;
  std::string cleaned = detail::clean_valid_text(std::move(*text));
  if (cleaned.empty()) return std::nullopt;
  return cleaned;
}

std::optional<Timestamp> version_date(plist_t version) {
  const auto d = plist::real_value(plist::dict_get(version, "d"));
  if (!d || *d == 0.0) return std::nullopt;
  return Timestamp::from_apple_real(*d);
}

struct Part {
  uint64_t number;
  plist_t versions;  // borrowed from the parsed tree
};

// The "ec" entries in the order they stand in the property list.
std::vector<Part> edited_parts(plist_t ec) {
  std::vector<Part> parts;
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(ec, &it);
  if (it == nullptr) return parts;
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(ec, it, &key, &value);
    if (value == nullptr) {
      std::free(key);
      break;
    }
    parts.push_back({key == nullptr ? 0 : part_number(key), value});
    std::free(key);
  }
  std::free(it);
  return parts;
}

}  // namespace

namespace detail {

std::string clean_valid_text(std::string text) {
  // In valid UTF-8 the bytes EF BF BC and EF BF BD can only be U+FFFC and
  // U+FFFD; most texts hold neither and are only trimmed.
  const std::string_view view(text);
  size_t first = std::string_view::npos;
  for (size_t i = view.find('\xEF'); i != std::string_view::npos; i = view.find('\xEF', i + 1)) {
    if (i + 2 < view.size() && view[i + 1] == '\xBF' && (view[i + 2] == '\xBC' || view[i + 2] == '\xBD')) {
      first = i;
      break;
    }
  }
  if (first != std::string_view::npos) {
    // Removes both characters in place from the first one on (the result
    // is never longer).
    size_t out = first;
    size_t i = first;
    while (i < view.size()) {
      const size_t start = i;
      const char32_t c = unicode::next_code_point(view, i);
      if (c == U'\uFFFC' || c == U'\uFFFD') continue;
      if (out != start) {
        std::copy(text.begin() + static_cast<ptrdiff_t>(start), text.begin() + static_cast<ptrdiff_t>(i),
                  text.begin() + static_cast<ptrdiff_t>(out));
      }
      out += i - start;
    }
    text.resize(out);
  }
  // An ASCII byte at either end is a whole character, and of ASCII only tab
  // to carriage return and the blank are White_Space.
  const auto ascii_non_space = [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x80 && c != ' ' && (c < '\t' || c > '\r');
  };
  if (text.empty() || (ascii_non_space(text.front()) && ascii_non_space(text.back()))) return text;
  const std::string_view trimmed = unicode::trim(text);
  const size_t begin = static_cast<size_t>(trimmed.data() - text.data());
  const size_t size = trimmed.size();
  text.resize(begin + size);
  text.erase(0, begin);
  return text;
}

}  // namespace detail

std::string clean_text(std::string text) {
  // Invalid sequences become U+FFFD first, and so go with the others.
  if (!unicode::is_valid_utf8(text)) text = unicode::lossy_utf8(text);
  return detail::clean_valid_text(std::move(text));
}

EditHistory read_edit_history(std::span<const uint8_t> summary_info) {
  EditHistory history;
  if (!plist::within_limits(summary_info, kSummaryLimits)) return history;
  const plist::Ptr root = plist::parse(summary_info);
  if (!plist::is_dict(root.get())) return history;

  const plist_t rp = plist::dict_get(root.get(), "rp");
  history.has_unsent_part = plist::is_array(rp) && plist_array_get_size(rp) > 0;

  const plist_t ec = plist::dict_get(root.get(), "ec");
  if (!plist::is_dict(ec)) return history;
  // Ordered by part, not by date; equal part numbers keep the file's order.
  std::vector<Part> parts = edited_parts(ec);
  std::stable_sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) { return a.number < b.number; });

  for (const Part& part : parts) {
    if (!plist::is_array(part.versions)) continue;
    const uint32_t count = plist_array_get_size(part.versions);
    // The last version is the text the message shows now.
    for (uint32_t k = 0; k + 1 < count; ++k) {
      const plist_t version = plist_array_get_item(part.versions, k);
      if (!plist::is_dict(version)) continue;
      history.entries.push_back(EditEntry{version_date(version), version_text(version)});
    }
  }
  return history;
}

}  // namespace qv::messages
