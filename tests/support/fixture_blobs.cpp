// fixture_blobs.cpp: a small typedstream writer and the summary property list.
//
// typedstream notes (all we need to write what a device writes):
//   integers   -110..127 as one byte; else 81 + int16 LE, or 82 + int32 LE
//   84         "new": a new object, class, C string or shared string follows
//   85         nil (ends a superclass chain)
//   86         end of an object's fields
//   92 + k     back-reference to entry k of a table (written as the integer k - 110)
// Two tables grow as the stream is written: shared strings (type encodings
// and class names) and objects (objects, classes and C-string values).
#include "fixture_blobs.h"

#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <memory>
#include <stdexcept>

#include "fixture.h"
#include "qv/unicode.h"

namespace qv::fixture {
namespace {

constexpr uint8_t kNew = 0x84;
constexpr uint8_t kNil = 0x85;
constexpr uint8_t kEnd = 0x86;
constexpr int64_t kReferenceBase = -110;  // 0x92 as a signed byte

struct Class {
  const char* name;
  int64_t version;
};

class TypedStreamWriter {
 public:
  TypedStreamWriter() {
    out_ = {0x04, 0x0B};
    append("streamtyped");
    put_int(1000);
  }

  Bytes finish() && { return std::move(out_); }

  void put_byte(uint8_t b) { out_.push_back(b); }
  void append(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }

  void put_int(int64_t v) {
    if (v >= -110 && v <= 127) {
      put_byte(static_cast<uint8_t>(static_cast<int8_t>(v)));
    } else if (v >= INT16_MIN && v <= INT16_MAX) {
      put_byte(0x81);
      put_le(static_cast<uint64_t>(v), 2);
    } else {
      put_byte(0x82);
      put_le(static_cast<uint64_t>(v), 4);
    }
  }

  void put_le(uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) put_byte(static_cast<uint8_t>(v >> (8 * i)));
  }

  // A type encoding or class name: new the first time, a reference after.
  void shared_string(const std::string& s) {
    if (auto it = strings_.find(s); it != strings_.end()) {
      put_int(it->second + kReferenceBase);
      return;
    }
    put_byte(kNew);
    put_int(static_cast<int64_t>(s.size()));
    append(s);
    strings_.emplace(s, static_cast<int64_t>(strings_.size()));
  }

  int64_t new_object() {
    put_byte(kNew);
    return objects_++;
  }

  void reference(int64_t object) { put_int(object + kReferenceBase); }

  // A class and its superclasses, down to nil or a class written before.
  void class_chain(std::initializer_list<Class> chain) {
    for (const Class& c : chain) {
      if (auto it = classes_.find(c.name); it != classes_.end()) {
        reference(it->second);
        return;
      }
      classes_.emplace(c.name, new_object());
      shared_string(c.name);
      put_int(c.version);
    }
    put_byte(kNil);
  }

  // The "+" bytes of a string object.
  void string_bytes(std::string_view s) {
    shared_string("+");
    put_int(static_cast<int64_t>(s.size()));
    append(s);
  }

  // An immutable NSString object (dictionary keys and values).
  void string_object(const std::string& s, bool reuse) {
    shared_string("@");
    if (reuse) {
      if (auto it = keys_.find(s); it != keys_.end()) {
        reference(it->second);
        return;
      }
    }
    const int64_t id = new_object();
    if (reuse) keys_.emplace(s, id);
    class_chain({{"NSString", 1}, {"NSObject", 0}});
    string_bytes(s);
    put_byte(kEnd);
  }

  // An NSNumber holding `value` with the Objective-C type `type` ("i", "q").
  void number_object(const std::string& type, int64_t value) {
    shared_string("@");
    new_object();
    class_chain({{"NSNumber", 0}, {"NSValue", 0}, {"NSObject", 0}});
    shared_string("*");
    // The type's C string is an object of its own, referenced when repeated.
    if (auto it = c_strings_.find(type); it != c_strings_.end()) {
      reference(it->second);
    } else {
      c_strings_.emplace(type, new_object());
      shared_string(type);
    }
    shared_string(type);
    put_int(value);
    put_byte(kEnd);
  }

