// plist_guard.h: measuring a property list from a backup before libplist
// reads it.
//
// libplist 2.2 builds its tree recursively and, for a binary list, makes a
// fresh copy of an object every time something refers to it.  So a list
// nested a hundred thousand deep (a few hundred kilobytes) overflows the
// stack, and a list whose arrays each refer twice to the next array grows
// to 2^levels nodes: 360 bytes take 18 seconds and 1.8 GB.  Bytes from a
// backup are hostile, so a reader measures them first and treats a list
// beyond its limits as unreadable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace qv::plist {

// A binary list starts with this and ends with a trailer of this many bytes.
inline constexpr std::string_view kBinaryMagic = "bplist00";
inline constexpr size_t kBinaryTrailer = 32;

// The big-endian unsigned number of the `n` (at most 8) bytes at `p`.
inline uint64_t read_be(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

struct Limits {
  size_t max_depth;    // containers and values on the longest path from the root
  uint64_t max_nodes;  // values in the tree as libplist would build it
};

// True when the bytes read as a property list stay within `limits`, or are
// not one libplist reads at all (any other input, such as text that is not
// XML).  False when they go beyond, when a binary list refers to itself,
// when its structure cannot be followed, or when a dictionary key holds
// U+0000 in UTF-16 (libplist asserts on such a key when it is read).
bool within_limits(std::span<const uint8_t> bytes, const Limits& limits);

}  // namespace qv::plist
