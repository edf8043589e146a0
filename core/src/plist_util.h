// plist_util.h: reading property lists (binary and XML) through libplist.
#pragma once

#include <plist/plist.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "qv/crypto.h"
#include "qv/error.h"
#include "qv/timestamp.h"

namespace qv::plist {

struct Free {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using Ptr = std::unique_ptr<void, Free>;

// Parses binary or XML property-list bytes; nothing when they are not one.
Ptr parse(std::span<const uint8_t> bytes);
// Whether parse would hand the bytes to libplist at all (not empty, within
// libplist's size and the depth and node limits of plist_guard.h).
bool within_default_limits(std::span<const uint8_t> bytes);

// A list file larger than this is unreadable: a device's largest are a
// few hundred kilobytes, and a larger one would only cost time and memory.
constexpr uint64_t kMaxFileBytes = uint64_t{64} << 20;

// Reads and parses a whole file.  Error: Plist with the reason, also for a
// file above kMaxFileBytes (refused before it is read).
[[nodiscard]] Result<Ptr> read_file(const std::filesystem::path& path);

// Typed access; each gives nothing when the node is absent or of another
// type.  A string ends at its first U+0000 and is made valid UTF-8.
plist_t dict_get(plist_t dict, const char* key);
bool is_dict(plist_t node);
bool is_array(plist_t node);
std::optional<std::string> string_value(plist_t node);
std::optional<bool> bool_value(plist_t node);
std::optional<uint64_t> uint_value(plist_t node);
std::optional<double> real_value(plist_t node);
std::optional<Bytes> data_value(plist_t node);
std::optional<uint64_t> uid_value(plist_t node);
std::optional<Timestamp> date_value(plist_t node);

}  // namespace qv::plist
