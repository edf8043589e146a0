// Edit history and unsent mark from message_summary_info.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fixture.h"
#include "fixture_blobs.h"
#include "qv/typedstream.h"

namespace {

using qv::Bytes;
using qv::fixture::EditVersionSpec;
using qv::fixture::SummaryInfoSpec;
using qv::messages::read_edit_history;

// "2001-01-01 00:00:01.500000000 | text", "- | -" for absent fields.
std::string show(const qv::EditEntry& e) {
  // Both halves fall back to "-", so a field that is absent and a text that really is "-" would
  // print the same. Texts used in these tests must therefore avoid being exactly "-".
  std::string date = "-";
  if (e.date) {
    // A dot, nine digits and the terminating null take 11 bytes. The zero padding matters: 5 ns
    // must print as ".000000005", not ".5".
    char ns[16];
    std::snprintf(ns, sizeof ns, ".%09u", e.date->nanos());
    date = qv::format_utc(*e.date, "%Y-%m-%d %H:%M:%S") + ns;
  }
  return date + " | " + (e.text ? *e.text : "-");
}

// Drops the dates, for tests that only care which entries come back and in what order.
std::vector<std::string> texts(const qv::messages::EditHistory& h) {
  std::vector<std::string> out;
  for (const auto& e : h.entries) out.push_back(e.text ? *e.text : "-");
  return out;
}

std::vector<std::string> shown(const qv::messages::EditHistory& h) {
  std::vector<std::string> out;
  for (const auto& e : h.entries) out.push_back(show(e));
  return out;
}

// `root` is pasted in without escaping, so callers pass one complete element. A stray "<" or "&"
// would make the list unreadable and the test would then check something else.
Bytes xml(const std::string& root) {
  return qv::fixture::to_bytes("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + root +
                               "</plist>\n");
}

// A version dictionary as XML, "t" holding an attributedBody of `text`.
std::string xml_version(const std::string& text, const std::string& date) {
  const Bytes t = qv::fixture::attributed_body({text, false, {}});
  static const char* kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  // Base64: three bytes make a 24-bit number that is cut into four 6-bit characters. Bytes past
  // the end count as zero and their characters become "=". A last group of the single byte 0x04
  // gives v = 0x040000, indexes 1 and 0, hence "BA==".
  for (size_t i = 0; i < t.size(); i += 3) {
    uint32_t v = uint32_t{t[i]} << 16 | (i + 1 < t.size() ? uint32_t{t[i + 1]} << 8 : 0) |
                 (i + 2 < t.size() ? t[i + 2] : 0);
    b64 += kB64[v >> 18 & 63];
    b64 += kB64[v >> 12 & 63];
    b64 += i + 1 < t.size() ? kB64[v >> 6 & 63] : '=';
    b64 += i + 2 < t.size() ? kB64[v & 63] : '=';
  }
  // The date goes in as written, so the caller chooses the spelling of the real.
  return "<dict><key>t</key><data>" + b64 + "</data><key>d</key><real>" + date + "</real></dict>";
}

EditVersionSpec version(const char* text, double date) { return EditVersionSpec{text, date, std::nullopt}; }

// Part "1" is stored first and has the earlier dates, yet part "0" must come first: 40 s stands
// before 10 s in the result. Sorting by file order or by date would both fail here. The last
// version of each part is the current text and gives no entry.
TEST(EditHistory, OrdersByPartNumberAndLeavesOutTheCurrentVersion) {
  SummaryInfoSpec spec;
  spec.edited_parts = {
      {"1", {version("one a", 10.0), version("one b", 20.0), version("one now", 30.0)}},
      {"0", {version("zero a", 40.0), version("zero b", 50.0), version("zero now", 60.0)}},
  };
  const auto h = read_edit_history(qv::fixture::message_summary_info(spec));
  EXPECT_EQ(shown(h), (std::vector<std::string>{
                          "2001-01-01 00:00:40.000000000 | zero a",
                          "2001-01-01 00:00:50.000000000 | zero b",
                          "2001-01-01 00:00:10.000000000 | one a",
                          "2001-01-01 00:00:20.000000000 | one b",
                      }));
  // The spec never sets `unsent_parts`, so edits alone must not raise the mark.
  EXPECT_FALSE(h.has_unsent_part);
}

TEST(EditHistory, PartNumbersFromKeys) {
  // The anchor "1" stands first in the file; a key that reads as part 0
  // sorts before it, any other key after it (equal numbers keep file order).
  const struct {
    // Accepted are digits with at most one leading "+", up to 2^64 - 1. Anything else counts as 0
    // as a whole, not by its leading digits: if "1a" were read as 1 it would tie with the anchor
    // and come after it.
    std::string key;
    bool reads_as_zero;
  } cases[] = {
      {"0", true},
      {"+0", true},
      {"", true},
      {"+", true},
      {"-", true},
      {"-3", true},
      {"1a", true},
      {" 2", true},
      {"2 ", true},
      {"++2", true},
      {"0x2", true},
      {"18446744073709551616", true},  // 2^64
      {"99999999999999999999", true},
      {"+1", false},
      {"01", false},
      {"2", false},
      {"+7", false},
      {"18446744073709551615", false},  // 2^64 - 1
  };
  for (const auto& c : cases) {
    // Two versions per part give exactly one entry each, the earlier one, so the result is a
    // two-element list that shows nothing but the order.
    SummaryInfoSpec spec;
    spec.edited_parts = {
        {"1", {version("anchor", 1.0), version("anchor now", 2.0)}},
        {c.key, {version("key", 3.0), version("key now", 4.0)}},
    };
    const auto order = texts(read_edit_history(qv::fixture::message_summary_info(spec)));
    // "01" and "+1" tie with the anchor at 1 and so stay behind it, which is why they belong with
    // the keys that do not read as zero.
    const auto expected = c.reads_as_zero ? std::vector<std::string>{"key", "anchor"}
                                          : std::vector<std::string>{"anchor", "key"};
    EXPECT_EQ(order, expected) << "key \"" << c.key << "\"";
  }
}

// "x" and "" both read as 0, and "+2", "02" and "2" all read as 2. Keys of equal number are still
// separate parts: each keeps its own entry, in file order, and none replaces or merges with
// another.
TEST(EditHistory, EqualPartNumbersKeepTheirOrder) {
  SummaryInfoSpec spec;
  spec.edited_parts = {
      {"3", {version("three", 1.0), version("now", 2.0)}},
      {"+2", {version("plus two", 1.0), version("now", 2.0)}},
      {"x", {version("x", 1.0), version("now", 2.0)}},
      {"02", {version("zero two", 1.0), version("now", 2.0)}},
      {"", {version("empty", 1.0), version("now", 2.0)}},
      {"2", {version("two", 1.0), version("now", 2.0)}},
  };
  EXPECT_EQ(texts(read_edit_history(qv::fixture::message_summary_info(spec))),
            (std::vector<std::string>{"x", "empty", "plus two", "zero two", "two", "three"}));
}

TEST(EditHistory, VersionsThatGiveEntries) {
  SummaryInfoSpec spec;
  spec.edited_parts = {
      {"0", {version("only", 1.0)}},                  // a single version: nothing earlier
      {"1", {}},                                      // no versions at all
      {"2", {EditVersionSpec{}, version("now", 2.0)}},  // neither "t" nor "d"
      {"3", {version("  spaced \xEF\xBF\xBC ", 5.0), version(" \xEF\xBF\xBC\xEF\xBF\xBD\xE3\x80\x80", 6.0),
             version("now", 7.0)}},
  };
  // Parts 0 and 1 add nothing. Part 2 shows that an earlier version without text or date still
  // makes an entry, so the number of entries follows the versions and not their contents. In part
  // 3, cleaning trims the outer spaces and the U+FFFC.
  EXPECT_EQ(shown(read_edit_history(qv::fixture::message_summary_info(spec))),
            (std::vector<std::string>{
                "- | -",
                "2001-01-01 00:00:05.000000000 | spaced",
                "2001-01-01 00:00:06.000000000 | -",  // nothing left after cleaning
            }));
}

TEST(EditHistory, Dates) {
  const struct {
    // Seconds count from 2001-01-01 UTC and may be negative. The fraction always counts forward
    // from the whole second below: -1.25 is 23:59:58 plus 750000000 ns, not 23:59:59 minus
    // something. Exactly 0.0 means no date.
    const char* d;
    const char* expected;
  } cases[] = {
      {"<real>0.0</real>", "-"},
      {"<real>1.5</real>", "2001-01-01 00:00:01.500000000"},
      {"<real>-1.25</real>", "2000-12-31 23:59:58.750000000"},
      {"<real>-978307200.0</real>", "1970-01-01 00:00:00.000000000"},
      {"<real>1e300</real>", "-"},                    // beyond the date range
      {"<integer>5</integer>", "-"},                  // only a real counts
      {"<date>2023-01-01T00:00:00Z</date>", "-"},
      {"<string>1.5</string>", "-"},
  };
  for (const auto& c : cases) {
    // The empty dictionary after the tested one plays the current version. Without it the tested
    // version would be the last of its part and give no entry.
    const auto h = read_edit_history(xml(std::string("<dict><key>ec</key><dict><key>0</key><array><dict><key>d</key>") +
                                         c.d + "</dict><dict/></array></dict></dict>"));
    // Must be an ASSERT, since the next line indexes the first entry. It ends the whole test, so
    // later cases do not run after a failure.
    ASSERT_EQ(h.entries.size(), 1u) << c.d;
    EXPECT_EQ(show(h.entries[0]), std::string(c.expected) + " | -") << c.d;
  }
}

TEST(EditHistory, Texts) {
  // Cuts the data element out of a whole version dictionary. It starts at 18, after "<dict>" (6)
  // and the "t" key (12), and the 7 added is the length of "</data>". Base64 has no "<", so the
  // first closing tag found is the right one.
  const auto body = [](const char* text) {
    const std::string v = xml_version(text, "1.0");
    const size_t begin = v.find("<data>");
    return v.substr(begin, v.find("</data>") + 7 - begin);
  };
  const struct {
    std::string t;  // the "t" key's value and what follows it in the version
    const char* expected;
  } cases[] = {
      {body("hello"), "hello"},
      {body(" \xEF\xBF\xBC"), "-"},
      {"<string>hello</string>", "-"},  // only data counts
      {"<data>aGVsbG8gd29ybGQsIG5vdCBhIHR5cGVkc3RyZWFt</data>", "-"},  // data, but no typedstream
      {"<data></data>", "-"},
  };
  for (const auto& c : cases) {
    const auto h = read_edit_history(
        xml("<dict><key>ec</key><dict><key>0</key><array><dict><key>t</key>" + c.t + "</dict><dict/></array></dict></dict>"));
    ASSERT_EQ(h.entries.size(), 1u) << c.t;
    // A text that cannot be used must leave the entry in place with no text, not drop the entry.
    EXPECT_EQ(h.entries[0].text.value_or("-"), c.expected) << c.t;
  }
}

// Only part 1 is an array. Inside it the string and the integer give no entries, "kept" is the
// earlier version and the empty dictionary the current one. Had the string been taken for a
// version, a "- | -" entry would stand before "kept".
TEST(EditHistory, SkipsWhatIsNotAVersionList) {
  const auto h = read_edit_history(xml(
      "<dict><key>ec</key><dict>"
      "<key>0</key><string>not an array</string>"
      "<key>1</key><array><string>not a dictionary</string>" + xml_version("kept", "2.0") +
      "<integer>7</integer><dict/></array>"
      "<key>2</key><dict><key>t</key><data></data></dict>"
      "</dict></dict>"));
  EXPECT_EQ(shown(h), (std::vector<std::string>{"2001-01-01 00:00:02.000000000 | kept"}));
}

TEST(EditHistory, UnsentParts) {
  const struct {
    // The mark depends on "rp" being an array with at least one element. The type of the element
    // does not matter, and a number, a true or a filled dictionary does not count.
    const char* rp;
    bool expected;
  } cases[] = {
      {"<array/>", false},
      {"<array><integer>0</integer></array>", true},
      {"<array><string>x</string></array>", true},
      {"<dict><key>0</key><integer>0</integer></dict>", false},
      {"<integer>1</integer>", false},
      {"<true/>", false},
  };
  for (const auto& c : cases) {
    const auto h = read_edit_history(xml(std::string("<dict><key>rp</key>") + c.rp + "</dict>"));
    EXPECT_EQ(h.has_unsent_part, c.expected) << c.rp;
    // There is no "ec" key in these lists, so an unsent part by itself must not produce history.
    EXPECT_TRUE(h.entries.empty()) << c.rp;
  }
}

TEST(EditHistory, UnsentMarkBesideEdits) {
  SummaryInfoSpec spec;
  spec.edited_parts = {{"0", {version("before", 1.0), version("after", 2.0)}}};
  spec.unsent_parts = std::vector<int64_t>{1};
  const auto h = read_edit_history(qv::fixture::message_summary_info(spec));
  EXPECT_EQ(texts(h), (std::vector<std::string>{"before"}));
  EXPECT_TRUE(h.has_unsent_part);

  // The optional is now set but its list is empty, which is not the same as leaving it unset. The
  // mark must go out again.
  spec.unsent_parts = std::vector<int64_t>{};
  EXPECT_FALSE(read_edit_history(qv::fixture::message_summary_info(spec)).has_unsent_part);
}

TEST(EditHistory, MalformedInputGivesNothing) {
  // The intact list has both an entry and a mark, so anything salvaged from its first half would
  // show in one of the two checks. A binary list ends with the trailer that locates its objects,
  // and the cut removes it.
  const Bytes good = [] {
    SummaryInfoSpec spec;
    spec.edited_parts = {{"0", {version("before", 1.0), version("after", 2.0)}}};
    spec.unsent_parts = std::vector<int64_t>{0};
    return qv::fixture::message_summary_info(spec);
  }();
  // The wrong-shaped lists hold contents that would count in the right place: the array root wraps
  // a filled "rp", and the "ec" array has two versions, enough for one entry.
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"not a property list", qv::fixture::to_bytes("hello, world")},
      {"cut binary list", Bytes(good.begin(), good.begin() + static_cast<ptrdiff_t>(good.size() / 2))},
      {"binary header only", qv::fixture::to_bytes("bplist00")},
      {"array root", xml("<array><dict><key>rp</key><array><integer>0</integer></array></dict></array>")},
      {"string root", xml("<string>rp</string>")},
      {"ec not a dictionary", xml("<dict><key>ec</key><array>" + xml_version("a", "1.0") + xml_version("b", "2.0") +
                                  "</array></dict>")},
  };
  for (const auto& c : cases) {
    const auto h = read_edit_history(c.bytes);
    EXPECT_TRUE(h.entries.empty()) << c.name;
    EXPECT_FALSE(h.has_unsent_part) << c.name;
  }
}