 private:
  Bytes out_;
  std::map<std::string, int64_t> strings_;
  std::map<std::string, int64_t> classes_;
  std::map<std::string, int64_t> keys_;
  std::map<std::string, int64_t> c_strings_;
  int64_t objects_ = 0;
};

struct PlistFree {
  void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};

plist_t new_int(int64_t v) { return plist_new_uint(static_cast<uint64_t>(v)); }

}  // namespace

uint64_t utf16_length(std::string_view text) {
  uint64_t units = 0;
  size_t i = 0;
  while (i < text.size()) units += unicode::next_code_point(text, i) >= 0x10000 ? 2 : 1;
  return units;
}

Bytes attributed_body(std::string_view text) { return attributed_body(AttributedBodySpec{std::string(text), true, {}}); }

Bytes attributed_body(const AttributedBodySpec& spec) {
  TypedStreamWriter w;
  w.shared_string("@");
  w.new_object();
  if (spec.mutable_string) {
    w.class_chain({{"NSMutableAttributedString", 0}, {"NSAttributedString", 0}, {"NSObject", 0}});
  } else {
    w.class_chain({{"NSAttributedString", 0}, {"NSObject", 0}});
  }
  w.shared_string("@");
  w.new_object();
  if (spec.mutable_string) {
    w.class_chain({{"NSMutableString", 1}, {"NSString", 1}, {"NSObject", 0}});
  } else {
    w.class_chain({{"NSString", 1}, {"NSObject", 0}});
  }
  w.string_bytes(spec.text);
  w.put_byte(kEnd);

  std::vector<TextRun> runs = spec.runs;
  if (runs.empty() && !spec.text.empty()) runs.push_back(TextRun{utf16_length(spec.text), 0, std::nullopt, false});
  int64_t ordinal = 0;
  for (const TextRun& run : runs) {
    w.shared_string("iI");
    w.put_int(++ordinal);
    w.put_int(static_cast<int64_t>(run.utf16_length));
    w.shared_string("@");
    w.new_object();
    w.class_chain({{"NSDictionary", 0}, {"NSObject", 0}});
    w.shared_string("i");
    w.put_int((run.writing_direction ? 1 : 0) + (run.file_transfer_guid ? 1 : 0) + 1);
    if (run.writing_direction) {
      w.string_object("__kIMBaseWritingDirectionAttributeName", true);
      w.number_object("q", -1);
    }
    if (run.file_transfer_guid) {
      w.string_object("__kIMFileTransferGUIDAttributeName", true);
      w.string_object(*run.file_transfer_guid, false);
    }
    // Devices store the part as a long long beside a writing direction and
    // as an int otherwise.
    w.string_object("__kIMMessagePartAttributeName", true);
    w.number_object(run.writing_direction ? "q" : "i", run.part);
    w.put_byte(kEnd);
  }
  w.put_byte(kEnd);
  return std::move(w).finish();
}

