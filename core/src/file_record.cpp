// file_record.cpp: the file record of a catalogue row, read straight from
// the plain binary lists devices write, else through libplist.
//
// A binary list is "bplist00", the objects, the offset table (where each
// object starts) and a 32-byte trailer (see plist_guard.cpp).  Each object
// starts with a marker: high nibble the type, low nibble a count.  The plain
// lists read here use only these markers:
//
//   MARKER        OBJECT                         FOLLOWED BY
//   08 09         false, true                    nothing
//   10 11 12 13   integer                        1, 2, 4, 8 bytes (8: signed)
//   22 23         real                           4, 8 bytes
//   33            date                           8 bytes
//   4n            data of n bytes                the bytes
//   5n            ASCII string of n bytes        the bytes, each 01..7F
//   6n            string of n UTF-16 units       2n bytes, big-endian (n > 0, surrogates in pairs)
//   80 81 83 87   UID                            1, 2, 4, 8 bytes (below 2^32)
//   An            array of n elements            n references
//   Dn            dictionary of n entries        n key references, then n value references
//
// A count n of F means an integer object (10..13) follows with the count.
// Offsets are 1, 2 or 4 bytes, references 1 or 2, every object lies between
// the header and the offset table, every reference names an object, every
// key is a string and no dictionary holds a key twice.  Worked example, a
// dictionary of one entry "Size" = 20, with one-byte references:
//
//   D1 01 02       dictionary: key object 1, value object 2
//   54 53 69 7A 65 "Size"
//   10 14          20
//
// libplist reads every such list that plist_guard lets through, whole, and
// the reader below takes from it what parse_file_record takes from
// libplist's tree; the tests compare the two on device records and on
// damaged ones.
#include "file_record.h"

#include <array>
#include <cstring>
#include <string_view>

#include "plist_guard.h"
#include "plist_util.h"

namespace qv::backup {
namespace {

using plist::read_be;
constexpr std::string_view kMagic = plist::kBinaryMagic;
constexpr size_t kTrailer = plist::kBinaryTrailer;
// A record holds a few dozen objects, its dictionaries about fifteen keys;
// longer lists go to libplist.
constexpr size_t kMostObjects = 256;
constexpr size_t kMostKeys = 64;

class PlainList {
 public:
  explicit PlainList(std::span<const uint8_t> b) : b_(b) {}

  // Whether the list is a plain one (see above), every object checked.
  bool check() {
    if (b_.size() < kMagic.size() + kTrailer || std::memcmp(b_.data(), kMagic.data(), kMagic.size()) != 0) {
      return false;
    }
    const uint8_t* t = b_.data() + b_.size() - kTrailer;
    offset_size_ = t[6];
    ref_size_ = t[7];
    count_ = read_be(t + 8, 8);
    root_ = read_be(t + 16, 8);
    table_ = read_be(t + 24, 8);
    const uint64_t end = b_.size() - kTrailer;
    if ((offset_size_ != 1 && offset_size_ != 2 && offset_size_ != 4) || (ref_size_ != 1 && ref_size_ != 2)) {
      return false;
    }
    if (table_ < kMagic.size() || table_ > end || count_ == 0 || count_ > (end - table_) / offset_size_ ||
        root_ >= count_ || count_ > kMostObjects) {
      return false;
    }
    for (uint64_t i = 0; i < count_; ++i) objects_[i] = decode(i);
    for (uint64_t i = 0; i < count_; ++i) {
      if (!check_object(i)) return false;
    }
    return true;
  }

  uint64_t root() const { return root_; }
  bool is_dict(uint64_t i) const { return object(i).type == 0xD; }
  bool is_array(uint64_t i) const { return object(i).type == 0xA; }

  // The value of `key`, which holds no NUL.
  std::optional<uint64_t> dict_get(uint64_t dict, std::string_view key) const {
    const Object& d = object(dict);
    if (d.type != 0xD) return std::nullopt;
    for (uint64_t k = 0; k < d.count; ++k) {
      if (string_of(ref(d, k)) == key) return ref(d, d.count + k);
    }
    return std::nullopt;
  }
  uint64_t array_size(uint64_t array) const { return object(array).count; }
  uint64_t array_item(uint64_t array, uint64_t k) const { return ref(object(array), k); }