// Lists that would overflow libplist's stack, or grow without end as it
// copies shared arrays, are refused before it reads them.
TEST(EditHistory, HostileListsGiveNothing) {
  using qv::fixture::raw_container;
  // {"rp": A0}, where A(i) holds A(i+1) `fanout` times, `levels` deep.
  const auto unsent_chain = [&](uint32_t levels, uint32_t fanout) {
    // Object 0 is the root dictionary with key object 1 and value object 2. A(i) is object 2 + i,
    // so its children are object 3 + i. With 3 levels and a fanout of 2, object 2 holds {3, 3},
    // object 3 holds {4, 4} and object 4 is empty.
    std::vector<qv::Bytes> objects = {raw_container(0xD, {1, 2}), qv::fixture::raw_string("rp")};
    for (uint32_t i = 0; i < levels; ++i) {
      objects.push_back(i + 1 < levels ? raw_container(0xA, std::vector<uint32_t>(fanout, 3 + i)) : raw_container(0xA, {}));
    }
    return qv::fixture::raw_binary_plist(objects);
  };
  // Shows that the builder makes a readable list whose "rp" is not empty. Without this control, a
  // badly built chain would pass the cases below for the wrong reason.
  ASSERT_TRUE(read_edit_history(unsent_chain(10, 1)).has_unsent_part);  // the same shape, harmless
  // The tags alone come to 15 million bytes. The dictionary is closed in the case table.
  std::string deep_xml = "<dict><key>rp</key>";
  for (int i = 0; i < 1'000'000; ++i) deep_xml += "<array>";
  for (int i = 0; i < 1'000'000; ++i) deep_xml += "</array>";
  // The "2^60 copies" list has only 62 objects, but copying each reference separately would make 1
  // + 2 + 4 + ... + 2^59 arrays. Size and depth are therefore both small, and only the expansion
  // is huge. The self-holding array is object 2 referring to object 2.
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"nested 200000 deep", unsent_chain(200'000, 1)},
      {"2^60 copies", unsent_chain(60, 2)},
      {"array holding itself",
       qv::fixture::raw_binary_plist({raw_container(0xD, {1, 2}), qv::fixture::raw_string("rp"), raw_container(0xA, {2})})},
      {"XML nested a million deep", xml(deep_xml + "</dict>")},
  };
  // The outermost "rp" array is filled in every case, so a reader that got through would set the
  // mark. A false mark shows that the list was refused.
  for (const auto& c : cases) {
    const auto h = read_edit_history(c.bytes);
    EXPECT_TRUE(h.entries.empty()) << c.name;
    EXPECT_FALSE(h.has_unsent_part) << c.name;
  }
}

