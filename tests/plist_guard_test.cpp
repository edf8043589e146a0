// Measuring property lists before libplist builds them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixture.h"
#include "fixture_blobs.h"
#include "plist_guard.h"
#include "plist_util.h"

namespace {

using qv::Bytes;
using qv::fixture::raw_binary_plist;
using qv::fixture::raw_container;
using qv::fixture::raw_string;
using qv::plist::Limits;
using qv::plist::within_limits;

// The upper four bits of an object's marker byte in a binary property list. The lower four hold
// the count, or 0xF when the count follows as an integer.
constexpr uint8_t kArray = 0xA;
constexpr uint8_t kDict = 0xD;

// Arrays nested `levels` deep, the innermost empty: depth `levels`.
Bytes nested_arrays(uint32_t levels) {
  // Object i refers to object i + 1, so three levels give 0 -> 1 -> 2 with 2 empty. Writing the
  // condition as i + 1 < levels avoids the wrap that levels - 1 would have at zero.
  std::vector<Bytes> objects;
  for (uint32_t i = 0; i + 1 < levels; ++i) objects.push_back(raw_container(kArray, {i + 1}));
  objects.push_back(raw_container(kArray, {}));
  return raw_binary_plist(objects);
}

// Each array holds the next one twice: libplist builds 2^levels - 1 nodes.
Bytes doubling_arrays(uint32_t levels) {
  // The file holds just one object per level, yet the tree grows as 1 + 2 + 4 and so on: three
  // levels are three objects but seven nodes.
  std::vector<Bytes> objects;
  for (uint32_t i = 0; i + 1 < levels; ++i) objects.push_back(raw_container(kArray, {i + 1, i + 1}));
  objects.push_back(raw_container(kArray, {}));
  return raw_binary_plist(objects);
}

std::string xml_arrays(size_t levels) {
  std::string s = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
  for (size_t i = 0; i < levels; ++i) s += "<array>";
  for (size_t i = 0; i < levels; ++i) s += "</array>";
  return s + "</plist>";
}

TEST(PlistGuard, BinaryDepth) {
  const Limits limits{10, 1000};
  // The depth limit is inclusive: ten levels pass at ten, eleven do not.
  EXPECT_TRUE(within_limits(nested_arrays(10), limits));
  EXPECT_FALSE(within_limits(nested_arrays(11), limits));
  // Nesting this deep has to come back as a plain refusal, without using up the stack on the way.
  EXPECT_FALSE(within_limits(nested_arrays(200000), limits));
  // The value inside the innermost array counts as a level.
  const Bytes leaf = raw_binary_plist({raw_container(kArray, {1}), raw_string("x")});
  EXPECT_TRUE(within_limits(leaf, Limits{2, 1000}));
  EXPECT_FALSE(within_limits(leaf, Limits{1, 1000}));
}

TEST(PlistGuard, BinaryNodesCountEveryCopy) {
  EXPECT_TRUE(within_limits(doubling_arrays(10), Limits{64, 1023}));  // 2^10 - 1 nodes
  EXPECT_FALSE(within_limits(doubling_arrays(10), Limits{64, 1022}));
  // The depth of 64 is within its limit, so the node count alone has to refuse this. The walk must
  // stop once the limit is passed, as visiting the copies one by one would not finish.
  EXPECT_FALSE(within_limits(doubling_arrays(64), Limits{64, 1'000'000}));  // would be 2^64 nodes
  // A dictionary counts its keys as well as its values.
  const Bytes dict = raw_binary_plist({raw_container(kDict, {1, 2, 1, 2}), raw_string("k"), raw_string("v")});
  EXPECT_TRUE(within_limits(dict, Limits{8, 5}));
  EXPECT_FALSE(within_limits(dict, Limits{8, 4}));
}

TEST(PlistGuard, LongCountsAreRead) {
  // Twenty is more than the four count bits can hold, so the length is written as a separate
  // integer. The array and its twenty references to one string make 21 nodes.
  std::vector<uint32_t> refs(20, 1);
  const Bytes list = raw_binary_plist({raw_container(kArray, refs), raw_string("x")});
  EXPECT_TRUE(within_limits(list, Limits{8, 21}));
  EXPECT_FALSE(within_limits(list, Limits{8, 20}));
}

TEST(PlistGuard, RefusesWhatCannotBeFollowed) {
  const Limits limits{64, 1000};
  // Both limits are generous here, so a refusal comes from the structure. In "count past the end"
  // the eight-byte integer reads 256, with no room for that many references; in "bad count marker"
  // the byte 0x55 announces a string where an integer must stand.
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"array holding itself", raw_binary_plist({raw_container(kArray, {0})})},
      {"two arrays holding each other", raw_binary_plist({raw_container(kArray, {1}), raw_container(kArray, {0})})},
      {"reference past the objects", raw_binary_plist({raw_container(kArray, {7})})},
      {"root past the objects", raw_binary_plist({raw_string("x")}, 1)},
      {"count past the end", raw_binary_plist({Bytes{0xAF, 0x13, 0, 0, 0, 0, 0, 0, 1, 0}})},
      {"bad count marker", raw_binary_plist({Bytes{0xAF, 0x55, 0, 0}})},
      {"magic only", qv::fixture::to_bytes("bplist00")},
      {"cut trailer", [] {
         // The reader finds the root and the offset table through a 32-byte trailer at the end,
         // and one byte less leaves it incomplete.
         Bytes b = raw_binary_plist({raw_string("x")});
         b.pop_back();
         return b;
       }()},
  };
  for (const auto& c : cases) EXPECT_FALSE(within_limits(c.bytes, limits)) << c.name;
}

