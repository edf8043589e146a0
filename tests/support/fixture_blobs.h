// fixture_blobs.h: the two binary columns of a `message` row, written the
// way a device writes them.
//
//   Bytes body = qv::fixture::attributed_body("Hello");
//
//   qv::fixture::SummaryInfoSpec info;
//   info.edited_parts.push_back({"0", {{"First", 690513474.25}, {"Second", 690513480.5}}});
//   Bytes summary = qv::fixture::message_summary_info(info);
//
// attributedBody is an archived NSAttributedString in the old NeXT
// "typedstream" form: header 04 0B "streamtyped" 81 E8 03, the class chain
// (NSMutableAttributedString, NSAttributedString, NSObject), the
// NSMutableString/NSString object with its "+" string (length as one byte,
// or 81 + 16-bit, or 82 + 32-bit), then one ("iI" index, UTF-16 length) pair
// and one attribute NSDictionary per run, with back-references for every
// class, type string and key seen before.  message_summary_info is a binary
// property list with the keys a device writes ("amc", "ec", "ep", "otr",
// "rp", "ust", "euh").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qv/crypto.h"

namespace qv::fixture {

// One attribute run over a stretch of the text.
struct TextRun {
  uint64_t utf16_length = 0;                      // units of the text this run covers
  int64_t part = 0;                               // __kIMMessagePartAttributeName
  std::optional<std::string> file_transfer_guid;  // __kIMFileTransferGUIDAttributeName (U+FFFC runs)
  bool writing_direction = false;                 // __kIMBaseWritingDirectionAttributeName = -1
};

struct AttributedBodySpec {
  std::string text;            // written as is: may hold invalid UTF-8
  bool mutable_string = true;  // message rows: NSMutable*; edit versions: NSAttributedString/NSString
  std::vector<TextRun> runs;   // empty: one run over the whole text, part 0
};

// attributedBody of a received message holding `text`.
Bytes attributed_body(std::string_view text);
Bytes attributed_body(const AttributedBodySpec& spec);

// The UTF-16 length of UTF-8 text (each invalid sequence counts one unit).
uint64_t utf16_length(std::string_view text);

// One version of an edited part, in the summary's "ec" arrays.
struct EditVersionSpec {
  std::optional<std::string> text;          // "t": attributedBody (NSAttributedString form); none: no "t"
  std::optional<double> date;               // "d" (seconds since 2001-01-01); none: no "d"
  std::optional<std::string> balloon_guid;  // "bcg" (link previews), written before "d"
};

struct SummaryInfoSpec {
  // "ec": part key and its versions, oldest first, in this order; empty: no "ec".
  std::vector<std::pair<std::string, std::vector<EditVersionSpec>>> edited_parts;
  // "rp": unsent part numbers; none: no "rp".
  std::optional<std::vector<int64_t>> unsent_parts;
};

// message_summary_info as a binary property list.
Bytes message_summary_info(const SummaryInfoSpec& spec);

// Binary property lists no writer makes (cycles, shared arrays, deep
// nesting), from raw objects: each a marker byte and its body, with object
// references and offsets 4 bytes wide.
Bytes raw_binary_plist(const std::vector<Bytes>& objects, uint64_t root = 0);
// An array (type 0xA) or dictionary (0xD, keys then values) object.
Bytes raw_container(uint8_t type, const std::vector<uint32_t>& refs);
// An ASCII string object.
Bytes raw_string(std::string_view s);

}  // namespace qv::fixture