// A part key holding U+0000 (UTF-16 in a binary list) stopped the program
// inside the property-list library when the keys of "ec" were read.  Such a
// summary is unreadable: no history and no unsent mark.  The same list with
// an ordinary key reads, so the refusal is the key's alone.
TEST(EditHistory, PartKeyHoldingU0000GivesNothing) {
  using qv::fixture::raw_container;
  using qv::fixture::raw_string;
  const auto summary = [](const Bytes& key) {
    const Bytes version = raw_container(0xD, {});
    // By object number: the root 0 maps "ec" (1) to 3 and "rp" (2) to 4. Dictionary 3 maps the key
    // under test (5) to array 6, which names the empty version 8 three times. Array 4 holds the
    // "x" at 7, so the mark would be set.
    return qv::fixture::raw_binary_plist({raw_container(0xD, {1, 2, 3, 4}), raw_string("ec"), raw_string("rp"),
                                          raw_container(0xD, {5, 6}), raw_container(0xA, {7}), key,
                                          raw_container(0xA, {8, 8, 8}), raw_string("x"), version});
  };
  const Bytes plain_key = raw_string("1");
  // The high half of the first byte, 6, means a UTF-16 string and the low half counts its units: 2
  // here, 1 in the next. Units are big-endian, so '1' is 0x00 '1'.
  const Bytes nul_key = {0x62, 0x00, '1', 0x00, 0x00};  // UTF-16 "1\0"
  const Bytes only_nul = {0x61, 0x00, 0x00};            // UTF-16 "\0"
  const auto good = read_edit_history(summary(plain_key));
  // Three versions less the current one leave two entries, although all three refer to the same
  // object.
  EXPECT_EQ(good.entries.size(), 2u);
  EXPECT_TRUE(good.has_unsent_part);
  // The key is tried with U+0000 after an ordinary character and alone, where a reader that stops
  // at the null would see "1" and an empty key.
  for (const Bytes& key : {nul_key, only_nul}) {
    const auto h = read_edit_history(summary(key));
    EXPECT_TRUE(h.entries.empty());
    EXPECT_FALSE(h.has_unsent_part);
  }
}

