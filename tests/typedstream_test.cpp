// The text of attributedBody blobs, and the cleaning every message text gets.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "fixture.h"
#include "fixture_blobs.h"
#include "qv/typedstream.h"

namespace {

using qv::Bytes;
using qv::typedstream::extract_text;

// A blob from pieces of raw bytes.
Bytes blob(std::initializer_list<std::string_view> pieces) {
  Bytes out;
  // A piece given as a bare literal ends at its first NUL, because string_view finds its length by
  // counting up to one. Pieces with zero bytes, such as 82 05 00 00 00, therefore carry an
  // explicit size. The bytes are copied here, so temporary strings may serve as pieces.
  for (std::string_view p : pieces) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const std::string_view kHead("\x04\x0B", 2);
constexpr std::string_view kClass = "NSString";
// The byte right after this pair is the length marker, so it lies two past the start of a match.
const std::string_view kPlus("\x01\x2B", 2);

// "absent", or the text in quotes.
std::string show(const std::optional<std::string>& text) { return text ? "\"" + *text + "\"" : "absent"; }

// An expected nullopt means that no text could be read, while "" means a string of length zero was
// found; the cases keep the two apart.
struct ExtractCase {
  const char* name;
  Bytes blob;
  std::optional<std::string> expected;
};

TEST(ExtractText, FollowsTheBytePattern) {
  const std::string b300(300, 'b');
  // These lengths equal their own marker bytes, 0x80 = 128 and 0x83 = 131, the neighbours of the
  // long-form markers 81 and 82 on either side.
  const std::string c128(128, 'c');
  const std::string d131(131, 'd');
  // Long lengths are little-endian: 81 2C 01 gives 0x012C = 300. Sizes are counted to the byte: 2
  // + 8 + 2 + 3 = 15 is too short, and one more byte suffices. Filler such as "xxxx" or 01 01 01
  // lifts a blob to sixteen or more, so that the size alone can't decide its result. In the case
  // near 2^32 the text starts at offset 17, and 17 + 0xFFFFFFFF would wrap to 16 in 32 bits and
  // seem to fit. Literals like "\x03" "abc" are split because a hex escape swallows any hex digits
  // that follow.
  const ExtractCase cases[] = {
      {"sixteen bytes without the class name", blob({kHead, std::string(14, '\0')}), std::nullopt},
      {"fifteen bytes are too short", blob({kHead, kClass, kPlus, "\x02hi"}), std::nullopt},
      {"sixteen bytes suffice", blob({kHead, kClass, kPlus, "\x02hi", "!"}), "hi"},
      {"other magic", blob({"\x04\x0C", kClass, kPlus, "\x05hello"}), std::nullopt},
      {"five-letter word", blob({kHead, "streamtyped", kClass, "\x01\x95\x84", kPlus, "\x05hello", "\x86"}), "hello"},
      {"16-bit length", blob({kHead, kClass, kPlus, "\x81\x2C\x01", b300}), b300},
      {"16-bit length cut short", blob({kHead, kClass, "xxxx", kPlus, "\x81\x2C"}), std::nullopt},
      {"32-bit length", blob({kHead, kClass, kPlus, std::string_view("\x82\x05\x00\x00\x00", 5), "hello"}), "hello"},
      {"32-bit length cut short", blob({kHead, kClass, "xx", kPlus, std::string_view("\x82\x05\x00\x00", 4)}),
       std::nullopt},
      {"32-bit length past the end", blob({kHead, kClass, kPlus, std::string_view("\x82\x06\x00\x00\x00", 5), "hello"}),
       std::nullopt},
      {"32-bit length near 2^32", blob({kHead, kClass, kPlus, "\x82\xFF\xFF\xFF\xFF", "hello"}), std::nullopt},
      {"80 is a plain length", blob({kHead, kClass, kPlus, "\x80", c128}), c128},
      {"83 is a plain length", blob({kHead, kClass, kPlus, "\x83", d131}), d131},
      {"one-byte length past the end", blob({kHead, kClass, kPlus, "\x06hello"}), std::nullopt},
      {"pair only before the class name", blob({kHead, kPlus, "\x05hello", kClass, "\x01\x01\x01"}), std::nullopt},
      {"pair searched after the class name", blob({kHead, kPlus, "\x03xyz", kClass, kPlus, "\x03" "abc"}), "abc"},
      {"no pair", blob({kHead, kClass, "\x01\x95\x84\x01\x2C\x05hello"}), std::nullopt},
      {"nothing after the pair", blob({kHead, "\x01\x01\x01\x01", kClass, kPlus}), std::nullopt},
      {"empty string", blob({kHead, "\x01\x01\x01", kClass, kPlus, std::string_view("\0", 1)}), ""},
      {"invalid UTF-8 replaced", blob({kHead, kClass, kPlus, "\x04" "a\xFF" "b\xC3", "\x86"}),
       "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {"first class name counts", blob({kHead, kClass, kPlus, "\x03one", kClass, kPlus, "\x03two"}), "one"},
  };
  for (const auto& c : cases) {
    // Comparing the shown forms makes a failure readable and keeps absence distinct: an empty text
    // shows as a pair of quotes, a missing one as the bare word.
    EXPECT_EQ(show(extract_text(c.blob)), show(c.expected)) << c.name;
  }
}

TEST(ExtractText, EmptyBlobIsAbsent) { EXPECT_FALSE(extract_text({}).has_value()); }

// A round trip proves only that writer and reader agree with each other; the comparison with
// device blobs further down ties the writer to real bytes.
TEST(ExtractText, ReadsWhatTheFixtureWrites) {
  const std::string texts[] = {
      "Hello",
      "",
      "caf\xC3\xA9 \xF0\x9F\x98\x80",       // é and an emoji (two UTF-16 units)
      std::string(127, 'x'),                  // the longest one-byte length
      std::string(128, 'y'),                  // written as 81 + 16 bits
      std::string(40000, 'z'),                // too long for a signed 16-bit length: 82 + 32 bits
      "\xEF\xBF\xBC" "caption",               // an attachment placeholder and its text
  };
  for (const std::string& text : texts) {
    for (bool mutable_string : {true, false}) {
      const Bytes body = qv::fixture::attributed_body({text, mutable_string, {}});
      // A plain string converts to a present optional here, so the empty text must come back as ""
      // and not as absent.
      EXPECT_EQ(show(extract_text(body)), show(text)) << text.size() << " bytes, mutable " << mutable_string;
    }
  }
}

// Pins the form the fixture picks, so that the round trips really exercise the long ones. 127 is
// its own marker, 0x7F; 300 needs 16 bits; 70000 is above 65535 and needs 32.
TEST(ExtractText, FixtureUsesTheLongLengthForms) {
  auto length_marker = [](const Bytes& b) {
    const std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
    // The pair is searched from the class name onwards, as the reader must do. Without the cast,
    // 0x81 would be negative where char is signed and would never equal the expected value.
    return static_cast<uint8_t>(s[s.find(kPlus, s.find(kClass)) + 2]);
  };
  EXPECT_EQ(length_marker(qv::fixture::attributed_body(std::string(127, 'a'))), 0x7F);
  EXPECT_EQ(length_marker(qv::fixture::attributed_body(std::string(300, 'a'))), 0x81);
  EXPECT_EQ(length_marker(qv::fixture::attributed_body(std::string(70000, 'a'))), 0x82);
}

TEST(ExtractText, KeepsTheWholeStringOfSeveralRuns) {
  qv::fixture::AttributedBodySpec spec;
  spec.text = "\xEF\xBF\xBCtest 1\xEF\xBF\xBC" "test 2";
  // The first numbers add up to 1 + 6 + 1 + 6 = 14, the characters of the text, not its 18 bytes:
  // a placeholder is three bytes but one character. Change them together with the text.
  spec.runs = {{1, 0, "at_0_GUID", false}, {6, 1, {}, false}, {1, 2, "at_2_GUID", false}, {6, 3, {}, true}};
  // The placeholders are expected to survive, since extraction leaves them in and clean_text
  // removes them.
  EXPECT_EQ(show(extract_text(qv::fixture::attributed_body(spec))), show(spec.text));
}

// Real blobs written by devices.
TEST(ExtractText, RealBlobs) {
  const std::filesystem::path dir = std::filesystem::path(QV_REALDATA_DIR) / "typedstream_blobs" / "streamtyped";
  // GTEST_SKIP returns from the test, so nothing below it runs without the data folder.
  if (!std::filesystem::exists(dir)) GTEST_SKIP() << "no real data at " << dir;
  const struct {
    const char* file;
    std::optional<std::string> expected;
  } cases[] = {
      {"AttributedBodyTextOnly", "Noter test"},
      {"AttributedBodyTextOnly2", "Test 3"},
      {"Blank", ""},
      // Declares 157 bytes (81 9D 00) where the blob holds 17 before its end.
      {"ExtraData", std::nullopt},
      {"MultiPart", "\xEF\xBF\xBCtest 1\xEF\xBF\xBCtest 2 \xEF\xBF\xBCtest 3"},
      {"URL", "https://github.com/ReagentX/Logria"},
      {"WeirdText", "\U0001D58D\U0001D58A\U0001D591\U0001D591\U0001D594 "
                    "\U0001D59C\U0001D594\U0001D597\U0001D591\U0001D589"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(extract_text(qv::fixture::read_bytes(dir / c.file))), show(c.expected)) << c.file;
  }
}

// The fixture writes the same bytes as a device for the same content.
TEST(AttributedBodyFixture, MatchesRealBlobs) {
  const std::filesystem::path dir = std::filesystem::path(QV_REALDATA_DIR) / "typedstream_blobs" / "streamtyped";
  if (!std::filesystem::exists(dir)) GTEST_SKIP() << "no real data at " << dir;
  // Whole blobs are compared, so bytes outside the string count too, which extract_text's result
  // would not reveal. The bare-string call also depends on the fixture's defaults for everything
  // but the text.
  EXPECT_EQ(qv::fixture::attributed_body("Noter test"), qv::fixture::read_bytes(dir / "AttributedBodyTextOnly"));
  // The single run covers all six characters of "Test 3".
  EXPECT_EQ(qv::fixture::attributed_body({"Test 3", false, {{6, 0, {}, true}}}),
            qv::fixture::read_bytes(dir / "AttributedBodyTextOnly2"));
  EXPECT_EQ(qv::fixture::attributed_body({"", false, {}}), qv::fixture::read_bytes(dir / "Blank"));
}

// There is no absent result here: input of which nothing remains gives an empty string.
struct CleanCase {
  const char* name;
  std::string in;
  std::string out;
};

TEST(CleanText, RemovesPlaceholdersAndTrimsUnicodeWhiteSpace) {
  // Removal has to come before trimming: "a " plus a placeholder becomes "a " and then "a", while
  // the other order would leave the blank. Blanks inside the text stay, even where a placeholder
  // next to them went. The cases with EF BB BF and EF BC 81 make sure that all three bytes are
  // matched, not just the leading EF that they share with the placeholder EF BF BC.
  const CleanCase cases[] = {
      {"empty", "", ""},
      {"plain", "hello", "hello"},
      {"inner blanks kept", "a  b\nc", "a  b\nc"},
      {"lone placeholder and blanks", " \xEF\xBF\xBC ", ""},
      {"placeholders between parts", "\xEF\xBF\xBCtest 1\xEF\xBF\xBCtest 2 \xEF\xBF\xBCtest 3", "test 1test 2 test 3"},
      {"replacement characters", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD", "ab"},
      {"only replacement characters", "\xEF\xBF\xBD\xEF\xBF\xBD", ""},
      {"removed before trimming", "a \xEF\xBF\xBC", "a"},
      {"no-break space, em space, ideographic space", "\xC2\xA0\xE2\x80\x83hi\xE3\x80\x80", "hi"},
      {"next line and line separator", "\xC2\x85hi\xE2\x80\xA8", "hi"},
      {"tabs and line breaks", "\t\r\nhi\n\n", "hi"},
      {"zero-width space is not white space", "\xE2\x80\x8Bhi", "\xE2\x80\x8Bhi"},
      {"invalid bytes go too", "\xFFhi\xC3", "hi"},
      {"emoji kept", " \xF0\x9F\x98\x80 ", "\xF0\x9F\x98\x80"},
      {"vertical tab and form feed", "\vhi\f", "hi"},
      {"separator controls are not white space", "\x1Fhi\x1C", "\x1Fhi\x1C"},
      {"letters outside ASCII at both ends", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"other characters starting with EF kept", "\xEF\xBB\xBFhi\xEF\xBC\x81", "\xEF\xBB\xBFhi\xEF\xBC\x81"},
      {"invalid byte alone", "\x80", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qv::messages::clean_text(c.in), c.out) << c.name;
  }
}

}  // namespace