// libplist asserts when a dictionary key it converted from UTF-16 holds
// U+0000 is read, so such a list is refused; the same key in a value, or
// in ASCII (which libplist cuts at the zero), is left to the reader.
TEST(PlistGuard, RefusesKeysHoldingU0000InUtf16) {
  const Limits limits{8, 100};
  // Marker 0x62 means UTF-16 with two units, high byte first: 00 6B is "k" and 00 00 is U+0000.
  // The ASCII form 0x52 has one byte per character.
  const Bytes utf16_nul = {0x62, 0x00, 'k', 0x00, 0x00};
  const Bytes utf16_plain = {0x62, 0x00, 'k', 0x00, 'y'};
  const Bytes ascii_nul = {0x52, 'k', 0x00};
  const auto dict = [](const Bytes& key, const Bytes& value) {
    return raw_binary_plist({raw_container(kDict, {1, 2}), key, value});
  };
  EXPECT_FALSE(within_limits(dict(utf16_nul, raw_string("v")), limits));
  EXPECT_TRUE(within_limits(dict(utf16_plain, raw_string("v")), limits));
  EXPECT_TRUE(within_limits(dict(ascii_nul, raw_string("v")), limits));
  EXPECT_TRUE(within_limits(dict(raw_string("k"), utf16_nul), limits));
  // Deeper down, and a key object shared by two dictionaries.
  EXPECT_FALSE(within_limits(raw_binary_plist({raw_container(kArray, {1, 1}), raw_container(kDict, {2, 3}), utf16_nul,
                                               raw_string("v")}),
                             limits));
}

TEST(PlistGuard, XmlDepth) {
  const Limits limits{10, 1000};
  // The plist element itself takes a level, so nine arrays reach the limit of ten and ten arrays
  // exceed it.
  EXPECT_TRUE(within_limits(qv::fixture::to_bytes(xml_arrays(9)), limits));
  EXPECT_FALSE(within_limits(qv::fixture::to_bytes(xml_arrays(10)), limits));
  // The node limit is raised well above the million arrays, which leaves the depth as the reason
  // for refusal.
  EXPECT_FALSE(within_limits(qv::fixture::to_bytes(xml_arrays(1'000'000)), Limits{64, 10'000'000}));
  // Self-closing containers and other tags add no depth.
  std::string flat = "<plist><array>";
  // The plist and the outer array already use two of the three levels. If a self-closing tag were
  // taken for an opening one, nothing would close it, and fifty passes would pile up far beyond
  // the limit.
  for (int i = 0; i < 50; ++i) flat += "<array/><dict /><arrayish></arrayish><string>dict</string>";
  EXPECT_TRUE(within_limits(qv::fixture::to_bytes(flat + "</array></plist>"), Limits{3, 1000}));
}

TEST(PlistGuard, OtherInputIsLeftToTheReader) {
  // True means "no reason to refuse", not "this is a property list": even the tightest limits let
  // empty or foreign input through.
  EXPECT_TRUE(within_limits({}, Limits{1, 1}));
  EXPECT_TRUE(within_limits(qv::fixture::to_bytes("hello"), Limits{1, 1}));
}

TEST(PlistGuard, ListsThatPassStillParse) {
  // The inner array refers to the same string twice, so parsing has to give two items from one
  // stored object.
  const Bytes dict = raw_binary_plist({raw_container(kDict, {1, 2}), raw_string("k"), raw_container(kArray, {3, 3}),
                                       raw_string("v")});
  ASSERT_TRUE(within_limits(dict, Limits{8, 100}));
  const auto root = qv::plist::parse(dict);
  ASSERT_TRUE(qv::plist::is_dict(root.get()));
  EXPECT_EQ(plist_array_get_size(qv::plist::dict_get(root.get(), "k")), 2u);
}

TEST(PlistGuard, RealListsPass) {
  const std::filesystem::path dir = std::filesystem::path(QV_REALDATA_DIR) / "typedstream_blobs" / "edited_message";
  // Skipped, not failed, where the sample data is not installed.
  if (!std::filesystem::exists(dir)) GTEST_SKIP() << "no real data at " << dir;
  // root, "ec", part, version, "t"; Deleted: root, "otr", part, "lo".
  const struct {
    const char* file;
    size_t depth;
  } cases[] = {{"Edited.plist", 5}, {"EditedToLink.plist", 5}, {"EditedToLinkAndBack.plist", 5}, {"Deleted.plist", 4}};
  for (const auto& c : cases) {
    // Passing at the listed depth and failing one below it pins the measured depth exactly. The
    // node limit is the same in both calls, so it cannot be what makes the difference.
    const Bytes b = qv::fixture::read_bytes(dir / c.file);
    EXPECT_TRUE(within_limits(b, Limits{c.depth, 100})) << c.file;
    EXPECT_FALSE(within_limits(b, Limits{c.depth - 1, 100})) << c.file;
  }
}

}  // namespace