// The same ordering rules must hold for XML: part 4 is stored first and comes last, while "+2" and
// "2" tie and keep file order.
TEST(EditHistory, ReadsXmlPropertyLists) {
  const auto h = read_edit_history(xml("<dict><key>rp</key><array><integer>0</integer></array><key>ec</key><dict>"
                                       "<key>4</key><array>" + xml_version("four", "3.0") + xml_version("now", "4.0") +
                                       "</array><key>+2</key><array>" + xml_version("plus two", "1.0") +
                                       xml_version("now", "2.0") + "</array><key>2</key><array>" +
                                       xml_version("two", "1.0") + xml_version("now", "2.0") + "</array></dict></dict>"));
  EXPECT_EQ(texts(h), (std::vector<std::string>{"plus two", "two", "four"}));
  EXPECT_TRUE(h.has_unsent_part);
}

// Real message_summary_info lists written by devices.
TEST(EditHistory, RealLists) {
  const std::filesystem::path dir = std::filesystem::path(QV_REALDATA_DIR) / "typedstream_blobs" / "edited_message";
  // Reports the test as skipped and returns, so a checkout without the data does not fail.
  if (!std::filesystem::exists(dir)) GTEST_SKIP() << "no real data at " << dir;
  const struct {
    const char* file;
    // Holds the earlier versions only, in the expected order. A list with no edits has none, as in
    // the last case, where just the mark is set.
    std::vector<std::pair<double, std::string>> entries;  // "d" as stored, cleaned text
    bool unsent;
  } cases[] = {
      {"Edited.plist",
       {{690513474.27255106, "First message"}, {690513480.4685576, "Edit 1"}, {690513485.97186017, "Edit 2"}},
       false},
      {"EditedToLink.plist", {{690514004.27100015, "here we go!"}}, false},
      {"EditedToLinkAndBack.plist",
       {{690514809.33400011, "This is a normal message"},
        {690514819.87768698, "Edit to a url https://github.com/ReagentX/imessage-exporter/issues/10"}},
       false},
      {"Deleted.plist", {}, true},
  };
  for (const auto& c : cases) {
    const auto h = read_edit_history(qv::fixture::read_bytes(dir / c.file));
    EXPECT_EQ(h.has_unsent_part, c.unsent) << c.file;
    // Stops before the loop, which indexes `h.entries` by the expected count.
    ASSERT_EQ(h.entries.size(), c.entries.size()) << c.file;
    for (size_t k = 0; k < c.entries.size(); ++k) {
      const auto& [d, text] = c.entries[k];
      EXPECT_EQ(h.entries[k].text.value_or("-"), text) << c.file << " #" << k;
      ASSERT_TRUE(h.entries[k].date.has_value()) << c.file << " #" << k;
      // Whole seconds exactly; the fraction to the microsecond (a double near
      // 1.7e9 Unix seconds holds about seven decimal places).
      const double unix_time = d + 978307200.0;
      // The cast drops the fraction, which equals rounding down because these times are after
      // 1970. For example 690513474.27255106 + 978307200 gives 1668820674 whole seconds and about
      // 272551 microseconds.
      EXPECT_EQ(h.entries[k].date->unix_seconds(), static_cast<int64_t>(unix_time)) << c.file << " #" << k;
      const double micros = (unix_time - static_cast<double>(static_cast<int64_t>(unix_time))) * 1e6;
      EXPECT_NEAR(h.entries[k].date->nanos() / 1000.0, micros, 1.0) << c.file << " #" << k;
    }
  }
}

