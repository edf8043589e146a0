// typedstream.cpp: the text of an attributedBody blob.
//
// attributedBody is an NSAttributedString archived by NSArchiver in the NeXT
// "typedstream" form.  We do not decode the archive: its one string is found
// by a fixed pattern, which is all the device's blobs need.
//
//   OFFSET  BYTES                      MEANING
//   0       04 0B                      stream version 4, then an 11-byte name
//   2       "streamtyped"
//   13      81 E8 03                   system version 1000 (81: a 16-bit value follows)
//   16      84 01 40 84 84 84 ...      the root object and its class chain
//                                      (NSMutableAttributedString .. NSObject)
//   i       "NSString"                 class name of the string object (then its
//                                      version and superclass reference)
//   j       01 2B                      the type string "+" (length 1, "+")
//   j+2     length                     1 byte, or 81 + u16 LE, or 82 + u32 LE
//   j+2+h   UTF-8 bytes of the string
//   ...     86 84 02 69 49 ...         end of the string object, then the
//                                      attribute runs (not read)
//
// Worked example, a real blob from offset 0x6A:
//   4E 53 53 74 72 69 6E 67  01  95  84   01 2B  0A  4E 6F 74 65 72 20 74 65 73 74  86
//   "NSString"               v1  (a)  new  "+"    10  "Noter test"                   end
//   (a) superclass: a back-reference (92 + index) to NSObject, already written
//
// Length bytes 81 and 82 are always headers; every other byte value is the
// length itself, so 80 and 83..FF read as 128 and 131..255.
#include "qv/typedstream.h"

#include <string_view>

#include "qv/unicode.h"

namespace qv::typedstream {
namespace {

constexpr size_t kMinBlob = 16;
constexpr std::string_view kClassName = "NSString";
constexpr std::string_view kStringStart = "\x01\x2B";
constexpr uint8_t kLength16 = 0x81;
constexpr uint8_t kLength32 = 0x82;

}  // namespace

std::optional<std::string> extract_text(std::span<const uint8_t> blob) {
  const size_t n = blob.size();
  if (n < kMinBlob || blob[0] != 0x04 || blob[1] != 0x0B) return std::nullopt;
  // A view over the same bytes: the two searches below allocate nothing.
  const std::string_view bytes(reinterpret_cast<const char*>(blob.data()), n);

  const size_t i = bytes.find(kClassName);
  if (i == std::string_view::npos) return std::nullopt;
  const size_t j = bytes.find(kStringStart, i + kClassName.size());
  if (j == std::string_view::npos) return std::nullopt;

  const size_t p = j + kStringStart.size();
  if (p >= n) return std::nullopt;
  const size_t left = n - p;  // bytes from p to the end, at least 1
  uint64_t length = 0;
  size_t header = 1;
  if (blob[p] == kLength16) {
    if (left < 3) return std::nullopt;
    length = uint64_t{blob[p + 1]} | uint64_t{blob[p + 2]} << 8;
    header = 3;
  } else if (blob[p] == kLength32) {
    if (left < 5) return std::nullopt;
    length = uint64_t{blob[p + 1]} | uint64_t{blob[p + 2]} << 8 | uint64_t{blob[p + 3]} << 16 |
             uint64_t{blob[p + 4]} << 24;
    header = 5;
  } else {
    length = blob[p];
  }
  if (length == 0) return std::string();
  // Compared without adding, so a huge length cannot wrap.
  if (length > left - header) return std::nullopt;
  return unicode::lossy_utf8(bytes.substr(p + header, static_cast<size_t>(length)));
}

}  // namespace qv::typedstream
