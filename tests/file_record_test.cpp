// The file record read straight from a plain binary list gives what
// libplist's tree gives: on the records devices write, on lists of every
// shape libplist writes, and on damaged copies of them.
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "file_record.h"
#include "fixture.h"
#include "fixture_rng.h"
#include "plist_util.h"
#include "qv/backup.h"

namespace fs = std::filesystem;
using namespace qv;

namespace {

std::string text_of(const FileRecord& r) {
  return fmt::format("size {} mode {:o} class {} key {}", r.size, r.mode, r.protection_class,
                     r.encryption_key ? fmt::format("{:02x}", fmt::join(*r.encryption_key, "")) : "-");
}

// Both readers on `blob`; true when the plain reader took it.
bool same_record(const Bytes& blob, const std::string& what) {
  const FileRecord through_libplist = backup::parse_file_record_with_libplist(blob);
  EXPECT_EQ(text_of(backup::parse_file_record(blob)), text_of(through_libplist)) << what;
  if (!plist::within_default_limits(blob)) return false;
  const auto plain = backup::read_plain_file_record(blob);
  if (plain) {
    EXPECT_EQ(text_of(*plain), text_of(through_libplist)) << what;
  }
  return plain.has_value();
}

Bytes to_bin(plist_t node) {
  char* bin = nullptr;
  uint32_t len = 0;
  plist_to_bin(node, &bin, &len);
  Bytes out(reinterpret_cast<uint8_t*>(bin), reinterpret_cast<uint8_t*>(bin) + len);
  std::free(bin);
  return out;
}

std::vector<Bytes> device_records() {
  std::vector<Bytes> out;
  const Bytes key(44, 0x3c);
  out.push_back(fixture::file_record_blob(0, 0100644, 3, std::nullopt, "Library/SMS/sms.db"));
  out.push_back(fixture::file_record_blob(5000, 0100600, 4, key, "Media/DCIM/100APPLE/IMG_0001.JPG"));
  out.push_back(fixture::file_record_blob(uint64_t{1} << 40, 040755, 1, Bytes(40, 1), "Library"));
  out.push_back(fixture::file_record_blob(200, 0100644, 3, key, std::string(300, 'x')));
  out.push_back(fixture::file_record_blob(7, 0100644, 2, Bytes(300, 9), "Über uns 📄.txt"));
  return out;
}

TEST(FileRecord, DeviceRecordsAreReadDirectlyAndTheSame) {
  for (const Bytes& blob : device_records()) EXPECT_TRUE(same_record(blob, "device record"));
  std::string key;
  for (int i = 0; i < 44; ++i) key += "3c";
  EXPECT_EQ(text_of(backup::parse_file_record(device_records()[1])),
            "size 5000 mode 100600 class 4 key " + key);
}

TEST(FileRecord, TheRecordsOfARealDevice) {
  const fs::path db_path = fs::path(QV_REALDATA_DIR) / "mvt_ios_backup" / "Manifest.db";
  if (!fs::exists(db_path)) GTEST_SKIP() << "no real data at " << db_path;
  auto db = backup::open_read_only(db_path);
  ASSERT_TRUE(db) << db.error().describe();
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db->handle(), "SELECT file FROM Files", -1, &st, nullptr), SQLITE_OK);
  size_t rows = 0, plain = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st, 0));
    const Bytes blob(p, p + sqlite3_column_bytes(st, 0));
    ++rows;
    if (same_record(blob, fmt::format("row {}", rows))) ++plain;
  }
  sqlite3_finalize(st);
  EXPECT_GT(rows, 1000u);
  EXPECT_EQ(plain, rows);
}

// Record-like lists of random shape written by libplist: keys the reader
// looks for among others, values of every type and size (integers and UIDs
// of 1 to 8 bytes, beyond 2^63 too), dictionaries and arrays in the places
// of values, and object tables long enough for two-byte references.
plist_t random_value(fixture::Rng& rng, int depth);

plist_t random_dict(fixture::Rng& rng, int depth) {
  static const char* kKeys[] = {"Size", "Mode", "ProtectionClass", "EncryptionKey", "NS.data", "$objects", "$top",
                                "root", "$class", "LastModified", "Size2", "size", ""};
  plist_t d = plist_new_dict();
  const uint64_t n = rng.below(8);
  for (uint64_t i = 0; i < n; ++i) {
    plist_dict_set_item(d, kKeys[rng.below(std::size(kKeys))], random_value(rng, depth + 1));
  }
  return d;
}

