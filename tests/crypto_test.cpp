/*
 * Checks the path from a backup password to decrypted data: parse_keybag reads the tagged records,
 * unlock_keybag derives a key from the password and unwraps the class keys with it, and those keys
 * in turn unwrap the key that decrypts the manifest database. Most keybags are assembled byte by
 * byte from tag-length-value records, so each test controls exactly what the parser meets.
 * Expected keys come from the fixture's own PBKDF2 and key wrapping, from a published RFC 3394
 * vector and, where the data is present, from recorded keybags. Unlocking has to follow parsing,
 * and unwrapping with a class key has to follow unlocking.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fmt/format.h>
#include <initializer_list>
#include <string>

#include "fixture.h"
#include "fixture_crypto.h"
#include "fixture_keybag_vectors.h"
#include "qv/crypto.h"

namespace fs = std::filesystem;
using namespace qv;
using fixture::tlv;
using fixture::tlv_u32;

namespace {

// Joins the parts in order. Tests nest it to put a shared header in front of their own records.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The bytes of the text alone, with no terminating zero.
Bytes str(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Builds a record whose length field need not match its value, for input that claims more bytes
// than it has.
Bytes raw_record(std::string_view tag, uint32_t declared_length, const Bytes& value) {
  Bytes out = str(tag);
  // Writes the length with its highest byte first: 8 becomes 00 00 00 08.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(declared_length >> shift));
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

std::string hex(std::span<const uint8_t> b) {
  std::string s;
  for (uint8_t c : b) s += fmt::format("{:02x}", c);
  return s;
}

// A key of 32 equal bytes, so that keys made from different fills are easy to tell apart in a
// failure.
Key256 key_of(uint8_t fill) {
  Key256 k;
  k.fill(fill);
  return k;
}

// Takes the first 32 bytes. The input must have at least that many, since copy_n does not check.
Key256 to_key(const Bytes& b) {
  Key256 k{};
  std::copy_n(b.begin(), k.size(), k.begin());
  return k;
}

// The parsed keybag as one line, or the error text.
std::string summary(const Result<Keybag>& r) {
  // Turning errors into text as well lets one string comparison serve the cases that parse and
  // those that fail.
  if (!r) return r.error().describe();
  const Keybag& kb = *r;
  std::string classes;
  // The expected strings list the classes by rising id, for example 0 before 5, so they rely on
  // this iteration order.
  for (const auto& [id, c] : kb.classes) {
    classes += fmt::format("{}{}:clas={},wrap={},ktyp={},wpky={}", classes.empty() ? "" : " ", id, c.class_id,
                           c.wrap, c.key_type, hex(c.wrapped_key));
  }
  // An absent DPSL or DPIC prints as "-". An empty DPSL prints as nothing after the equals sign,
  // so the two can be told apart.
  return fmt::format("uuid={} salt={} dpsl={} dpic={} vers={} type={} wrap={} iter={} [{}]", hex(kb.uuid),
                     hex(kb.salt), kb.dp_salt ? hex(*kb.dp_salt) : "-",
                     kb.dp_iterations ? std::to_string(*kb.dp_iterations) : "-", kb.version, kb.keybag_type, kb.wrap,
                     kb.iterations, classes);
}

// SALT "ab", ITER 7: the least a keybag needs to parse.
Bytes minimal_header() { return cat({tlv("SALT", {0xab}), tlv_u32("ITER", 7)}); }

// The name becomes part of the test's name, so it has to be unique and made of letters, digits or
// underscores. The expected text is what summary() returns, either the fields or the error.
struct ParseCase {
  std::string name;
  Bytes bytes;
  std::string expected;
};

class ParseKeybag : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseKeybag, GivesFieldsOrError) {
  const ParseCase& c = GetParam();
  EXPECT_EQ(summary(crypto::parse_keybag(c.bytes)), c.expected);
}

// One message covers a SALT that is missing or empty and an ITER that is missing or zero.
const std::string kMissing = "keybag error: keybag missing SALT/ITER";
// Used both for a record that reaches past the end of the input and for a number with fewer than
// four bytes.
const std::string kTruncated = "keybag error: truncated keybag";

// A record is a four-byte tag, a four-byte length and the value, so up to seven bytes left at the
// end are ignored. The first UUID belongs to the keybag itself and each later one opens a class
// record. Before the second UUID, CLAS, KTYP and WPKY are skipped, even when too short, while WRAP
// sets the keybag's own field. SALT, ITER, VERS, TYPE, DPSL and DPIC count wherever they stand.
// Numbers use the first four bytes, highest first: 00 00 01 02 is 258. A repeated tag or class
// replaces the earlier one.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseKeybag,
    testing::Values(
        ParseCase{"Empty", {}, kMissing},
        ParseCase{"SevenBytes", Bytes(7, 0x41), kMissing},
        ParseCase{"NoSalt", tlv_u32("ITER", 10), kMissing},
        ParseCase{"EmptySalt", cat({tlv("SALT", {}), tlv_u32("ITER", 10)}), kMissing},
        ParseCase{"IterZero", cat({tlv("SALT", {1}), tlv_u32("ITER", 0)}), kMissing},
        ParseCase{"NoIter", tlv("SALT", {1}), kMissing},
        ParseCase{"Minimal", minimal_header(), "uuid= salt=ab dpsl=- dpic=- vers=0 type=0 wrap=0 iter=7 []"},
        // Counts far beyond a device's are refused before any round is run.
        ParseCase{"IterAtTheLimit", cat({tlv("SALT", {1}), tlv_u32("ITER", 100'000'000)}),
                  "uuid= salt=01 dpsl=- dpic=- vers=0 type=0 wrap=0 iter=100000000 []"},
        ParseCase{"IterPastTheLimit", cat({tlv("SALT", {1}), tlv_u32("ITER", 100'000'001)}),
                  "keybag error: keybag iteration count 100000001 too large"},
        ParseCase{"IterHuge", cat({tlv("SALT", {1}), tlv_u32("ITER", 0xFFFFFFFF)}),
                  "keybag error: keybag iteration count 4294967295 too large"},
        ParseCase{"DpicPastTheLimit", cat({minimal_header(), tlv("DPSL", {2}), tlv_u32("DPIC", 100'000'001)}),
                  "keybag error: keybag iteration count 100000001 too large"},
        ParseCase{"DpicPastTheLimitWithoutDpsl", cat({minimal_header(), tlv_u32("DPIC", 0x80000000)}),
                  "keybag error: keybag iteration count 2147483648 too large"},
        ParseCase{"LengthPastEnd", cat({minimal_header(), raw_record("VERS", 8, {0, 0, 0, 5})}), kTruncated},
        ParseCase{"LengthOverflows", cat({minimal_header(), raw_record("SALT", 0xFFFFFFFF, {1, 2, 3})}),
                  kTruncated},
        // The short value is the last byte of the input: reading 4 would run off it.
        ParseCase{"VersTwoBytes", cat({minimal_header(), tlv("VERS", {0, 5})}), kTruncated},
        ParseCase{"TypeThreeBytes", cat({minimal_header(), tlv("TYPE", {0, 0, 1})}), kTruncated},
        ParseCase{"WrapEmpty", cat({minimal_header(), tlv("WRAP", {})}), kTruncated},
        ParseCase{"IterShort", cat({tlv("SALT", {1}), tlv("ITER", {0, 1})}), kTruncated},
        ParseCase{"DpicShort", cat({minimal_header(), tlv("DPIC", {1})}), kTruncated},
        ParseCase{"ClassWrapShort", cat({minimal_header(), tlv("UUID", {}), tlv("UUID", {}), tlv("WRAP", {3})}),
                  kTruncated},
        ParseCase{"ClasShortInRecord", cat({minimal_header(), tlv("UUID", {}), tlv("UUID", {}), tlv("CLAS", {3})}),
                  kTruncated},
        ParseCase{"KtypShortInRecord", cat({minimal_header(), tlv("UUID", {}), tlv("UUID", {}), tlv("KTYP", {})}),
                  kTruncated},
        ParseCase{"ClasAndKtypShortBeforeRecords",
                  cat({minimal_header(), tlv("CLAS", {3}), tlv("KTYP", {})}),
                  "uuid= salt=ab dpsl=- dpic=- vers=0 type=0 wrap=0 iter=7 []"},
        ParseCase{"ThreeStrayBytes", cat({minimal_header(), tlv_u32("VERS", 4), Bytes{'V', 'E', 'R'}}),
                  "uuid= salt=ab dpsl=- dpic=- vers=4 type=0 wrap=0 iter=7 []"},
        ParseCase{"SevenStrayBytes", cat({minimal_header(), Bytes{'V', 'E', 'R', 'S', 0, 0, 0}}),
                  "uuid= salt=ab dpsl=- dpic=- vers=0 type=0 wrap=0 iter=7 []"},
        ParseCase{"LongNumberReadsFirstFourBytes",
                  cat({minimal_header(), tlv("VERS", {0, 0, 1, 2, 0xff, 0xff, 0xff, 0xff}),
                       tlv("TYPE", {0x80, 0, 0, 0, 9})}),
                  "uuid= salt=ab dpsl=- dpic=- vers=258 type=2147483648 wrap=0 iter=7 []"},
        ParseCase{"LastOneWins",
                  cat({tlv_u32("VERS", 3), tlv("SALT", {1}), tlv_u32("ITER", 1), tlv("DPSL", {2}),
                       tlv_u32("DPIC", 5), tlv_u32("VERS", 4), tlv("SALT", {3}), tlv_u32("ITER", 9),
                       tlv("DPSL", {4}), tlv_u32("DPIC", 6), tlv_u32("WRAP", 1), tlv_u32("WRAP", 2)}),
                  "uuid= salt=03 dpsl=04 dpic=6 vers=4 type=0 wrap=2 iter=9 []"},
        ParseCase{"HeaderTagsCountInsideRecords",
                  cat({tlv("UUID", {0xaa}), tlv("UUID", {0xbb}), tlv_u32("CLAS", 1), tlv("SALT", {5}),
                       tlv_u32("ITER", 3), tlv_u32("VERS", 2), tlv_u32("TYPE", 1), tlv("DPSL", {}),
                       tlv_u32("DPIC", 0)}),
                  "uuid=aa salt=05 dpsl= dpic=0 vers=2 type=1 wrap=0 iter=3 [1:clas=1,wrap=0,ktyp=0,wpky=]"},
        ParseCase{"ClassTagsBeforeSecondUuidIgnored",
                  cat({tlv("UUID", {0x01}), tlv_u32("CLAS", 9), tlv_u32("KTYP", 4), tlv("WPKY", {0xee}),
                       tlv_u32("WRAP", 1), minimal_header(), tlv("UUID", {0x02}), tlv_u32("CLAS", 2),
                       tlv_u32("WRAP", 3), tlv_u32("KTYP", 1), tlv("WPKY", {0xcc, 0xdd})}),
                  "uuid=01 salt=ab dpsl=- dpic=- vers=0 type=0 wrap=1 iter=7 "
                  "[2:clas=2,wrap=3,ktyp=1,wpky=ccdd]"},
        ParseCase{"EmptyFirstUuidStillCountsAsFirst",
                  cat({tlv("UUID", {}), minimal_header(), tlv("UUID", {0x09}), tlv_u32("CLAS", 4)}),
                  "uuid= salt=ab dpsl=- dpic=- vers=0 type=0 wrap=0 iter=7 [4:clas=4,wrap=0,ktyp=0,wpky=]"},
        ParseCase{"SameClasTwiceLaterWins",
                  cat({tlv("UUID", {}), minimal_header(), tlv("UUID", {}), tlv_u32("CLAS", 3), tlv("WPKY", {1}),
                       tlv("UUID", {}), tlv_u32("CLAS", 3), tlv("WPKY", {2})}),
                  "uuid= salt=ab dpsl=- dpic=- vers=0 type=0 wrap=0 iter=7 [3:clas=3,wrap=0,ktyp=0,wpky=02]"},
        ParseCase{"RecordWithoutClasIsClassZero",
                  cat({tlv("UUID", {}), minimal_header(), tlv("UUID", {}), tlv("WPKY", {7}), tlv("UUID", {}),
                       tlv_u32("CLAS", 5)}),
                  "uuid= salt=ab dpsl=- dpic=- vers=0 type=0 wrap=0 iter=7 "
                  "[0:clas=0,wrap=0,ktyp=0,wpky=07 5:clas=5,wrap=0,ktyp=0,wpky=]"},
        ParseCase{"LastTagInRecordWins",
                  cat({tlv("UUID", {}), minimal_header(), tlv("UUID", {}), tlv_u32("CLAS", 6), tlv_u32("WRAP", 2),
                       tlv_u32("WRAP", 1), tlv("WPKY", {1}), tlv("WPKY", {2}), tlv_u32("KTYP", 1),
                       tlv_u32("KTYP", 0)}),
                  "uuid= salt=ab dpsl=- dpic=- vers=0 type=0 wrap=0 iter=7 [6:clas=6,wrap=1,ktyp=0,wpky=02]"},
        ParseCase{"UnknownTagsSkipped",
                  cat({tlv("HMCK", Bytes(40, 1)), tlv("PBKY", {1, 2}), minimal_header(), tlv("UUID", {}),
                       tlv("UUID", {}), tlv("ZZZZ", {}), tlv_u32("CLAS", 1)}),
                  "uuid= salt=ab dpsl=- dpic=- vers=0 type=0 wrap=0 iter=7 [1:clas=1,wrap=0,ktyp=0,wpky=]"}),
    [](const testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

// Parsing needs no password and must leave the class keys unset. Filling them in is the work of
// unlock_keybag.
TEST(ParseKeybag, DeviceKeybagHasEveryClassLocked) {
  const auto keys = fixture::make_keybag({.password = "pw"});
  auto kb = crypto::parse_keybag(keys.keybag);
  ASSERT_TRUE(kb) << kb.error().describe();
  EXPECT_EQ(kb->uuid, Bytes(16, 0x11));
  EXPECT_EQ(kb->version, 5u);
  EXPECT_EQ(kb->keybag_type, 1u);
  EXPECT_EQ(kb->wrap, 1u);
  EXPECT_EQ(kb->iterations, 10u);
  EXPECT_EQ(kb->dp_iterations, std::optional<uint32_t>(10));
  ASSERT_EQ(kb->classes.size(), 11u);
  for (const auto& [id, c] : kb->classes) {
    EXPECT_EQ(c.class_id, id);
    // 3 has bit 2 set, which marks a class key as wrapped with the key derived from the password.
    EXPECT_EQ(c.wrap, 3u);
    // A wrapped key is the 32-byte key plus 8 bytes that RFC 3394 adds for its integrity check.
    EXPECT_EQ(c.wrapped_key.size(), 40u);
    EXPECT_FALSE(c.key);
  }
}

// ---- unlock -------------------------------------------------------------

struct ClassSpec {
  uint32_t clas;
  // Bit 2 decides whether unlocking touches the class: values 2 and 3 are unwrapped, 0 and 1 are
  // left alone.
  uint32_t wrap;
  Bytes wpky;
};

// The two salts differ, so a mix-up of the SHA-1 and SHA-256 stages would give another key and
// fail the tests.
const Bytes kSalt(20, 0x5A);
const Bytes kDpSalt(20, 0xA5);

Bytes keybag_bytes(const Bytes& header, const std::vector<ClassSpec>& classes) {
  // The keybag's own UUID has to come first. Without it, the first class's UUID would be taken for
  // the keybag's and that class's tags would be skipped.
  Bytes kb = cat({tlv("UUID", Bytes(16, 0x11)), header});
  for (const auto& c : classes) {
    kb = cat({kb, tlv("UUID", Bytes(16, 0x22)), tlv_u32("CLAS", c.clas), tlv_u32("WRAP", c.wrap),
              tlv_u32("KTYP", 0), tlv("WPKY", c.wpky)});
  }
  return kb;
}

// The key-encryption key of a keybag without the SHA-256 stage.
Key256 sha1_only_kek(const std::string& password, uint32_t iterations = 3) {
  // The default of 3 rounds has to agree with the ITER 3 in the headers of the tests that use this
  // key. A SHA-1 digest has 20 bytes, so PBKDF2 needs two output blocks to fill the 32-byte key.
  return to_key(fixture::pbkdf2_openssl("sha1", str(password), kSalt, iterations));
}

// Parses and then unlocks. On success the returned keybag carries the unwrapped class keys, and an
// error from either step is returned as it is.
Result<Keybag> unlock(const Bytes& keybag, std::string_view password) {
  auto kb = crypto::parse_keybag(keybag);
  if (!kb) return kb;
  // Fills in the keys inside kb, so its own result is needed just for the error.
  auto r = crypto::unlock_keybag(*kb, str(password));
  if (!r) return fail(r.error());
  return kb;
}

TEST(UnlockKeybag, RightPasswordUnwrapsEveryClassKey) {
  const auto keys = fixture::make_keybag({.password = "correct horse"});
  auto kb = unlock(keys.keybag, "correct horse");
  ASSERT_TRUE(kb) << kb.error().describe();
  ASSERT_EQ(kb->classes.size(), keys.class_keys.size());
  for (const auto& [id, key] : keys.class_keys) {
    // ASSERT, because the next line dereferences the key.
    ASSERT_TRUE(kb->classes.at(id).key) << id;
    EXPECT_EQ(*kb->classes.at(id).key, key) << id;
  }
}

TEST(UnlockKeybag, WrongPasswordIsWrongPassword) {
  const auto keys = fixture::make_keybag({.password = "secret"});
  // Near misses: another case, a trailing space, no password at all, and one letter short.
  for (std::string_view pw : {"Secret", "secret ", "", "secre"}) {
    auto r = unlock(keys.keybag, pw);
    ASSERT_FALSE(r) << pw;
    // The password is never compared with anything. A wrong one gives another key, and the
    // integrity check of the wrapped class keys then fails.
    EXPECT_EQ(r.error().kind(), CoreError::Kind::WrongPassword);
    EXPECT_EQ(r.error().describe(), "wrong backup password");
  }
}

TEST(UnlockKeybag, WithoutDpslAndDpicThePasswordGoesStraightIntoSha1) {
  // The keybag is made without the SHA-256 stage, so unlocking must take the password bytes
  // directly as input to the SHA-1 stage.
  const auto keys = fixture::make_keybag({.password = "pw", .sha256_iterations = std::nullopt});
  EXPECT_TRUE(unlock(keys.keybag, "pw"));
}

TEST(UnlockKeybag, Sha256StageSkippedWhenDpicZeroOrDpslOrDpicMissing) {
  const Key256 class_key = key_of(0x42);
  // Wrapped with a key from the SHA-1 stage alone. If any of the headers below set off the SHA-256
  // stage, the derived key would differ and the unlock would fail.
  const Bytes wpky = fixture::wrap_key(sha1_only_kek("pw"), class_key);
  const Bytes sha1 = cat({tlv("SALT", kSalt), tlv_u32("ITER", 3)});
  // The SHA-256 stage needs both a DPSL and a DPIC above zero. Each header here lacks one of these
  // conditions.
  const std::vector<std::pair<std::string, Bytes>> headers = {
      {"DPSL with DPIC 0", cat({sha1, tlv("DPSL", kDpSalt), tlv_u32("DPIC", 0)})},
      {"DPSL without DPIC", cat({sha1, tlv("DPSL", kDpSalt)})},
      {"DPIC without DPSL", cat({sha1, tlv_u32("DPIC", 5)})},
  };
  for (const auto& [name, header] : headers) {
    auto kb = unlock(keybag_bytes(header, {{1, 3, wpky}}), "pw");
    ASSERT_TRUE(kb) << name << ": " << kb.error().describe();
    EXPECT_EQ(kb->classes.at(1).key, std::optional<Key256>(class_key)) << name;
  }
}

TEST(UnlockKeybag, Sha256StageRunsWithDpslAndNonZeroDpic) {
  // The raw bytes of the SHA-256 stage, not their hex text, serve as the password of the SHA-1
  // stage. The counts 4 and 3 differ, so swapping them would show as well.
  const Bytes k = fixture::pbkdf2_openssl("sha256", str("pw"), kDpSalt, 4);
  const Key256 kek = to_key(fixture::pbkdf2_openssl("sha1", k, kSalt, 3));
  const Key256 class_key = key_of(0x43);
  const Bytes header = cat({tlv("SALT", kSalt), tlv_u32("ITER", 3), tlv("DPSL", kDpSalt), tlv_u32("DPIC", 4)});
  auto kb = unlock(keybag_bytes(header, {{1, 2, fixture::wrap_key(kek, class_key)}}), "pw");
  ASSERT_TRUE(kb) << kb.error().describe();
  EXPECT_EQ(kb->classes.at(1).key, std::optional<Key256>(class_key));
}

TEST(UnlockKeybag, PasswordLongerThanABlockIsHashedLikeHmac) {
  // 100 bytes is more than the 64-byte block of HMAC-SHA1, and HMAC replaces such a key by its
  // hash before use.
  const std::string pw(100, 'p');
  const Key256 class_key = key_of(0x44);
  const Bytes header = cat({tlv("SALT", kSalt), tlv_u32("ITER", 3)});
  EXPECT_TRUE(unlock(keybag_bytes(header, {{1, 3, fixture::wrap_key(sha1_only_kek(pw), class_key)}}), pw));
}

TEST(UnlockKeybag, OnlyClassesWithWrapBitTwoAreUnwrapped) {
  const Key256 kek = sha1_only_kek("pw");
  const Bytes header = cat({tlv("SALT", kSalt), tlv_u32("ITER", 3)});
  // Class 1's WPKY is not wrapped with the kek at all: with WRAP 1 it is never tried.
  auto kb = unlock(keybag_bytes(header, {{1, 1, Bytes(40, 0x99)},
                                         {2, 3, fixture::wrap_key(kek, key_of(2))},
                                         {3, 2, fixture::wrap_key(kek, key_of(3))}}),
                   "pw");
  ASSERT_TRUE(kb) << kb.error().describe();
  // WRAP 1 lacks bit 2. The class stays in the keybag without a key and does not make the unlock
  // fail.
  EXPECT_FALSE(kb->classes.at(1).key);
  EXPECT_EQ(kb->classes.at(2).key, std::optional<Key256>(key_of(2)));
  EXPECT_EQ(kb->classes.at(3).key, std::optional<Key256>(key_of(3)));
}

// Unlocking is all or nothing: in the first three cases class 1 would unwrap, yet one bad class
// fails the whole keybag. With nothing to unwrap there is no proof that the password is right, so
// that fails too.
TEST(UnlockKeybag, FailsWhenAnyClassFailsOrNoneUnwraps) {
  const Key256 kek = sha1_only_kek("pw");
  const Bytes header = cat({tlv("SALT", kSalt), tlv_u32("ITER", 3)});
  const Bytes good = fixture::wrap_key(kek, key_of(1));
  const std::vector<std::pair<std::string, std::vector<ClassSpec>>> cases = {
      {"32-byte WPKY with WRAP bit 2", {{1, 3, good}, {2, 3, Bytes(32, 0x01)}}},
      {"empty WPKY with WRAP bit 2", {{1, 3, good}, {2, 2, {}}}},
      {"one class wrapped under another key", {{1, 3, good}, {2, 3, fixture::wrap_key(key_of(9), key_of(2))}}},
      {"no class records", {}},
      {"no class with WRAP bit 2", {{1, 1, good}, {2, 0, good}}},
  };
  for (const auto& [name, classes] : cases) {
    auto r = unlock(keybag_bytes(header, classes), "pw");
    ASSERT_FALSE(r) << name;
    // A WPKY of the wrong length is also reported as a wrong password here, whereas unwrap_key
    // called directly reports a keybag error.
    EXPECT_EQ(r.error().kind(), CoreError::Kind::WrongPassword) << name;
  }
}

// ---- unwrap ---------------------------------------------------------------

// A keybag built by hand, not parsed, is held to the same limit: the
// refusal comes at once, before any round is run.
TEST(UnlockKeybag, RefusesCountsBeyondAnyDevice) {
  // The first pass puts the excessive count into the SHA-1 stage and the second into the SHA-256
  // stage, so both are checked.
  for (const bool sha256 : {false, true}) {
    // The parser would refuse such a count itself, so a valid keybag is parsed first and then
    // changed.
    Keybag kb = *crypto::parse_keybag(minimal_header());
    if (sha256) {
      // minimal_header() has neither DPSL nor DPIC, so both are set here, which is what the
      // SHA-256 stage needs to take part.
      kb.dp_salt = Bytes{1};
      kb.dp_iterations = 0xFFFFFFFF;
    } else {
      kb.iterations = 0xFFFFFFFF;
    }
    const auto r = crypto::unlock_keybag(kb, fixture::to_bytes("pw"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().describe(), "keybag error: keybag iteration count 4294967295 too large");
  }
}

TEST(UnwrapKey, Rfc3394Vector256BitKeyWith256BitKek) {
  // RFC 3394 section 4.6.
  Key256 kek;
  // The key-encryption key of the vector is the bytes 00, 01, 02 up to 1F.
  for (size_t i = 0; i < kek.size(); ++i) kek[i] = static_cast<uint8_t>(i);
  const Bytes wrapped = {0x28, 0xC9, 0xF4, 0x04, 0xC4, 0xB8, 0x10, 0xF4, 0xCB, 0xCC, 0xB3, 0x5C, 0xFB, 0x87,
                         0xF8, 0x26, 0x3F, 0x57, 0x86, 0xE2, 0xD8, 0x0E, 0xD3, 0x26, 0xCB, 0xC7, 0xF0, 0xE7,
                         0x1A, 0x99, 0xF4, 0x3B, 0xFB, 0x98, 0x8B, 0x9B, 0x7A, 0x02, 0xDD, 0x21};
  auto key = crypto::unwrap_key(kek, wrapped);
  ASSERT_TRUE(key) << key.error().describe();
  // Comparing hex text makes a mismatch readable in the test output.
  EXPECT_EQ(hex(*key), "00112233445566778899aabbccddeeff000102030405060708090a0b0c0d0e0f");
}

TEST(UnwrapKey, WrongKekIsWrongPassword) {
  const Bytes wrapped = fixture::wrap_key(key_of(1), key_of(7));
  auto r = crypto::unwrap_key(key_of(2), wrapped);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::WrongPassword);
  Bytes flipped = wrapped;
  // One changed bit in the middle must be caught even with the right key, because RFC 3394 mixes
  // each block into the value it checks at the end.
  flipped[20] ^= 0x01;
  r = crypto::unwrap_key(key_of(1), flipped);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::WrongPassword);
}

TEST(UnwrapKey, LengthOtherThanFortyIsAKeybagError) {
  // 8, 32 and 48 are multiples of the 8-byte unit of key wrapping and are refused all the same: a
  // 32-byte key always wraps to 40 bytes.
  for (size_t len : {0, 8, 32, 39, 41, 48}) {
    auto r = crypto::unwrap_key(key_of(1), Bytes(len, 0xA6));
    ASSERT_FALSE(r) << len;
    // The length is judged before the key is tried, so this is a malformed keybag and not a wrong
    // password.
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Keybag);
    EXPECT_EQ(r.error().describe(), fmt::format("keybag error: wrapped key length {} (expected 40)", len));
  }
}

// Returns the unlocked keybag and, through keys, the class keys that went into it, with which the
// tests wrap keys of their own. The number of SHA-256 rounds is set to 2, so deriving the key
// costs little.
Keybag unlocked_keybag(const std::string& password, fixture::EncryptionKeys& keys, std::vector<uint32_t> classes) {
  keys = fixture::make_keybag({.password = password, .sha256_iterations = 2, .classes = std::move(classes)});
  auto kb = unlock(keys.keybag, password);
  // EXPECT, since ASSERT cannot be used in a function that returns a value. On failure an empty
  // keybag is returned and the caller's own checks fail as well.
  EXPECT_TRUE(kb) << kb.error().describe();
  return kb ? *kb : Keybag{};
}

TEST(UnwrapWithClassKey, UnwrapsWithTheNamedClass) {
  fixture::EncryptionKeys keys;
  const Keybag kb = unlocked_keybag("pw", keys, {1, 3});
  const Bytes blob = fixture::wrapped_key_blob(3, keys.class_keys.at(3), key_of(0x33));
  // The blob starts with the class number in four bytes. unwrap_with_class_key gets the class as
  // an argument, so the number is cut off and 40 bytes remain.
  auto key = crypto::unwrap_with_class_key(kb, 3, std::span(blob).subspan(4));
  ASSERT_TRUE(key) << key.error().describe();
  EXPECT_EQ(*key, key_of(0x33));

  // Class 1 exists and is unlocked but did not wrap this key, so the integrity check fails instead
  // of a wrong key coming back.
  auto other = crypto::unwrap_with_class_key(kb, 1, std::span(blob).subspan(4));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind(), CoreError::Kind::WrongPassword);
}

TEST(UnwrapWithClassKey, MissingOrLockedClass) {
  fixture::EncryptionKeys keys;
  Keybag kb = unlocked_keybag("pw", keys, {1, 3});
  // Adds a class that is present but has no key, the state unlocking leaves behind for WRAP 1. It
  // must give another error than a class that is not there at all.
  kb.classes[4] = KeybagClass{.wrapped_key = Bytes(40, 0), .class_id = 4, .wrap = 1, .key_type = 0, .key = std::nullopt};
  const Bytes wrapped = fixture::wrap_key(keys.class_keys.at(1), key_of(5));

  auto missing = crypto::unwrap_with_class_key(kb, 7, wrapped);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), CoreError::Kind::Keybag);
  EXPECT_EQ(missing.error().describe(), "keybag error: no class key for protection class 7");

  auto locked = crypto::unwrap_with_class_key(kb, 4, wrapped);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().describe(), "keybag error: class 4 key not unlocked");

  // The error of unwrap_key comes through unchanged when the class itself is fine.
  auto short_key = crypto::unwrap_with_class_key(kb, 1, std::span(wrapped).first(39));
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().describe(), "keybag error: wrapped key length 39 (expected 40)");
}

// ---- decryption -------------------------------------------------------------

// Raw CBC encryption of whole blocks: CBC output for a prefix is the prefix of
// the output, so the PKCS#7 block the fixture adds can be cut off.
Bytes encrypt_blocks(const Key256& key, const Bytes& plain) {
  // The plaintext must be whole 16-byte blocks. Otherwise the padding would share the last block,
  // and cutting it off would leave a partial block.
  Bytes c = fixture::encrypt_cbc_pkcs7(key, plain);
  c.resize(plain.size());
  return c;
}

// Gives 1, 8, 15 and so on. As 7 is odd, the bytes repeat only after 256 of them, so a block that
// is swapped or dropped shows up.
Bytes counting(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
  return b;
}

TEST(DecryptAesCbc, WholeBlocksOnlyAndNoUnpadding) {
  const Key256 key = key_of(0x5c);
  const Bytes plain = counting(48);
  const Bytes cipher = encrypt_blocks(key, plain);
  // Pairs of input and output length: a partial block at the end is dropped, so 33 and 47 bytes
  // both give 32, and 15 give none.
  const std::vector<std::pair<size_t, size_t>> lengths = {{0, 0}, {15, 0}, {16, 16}, {33, 32}, {47, 32}, {48, 48}};
  for (const auto& [in, out] : lengths) {
    Bytes input(cipher.begin(), cipher.begin() + static_cast<long>(std::min(in, cipher.size())));
    input.resize(in, 0xEE);
    const Bytes got = crypto::decrypt_aes_cbc(key, input);
    EXPECT_EQ(got, Bytes(plain.begin(), plain.begin() + static_cast<long>(out))) << in;
  }
  // A padded message comes back with its padding.
  const Bytes padded = crypto::decrypt_aes_cbc(key, fixture::encrypt_cbc_pkcs7(key, counting(32)));
  // 32 bytes already fill two blocks, so PKCS#7 adds a third made of sixteen bytes of value 16,
  // and decrypt_aes_cbc must leave it in place.
  EXPECT_EQ(padded, cat({counting(32), Bytes(16, 16)}));
}

// Follows the whole chain: the class key unwraps the database key from the blob, and that key
// decrypts the content. The 35 bytes of plaintext are padded to 48, so 13 bytes have to be
// stripped.
TEST(DecryptManifestDb, DecryptsAndStripsPkcs7) {
  fixture::EncryptionKeys keys;
  const Keybag kb = unlocked_keybag("pw", keys, {1, 3, 4});
  const Key256 db_key = key_of(0xdb);
  const Bytes plain = str("SQLite format 3, a pretend database");
  const Bytes blob = fixture::wrapped_key_blob(4, keys.class_keys.at(4), db_key);
  auto got = crypto::decrypt_manifest_db(kb, blob, fixture::encrypt_cbc_pkcs7(db_key, plain));
  ASSERT_TRUE(got) << got.error().describe();
  EXPECT_EQ(*got, plain);
}

TEST(DecryptManifestDb, StripsPaddingOnlyWhenWellFormed) {
  fixture::EncryptionKeys keys;
  const Keybag kb = unlocked_keybag("pw", keys, {1});
  const Key256 db_key = key_of(0xdc);
  const Bytes blob = fixture::wrapped_key_blob(1, keys.class_keys.at(1), db_key);
  // Gives two blocks, 32 bytes in all, that end in the given tail, so that a case has to spell out
  // just its padding.
  auto block_ending = [](Bytes tail) {
    Bytes b = counting(32 - tail.size());
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  struct Case {
    std::string name;
    Bytes plain;
    // The number of bytes expected to remain out of 32.
    size_t kept;
  };
  // The last byte must be 1 to 16, and that many bytes at the end must all equal it. In 3, 2, 3
  // the last byte claims three bytes of padding but one of them is 2, so the data is returned
  // whole and without an error.
  const std::vector<Case> cases = {
      {"one pad byte", block_ending({0x01}), 31},
      {"four pad bytes", block_ending({4, 4, 4, 4}), 28},
      {"a whole block of 16", block_ending(Bytes(16, 16)), 16},
      {"last byte 0", block_ending({0x00}), 32},
      {"last byte 17", block_ending(Bytes(17, 17)), 32},
      {"uneven pad bytes", block_ending({3, 2, 3}), 32},
      {"counted byte differs", block_ending({9, 3, 3}), 32},
  };
  for (const auto& c : cases) {
    // encrypt_blocks adds no padding of its own, so the decrypted data ends in exactly the tail of
    // the case.
    auto got = crypto::decrypt_manifest_db(kb, blob, encrypt_blocks(db_key, c.plain));
    ASSERT_TRUE(got) << c.name << ": " << got.error().describe();
    EXPECT_EQ(*got, Bytes(c.plain.begin(), c.plain.begin() + static_cast<long>(c.kept))) << c.name;
  }
  // Sixteen 16s: the whole plaintext is padding.
  auto empty = crypto::decrypt_manifest_db(kb, blob, encrypt_blocks(db_key, Bytes(16, 16)));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // No ciphertext at all is a success with an empty result, and there is no last byte to look at.
  auto nothing = crypto::decrypt_manifest_db(kb, blob, {});
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
}

TEST(DecryptManifestDb, ClassIsLittleEndianAndZeroIsAClass) {
  fixture::EncryptionKeys keys;
  // 0x01000000 is stored as 00 00 00 01, which would be class 1 if read from the other end. The
  // keybag has no class 1, so a wrong byte order cannot go unnoticed.
  const Keybag kb = unlocked_keybag("pw", keys, {0, 0x01000000});
  const Key256 db_key = key_of(0xdd);
  const Bytes cipher = fixture::encrypt_cbc_pkcs7(db_key, str("db"));
  // Class 0 has to be looked up like any other and not taken for "no class".
  for (uint32_t cls : {0u, 0x01000000u}) {
    const Bytes blob = fixture::wrapped_key_blob(cls, keys.class_keys.at(cls), db_key);
    auto got = crypto::decrypt_manifest_db(kb, blob, cipher);
    ASSERT_TRUE(got) << cls << ": " << got.error().describe();
    EXPECT_EQ(*got, str("db"));
  }
  // Bytes 01 00 00 00 are class 1, which this keybag lacks.
  const Bytes one = fixture::wrapped_key_blob(1, keys.class_keys.at(0), db_key);
  auto r = crypto::decrypt_manifest_db(kb, one, cipher);
  ASSERT_FALSE(r);
  // Read in the wrong order, the blob would name class 0x01000000, which exists, and the error
  // would be another one.
  EXPECT_EQ(r.error().describe(), "keybag error: no class key for protection class 1");
}

TEST(DecryptManifestDb, KeyBlobErrors) {
  fixture::EncryptionKeys keys;
  const Keybag kb = unlocked_keybag("pw", keys, {1});
  const Bytes blob = fixture::wrapped_key_blob(1, keys.class_keys.at(1), key_of(1));
  struct Case {
    std::string name;
    Bytes manifest_key;
    CoreError::Kind kind;
    std::string text;
  };
  // A ManifestKey is four bytes of class number and 40 of wrapped key, 44 together. Anything
  // shorter is refused at once, while 45 bytes pass that check and fail in the unwrapping, which
  // sees 41.
  const std::vector<Case> cases = {
      {"empty", {}, CoreError::Kind::Keybag, "keybag error: ManifestKey too short"},
      {"43 bytes", Bytes(blob.begin(), blob.end() - 1), CoreError::Kind::Keybag,
       "keybag error: ManifestKey too short"},
      {"45 bytes", cat({blob, Bytes{0}}), CoreError::Kind::Keybag,
       "keybag error: wrapped key length 41 (expected 40)"},
      {"wrapped under another key", fixture::wrapped_key_blob(1, key_of(3), key_of(1)),
       CoreError::Kind::WrongPassword, "wrong backup password"},
  };
  for (const auto& c : cases) {
    // The content is just filler: each of these errors concerns the key, which is needed before
    // any decryption.
    auto r = crypto::decrypt_manifest_db(kb, c.manifest_key, Bytes(32, 0));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    EXPECT_EQ(r.error().describe(), c.text) << c.name;
  }
}

// ---- real keybag vectors ------------------------------------------------------

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
// Lets the test with ten million rounds skip itself when the address sanitizer is on.
constexpr bool kSanitized = false;
#endif

// Returns an empty list when the vector file is absent, which the tests take as a reason to skip
// and not to fail.
std::vector<fixture::KeybagVector> real_vectors() {
  const fs::path file = fs::path(QV_REALDATA_DIR) / "keybag_vectors" / "vectors.tsv";
  // With an error_code, is_regular_file returns false for a path it cannot examine instead of
  // throwing.
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return {};
  return fixture::read_keybag_vectors(file);
}

// Every vector whose SHA-256 stage is cheap: right and wrong password.
TEST(RealKeybagVectors, CheapVectorsUnlockWithTheirPasswordOnly) {
  const auto vectors = real_vectors();
  if (vectors.empty()) GTEST_SKIP() << "no real keybag vectors";
  int run = 0;
  for (const auto& v : vectors) {
    // Vectors without a SHA-256 stage count as cheap and are run. Those above 100,000 rounds are
    // left out.
    if (v.dp_iterations && *v.dp_iterations > 100'000) continue;
    ++run;
    const Bytes kb = fixture::keybag_from_vector(v);
    auto ok = unlock(kb, v.password);
    ASSERT_TRUE(ok) << v.source << ": " << ok.error().describe();
    EXPECT_TRUE(ok->classes.at(1).key) << v.source;
    // One letter more on the right password must fail, which shows that the success above depended
    // on the password.
    auto wrong = unlock(kb, v.password + "x");
    ASSERT_FALSE(wrong) << v.source;
    EXPECT_EQ(wrong.error().kind(), CoreError::Kind::WrongPassword) << v.source;
  }
  // Guards against the limit above skipping nearly everything and the test passing without having
  // checked much.
  EXPECT_GE(run, 5);
}

// One vector with the 10,000,000-round SHA-256 stage of current devices; the
// others are run by bench/pbkdf2_bench.
TEST(RealKeybagVectors, OneTenMillionRoundVectorUnlocks) {
  if (kSanitized) GTEST_SKIP() << "too slow under the sanitizer";
  const auto vectors = real_vectors();
  if (vectors.empty()) GTEST_SKIP() << "no real keybag vectors";
  for (const auto& v : vectors) {
    // Looks for the first vector with at least 10,000,000 rounds and passes over those without a
    // SHA-256 stage.
    if (!v.dp_iterations || *v.dp_iterations < 10'000'000) continue;
    auto ok = unlock(fixture::keybag_from_vector(v), v.password);
    ASSERT_TRUE(ok) << v.source << ": " << ok.error().describe();
    // Ends the test after one vector, so the skip below is reached just when none was found.
    return;
  }
  GTEST_SKIP() << "no 10,000,000-round vector";
}

}  // namespace