  std::optional<uint64_t> uint_value(std::optional<uint64_t> i) const { return number(i, 0x1); }
  std::optional<uint64_t> uid_value(std::optional<uint64_t> i) const { return number(i, 0x8); }
  std::optional<Bytes> data_value(std::optional<uint64_t> i) const {
    if (!i) return std::nullopt;
    const Object& o = object(*i);
    if (o.type != 0x4) return std::nullopt;
    return Bytes(b_.data() + o.start, b_.data() + o.start + o.count);
  }

 private:
  // An object's type, where its contents start and its count (elements,
  // entries, bytes of data or text, or the bytes of a number).
  // Left uninitialized in the array below, filled by check().
  struct Object {
    uint8_t type;  // 0xF: none of the types above
    uint8_t low;
    uint64_t start;
    uint64_t count;
  };
  static constexpr Object kNone{0xF, 0, 0, 0};

  uint64_t offset(uint64_t i) const { return read_be(b_.data() + table_ + i * offset_size_, offset_size_); }
  uint64_t ref(const Object& o, uint64_t k) const { return read_be(b_.data() + o.start + k * ref_size_, ref_size_); }

  const Object& object(uint64_t i) const { return objects_[i]; }

  // The object at index `i` with its contents inside [header, table), or
  // one of type 0xF.
  Object decode(uint64_t i) const {
    const uint64_t at = offset(i);
    if (at < kMagic.size() || at >= table_) return kNone;
    const uint8_t marker = b_[at];
    Object o{static_cast<uint8_t>(marker >> 4), static_cast<uint8_t>(marker & 0x0F), at + 1, 0};
    uint64_t unit = 1;  // bytes per counted item
    switch (o.type) {
      case 0x0:
        if (o.low != 0x8 && o.low != 0x9) return kNone;
        break;
      case 0x1:
        if (o.low > 3) return kNone;
        o.count = uint64_t{1} << o.low;
        break;
      case 0x2:
        if (o.low != 2 && o.low != 3) return kNone;
        o.count = uint64_t{1} << o.low;
        break;
      case 0x3:
        if (o.low != 3) return kNone;
        o.count = 8;
        break;
      case 0x8:
        if (o.low != 0 && o.low != 1 && o.low != 3 && o.low != 7) return kNone;
        o.count = o.low + 1u;
        break;
      case 0x4:
      case 0x5:
      case 0x6:
      case 0xA:
      case 0xD:
        if (!read_count(o)) return kNone;
        unit = o.type == 0x6 ? 2 : o.type == 0xA ? ref_size_ : o.type == 0xD ? 2 * ref_size_ : 1;
        break;
      default:
        return kNone;
    }
    if (o.start > table_ || o.count > (table_ - o.start) / unit) return kNone;
    return o;
  }

  // The count of data, a string or a container: the marker's, or the
  // integer object after it.
  bool read_count(Object& o) const {
    if (o.low != 0xF) {
      o.count = o.low;
      return true;
    }
    if (o.start >= table_) return false;
    const uint8_t marker = b_[o.start];
    if ((marker >> 4) != 0x1 || (marker & 0x0F) > 3) return false;
    const uint64_t len = uint64_t{1} << (marker & 0x0F);
    if (len > table_ - o.start - 1) return false;
    o.count = read_be(b_.data() + o.start + 1, len);
    o.start += 1 + len;
    return true;
  }

  std::string_view string_of(uint64_t i) const {
    const Object& o = object(i);
    return std::string_view(reinterpret_cast<const char*>(b_.data() + o.start), o.count);
  }

  // An eight-byte integer with its top bit set is negative to libplist,
  // and no unsigned number to the record.
  std::optional<uint64_t> number(std::optional<uint64_t> i, uint8_t type) const {
    if (!i) return std::nullopt;
    const Object& o = object(*i);
    if (o.type != type) return std::nullopt;
    if (type == 0x1 && o.count == 8 && (b_[o.start] & 0x80) != 0) return std::nullopt;
    return read_be(b_.data() + o.start, o.count);
  }