// A fixture list reads back as the device's does: same texts, dates and mark.
TEST(EditHistory, FixtureListsRoundTrip) {
  // The trailing spaces of "First message  " must be gone on reading. The version with the third
  // field set is the last of its part, so it is written but gives no entry.
  SummaryInfoSpec spec;
  spec.edited_parts = {
      {"0", {version("First message  ", 690513474.27255106), version("Edit 1", 690513480.4685576),
             EditVersionSpec{"Edited message", 690513494.01208591, "292BF9C6-C9B8-4827-BE65-6EA1C9B5B384"}}},
      {"2", {version("caf\xC3\xA9 \xF0\x9F\x98\x80", -0.5), version("now", 3.0)}},
  };
  spec.unsent_parts = std::vector<int64_t>{1};
  const auto h = read_edit_history(qv::fixture::message_summary_info(spec));
  // Two entries come from part 0 and one from part 2.
  ASSERT_EQ(h.entries.size(), 3u);
  // The expected date is converted from the same double that was stored, so the entries can be
  // compared exactly, with no tolerance as in the test above.
  EXPECT_EQ(h.entries[0], (qv::EditEntry{qv::Timestamp::from_apple_real(690513474.27255106), "First message"}));
  EXPECT_EQ(h.entries[1], (qv::EditEntry{qv::Timestamp::from_apple_real(690513480.4685576), "Edit 1"}));
  // Written out instead of converted, so the date before 2001 is checked independently of
  // `from_apple_real`: -0.5 is the last second of 2000 plus half a second.
  EXPECT_EQ(show(h.entries[2]), "2000-12-31 23:59:59.500000000 | caf\xC3\xA9 \xF0\x9F\x98\x80");
  EXPECT_TRUE(h.has_unsent_part);
}

}  // namespace
