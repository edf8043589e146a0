// A conversation's attachment copies, made several at once, against the
// same attachments copied one after the other with
// messages::export_attachment_file: the same names, contents, links,
// counts and failure, and nothing else left in the conversation's folder.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <fmt/format.h>

#include <map>
#include <optional>
#include <sstream>

#include "backup_read.h"
#include "export_internal.h"
#include "fixture.h"
#include "fixture_export.h"
#include "qv/backup.h"
#include "qv/messages.h"
#include "test_env.h"

namespace qv::export_ {
namespace {

namespace fs = std::filesystem;

// What copying one conversation's attachments left.
struct Outcome {
  AttachmentLinks links;
  uint64_t linked = 0;
  uint64_t missing = 0;
  std::string error;  // the copy that failed, the destination folder written "<dest>"
  std::map<std::string, std::string> files;  // attachments/ name -> contents
  std::vector<std::string> beside;           // the conversation folder's other entries

  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* os) {
  *os << o.linked << " linked, " << o.missing << " missing, error [" << o.error << "];";
  for (const auto& [rowid, link] : std::map<int64_t, std::string>(o.links.begin(), o.links.end())) {
    *os << " " << rowid << "->" << link;
  }
  *os << "; files:";
  for (const auto& [name, text] : o.files) *os << " " << name << "(" << text.size() << ")";
  *os << "; beside:";
  for (const auto& name : o.beside) *os << " " << name;
}

// The error's text with the destination folder written "<dest>", so that
// two destinations compare.
std::string without_folder(std::string text, const fs::path& destination) {
  const std::string folder = destination.string();
  for (size_t at; (at = text.find(folder)) != std::string::npos;) text.replace(at, folder.size(), "<dest>");
  return text;
}

void read_folder(const fs::path& chat, Outcome& out) {
  for (const auto& e : fs::directory_iterator(chat)) {
    if (e.path().filename() != "attachments") out.beside.push_back(e.path().filename().string());
  }
  std::sort(out.beside.begin(), out.beside.end());
  if (!fs::exists(chat / "attachments")) return;
  for (const auto& e : fs::directory_iterator(chat / "attachments")) {
    out.files[e.path().filename().string()] = fixture::read_text(e.path());
  }
}

// Copies `rows` at once into "Chat [1]" below `destination`.
Outcome copied_at_once(const backup::Backup& backup, detail::AttachmentRows rows, const fs::path& destination,
                       detail::CopyHelpers& helpers) {
  Outcome out;
  fs::create_directories(destination / "Chat [1]");
  const auto chat = platform::Folder::open(destination / "Chat [1]");
  if (!chat) {
    out.error = chat.error();
    return out;
  }
  detail::AttachmentCounts counts;
  const auto r = detail::copy_attachments(backup, std::move(rows), *chat, out.links, counts, helpers);
  if (!r) out.error = without_folder(r.error().describe(), destination);
  out.linked = counts.linked;
  out.missing = counts.missing;
  read_folder(destination / "Chat [1]", out);
  return out;
}

// Stored files: the device paths below "~/" and their contents.  Three
// "IMG.JPG" are different files of one name; "photo{i % 5}.jpg" repeat a
// name every fifth file; "big.mov" is larger than a small file limit.
std::vector<std::pair<std::string, std::string>> stored_files() {
  std::vector<std::pair<std::string, std::string>> files = {
      {"Library/SMS/Attachments/aa/01/IMG.JPG", "first image"},
      {"Library/SMS/Attachments/bb/02/IMG.JPG", "second image"},
      {"Library/SMS/Attachments/cc/03/IMG.JPG", "third image"},
      {"Library/SMS/Attachments/dd/04/big.mov", std::string(20'000, 'v')},
  };
  for (int i = 0; i < 24; ++i) {
    files.emplace_back(fmt::format("Library/SMS/Attachments/p{}/photo{}.jpg", i, i % 5), fmt::format("photo {}", i));
  }
  return files;
}

// Messages holding those files in an order with every case: repeats of a
// stored file (copied once), names taken by an earlier file, attachments
// not in the backup or without a device path, and one stored file met
// again after its copy failed.
std::vector<Message> conversation() {
  std::vector<Message> messages;
  int64_t rowid = 100;
  const auto add = [&](std::vector<std::pair<std::optional<std::string>, std::string>> attachments) {
    Message m;
    m.rowid = static_cast<int64_t>(messages.size()) + 1;
    for (auto& [path, name] : attachments) {
      Attachment a;
      a.rowid = ++rowid;
      if (path) a.device_path = "~/" + *path;
      a.filename = name;
      m.attachments.push_back(std::move(a));
    }
    messages.push_back(std::move(m));
  };
  const auto path = [](const char* p) { return std::optional<std::string>(std::string("Library/SMS/Attachments/") + p); };
  add({{path("aa/01/IMG.JPG"), "IMG.JPG"}, {path("zz/99/voice.caf"), "voice.caf"}});
  add({{path("bb/02/IMG.JPG"), "IMG.JPG"}, {path("dd/04/big.mov"), "big.mov"}});
  add({{std::nullopt, "sticker.png"}});
  add({{path("cc/03/IMG.JPG"), "IMG.JPG"}, {path("aa/01/IMG.JPG"), "IMG.JPG"}});
  for (int i = 0; i < 24; ++i) add({{path(fmt::format("p{}/photo{}.jpg", i, i % 5).c_str()), fmt::format("photo{}.jpg", i % 5)}});
  add({{path("dd/04/big.mov"), "big.mov"}, {path("bb/02/IMG.JPG"), "renamed.jpg"}});
  return messages;
}

struct Case {
  const char* name;
  unsigned helpers;
  bool encrypted;
  std::optional<rlim_t> file_limit;  // a disk that takes no file above this size
  size_t window = detail::CopyHelpers::kWindow;  // copies begun at once
};

class ParallelCopies : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    fixture::BackupSpec spec;
    if (GetParam().encrypted) spec.password = "pw";
    for (const auto& [path, text] : stored_files()) {
      spec.files.push_back(fixture::stored_file("MediaDomain", path, fixture::to_bytes(text)));
    }
    folder_ = fixture::write_backup(tmp_.path(), "backup", spec);
    auto backup = backup::open_backup(folder_, spec.password);
    ASSERT_TRUE(backup) << backup.error().describe();
    backup_.emplace(std::move(*backup));
    messages_ = conversation();
  }

  // One after the other, as the export's steps read, up to the first copy
  // that cannot be written.
  Outcome one_by_one(const fs::path& destination) {
    Outcome out;
    const fs::path chat = destination / "Chat [1]";
    fs::create_directories(chat);
    messages::CopyMemory memory;
    for (const Message& m : messages_) {
      for (const Attachment& a : m.attachments) {
        auto row = messages::find_attachment_file(*backup_, a);
        EXPECT_TRUE(row);
        if (!row || !*row) {
          ++out.missing;
          continue;
        }
        auto copied = messages::export_attachment_file(*backup_, **row, chat / "attachments", a.filename, memory);
        if (!copied) {
          out.error = without_folder(copied.error().describe(), destination);
          read_folder(chat, out);
          return out;
        }
        if (!*copied) {
          ++out.missing;
          continue;
        }
        out.links.insert_or_assign(a.rowid, "attachments/" + (*copied)->filename().string());
        ++out.linked;
      }
    }
    read_folder(chat, out);
    return out;
  }

  Outcome at_once(const fs::path& destination, detail::CopyHelpers& helpers) {
    return copied_at_once(*backup_, detail::look_up_attachments(*backup_, messages_), destination, helpers);
  }

  fixture::ScopedTempRoot temp_root_;
  fixture::TempDir tmp_;
  fs::path folder_;
  // Copies one by one and at once, within the case's disk limit; the two
  // must come out the same.  Gives the one-by-one outcome.
  Outcome copied_both_ways(const Case& c, detail::CopyHelpers& helpers) {
    std::optional<fixture::ScopedFileSizeLimit> small_disk;
    if (c.file_limit) small_disk.emplace(*c.file_limit);
    const Outcome want = one_by_one(tmp_ / "one-by-one");
    const Outcome got = at_once(tmp_ / "at-once", helpers);
    small_disk.reset();
    EXPECT_EQ(got, want);
    EXPECT_TRUE(want.beside.empty());
    return want;
  }

  std::optional<backup::Backup> backup_;
  std::vector<Message> messages_;
};

TEST_P(ParallelCopies, SameAsOneByOne) {
  const Case& c = GetParam();
  const std::string digest = fixture::folder_digest(folder_);
  detail::CopyHelpers helpers(c.helpers, c.window);
  // Twice into the same folders: the second time every name is taken.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    const Outcome want = copied_both_ways(c, helpers);
    if (round == 1 && !c.file_limit) {
      EXPECT_EQ(want.linked, 31u);
      EXPECT_EQ(want.missing, 2u);  // voice.caf is not in the backup, the sticker has no path
      EXPECT_EQ(want.files.size(), 28u);
      EXPECT_EQ(want.error, "");
    }
    if (c.file_limit) {
      // big.mov does not fit: the copying stops there, the two IMG.JPG
      // before it copied and voice.caf missing.
      EXPECT_EQ(want.error, "io error at <dest>/Chat [1]/attachments/big.mov: File too large");
      EXPECT_EQ(want.linked, 2u);
      EXPECT_EQ(want.missing, 1u);
      EXPECT_EQ(want.files.size(), 2u * round);
    }
  }
  EXPECT_EQ(fixture::folder_digest(folder_), digest);
}

// An attachment named like a copy still being written: the conversation's
// copies are made one by one, and come out as one by one makes them.
TEST_P(ParallelCopies, NamesLikeAPartialCopyAreCopiedOneByOne) {
  const Case& c = GetParam();
  Message m;
  m.rowid = 1;
  const std::pair<const char*, const char*> attachments[] = {
      {"aa/01/IMG.JPG", ".quorvel-1-1.part"}, {"bb/02/IMG.JPG", "my quorvel.jpg"}, {"cc/03/IMG.JPG", "IMG.JPG"}};
  for (const auto& [path, name] : attachments) {
    Attachment a;
    a.rowid = static_cast<int64_t>(m.attachments.size()) + 1;
    a.device_path = std::string("~/Library/SMS/Attachments/") + path;
    a.filename = name;
    m.attachments.push_back(std::move(a));
  }
  messages_ = {std::move(m)};
  detail::CopyHelpers helpers(c.helpers, c.window);
  EXPECT_EQ(copied_both_ways(c, helpers).linked, 3u);
}

// Three attachments each taking 40 % of a small disk.  One by one, the
// first two are copied and the third is refused before it begins: there is
// no room left for it.  Made at once, every copy must count the room the
// others in flight still need, and the outcome must be the same, round
// after round, whichever copy happens to start first.
// An encrypted stored file that cannot be read fails its copy into a file
// without a name as the backup's fault, and leaves the folder that copy
// was made in (and the copies named in it) as they were.
TEST(UnnamedCopies, AStoredFileThatCannotBeReadLeavesTheFolder) {
  fixture::TempDir tmp;
  const fs::path folder = tmp.path() / "attachments";
  fs::create_directories(folder);
  const fs::path source = tmp.path() / "stored";
  fixture::write_bytes(source, Bytes(64, 0x5A));
  backup::StoredFile stored;
  stored.path = source;
  stored.fd = platform::UniqueFd(::open(source.c_str(), O_WRONLY | O_CLOEXEC));  // every read fails
  ASSERT_GE(stored.fd.get(), 0);
  stored.length = 64;
  stored.key = Key256{};
  ManifestFile entry;
  entry.file_id = "0123456789abcdef0123456789abcdef01234567";
  entry.relative_path = "Library/SMS/Attachments/00/00/photo.jpg";
  entry.flags = 1;
  entry.size = 60;
  auto copy = backup::copy_to_unnamed_file(stored, entry, *platform::Folder::open(folder), folder / "photo.jpg");
  if (!copy && copy.error().fault == backup::CopyFault::NotSupported) GTEST_SKIP() << "no unnamed files here";
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error().fault, backup::CopyFault::Source);
  EXPECT_TRUE(fs::is_directory(folder));
}

