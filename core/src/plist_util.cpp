#include "plist_util.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

#include "platform/platform.h"
#include "plist_guard.h"
#include "qv/unicode.h"

namespace qv::plist {

// Every list the program reads (metadata, file records, keybags) is a few
// levels deep with at most thousands of values; these bounds only stop
// crafted lists that would crash or exhaust libplist.
constexpr Limits kDefaultLimits{256, 4'000'000};

bool within_default_limits(std::span<const uint8_t> bytes) {
  return !bytes.empty() && bytes.size() <= std::numeric_limits<uint32_t>::max() &&
         within_limits(bytes, kDefaultLimits);
}

Ptr parse(std::span<const uint8_t> bytes) {
  if (!within_default_limits(bytes)) return nullptr;
  plist_t root = nullptr;
  plist_from_memory(reinterpret_cast<const char*>(bytes.data()), static_cast<uint32_t>(bytes.size()), &root);
  return Ptr(root);
}

Result<Ptr> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(CoreError::plist(platform::path_to_text(path) + ": " + std::strerror(errno)));
  // The size is known before anything is read: a list beyond any device's
  // is refused without reading it.
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return fail(CoreError::plist(platform::path_to_text(path) + ": " + ec.message()));
  if (size > kMaxFileBytes) return fail(CoreError::plist("too large to be read: " + platform::path_to_text(path)));
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A file that grew while being read is refused as well.
  if (in.bad() || static_cast<uint64_t>(in.gcount()) != size || in.peek() != std::ifstream::traits_type::eof()) {
    return fail(CoreError::plist("could not read " + platform::path_to_text(path)));
  }
  Ptr root = parse(bytes);
  if (!root) return fail(CoreError::plist("could not parse " + platform::path_to_text(path)));
  return root;
}

plist_t dict_get(plist_t dict, const char* key) {
  if (dict == nullptr || plist_get_node_type(dict) != PLIST_DICT) return nullptr;
  return plist_dict_get_item(dict, key);
}

bool is_dict(plist_t node) { return node != nullptr && plist_get_node_type(node) == PLIST_DICT; }
bool is_array(plist_t node) { return node != nullptr && plist_get_node_type(node) == PLIST_ARRAY; }

std::optional<std::string> string_value(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  // Not plist_get_string_val: it asserts that the text holds no U+0000,
  // which a binary list's UTF-16 string can.  The text ends at the first
  // one, as a C string would; bytes that are not UTF-8 become U+FFFD.
  uint64_t length = 0;
  const char* s = plist_get_string_ptr(node, &length);
  if (s == nullptr) return std::string();
  std::string_view text(s, static_cast<size_t>(length));
  text = text.substr(0, text.find('\0'));
  if (!unicode::is_valid_utf8(text)) return unicode::lossy_utf8(text);
  return std::string(text);
}

std::optional<bool> bool_value(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_BOOLEAN) return std::nullopt;
  uint8_t v = 0;
  plist_get_bool_val(node, &v);
  return v != 0;
}

std::optional<uint64_t> uint_value(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_UINT) return std::nullopt;
  uint64_t v = 0;
  plist_get_uint_val(node, &v);
  return v;
}

std::optional<double> real_value(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_REAL) return std::nullopt;
  double v = 0;
  plist_get_real_val(node, &v);
  return v;
}

std::optional<Bytes> data_value(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_DATA) return std::nullopt;
  char* p = nullptr;
  uint64_t n = 0;
  plist_get_data_val(node, &p, &n);
  Bytes out(reinterpret_cast<uint8_t*>(p), reinterpret_cast<uint8_t*>(p) + (p == nullptr ? 0 : n));
  std::free(p);
  return out;
}

std::optional<uint64_t> uid_value(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_UID) return std::nullopt;
  uint64_t v = 0;
  plist_get_uid_val(node, &v);
  return v;
}

namespace {

// libplist 2.2 keeps a date as a double of seconds since 2001, but its getter
// gives the seconds cut to 32 bits (dates after January 2069 wrap to 1932)
// and the microseconds without their sign (1.5 s before 2001 reads as 0.5 s
// before it).  Written out as a one-object binary list, the double itself is
// at a fixed place:
//
//   OFFSET  SIZE  DESCRIPTION
//   0       8     "bplist00"
//   8       1     0x33: a date of 2^3 bytes
//   9       8     seconds since 2001-01-01, big-endian IEEE 754 double
std::optional<double> apple_seconds_of(plist_t date) {
  char* bin = nullptr;
  uint32_t len = 0;
  plist_to_bin(date, &bin, &len);
  std::optional<double> seconds;
  if (bin != nullptr && len >= 17 && std::memcmp(bin, "bplist00", 8) == 0 && static_cast<uint8_t>(bin[8]) == 0x33) {
    uint64_t bits = 0;
    for (int i = 9; i < 17; ++i) bits = (bits << 8) | static_cast<uint8_t>(bin[i]);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    seconds = v;
  }
  std::free(bin);
  return seconds;
}

}  // namespace

std::optional<Timestamp> date_value(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_DATE) return std::nullopt;
  const std::optional<double> apple = apple_seconds_of(node);
  if (!apple || !std::isfinite(*apple)) return std::nullopt;
  // Whole seconds and fraction apart, so the fraction keeps its precision;
  // the instant is kept to 100 ns.
  const double whole = std::floor(*apple);
  if (std::fabs(whole) > 1e15) return std::nullopt;  // far outside the range
  uint32_t nanos = static_cast<uint32_t>((*apple - whole) * 1e9);
  if (nanos >= 1'000'000'000u) nanos = 999'999'999u;
  nanos -= nanos % 100;
  return Timestamp::from_unix(static_cast<int64_t>(whole) + Timestamp::kAppleEpochUnixSeconds, nanos);
}

}  // namespace qv::plist