Bytes message_summary_info(const SummaryInfoSpec& spec) {
  std::unique_ptr<void, PlistFree> root(plist_new_dict());
  plist_dict_set_item(root.get(), "amc", new_int(0));

  // Current-text ranges ("otr") in UTF-16 units, part by part.
  std::vector<std::pair<std::string, uint64_t>> ranges;
  if (!spec.edited_parts.empty()) {
    plist_t ec = plist_new_dict();
    plist_t ep = plist_new_array();
    for (const auto& [key, versions] : spec.edited_parts) {
      const int64_t part = std::strtoll(key.c_str(), nullptr, 10);
      plist_t list = plist_new_array();
      for (const EditVersionSpec& v : versions) {
        plist_t version = plist_new_dict();
        if (v.balloon_guid) plist_dict_set_item(version, "bcg", plist_new_string(v.balloon_guid->c_str()));
        if (v.date) plist_dict_set_item(version, "d", plist_new_real(*v.date));
        if (v.text) {
          const Bytes t = attributed_body(AttributedBodySpec{*v.text, false, {{utf16_length(*v.text), part, {}, false}}});
          plist_dict_set_item(version, "t", plist_new_data(reinterpret_cast<const char*>(t.data()), t.size()));
        }
        plist_array_append_item(list, version);
      }
      plist_dict_set_item(ec, key.c_str(), list);
      plist_array_append_item(ep, new_int(part));
      const auto& last = versions.empty() ? std::optional<std::string>() : versions.back().text;
      ranges.emplace_back(std::to_string(part), last ? utf16_length(*last) : 0);
    }
    plist_dict_set_item(root.get(), "ec", ec);
    plist_dict_set_item(root.get(), "ust", plist_new_bool(1));
    plist_dict_set_item(root.get(), "ep", ep);
  } else {
    plist_dict_set_item(root.get(), "ust", plist_new_bool(1));
  }
  if (spec.unsent_parts) {
    for (int64_t part : *spec.unsent_parts) ranges.emplace_back(std::to_string(part), 0);
  }
  plist_t otr = plist_new_dict();
  uint64_t offset = 0;
  for (const auto& [part, length] : ranges) {
    plist_t range = plist_new_dict();
    plist_dict_set_item(range, "lo", new_int(static_cast<int64_t>(offset)));
    plist_dict_set_item(range, "le", new_int(static_cast<int64_t>(length)));
    plist_dict_set_item(otr, part.c_str(), range);
    offset += length;
  }
  plist_dict_set_item(root.get(), "otr", otr);
  if (spec.unsent_parts) {
    plist_t rp = plist_new_array();
    for (int64_t part : *spec.unsent_parts) plist_array_append_item(rp, new_int(part));
    plist_dict_set_item(root.get(), "rp", rp);
  }

  char* bin = nullptr;
  uint32_t length = 0;
  plist_to_bin(root.get(), &bin, &length);
  if (bin == nullptr) throw std::runtime_error("fixture: could not write message_summary_info");
  Bytes out(reinterpret_cast<uint8_t*>(bin), reinterpret_cast<uint8_t*>(bin) + length);
  plist_to_bin_free(bin);
  return out;
}

namespace {

void put_be(Bytes& b, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A count in a marker's low nibble, or F and an integer object.
void put_count(Bytes& b, uint8_t type, uint64_t n) {
  if (n < 15) {
    b.push_back(static_cast<uint8_t>(type << 4 | n));
  } else {
    b.push_back(static_cast<uint8_t>(type << 4 | 0x0F));
    b.push_back(0x13);
    put_be(b, n, 8);
  }
}

}  // namespace

Bytes raw_binary_plist(const std::vector<Bytes>& objects, uint64_t root) {
  Bytes b = to_bytes("bplist00");
  std::vector<uint64_t> offsets;
  for (const Bytes& o : objects) {
    offsets.push_back(b.size());
    b.insert(b.end(), o.begin(), o.end());
  }
  const uint64_t table = b.size();
  for (uint64_t o : offsets) put_be(b, o, 4);
  b.insert(b.end(), 6, 0);
  b.push_back(4);
  b.push_back(4);
  put_be(b, objects.size(), 8);
  put_be(b, root, 8);
  put_be(b, table, 8);
  return b;
}

Bytes raw_container(uint8_t type, const std::vector<uint32_t>& refs) {
  Bytes b;
  put_count(b, type, type == 0xD ? refs.size() / 2 : refs.size());
  for (uint32_t r : refs) put_be(b, r, 4);
  return b;
}

Bytes raw_string(std::string_view s) {
  Bytes b;
  put_count(b, 0x5, s.size());
  b.insert(b.end(), s.begin(), s.end());
  return b;
}

}  // namespace qv::fixture