TEST(CopiesOnASmallDisk, SameAsOneByOneAndTheFailureIsReported) {
  constexpr uint64_t kDisk = 1 << 20;
  constexpr size_t kEach = 100 * 4096;  // 40 % of the disk, in whole pages
  fixture::TempDir tmp;
  fixture::BackupSpec spec;
  Message m;
  m.rowid = 1;
  for (int i = 0; i < 3; ++i) {
    const std::string path = fmt::format("Library/SMS/Attachments/0{}/BIG{}.bin", i, i);
    spec.files.push_back(fixture::stored_file("MediaDomain", path, Bytes(kEach, static_cast<uint8_t>('a' + i))));
    Attachment a;
    a.rowid = i + 1;
    a.device_path = "~/" + path;
    a.filename = fmt::format("BIG{}.bin", i);
    m.attachments.push_back(std::move(a));
  }
  const std::vector<Message> messages = {std::move(m)};
  auto opened = backup::open_backup(fixture::write_backup(tmp.path(), "backup", spec), std::nullopt);
  ASSERT_TRUE(opened) << opened.error().describe();
  backup::Backup& backup = *opened;
  fs::create_directories(tmp / "disk");

  // The catalogue is read here; the child only copies.
  const auto rows = [&] { return detail::look_up_attachments(backup, messages); };
  const auto outcome_text = [](const Outcome& o) {
    std::ostringstream text;
    PrintTo(o, &text);
    return text.str() + "\n";
  };
  std::vector<detail::AttachmentRows> looked_up;
  for (int round = 0; round <= 10; ++round) looked_up.push_back(rows());
  const auto printed = fixture::on_small_disk(tmp / "disk", kDisk, [&] {
    std::string text;
    for (int round = 0; round <= 10; ++round) {
      const fs::path destination = tmp / "disk" / "out";
      detail::CopyHelpers helpers(round == 0 ? 0 : 3);  // round 0: one by one
      text += outcome_text(copied_at_once(backup, std::move(looked_up[round]), destination, helpers));
      fs::remove_all(destination);
    }
    return text;
  });
  if (!printed) GTEST_SKIP() << "no file system can be mounted here";

  std::vector<std::string> lines;
  std::istringstream in(*printed);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 11u) << *printed;
  EXPECT_EQ(lines[0],
            "2 linked, 0 missing, error [io error at <dest>/Chat [1]/attachments/BIG2.bin: needs 409600 bytes and "
            "the folder has 229376 free]; 1->attachments/BIG0.bin 2->attachments/BIG1.bin; files: BIG0.bin(409600) "
            "BIG1.bin(409600); beside:");
  for (int round = 1; round <= 10; ++round) EXPECT_EQ(lines[round], lines[0]) << "round " << round;
}