plist_t random_value(fixture::Rng& rng, int depth) {
  const uint64_t magnitude = uint64_t{1} << rng.below(64);
  switch (rng.below(depth > 3 ? 8 : 10)) {
    case 0: return plist_new_uint(magnitude + rng.below(magnitude));
    case 1: return plist_new_uid(rng.percent(70) ? rng.below(8) : magnitude + rng.below(3));
    case 2: {
      const Bytes b(rng.below(60), static_cast<uint8_t>(rng.next()));
      return plist_new_data(reinterpret_cast<const char*>(b.data()), b.size());
    }
    case 3: {
      static const char* kTexts[] = {"MBFile", "Ünïcode", "Über uns 📄.txt", "京都タワー.jpg", "", "Size"};
      return plist_new_string(kTexts[rng.below(std::size(kTexts))]);
    }
    case 4: return plist_new_real(rng.unit() * 1e9);
    case 5: return plist_new_bool(rng.percent(50));
    case 6: return plist_new_date(static_cast<int32_t>(rng.below(1u << 30)), 0);
    case 7: return plist_new_uint(rng.below(300));
    case 8: return random_dict(rng, depth);
    default: {
      plist_t a = plist_new_array();
      const uint64_t n = rng.below(depth == 1 ? 400 : 6);
      for (uint64_t i = 0; i < n; ++i) plist_array_append_item(a, random_value(rng, depth + 1));
      return a;
    }
  }
}

// An archive whose record sits at $objects[root], with most of the keys a
// record has, so that random values land where the reader looks.
plist_t random_archive(fixture::Rng& rng) {
  plist_t root = plist_new_dict();
  plist_t objects = plist_new_array();
  const uint64_t n = 1 + rng.below(rng.percent(20) ? 400 : 8);
  for (uint64_t i = 0; i < n; ++i) {
    if (rng.percent(50)) {
      plist_t rec = random_dict(rng, 2);
      for (const char* key : {"Size", "Mode", "ProtectionClass"}) {
        if (rng.percent(80)) plist_dict_set_item(rec, key, plist_new_uint(rng.below(1u << 20)));
      }
      if (rng.percent(60)) plist_dict_set_item(rec, "EncryptionKey", plist_new_uid(rng.below(n + 2)));
      if (rng.percent(30)) {
        const Bytes key(44, static_cast<uint8_t>(i));
        plist_dict_set_item(rec, "NS.data", plist_new_data(reinterpret_cast<const char*>(key.data()), key.size()));
      }
      plist_array_append_item(objects, rec);
    } else {
      plist_array_append_item(objects, random_value(rng, 2));
    }
  }
  plist_dict_set_item(root, "$objects", objects);
  if (rng.percent(80)) {
    plist_t top = plist_new_dict();
    plist_dict_set_item(top, "root", rng.percent(80) ? plist_new_uid(rng.below(n + 1)) : random_value(rng, 3));
    plist_dict_set_item(root, "$top", top);
  }
  if (rng.percent(10)) plist_dict_set_item(root, "$objects", random_value(rng, 1));
  return root;
}

TEST(FileRecord, ListsOfEveryShapeGiveTheSameRecord) {
  fixture::Rng rng{7};
  size_t plain = 0;
  const int kLists = 1500;
  for (int i = 0; i < kLists; ++i) {
    plist_t archive = rng.percent(95) ? random_archive(rng) : random_value(rng, 1);
    const Bytes blob = to_bin(archive);
    plist_free(archive);
    if (same_record(blob, fmt::format("list {}", i))) ++plain;
  }
  // Most of them are plain lists (strings with letters beyond ASCII and
  // duplicate keys go to libplist), so the comparison is not empty.
  EXPECT_GT(plain, kLists / 2);
}

TEST(FileRecord, DamagedRecordsGiveTheSameRecord) {
  fixture::Rng rng{11};
  std::vector<Bytes> seeds = device_records();
  for (int i = 0; i < 40; ++i) {
    plist_t archive = random_archive(rng);
    seeds.push_back(to_bin(archive));
    plist_free(archive);
  }
  size_t plain = 0;
  const int kMutants = std::getenv("QV_RECORD_MUTANTS") ? std::atoi(std::getenv("QV_RECORD_MUTANTS")) : 10000;
  for (int i = 0; i < kMutants; ++i) {
    Bytes b = seeds[rng.below(seeds.size())];
    const uint64_t edits = 1 + rng.below(4);
    for (uint64_t e = 0; e < edits && !b.empty(); ++e) {
      const size_t at = rng.below(b.size());
      switch (rng.below(5)) {
        case 0: b[at] = static_cast<uint8_t>(rng.next()); break;          // any byte
        case 1: b[at] ^= static_cast<uint8_t>(1u << rng.below(8)); break; // one bit
        case 2: b[b.size() - 1 - rng.below(std::min<size_t>(b.size(), 32))] = static_cast<uint8_t>(rng.below(4)); break;  // the trailer
        case 3: b.resize(at); break;                                      // cut short
        default: b.insert(b.begin() + static_cast<ptrdiff_t>(at), static_cast<uint8_t>(rng.next())); break;
      }
    }
    if (same_record(b, fmt::format("mutant {}", i))) ++plain;
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(plain, static_cast<size_t>(kMutants / 20));  // a few in a hundred stay plain
}

}  // namespace
