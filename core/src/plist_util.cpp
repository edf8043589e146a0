#include "plist_util.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

#include "platform/platform.h"
#include "plist_guard.h"

namespace qv::plist {

// Every list the program reads (metadata, file records, keybags) is a few
// levels deep with at most thousands of values; these bounds only stop
// crafted lists that would crash or exhaust libplist.
constexpr Limits kDefaultLimits{256, 4'000'000};

Ptr parse(std::span<const uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) return nullptr;
  if (!within_limits(bytes, kDefaultLimits)) return nullptr;
  plist_t root = nullptr;
  plist_from_memory(reinterpret_cast<const char*>(bytes.data()), static_cast<uint32_t>(bytes.size()), &root);
  return Ptr(root);
}

Result<Ptr> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(CoreError::plist(platform::path_to_text(path) + ": " + std::strerror(errno)));
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(CoreError::plist("could not read " + platform::path_to_text(path)));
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
  char* s = nullptr;
  plist_get_string_val(node, &s);
  if (s == nullptr) return std::string();
  std::string out(s);
  std::free(s);
  return out;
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

std::optional<Timestamp> date_value(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_DATE) return std::nullopt;
  int32_t sec = 0, usec = 0;
  plist_get_date_val(node, &sec, &usec);
  // Seconds since 2001-01-01; libplist 2.2 keeps microseconds.
  int64_t s = static_cast<int64_t>(sec) + Timestamp::kAppleEpochUnixSeconds;
  int64_t us = usec;
  if (us < 0) {
    const int64_t borrow = (-us + 999999) / 1000000;
    s -= borrow;
    us += borrow * 1000000;
  }
  s += us / 1000000;
  us %= 1000000;
  return Timestamp::from_unix(s, static_cast<uint32_t>(us * 1000));
}

}  // namespace qv::plist