// A copy in flight holds the room it was promised: another copy that does
// not fit beside it is refused before it writes anything, although the
// disk still shows the room free; once the first has ended it fits.
TEST(CopiesOnASmallDisk, ACopyInFlightHoldsItsRoom) {
  constexpr uint64_t kDisk = 1 << 20;
  fixture::TempDir tmp;
  fixture::BackupSpec spec;
  spec.files.push_back(fixture::stored_file("MediaDomain", "a/half.bin", Bytes(kDisk / 2, 'h')));
  auto opened = backup::open_backup(fixture::write_backup(tmp.path(), "backup", spec), std::nullopt);
  ASSERT_TRUE(opened) << opened.error().describe();
  auto row = backup::find_file(*opened, "MediaDomain", "a/half.bin");
  ASSERT_TRUE(row && *row);
  const ManifestFile entry = **row;
  fs::create_directories(tmp / "disk");
  const auto printed = fixture::on_small_disk(tmp / "disk", kDisk, [&] {
    const fs::path disk = tmp / "disk";
    const auto folder = platform::Folder::open(disk);
    if (!folder) return "no folder: " + folder.error();
    std::string text;
    const auto copy = [&](const char* name) {
      auto stored = backup::open_for_copy(*opened, entry);
      if (!stored) return "open failed: " + stored.error().describe();
      auto copied = backup::copy_to_temporary_file(*stored, entry, *folder, disk / name);
      return copied ? fmt::format("{} bytes", copied->bytes) : without_folder(copied.error().error.describe(), disk);
    };
    {
      auto in_flight = backup::promise_room(*folder, disk / "in flight", kDisk * 6 / 10);
      if (!in_flight) return "no promise: " + in_flight.error().describe();
      text += copy("first") + "\n";
    }
    text += copy("second") + "\n";
    return text;
  });
  if (!printed) GTEST_SKIP() << "no file system can be mounted here";
  EXPECT_EQ(*printed, fmt::format("io error at <dest>/first: needs {} bytes and the folder has {} free\n{} bytes\n",
                                  kDisk / 2, kDisk - kDisk * 6 / 10, kDisk / 2));
}

INSTANTIATE_TEST_SUITE_P(Copies, ParallelCopies,
                         ::testing::Values(Case{"ThreeHelpers", 3, false, std::nullopt},
                                           Case{"NoHelper", 0, false, std::nullopt},
                                           Case{"Encrypted", 3, true, std::nullopt},
                                           Case{"SmallDisk", 3, false, 4096},
                                           Case{"SmallDiskEncrypted", 3, true, 4096},
                                           Case{"WindowsOfTwo", 3, false, std::nullopt, 2},
                                           Case{"WindowsOfTwoEncrypted", 3, true, std::nullopt, 2}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv::export_
