// plist_guard.cpp: depth and size of a property list without building it.
//
// Binary lists ("bplist00"): the last 32 bytes are the trailer
//
//   OFFSET  SIZE  MEANING
//   0       6     unused
//   6       1     size of an offset-table entry (1..8)
//   7       1     size of an object reference (1..8)
//   8       8     number of objects (big-endian)
//   16      8     index of the root object
//   24      8     where the offset table starts
//
// Each object starts with a marker byte: high nibble the type, low nibble
// the count (F: an integer object 1n with 2^n big-endian bytes follows).
// Containers are A (array) and C (set), count references, and D
// (dictionary), count key references then count value references.  Worked
// example: A2 00 01 is an array of two elements, objects 0 and 1 (one-byte
// references).  Every other type is a leaf here.
//
// The walk visits each object once, keeping for it the height of its tree
// and the number of nodes libplist would build for it (copies included), so
// time and memory stay linear in the file however it is shared.
//
// Any other input goes to libplist's XML reader, which cannot share nodes:
// there only the nesting of <array> and <dict> is counted.
#include "plist_guard.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

namespace qv::plist {
namespace {

constexpr size_t kTrailer = kBinaryTrailer;

class BinaryWalk {
 public:
  BinaryWalk(std::span<const uint8_t> b, const Limits& limits) : b_(b), limits_(limits) {}

  bool run() {
    if (b_.size() < kBinaryMagic.size() + kTrailer) return false;
    const uint8_t* t = b_.data() + b_.size() - kTrailer;
    offset_size_ = t[6];
    ref_size_ = t[7];
    const uint64_t count = read_be(t + 8, 8);
    const uint64_t root = read_be(t + 16, 8);
    table_ = read_be(t + 24, 8);
    if (offset_size_ < 1 || offset_size_ > 8 || ref_size_ < 1 || ref_size_ > 8) return false;
    const uint64_t end = b_.size() - kTrailer;
    if (table_ < kBinaryMagic.size() || table_ > end) return false;
    if (count == 0 || count > (end - table_) / offset_size_ || root >= count) return false;
    count_ = count;
    state_.assign(count_, kNew);
    height_.assign(count_, 0);
    nodes_.assign(count_, 0);
    return visit(root);
  }

 private:
  enum : uint8_t { kNew, kActive, kDone };

  struct Frame {
    uint64_t object;
    uint64_t refs;   // file offset of the next reference
    uint64_t left;   // references still to visit
    uint64_t keys;   // of those, dictionary keys (they come first)
    uint64_t height;
    uint64_t nodes;
  };

  // Offset of an object, or 0 when it cannot be an object's.
  uint64_t offset_of(uint64_t object) const {
    const uint64_t o = read_be(b_.data() + table_ + object * offset_size_, offset_size_);
    return o >= kBinaryMagic.size() && o < table_ ? o : 0;
  }

  // The count in an object's marker (low nibble, or F and an integer object
  // after it) and where the object's contents start; false when they cannot
  // be read inside the object area.
  bool object_count(uint64_t o, uint64_t& n, uint64_t& contents) const {
    n = b_[o] & 0x0F;
    contents = o + 1;
    if (n != 0x0F) return true;
    const uint64_t p = o + 1;
    if (p >= table_ || (b_[p] & 0xF0) != 0x10 || (b_[p] & 0x0F) > 3) return false;
    const size_t len = size_t{1} << (b_[p] & 0x0F);
    if (len > table_ - p - 1) return false;
    n = read_be(b_.data() + p + 1, len);
    contents = p + 1 + len;
    return true;
  }

  // Opens a frame for `object`: its references, if it is a container.
  bool open(uint64_t object, Frame& f) const {
    const uint64_t o = offset_of(object);
    if (o == 0) return false;
    const uint8_t type = b_[o] >> 4;
    f = Frame{object, 0, 0, 0, 1, 1};
    if (type != 0xA && type != 0xC && type != 0xD) return true;
    uint64_t n = 0;
    uint64_t p = 0;
    if (!object_count(o, n, p)) return false;
    const uint64_t room = (table_ - p) / ref_size_;
    if (type == 0xD ? n > room / 2 : n > room) return false;
    f.refs = p;
    f.left = type == 0xD ? 2 * n : n;
    f.keys = type == 0xD ? n : 0;
    return true;
  }

