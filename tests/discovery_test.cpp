/*
 * Checks how a backup folder is read, how backups are found under a set of roots and how a
 * folder's size is added up. The reading tests lay out a folder with fixture::write_backup from a
 * BackupSpec, overwrite single files in it with hand-made contents, then pass it to
 * backup::read_backup_info and look at the fields or the error kind. That order matters, because
 * the fixture writes the very files the tests replace. Damage to Manifest.plist makes the read
 * fail, while a damaged Info.plist only loses its values. Small builders produce binary property
 * lists byte by byte for contents that an ordinary writer would not give.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "backup_internal.h"
#include "fixture.h"
#include "fixture_blobs.h"
#include "plist_util.h"
#include "qv/backup.h"
#include "test_env.h"

namespace fs = std::filesystem;
using namespace qv;
using qv::fixture::BackupSpec;
using qv::fixture::TempDir;

namespace {

// Asks for the error only when the result failed, so it can be used on a result in either state,
// both as an assertion message and as a value to compare.
std::string describe(const Result<BackupInfo>& r) { return r ? "ok" : r.error().describe(); }

using namespace std::string_view_literals;  // literals holding U+0000 keep it

// A UTF-16 string object of a binary list (marker 6, big-endian units).
Bytes utf16_object(std::u16string_view text) {
  // The length shares a byte with the marker, in its low four bits, so this holds for at most 14
  // units: 15 there announces a separate length object, and 16 or more would change the marker
  // itself. "Tom", U+0000, "s é" is 7 units and starts with 0x67; the longest text used here has
  // 13.
  Bytes b{static_cast<uint8_t>(0x60 | text.size())};
  for (char16_t c : text) {
    // High byte first: U+00E9 is stored as 00 E9. The é in the test texts is outside ASCII, which
    // is the reason to store a text as UTF-16 at all.
    b.push_back(static_cast<uint8_t>(c >> 8));
    b.push_back(static_cast<uint8_t>(c & 0xFF));
  }
  return b;
}

// A binary dictionary of one entry: key object, value object.
Bytes one_entry_dict(const Bytes& key, const Bytes& value) {
  // References are positions in the list of objects: the dictionary is object 0, its key object 1
  // and its value object 2. Changing the order here means changing {1, 2} too.
  return fixture::raw_binary_plist({fixture::raw_container(0xD, {1, 2}), key, value});
}

// Text values holding U+0000 stopped the whole program inside the property
// list library; they read up to it.  A key holding one makes its list
// unreadable, which for Info.plist means it is ignored.
TEST(ReadBackupInfo, TextsHoldingU0000ReadUpToIt) {
  // The zero byte is added as a single char between two pieces, since a std::string made from one
  // C literal would end at it and lose the rest of the document.
  const std::string xml_nul =
      std::string("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Device Name</key><string>Tom") +
      '\0' + "s phone</string></dict></plist>";
  struct Case {
    const char* name;
    Bytes info;
    std::string device_name;
  };
  // Every row is read against a Lockdown that has its own name, so "Lockdown Name" as the result
  // shows that Info.plist gave nothing usable. The last row differs: a byte that is not valid
  // UTF-8 becomes U+FFFD and the rest of the string is kept.
  const Case cases[] = {
      {"XML string", fixture::to_bytes(xml_nul), "Tom"},
      {"UTF-16 string", one_entry_dict(fixture::raw_string("Device Name"), utf16_object(u"Tom\0s \u00e9"sv)), "Tom"},
      {"UTF-16 string starting with U+0000", one_entry_dict(fixture::raw_string("Device Name"), utf16_object(u"\0x"sv)),
       "Lockdown Name"},  // empty in Info.plist: Lockdown's is taken
      {"UTF-16 key", one_entry_dict(utf16_object(u"Device Name\0\u00e9"sv), fixture::raw_string("Key")), "Lockdown Name"},
      {"ASCII string that is not UTF-8", one_entry_dict(fixture::raw_string("Device Name"), fixture::raw_string("a\xff")),
       "a\uFFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    BackupSpec spec;
    spec.device_name = "Lockdown Name";
    const fs::path folder = fixture::write_backup(tmp.path(), "b", spec);
    fixture::write_bytes(folder / "Info.plist", c.info);
    auto info = backup::read_backup_info(folder);
    ASSERT_TRUE(info) << describe(info);
    EXPECT_EQ(info->device_name, c.device_name);
    // Discovery must list the folder as well, so an odd text in Info.plist never hides a backup.
    EXPECT_EQ(backup::discover_backups({tmp.path()}).size(), 1u);
  }

  // The same in Manifest.plist: Version and Lockdown's DeviceName.
  TempDir tmp;
  BackupSpec spec;
  // Without Info.plist there is no "Device Name" to take precedence, so the name checked below can
  // only come from Lockdown.
  spec.write_info_plist = false;
  const fs::path folder = fixture::write_backup(tmp.path(), "b", spec);
  // In a dictionary all key references come before the value references. Object 0 therefore pairs
  // key 1 "Version" with value 3 and key 2 "Lockdown" with value 4, and object 4 is itself a
  // dictionary pairing key 5 with value 6.
  fixture::write_bytes(folder / "Manifest.plist",
                       fixture::raw_binary_plist({fixture::raw_container(0xD, {1, 2, 3, 4}), fixture::raw_string("Version"),
                                                  fixture::raw_string("Lockdown"), utf16_object(u"10\0.0\u00e9"sv),
                                                  fixture::raw_container(0xD, {5, 6}), fixture::raw_string("DeviceName"),
                                                  utf16_object(u"Ann\0\u00e9"sv)}));
  auto info = backup::read_backup_info(folder);
  ASSERT_TRUE(info) << describe(info);
  EXPECT_EQ(info->manifest_version, "10");
  EXPECT_EQ(info->device_name, "Ann");
}

// Property lists are read whole; one far larger than any device's is
// refused before it is read (sparse files here: nothing is written).
TEST(ReadBackupInfo, PropertyListsAbove64MiBAreUnreadable) {
  TempDir tmp;
  BackupSpec spec;
  spec.device_name = "Lockdown Name";
  const fs::path folder = fixture::write_backup(tmp.path(), "b", spec);
  // One byte past the limit: 64 << 20 is 67108864, and the file is made 67108865 bytes long.
  fs::resize_file(folder / "Info.plist", (uint64_t{64} << 20) + 1);
  auto info = backup::read_backup_info(folder);
  ASSERT_TRUE(info) << describe(info);
  EXPECT_EQ(info->device_name, "Lockdown Name");  // Info.plist ignored

  // The same condition has a different outcome here, because a backup can be read without
  // Info.plist but not without Manifest.plist.
  fs::resize_file(folder / "Manifest.plist", uint64_t{1} << 30);
  info = backup::read_backup_info(folder);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().kind(), CoreError::Kind::Plist);
  // The full text is compared, since the kind alone would not tell a list refused for its size
  // from one that failed to parse.
  EXPECT_EQ(describe(info), "plist error: too large to be read: " + (folder / "Manifest.plist").string());
  EXPECT_TRUE(backup::discover_backups({tmp.path()}).empty());
}

TEST(ReadBackupInfo, ReadsInfoPlistFields) {
  TempDir tmp;
  BackupSpec spec;
  spec.device_name = "Ann's iPhone";
  spec.display_name = "Ann";
  // The quarter second shows that the fraction survives being written to the list and read back.
  spec.date = Timestamp::from_civil(2023, 5, 1, 12, 30, 15, 250'000'000);
  const fs::path folder = fixture::write_backup(tmp.path(), "backup-1", spec);
  auto info = backup::read_backup_info(folder);
  ASSERT_TRUE(info) << info.error().describe();
  EXPECT_EQ(info->device_name, "Ann's iPhone");
  EXPECT_EQ(info->display_name, "Ann");
  EXPECT_EQ(info->unique_id, spec.unique_id);
  // This and the other values not set above come from the defaults of BackupSpec, so a change to
  // those defaults has to be repeated here.
  EXPECT_EQ(info->product_type, "iPhone14,2");
  EXPECT_EQ(info->product_version, "17.2");
  EXPECT_EQ(info->build_version, "21C62");
  EXPECT_EQ(info->serial_number, "F2LXK0AAAAAA");
  EXPECT_EQ(info->manifest_version, "10.0");
  EXPECT_EQ(info->phone_number, std::optional<std::string>("+1 (555) 010-0000"));
  EXPECT_EQ(info->date, spec.date);
  EXPECT_FALSE(info->is_encrypted);
  EXPECT_EQ(info->size, backup::compute_folder_size(folder));
  EXPECT_GT(info->size, 0u);
}

TEST(ReadBackupInfo, NotABackupWhenAManifestIsMissingOrAFolder) {
  TempDir tmp;
  const fs::path only_db = tmp / "only-db";
  fs::create_directories(only_db);
  fixture::write_bytes(only_db / "Manifest.db", fixture::to_bytes("x"));
  const fs::path plist_dir = tmp / "plist-dir";
  // Makes Manifest.plist a folder, so a check that the name merely exists would wrongly accept it.
  fs::create_directories(plist_dir / "Manifest.plist");
  fixture::write_bytes(plist_dir / "Manifest.db", fixture::to_bytes("x"));
  for (const fs::path& f : {only_db, plist_dir}) {
    auto r = backup::read_backup_info(f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::NotABackup);
    EXPECT_EQ(r.error().describe(), "not a backup folder: " + f.string());
  }
}

TEST(ReadBackupInfo, BadManifestPlist) {
  struct Case {
    const char* name;
    Bytes contents;
    CoreError::Kind kind;
  };
  // The kind separates two failures. Contents that cannot be parsed give Plist, including the
  // binary list that stops after 11 bytes, long before its 32-byte trailer. A well-formed list
  // whose root is an array parses and is rejected afterwards, which gives Other.
  const std::vector<Case> cases = {
      {"garbage", fixture::to_bytes("\x01\x02not a plist at all"), CoreError::Kind::Plist},
      {"empty", {}, CoreError::Kind::Plist},
      {"truncated binary", fixture::to_bytes("bplist00\xd1\x01\x02"), CoreError::Kind::Plist},
      {"array root",
       fixture::to_bytes("<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>x</string></array></plist>"),
       CoreError::Kind::Other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path folder = fixture::write_backup(tmp.path(), "b", BackupSpec{});
    fixture::write_bytes(folder / "Manifest.plist", c.contents);
    auto r = backup::read_backup_info(folder);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().describe();
    if (c.kind == CoreError::Kind::Other) {
      EXPECT_EQ(r.error().describe(), "Manifest.plist is not a dictionary");
    }
  }
}

TEST(ReadBackupInfo, InfoPlistThatIsBrokenOrAnArrayIsIgnored) {
  for (const std::string& contents :
       {std::string("this is not a plist"),
        std::string("<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>x</string></array></plist>")}) {
    TempDir tmp;
    BackupSpec spec;
    spec.device_name = "From Lockdown";
    const fs::path folder = fixture::write_backup(tmp.path(), "b", spec);
    fixture::write_bytes(folder / "Info.plist", fixture::to_bytes(contents));
    auto info = backup::read_backup_info(folder);
    ASSERT_TRUE(info) << describe(info);
    EXPECT_EQ(info->device_name, "From Lockdown");  // Lockdown "DeviceName"
    // With Info.plist ignored there is no display name of its own, and the device name found in
    // Lockdown stands in for it.
    EXPECT_EQ(info->display_name, "From Lockdown");
    EXPECT_EQ(info->phone_number, std::nullopt);
  }
}

// An empty string counts as no value: it must not stop the search at Info.plist, and when no
// source has more to offer an optional field stays unset instead of holding "".
TEST(ReadBackupInfo, EmptyInfoValuesFallBackToLockdown) {
  TempDir tmp;
  BackupSpec spec;
  spec.device_name = "";   // Info.plist "Device Name" empty
  spec.phone_number = "";  // empty everywhere: absent
  const fs::path folder = fixture::write_backup(tmp.path(), "b", spec);
  // Lockdown has "DeviceName" only (written from device_name, so put it back).
  BackupSpec with_name = spec;
  // Only the manifest is written again with the name. Info.plist keeps the empty one from the
  // first write, which leaves the two files disagreeing as the test needs.
  with_name.device_name = "Lockdown Name";
  fixture::write_bytes(folder / "Manifest.plist", fixture::manifest_plist_bytes(with_name));
  auto info = backup::read_backup_info(folder);
  ASSERT_TRUE(info) << describe(info);
  EXPECT_EQ(info->device_name, "Lockdown Name");
  EXPECT_EQ(info->display_name, "Lockdown Name");
  EXPECT_EQ(info->phone_number, std::nullopt);
}

TEST(ReadBackupInfo, UniqueIdFallsBackToFolderName) {
  TempDir tmp;
  BackupSpec spec;
  spec.unique_id = "";
  // Lockdown is left out so that it cannot supply an identifier either; the folder's name is then
  // the last resort.
  spec.write_lockdown = false;
  const fs::path folder = fixture::write_backup(tmp.path(), "abcdef-123", spec);
  auto info = backup::read_backup_info(folder);
  ASSERT_TRUE(info) << describe(info);
  EXPECT_EQ(info->unique_id, "abcdef-123");
  EXPECT_EQ(info->product_type, "iPhone14,2");  // from Info.plist, no Lockdown needed
}

// With neither Info.plist nor Lockdown the backup still reads: texts are empty, the date is unset,
// and the identifier comes from the folder "b".
TEST(ReadBackupInfo, MissingDateAndMistypedKeys) {
  TempDir tmp;
  BackupSpec spec;
  spec.date.reset();
  spec.write_info_plist = false;
  spec.write_lockdown = false;
  const fs::path folder = fixture::write_backup(tmp.path(), "b", spec);
  auto info = backup::read_backup_info(folder);
  ASSERT_TRUE(info) << describe(info);
  EXPECT_EQ(info->date, std::nullopt);
  EXPECT_EQ(info->device_name, "");
  EXPECT_EQ(info->display_name, "");
  EXPECT_EQ(info->unique_id, "b");
}

TEST(LookupInfoString, InfoFirstThenLockdown) {
  auto dict = [](std::initializer_list<std::pair<const char*, const char*>> kv) {
    plist_t d = plist_new_dict();
    // The dictionary takes over each new string node, so only the dictionary itself has to be
    // freed, and the returned Ptr owns it.
    for (auto& [k, v] : kv) plist_dict_set_item(d, k, plist_new_string(v));
    return plist::Ptr(d);
  };
  auto info = dict({{"A", "info"}, {"B", ""}});
  auto lockdown = dict({{"A", "ld"}, {"B", "ld-b"}, {"C", ""}});
  // A is in both lists and Info wins; B is empty in Info, so Lockdown's is used; C is empty in the
  // only list that has it, which gives "". Either list may be null and then counts as having no
  // keys.
  EXPECT_EQ(backup::lookup_info_string(info.get(), lockdown.get(), "A"), "info");
  EXPECT_EQ(backup::lookup_info_string(info.get(), lockdown.get(), "B"), "ld-b");
  EXPECT_EQ(backup::lookup_info_string(info.get(), lockdown.get(), "C"), "");
  EXPECT_EQ(backup::lookup_info_string(info.get(), nullptr, "B"), "");
  EXPECT_EQ(backup::lookup_info_string(nullptr, lockdown.get(), "A"), "ld");
}

// Clears the two variables that lead to the standard backup folders before each test, so that
// backups of the machine running the tests are not counted. A test that wants standard roots sets
// them itself before calling discover_backups.
class Discovery : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("APPDATA", std::nullopt);
    env_.set("USERPROFILE", std::nullopt);
  }
  fixture::ScopedEnv env_;
  TempDir tmp_;
};

TEST_F(Discovery, NothingWithoutRoots) { EXPECT_TRUE(backup::discover_backups({}).empty()); }

TEST_F(Discovery, StandardRootsThenExtraRootsSortedByDate) {
  const fs::path appdata = tmp_ / "appdata";
  const fs::path profile = tmp_ / "profile";
  const fs::path extra = tmp_ / "extra";
  // Each backup's device name doubles as its label, so the order of the result can be read from
  // the names alone.
  auto spec = [](const char* name, std::optional<Timestamp> date) {
    BackupSpec s;
    s.device_name = name;
    s.date = date;
    return s;
  };
  fixture::write_backup(appdata / "Apple Computer/MobileSync/Backup", "a", spec("2021", Timestamp::from_civil(2021, 1, 1)));
  fixture::write_backup(profile / "Apple/MobileSync/Backup", "b", spec("undated-1", std::nullopt));
  fixture::write_backup(extra, "c", spec("2023", Timestamp::from_civil(2023, 1, 1)));
  fixture::write_backup(extra, "d", spec("undated-2", std::nullopt));
  // A folder without manifests and a plain file lie among the backups and must be passed over,
  // which is why four results are expected and not more.
  fs::create_directories(extra / "not-a-backup");
  fixture::write_bytes(extra / "stray-file", fixture::to_bytes("x"));
  env_.set("APPDATA", appdata.string());
  env_.set("USERPROFILE", profile.string());

  std::vector<std::string> names;
  for (const auto& b : backup::discover_backups({extra})) names.push_back(b.device_name);
  // The order of "c" and "d" within the extra root follows the listing, so
  // only the relative order of the undated ones from different roots is fixed.
  ASSERT_EQ(names.size(), 4u);
  // Newest first, with undated backups after all dated ones. Those without a date keep the order
  // of their roots, so the one under the standard root precedes the one under the extra root.
  EXPECT_EQ(names[0], "2023");
  EXPECT_EQ(names[1], "2021");
  EXPECT_EQ(names[2], "undated-1");
  EXPECT_EQ(names[3], "undated-2");
}

TEST_F(Discovery, BrokenBackupsAndMissingRootsAreLeftOut) {
  const fs::path extra = tmp_ / "extra";
  fixture::write_backup(extra, "good", BackupSpec{});
  const fs::path bad = fixture::write_backup(extra, "bad", BackupSpec{});
  // An empty Manifest.plist makes read_backup_info fail. Discovery drops that folder and still
  // returns "good", and a root that does not exist adds nothing and raises no error.
  fixture::write_bytes(bad / "Manifest.plist", {});
  EXPECT_EQ(backup::discover_backups({extra, tmp_ / "missing"}).size(), 1u);
  // The same root twice lists its backups twice.
  EXPECT_EQ(backup::discover_backups({extra, extra}).size(), 2u);
}

TEST_F(Discovery, LinkToABackupFolderCounts) {
  const fs::path real = tmp_ / "elsewhere";
  fixture::write_backup(real, "b", BackupSpec{});
  fs::create_directories(tmp_ / "root");
  fs::create_directory_symlink(real / "b", tmp_ / "root" / "linked");
  EXPECT_EQ(backup::discover_backups({tmp_ / "root"}).size(), 1u);
}

TEST(FolderSize, CountsFilesNotLinkTargets) {
  TempDir tmp;
  fixture::write_bytes(tmp / "f/a", Bytes(100, 1));
  fixture::write_bytes(tmp / "f/sub/b", Bytes(50, 1));
  fixture::write_bytes(tmp / "big/c", Bytes(100000, 1));
  fs::create_directory_symlink(tmp / "big", tmp / "f/link");
  // A link counts with the length of the path it holds, as the file system reports it, not with
  // the size of its target: a link to "/tmp/x/big" would add 10 bytes, and the 100000 bytes behind
  // it add nothing.
  const uint64_t link_size = fs::read_symlink(tmp / "f/link").string().size();
  EXPECT_EQ(backup::compute_folder_size(tmp / "f"), 150u + link_size);
}

// A backup's layout: files at the top, 256 folders of stored files (more
// than there are threads to walk them), a deeper folder, links to a large
// folder outside, at the top and below.  Whatever thread walks a folder, the
// total is the same as one walk adds up.
TEST(FolderSize, EveryFolderOfABackupLayoutCountsOnceWhicheverThreadWalksIt) {
  TempDir tmp;
  uint64_t expected = 0;
  // Writes a file and adds its size to the expected total in one step, so the two cannot drift
  // apart.
  auto file = [&](const fs::path& p, size_t n) {
    fixture::write_bytes(tmp / "b" / p, Bytes(n, 7));
    expected += n;
  };
  file("Manifest.db", 4096);
  file("Manifest.plist", 300);
  for (int i = 0; i < 256; ++i) {
    const std::string xy = fmt::format("{:02x}", i);
    // Folder i gets i % 4 files of differing sizes: 07 gets three, of 21, 22 and 23 bytes, and
    // every fourth i gets none. Uneven sizes make a folder that is skipped or counted twice show
    // up in the total. The links made below need a1 and a2 to exist, which holds because 161 % 4
    // is 1 and 162 % 4 is 2.
    for (int k = 0; k < i % 4; ++k) file(fs::path(xy) / fmt::format("{}{:038}", xy, k), static_cast<size_t>(i * 3 + k));
  }
  file("7f/deeper/still/x", 12345);
  // An empty folder must add nothing, since folders themselves have no share in the total.
  fs::create_directories(tmp / "b/empty");
  fixture::write_bytes(tmp / "big/c", Bytes(100000, 1));
  fs::create_directory_symlink(tmp / "big", tmp / "b/link");
  fs::create_directory_symlink(tmp / "big", tmp / "b/a1/link");
  fs::create_symlink(tmp / "big/c", tmp / "b/a2/file-link");
  // The two folder links hold the same path, hence the factor 2; the link to a file holds a longer
  // one and is measured separately.
  expected += 2 * fs::read_symlink(tmp / "b/link").string().size() + fs::read_symlink(tmp / "b/a2/file-link").string().size();
  EXPECT_EQ(backup::compute_folder_size(tmp / "b"), expected);
  // The folder given may itself be a link (a backup linked into a root):
  // it is walked, what is below it is not followed.
  fs::create_directory_symlink(tmp / "b", tmp / "linked");
  EXPECT_EQ(backup::compute_folder_size(tmp / "linked"), expected);
  EXPECT_EQ(backup::compute_folder_size(tmp / "missing"), 0u);
  // A path that is a plain file gives 0 and not its own 4096 bytes, just as a missing path gives
  // 0.
  EXPECT_EQ(backup::compute_folder_size(tmp / "b/Manifest.db"), 0u);
}

TEST(FolderSize, UnreadableSubfolderAddsNothing) {
  // Permissions do not hold root back, so the 50 bytes in the locked folder would be counted and
  // the expected total would be wrong.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  TempDir tmp;
  fixture::write_bytes(tmp / "f/a", Bytes(10, 1));
  fixture::write_bytes(tmp / "f/locked/b", Bytes(50, 1));
  fs::permissions(tmp / "f/locked", fs::perms::none);
  EXPECT_EQ(backup::compute_folder_size(tmp / "f"), 10u);
}

TEST(RealData, MvtBackupSkeletonReadsWithAWrittenManifestPlist) {
  const fs::path src = fs::path(QV_REALDATA_DIR) / "mvt_ios_backup";
  if (!fs::exists(src)) GTEST_SKIP() << "no shared real data";
  TempDir tmp;
  // Works on a copy because a Manifest.plist is written into the folder next, and the shared data
  // must stay as it is.
  fs::copy(src, tmp / "mvt", fs::copy_options::recursive);
  BackupSpec spec;
  spec.write_lockdown = false;
  fixture::write_bytes(tmp / "mvt/Manifest.plist", fixture::manifest_plist_bytes(spec));
  auto info = backup::read_backup_info(tmp / "mvt");
  ASSERT_TRUE(info) << describe(info);
  // The real Info.plist holds the device's own values.
  EXPECT_FALSE(info->device_name.empty());
  EXPECT_FALSE(info->product_version.empty());
  // "mvt" is the folder's name, the fallback for a missing identifier, so anything else shows that
  // a real identifier was read.
  EXPECT_NE(info->unique_id, "mvt");
  EXPECT_EQ(info->size, backup::compute_folder_size(tmp / "mvt"));
}

}  // namespace

namespace {

// A binary property list whose arrays each refer twice to the next one:
// tiny on disk, 2^levels values once expanded.
Bytes doubling_plist(int levels) {
  // Array i is object i and refers to object i + 1, with the single true value as the last object.
  // With 40 levels the arrays start at 8, 11, 14 and so on, true is at 128 and the offset table at
  // 129. References and the object count take one byte each, so levels may be at most 254.
  Bytes out = fixture::to_bytes("bplist00");
  std::vector<uint64_t> offsets;
  for (int i = 0; i < levels; ++i) {
    offsets.push_back(out.size());
    out.push_back(0xA2);  // array of 2 object refs (1 byte each)
    out.push_back(static_cast<uint8_t>(i + 1));
    out.push_back(static_cast<uint8_t>(i + 1));
  }
  offsets.push_back(out.size());
  out.push_back(0x09);  // true
  const uint64_t table = out.size();
  // Offsets are written big-endian in two bytes, which must agree with the offset size set in the
  // trailer.
  for (uint64_t o : offsets) {
    out.push_back(static_cast<uint8_t>(o >> 8));
    out.push_back(static_cast<uint8_t>(o));
  }
  // The trailer's fields are big-endian, so small numbers go into their last bytes. The index of
  // the root object, bytes 16 to 23, stays zero, which makes the first array the root.
  Bytes trailer(32, 0);
  trailer[6] = 2;  // offset size
  trailer[7] = 1;  // ref size
  trailer[15] = static_cast<uint8_t>(offsets.size());
  trailer[31] = static_cast<uint8_t>(table);
  trailer[30] = static_cast<uint8_t>(table >> 8);
  out.insert(out.end(), trailer.begin(), trailer.end());
  return out;
}

TEST(ReadBackupInfo, ExplodingManifestPlistIsAPlistErrorNotAHang) {
  TempDir tmp;
  const fs::path folder = fixture::write_backup(tmp.path(), "b", BackupSpec{});
  // 40 levels take 243 bytes on disk but stand for 2^40 values, about a trillion, so the reader
  // has to give up without expanding them.
  fixture::write_bytes(folder / "Manifest.plist", doubling_plist(40));
  auto r = backup::read_backup_info(folder);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Plist);
}

}  // namespace

namespace {

// Manifest.plist as a binary list {"Date": <apple_seconds>}, written by hand
// so that any double can be stored (libplist's own setter takes 32-bit
// seconds).
Bytes manifest_with_date(double apple_seconds) {
  Bytes out = fixture::to_bytes("bplist00");
  out.insert(out.end(), {0xD1, 0x01, 0x02});             // 8: dict {1: 2}
  out.insert(out.end(), {0x54, 'D', 'a', 't', 'e'});     // 11: "Date"
  out.push_back(0x33);                                   // 16: date
  uint64_t bits;
  // Copies the double's bit pattern into an integer, so the loop can write it highest byte first,
  // as the format wants, whatever the byte order of the machine.
  std::memcpy(&bits, &apple_seconds, sizeof bits);
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  out.insert(out.end(), {8, 11, 16});                    // 25: offset table
  Bytes trailer(32, 0);
  trailer[6] = 1;   // offset size
  trailer[7] = 1;   // ref size
  trailer[15] = 3;  // objects
  trailer[31] = 25; // offset table at
  out.insert(out.end(), trailer.begin(), trailer.end());
  return out;
}

TEST(ReadBackupInfo, DateIsTheInstantTheListHolds) {
  struct Case {
    const char* name;
    double apple_seconds;
    std::optional<Timestamp> expected;
  };
  // Seconds count from the start of 2001, so times before it are negative and must be rounded
  // down: -0.5 is second -1 plus half a second, not second 0. 2524608000 is 29220 days, past the
  // signed 32-bit limit of 2147483647. Digits below 100 ns are cut, not rounded: 123456780 ns
  // becomes 123456700.
  const std::vector<Case> cases = {
      {"quarter second", 641563200.25, Timestamp::from_civil(2021, 5, 1, 12, 0, 0, 250'000'000)},
      {"1.5 s before 2001", -1.5, Timestamp::from_civil(2000, 12, 31, 23, 59, 58, 500'000'000)},
      {"half a second before 2001", -0.5, Timestamp::from_civil(2000, 12, 31, 23, 59, 59, 500'000'000)},
      {"after 32-bit seconds run out", 2524608000.0, Timestamp::from_civil(2081, 1, 1)},
      {"kept to 100 ns", 0.12345678, Timestamp::from_civil(2001, 1, 1, 0, 0, 0, 123'456'700)},
      {"beyond any calendar", 1e300, std::nullopt},
      {"not a number", std::nan(""), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path folder = fixture::write_backup(tmp.path(), "b", BackupSpec{});
    fixture::write_bytes(folder / "Manifest.plist", manifest_with_date(c.apple_seconds));
    auto info = backup::read_backup_info(folder);
    // A date that cannot be represented leaves only the date unset; the backup itself still reads.
    ASSERT_TRUE(info) << describe(info);
    EXPECT_EQ(info->date, c.expected);
  }
}

TEST(ReadBackupInfo, ManifestPlistTooLargeToParseIsRefusedUnread) {
  TempDir tmp;
  const fs::path folder = fixture::write_backup(tmp.path(), "b", BackupSpec{});
  std::error_code ec;
  // The size is just above 2^32, so a length cut to 32 bits would look like 1 byte and slip under
  // any limit. The call takes an error code because some file systems cannot hold such a file, and
  // then the test is skipped.
  fs::resize_file(folder / "Manifest.plist", (uint64_t{1} << 32) + 1, ec);  // sparse: no disk used
  if (ec) GTEST_SKIP() << "cannot make a sparse file here: " << ec.message();
  auto r = backup::read_backup_info(folder);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Plist);
}

}  // namespace