  bool check_object(uint64_t i) const {
    const Object& o = object(i);
    switch (o.type) {
      case 0x8:
        // libplist refuses larger ones.
        return read_be(b_.data() + o.start, o.count) <= UINT32_MAX;
      case 0x5:
        for (uint64_t k = 0; k < o.count; ++k) {
          const uint8_t c = b_[o.start + k];
          if (c == 0 || c > 0x7F) return false;
        }
        return true;
      case 0x6:
        // Never a key here, only a value no record reads; it must still be
        // text libplist converts: not empty (libplist refuses that), no
        // NUL, each surrogate in its pair.
        if (o.count == 0) return false;
        for (uint64_t k = 0; k < o.count; ++k) {
          const uint16_t u = static_cast<uint16_t>(read_be(b_.data() + o.start + 2 * k, 2));
          if (u == 0 || (u >= 0xDC00 && u <= 0xDFFF)) return false;
          if (u >= 0xD800 && u <= 0xDBFF) {
            if (k + 1 == o.count) return false;
            const uint16_t low = static_cast<uint16_t>(read_be(b_.data() + o.start + 2 * (k + 1), 2));
            if (low < 0xDC00 || low > 0xDFFF) return false;
            ++k;
          }
        }
        return true;
      case 0xA:
        for (uint64_t k = 0; k < o.count; ++k) {
          if (ref(o, k) >= count_) return false;
        }
        return true;
      case 0xD:
        if (o.count > kMostKeys) return false;
        for (uint64_t k = 0; k < 2 * o.count; ++k) {
          if (ref(o, k) >= count_) return false;
        }
        for (uint64_t k = 0; k < o.count; ++k) {
          if (object(ref(o, k)).type != 0x5) return false;
          for (uint64_t j = 0; j < k; ++j) {
            if (string_of(ref(o, j)) == string_of(ref(o, k))) return false;
          }
        }
        return true;
      case 0xF:
        return false;
      default:
        return true;
    }
  }

  std::span<const uint8_t> b_;
  std::array<Object, kMostObjects> objects_;  // decoded once, by check()
  size_t offset_size_ = 0;
  size_t ref_size_ = 0;
  uint64_t count_ = 0;
  uint64_t root_ = 0;
  uint64_t table_ = 0;
};

}  // namespace

std::optional<FileRecord> read_plain_file_record(std::span<const uint8_t> blob) {
  PlainList list(blob);
  if (!list.check()) return std::nullopt;
  // The same steps as parse_file_record's through libplist.
  FileRecord record;
  const uint64_t root = list.root();
  if (!list.is_dict(root)) return record;
  const auto objects = list.dict_get(root, "$objects");
  if (!objects || !list.is_array(*objects)) return record;
  const uint64_t count = list.array_size(*objects);
  uint64_t index = 1;
  if (const auto top = list.dict_get(root, "$top"); top && list.is_dict(*top)) {
    if (auto uid = list.uid_value(list.dict_get(*top, "root"))) index = *uid;
  }
  if (index >= count) return record;
  const uint64_t rec = list.array_item(*objects, index);
  if (!list.is_dict(rec)) return record;
  record.size = list.uint_value(list.dict_get(rec, "Size")).value_or(0);
  record.mode = static_cast<uint32_t>(list.uint_value(list.dict_get(rec, "Mode")).value_or(0));
  record.protection_class = static_cast<uint32_t>(list.uint_value(list.dict_get(rec, "ProtectionClass")).value_or(0));
  if (auto key_uid = list.uid_value(list.dict_get(rec, "EncryptionKey")); key_uid && *key_uid < count) {
    const uint64_t holder = list.array_item(*objects, *key_uid);
    if (list.is_dict(holder)) record.encryption_key = list.data_value(list.dict_get(holder, "NS.data"));
  }
  return record;
}

}  // namespace qv::backup