  // A dictionary key libplist cannot give back: a UTF-16 string (marker 6)
  // holding U+0000 is converted with the zero inside, and libplist's key
  // getter then stops the program on an assertion.  Reading its keys is
  // what a dictionary is for, so such a list counts as unreadable.
  bool unreadable_key(uint64_t object) const {
    const uint64_t o = offset_of(object);
    if (o == 0 || b_[o] >> 4 != 0x6) return false;
    uint64_t units = 0;
    uint64_t p = 0;
    if (!object_count(o, units, p)) return false;  // libplist refuses it
    if (units > (table_ - p) / 2) return false;
    for (uint64_t i = 0; i < units; ++i) {
      if (b_[p + 2 * i] == 0 && b_[p + 2 * i + 1] == 0) return true;
    }
    return false;
  }

  bool visit(uint64_t root) {
    std::vector<Frame> stack;
    Frame f{};
    if (!open(root, f)) return false;
    stack.push_back(f);
    state_[root] = kActive;
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.left == 0) {
        const Frame done = top;
        stack.pop_back();
        state_[done.object] = kDone;
        height_[done.object] = done.height;
        nodes_[done.object] = done.nodes;
        if (!stack.empty()) absorb(stack.back(), done.height, done.nodes);
        if (done.nodes > limits_.max_nodes) return false;
        continue;
      }
      const uint64_t child = read_be(b_.data() + top.refs, ref_size_);
      top.refs += ref_size_;
      --top.left;
      if (child >= count_) return false;
      if (top.keys > 0) {
        --top.keys;
        if (unreadable_key(child)) return false;
      }
      if (state_[child] == kActive) return false;  // refers to itself
      if (state_[child] == kDone) {
        absorb(top, height_[child], nodes_[child]);
        if (top.nodes > limits_.max_nodes) return false;
        continue;
      }
      if (stack.size() >= limits_.max_depth) return false;
      if (!open(child, f)) return false;
      state_[child] = kActive;
      stack.push_back(f);
    }
    return height_[root] <= limits_.max_depth && nodes_[root] <= limits_.max_nodes;
  }

  // Adds a finished child to its parent; counts saturate past the limit.
  void absorb(Frame& parent, uint64_t height, uint64_t nodes) const {
    parent.height = std::max(parent.height, height + 1);
    parent.nodes = std::min(parent.nodes + nodes, limits_.max_nodes + 1);
  }

  std::span<const uint8_t> b_;
  Limits limits_;
  size_t offset_size_ = 0;
  size_t ref_size_ = 0;
  uint64_t table_ = 0;
  uint64_t count_ = 0;
  std::vector<uint8_t> state_;
  std::vector<uint64_t> height_;
  std::vector<uint64_t> nodes_;
};

bool name_ends(std::string_view s, size_t i) {
  return i >= s.size() || s[i] == '>' || s[i] == '/' || s[i] == ' ' || s[i] == '\t' || s[i] == '\r' ||
         s[i] == '\n';
}

// Nesting of <array> and <dict> (self-closing ones add nothing), and a
// count of opening tags.  Over-counting (tags inside comments) only errs
// towards refusing.
bool xml_within(std::string_view s, const Limits& limits) {
  size_t depth = 0;
  uint64_t tags = 0;
  for (size_t i = s.find('<'); i != std::string_view::npos; i = s.find('<', i + 1)) {
    const std::string_view rest = s.substr(i + 1);
    const bool closing = !rest.empty() && rest[0] == '/';
    const std::string_view name = closing ? rest.substr(1) : rest;
    size_t len = 0;
    if (name.starts_with("array")) len = 5;
    else if (name.starts_with("dict")) len = 4;
    if (!closing && !name.empty() && name[0] != '?' && name[0] != '!' && ++tags > limits.max_nodes) return false;
    if (len == 0 || !name_ends(name, len)) continue;
    if (closing) {
      if (depth > 0) --depth;
      continue;
    }
    const size_t gt = name.find('>');
    if (gt != std::string_view::npos && gt > 0 && name[gt - 1] == '/') continue;
    // The container and the value inside it.
    if (++depth + 1 > limits.max_depth) return false;
  }
  return true;
}

}  // namespace

bool within_limits(std::span<const uint8_t> bytes, const Limits& limits) {
  const std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (s.starts_with(kBinaryMagic)) return BinaryWalk(bytes, limits).run();
  return xml_within(s, limits);
}

}  // namespace qv::plist
