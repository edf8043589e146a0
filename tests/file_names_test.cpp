// File names from texts, the attachment lookup rule and attachment copies.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "fixture.h"
#include "platform/platform.h"
#include "qv/messages.h"
#include "test_env.h"

namespace fs = std::filesystem;
using qv::CoreError;
using qv::ManifestFile;
using qv::Result;
using qv::fail;
namespace messages = qv::messages;
namespace fixture = qv::fixture;

namespace {

// Lists direct entries only, folders and links included. A set makes comparisons independent of
// the order in which the directory is read.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

std::string contents(const fs::path& p) {
  const auto b = fixture::read_bytes(p);
  return std::string(b.begin(), b.end());
}

// messages::export_attachment_file for a file the backup holds: one it
// lacks is the error "missing".
Result<fs::path> copy_attachment(const qv::backup::Backup& backup, const ManifestFile& entry, const fs::path& dest,
                                 std::string_view name, messages::CopyMemory& memory) {
  // The call can fail, succeed with a path, or succeed with nothing. Folding the last into an
  // error lets the tests check a single result.
  auto r = messages::export_attachment_file(backup, entry, dest, name, memory);
  if (!r) return fail(r.error());
  if (!*r) return fail(CoreError::other("missing"));
  return **r;
}

}  // namespace

// The expected results fix the order of the steps: forbidden and control characters become "_",
// then blanks are trimmed at both ends, then trailing dots are removed, and an empty remainder
// becomes "file". Leading dots stay, so "../../etc/passwd" gives ".._.._etc_passwd".
TEST(SanitizeFileName, Rules) {
  struct Case {
    std::string in;
    std::string out;
  };
  // "a\x7f" and "b" are separate literals because a hex escape takes in every hex digit after it,
  // and "b" is one.
  const Case cases[] = {
      {"a<b>c", "a_b_c"},
      {"x:y\"z/w\\v|u?t*s", "x_y_z_w_v_u_t_s"},
      {"name\t", "name_"},                       // the tab became "_" before trimming
      {"\nname", "_name"},
      {"  spaced  ", "spaced"},
      {"notes...", "notes"},
      {"ends with blank .", "ends with blank "},  // not trimmed again after the dots
      {"...", "file"},
      {"", "file"},
      {"   ", "file"},
      {".", "file"},
      {"..", "file"},
      {"a\u0085b", "a_b"},                       // C1 control
      {"a\x7f" "b", "a_b"},
      {"\u00A0nbsp\u00A0", "nbsp"},
      {"\u3000ideo\u3000", "ideo"},
      {"caf\u00E9 \U0001F600.jpg", "caf\u00E9 \U0001F600.jpg"},
      {"../../etc/passwd", ".._.._etc_passwd"},
      {".hidden", ".hidden"},
  };
  for (const Case& c : cases) EXPECT_EQ(messages::sanitize_file_name(c.in), c.out) << c.in;
}

TEST(SanitizeFileName, CutAt150BytesOnACharacterBoundary) {
  EXPECT_EQ(messages::sanitize_file_name(std::string(200, 'a')), std::string(150, 'a'));
  EXPECT_EQ(messages::sanitize_file_name(std::string(150, 'b')), std::string(150, 'b'));
  EXPECT_EQ(messages::sanitize_file_name(std::string(149, 'c') + "\u00E9"), std::string(149, 'c'));
  EXPECT_EQ(messages::sanitize_file_name(std::string(148, 'd') + "\u00E9"), std::string(148, 'd') + "\u00E9");
  // U+1F600 takes four bytes. 147 + 4 = 151, so the result is 147 bytes long and not 150.
  EXPECT_EQ(messages::sanitize_file_name(std::string(147, 'e') + "\U0001F600"), std::string(147, 'e'));
  // The cut is not followed by trimming.
  EXPECT_EQ(messages::sanitize_file_name(std::string(149, 'f') + "  x"), std::string(149, 'f') + " ");
  // Every result is valid UTF-8, even from bytes that were not.
  EXPECT_EQ(messages::sanitize_file_name("a\xff" "b"), "a\uFFFD" "b");
}

// A prefix counts only at the very start and only with its slash: "~/" leaves an empty text, while
// "~" and "/var/mobile" come back unchanged. The "/private" form is not treated as a home prefix.
TEST(AttachmentRelativePath, HomePrefixesAreRemoved) {
  EXPECT_EQ(messages::attachment_relative_path("~/Library/SMS/Attachments/ab/01/G/IMG_1.HEIC"),
            "Library/SMS/Attachments/ab/01/G/IMG_1.HEIC");
  EXPECT_EQ(messages::attachment_relative_path("/var/mobile/Library/SMS/Attachments/ab/01/G/IMG_1.HEIC"),
            "Library/SMS/Attachments/ab/01/G/IMG_1.HEIC");
  EXPECT_EQ(messages::attachment_relative_path("/private/var/mobile/Library/x.jpg"),
            "/private/var/mobile/Library/x.jpg");
  EXPECT_EQ(messages::attachment_relative_path("~/"), "");
  EXPECT_EQ(messages::attachment_relative_path("~"), "~");
  EXPECT_EQ(messages::attachment_relative_path("/var/mobile"), "/var/mobile");
  EXPECT_EQ(messages::attachment_relative_path("Library/plain"), "Library/plain");
}

// A test calls make_backup first, since entry() and the copies use the open backup it leaves in
// backup_. TearDown then compares the backup folder with the digest taken there.
class ExportAttachmentTest : public ::testing::Test {
 protected:
  // A backup with the given MediaDomain files (relative path -> contents).
  void make_backup(const std::vector<std::pair<std::string, std::string>>& files,
                   std::optional<std::string> password = std::nullopt) {
    fixture::BackupSpec spec;
    spec.password = password;
    for (const auto& [path, text] : files) {
      spec.files.push_back(fixture::stored_file("MediaDomain", path, fixture::to_bytes(text)));
    }
    folder_ = fixture::write_backup(tmp_.path(), "backup", spec);
    auto backup = qv::backup::open_backup(folder_, password);
    ASSERT_TRUE(backup) << backup.error().describe();
    backup_.emplace(std::move(*backup));
    // Taken once the backup is open, so it is the state the copies must leave behind.
    digest_ = fixture::folder_digest(folder_);
  }

  // Reports a missing entry with EXPECT, since ASSERT cannot be used in a function that returns a
  // value, and then hands back an empty ManifestFile. Tests change the copy they get to give a
  // file another fileID.
  ManifestFile entry(const std::string& path) {
    auto e = qv::backup::find_file(*backup_, "MediaDomain", path);
    EXPECT_TRUE(e && *e);
    return e && *e ? **e : ManifestFile{};
  }

  // The backup is closed before the folder is compared. A test that adds stored files to the
  // backup folder has to remove them again, or this check fails. folder_ is empty when no backup
  // was made.
  void TearDown() override {
    backup_.reset();
    if (!folder_.empty()) {
      EXPECT_EQ(fixture::folder_digest(folder_), digest_);
    }
  }

  fixture::ScopedTempRoot temp_root_;
  fixture::TempDir tmp_;
  fs::path folder_;
  std::string digest_;
  std::optional<qv::backup::Backup> backup_;
};

// The files come in pairs with the same last name in different folders. The first of each pair
// keeps its name and the second gets its fileID's first eight characters before the last
// extension, or at the end when there is none, as for README and .hidden.
TEST_F(ExportAttachmentTest, TakenNamesGetTheFileIdPrefix) {
  make_backup({{"a/IMG_0001.JPG", "first"},
               {"b/IMG_0001.JPG", "second"},
               {"c/README", "r1"},
               {"d/README", "r2"},
               {"e/.hidden", "h1"},
               {"f/.hidden", "h2"},
               {"g/archive.tar.gz", "t1"},
               {"h/archive.tar.gz", "t2"}});
  const fs::path dest = tmp_ / "out" / "attachments";
  // One memory for the whole run, as in one export.
  messages::CopyMemory memory;
  std::vector<std::string> written;
  for (const char* path : {"a/IMG_0001.JPG", "b/IMG_0001.JPG", "c/README", "d/README", "e/.hidden", "f/.hidden",
                           "g/archive.tar.gz", "h/archive.tar.gz"}) {
    const ManifestFile e = entry(path);
    auto r = copy_attachment(*backup_, e, dest, fs::path(path).filename().string(), memory);
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(r->parent_path(), dest);
    written.push_back(r->filename().string());
  }
  // Computed from the catalogue, because the fileIDs belong to the backup written for this test.
  auto id8 = [&](const char* path) { return entry(path).file_id.substr(0, 8); };
  EXPECT_EQ(written, (std::vector<std::string>{
                         "IMG_0001.JPG", fmt::format("IMG_0001-{}.JPG", id8("b/IMG_0001.JPG")), "README",
                         fmt::format("README-{}", id8("d/README")), ".hidden",
                         fmt::format(".hidden-{}", id8("f/.hidden")), "archive.tar.gz",
                         fmt::format("archive.tar-{}.gz", id8("h/archive.tar.gz"))}));
  EXPECT_EQ(contents(dest / "IMG_0001.JPG"), "first");
  EXPECT_EQ(contents(dest / written[1]), "second");
  // One name is kept for each of the eight copies.
  EXPECT_EQ(memory.names.size(), 8u);
}

TEST_F(ExportAttachmentTest, TheCopyMemoryCopiesEachFileOnce) {
  make_backup({{"a/photo.jpg", "bytes"}});
  const fs::path dest = tmp_ / "out";
  const ManifestFile e = entry("a/photo.jpg");
  messages::CopyMemory memory;
  auto first = copy_attachment(*backup_, e, dest, "photo.jpg", memory);
  ASSERT_TRUE(first);
  // The copy is deleted on purpose: if the second call copied again, the file and its folder would
  // reappear.
  fs::remove(*first);
  // Remembered: nothing is copied and the folder is not touched.
  fs::remove(dest);
  // A different wanted name for the same file still gives the first path, so what is remembered
  // goes by the file and not by the name asked for.
  auto second = copy_attachment(*backup_, e, dest, "other name.jpg", memory);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_FALSE(fs::exists(dest));

  // A fresh memory with the first copy still present writes the other name.
  messages::CopyMemory fresh;
  auto a = copy_attachment(*backup_, e, dest, "photo.jpg", fresh);
  ASSERT_TRUE(a);
  messages::CopyMemory fresh2;
  // With nothing remembered, the photo.jpg on disk is what makes the name taken, and the tag is
  // added.
  auto b = copy_attachment(*backup_, e, dest, "photo.jpg", fresh2);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->filename().string(), fmt::format("photo-{}.jpg", e.file_id.substr(0, 8)));
  // Nothing is replaced: a third copy, with a memory of its own, counts on.
  fixture::write_bytes(*b, fixture::to_bytes("earlier"));
  messages::CopyMemory fresh3;
  auto c = copy_attachment(*backup_, e, dest, "photo.jpg", fresh3);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->filename().string(), fmt::format("photo-{}-2.jpg", e.file_id.substr(0, 8)));
  EXPECT_EQ(contents(*c), "bytes");
  EXPECT_EQ(contents(*b), "earlier");
  EXPECT_EQ(names_in(dest), (std::set<std::string>{"photo.jpg", b->filename().string(), c->filename().string()}));
}

// The backup chooses the fileIDs, so it chooses the names a taken name
// turns into.  Files of the user's at those names are never replaced: the
// copies count on past them.  Seen with two photo.jpg, the second's
// fileID "2023", and two IMG-20240101.jpg, the second's "WA0001".
TEST_F(ExportAttachmentTest, FilesAtTheNamesBesideATakenOneAreNeverReplaced) {
  make_backup({{"a/photo.jpg", "first photo"},
               {"b/photo.jpg", "second photo"},
               {"c/IMG-20240101.jpg", "first image"},
               {"d/IMG-20240101.jpg", "second image"}});
  const fs::path dest = tmp_ / "chosen";
  fixture::write_bytes(dest / "photo-2023.jpg", fixture::to_bytes("the user's photo"));
  fixture::write_bytes(dest / "IMG-20240101-WA0001.jpg", fixture::to_bytes("the user's image"));
  messages::CopyMemory memory;
  std::vector<std::string> names;
  // An empty id means that the file keeps its own fileID. The other two get the ones that lead to
  // the user's files.
  for (const auto& [path, id] : std::vector<std::pair<std::string, std::string>>{
           {"a/photo.jpg", ""},
           {"b/photo.jpg", "2023"},
           {"c/IMG-20240101.jpg", ""},
           {"d/IMG-20240101.jpg", "WA0001"}}) {
    ManifestFile e = entry(path);
    const fs::path stored = qv::backup::resolve_file_path(*backup_, e.file_id);
    if (!id.empty()) {
      e.file_id = id;
      // The changed fileID resolves to another place in the backup, so the stored file has to be
      // there as well for the copy to find it.
      fs::copy_file(stored, qv::backup::resolve_file_path(*backup_, id));
    }
    auto r = copy_attachment(*backup_, e, dest, fs::path(path).filename().string(), memory);
    // Removed before the assertion, which would otherwise leave the test early and let TearDown
    // find a changed backup.
    if (!id.empty()) fs::remove(qv::backup::resolve_file_path(*backup_, id));
    ASSERT_TRUE(r) << r.error().describe();
    names.push_back(r->filename().string());
  }
  // For the second photo, photo.jpg is taken by the first copy and photo-2023.jpg by the user's
  // file, so the counter starts at 2 behind the tag.
  EXPECT_EQ(names, (std::vector<std::string>{"photo.jpg", "photo-2023-2.jpg", "IMG-20240101.jpg",
                                             "IMG-20240101-WA0001-2.jpg"}));
  EXPECT_EQ(contents(dest / "photo-2023.jpg"), "the user's photo");
  EXPECT_EQ(contents(dest / "IMG-20240101-WA0001.jpg"), "the user's image");
  EXPECT_EQ(contents(dest / "photo-2023-2.jpg"), "second photo");
  EXPECT_EQ(contents(dest / "IMG-20240101-WA0001-2.jpg"), "second image");
  // Two files of the user's and four copies.
  EXPECT_EQ(names_in(dest).size(), 6u);
}

// A copy is written under a temporary name ".quorvel-{pid}-{n}.part" of
// its own first.  A file already at such a name (the user's, or an
// attachment that was named so) is passed over, never written.
TEST_F(ExportAttachmentTest, FilesNamedLikeACopyInProgressAreLeftAlone) {
  make_backup({{"a/photo.jpg", "bytes"}});
  const fs::path dest = tmp_ / "chosen";
  // The marks the next copies would take.
  const std::string tag = qv::platform::opener_tag();
  // The part of the tag after its last dash is read as a running number. The names planted below
  // start at the number after it.
  const size_t dash = tag.rfind('-');
  const uint64_t next = std::stoull(tag.substr(dash + 1)) + 1;
  std::set<std::string> planted;
  // Twenty names in a row are blocked, so the copy has to pass over several even if other openings
  // use up a few numbers first.
  for (uint64_t n = next; n < next + 20; ++n) {
    const std::string name = fmt::format(".quorvel-{}-{}.part", qv::platform::process_id(), n);
    fixture::write_bytes(dest / name, fixture::to_bytes("keep me"));
    planted.insert(name);
  }
  messages::CopyMemory memory;
  auto r = copy_attachment(*backup_, entry("a/photo.jpg"), dest, "photo.jpg", memory);
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(contents(*r), "bytes");
  for (const std::string& name : planted) EXPECT_EQ(contents(dest / name), "keep me") << name;
  std::set<std::string> want = planted;
  want.insert("photo.jpg");
  // Only photo.jpg is new, so the copy's own temporary name is gone as well.
  EXPECT_EQ(names_in(dest), want);
}

// Three files of one name whose fileIDs share their first eight
// characters: the third copy never replaces the second (whose link would
// then show the third's picture); it gets a counter after the fileID part.
TEST_F(ExportAttachmentTest, ACopyNeverReplacesOneWrittenEarlierInTheSameExport) {
  make_backup({{"a/IMG.JPG", "first"}, {"b/IMG.JPG", "second"}, {"c/IMG.JPG", "third"}, {"d/IMG.JPG", "fourth"}});
  const fs::path dest = tmp_ / "out";
  messages::CopyMemory memory;
  std::vector<std::string> names;
  for (const char* path : {"a/IMG.JPG", "b/IMG.JPG", "c/IMG.JPG", "d/IMG.JPG"}) {
    ManifestFile e = entry(path);
    // Same first eight characters, each still its own stored file.
    const fs::path stored = qv::backup::resolve_file_path(*backup_, e.file_id);
    // Only the first eight characters are made equal. The rest still differs, so each changed
    // fileID leads to a stored file of its own.
    e.file_id = "abcdef12" + e.file_id.substr(8);
    fs::copy_file(stored, qv::backup::resolve_file_path(*backup_, e.file_id));
    auto r = copy_attachment(*backup_, e, dest, "IMG.JPG", memory);
    fs::remove(qv::backup::resolve_file_path(*backup_, e.file_id));
    ASSERT_TRUE(r) << r.error().describe();
    names.push_back(r->filename().string());
  }
  // The first copy needs no tag, the second takes the bare tag, and the third and fourth find that
  // taken and count 2 and 3.
  EXPECT_EQ(names, (std::vector<std::string>{"IMG.JPG", "IMG-abcdef12.JPG", "IMG-abcdef12-2.JPG", "IMG-abcdef12-3.JPG"}));
  EXPECT_EQ(contents(dest / "IMG.JPG"), "first");
  EXPECT_EQ(contents(dest / "IMG-abcdef12.JPG"), "second");
  EXPECT_EQ(contents(dest / "IMG-abcdef12-2.JPG"), "third");
  EXPECT_EQ(contents(dest / "IMG-abcdef12-3.JPG"), "fourth");
  EXPECT_EQ(names_in(dest).size(), 4u);  // nothing left under a temporary name
}

// Links where a copy's names go count as taken, a dangling one too: they
// stay as they are, never written through.
TEST_F(ExportAttachmentTest, LinksAtTheNamesAreNeverWrittenThrough) {
  make_backup({{"a/photo.jpg", "bytes"}});
  const ManifestFile e = entry("a/photo.jpg");
  const fs::path dest = tmp_ / "out";
  // The name the copy would try next once photo.jpg is taken. A link is put there too, so both
  // have to be passed over.
  const std::string tagged = fmt::format("photo-{}.jpg", e.file_id.substr(0, 8));
  fixture::write_bytes(tmp_ / "elsewhere" / "victim", fixture::to_bytes("keep me"));
  fs::create_directories(dest);
  fs::create_symlink(tmp_ / "elsewhere" / "victim", dest / "photo.jpg");
  fs::create_symlink(tmp_ / "elsewhere" / "nothing here", dest / tagged);
  messages::CopyMemory memory;
  auto r = copy_attachment(*backup_, e, dest, "photo.jpg", memory);
  ASSERT_TRUE(r) << r.error().describe();
  // Two links are in the way, photo.jpg and the tagged name, so the counter form is the first free
  // one.
  EXPECT_EQ(*r, dest / fmt::format("photo-{}-2.jpg", e.file_id.substr(0, 8)));
  EXPECT_FALSE(fs::is_symlink(*r));
  EXPECT_EQ(contents(*r), "bytes");
  EXPECT_TRUE(fs::is_symlink(dest / "photo.jpg"));
  EXPECT_TRUE(fs::is_symlink(dest / tagged));
  EXPECT_EQ(contents(tmp_ / "elsewhere" / "victim"), "keep me");
  // Writing through the dangling link would have created its target.
  EXPECT_FALSE(fs::exists(tmp_ / "elsewhere" / "nothing here"));
}

// A full disk: the copy fails, nothing stands under the attachment's name
// and the partial copy is gone; for a copied file and a decrypted one.
class FailedCopyTest : public ExportAttachmentTest, public ::testing::WithParamInterface<bool> {};

// Runs once with a plain and once with an encrypted backup, because a stored file may be copied as
// it is or has to be decrypted while it is written.
TEST_P(FailedCopyTest, LeavesNothingBehind) {
  // 100,000 bytes is far over the limit of 4096 set below, so writing fails after it has begun.
  make_backup({{"a/video.mov", std::string(100'000, 'v')}},
              GetParam() ? std::optional<std::string>("pw") : std::nullopt);
  const fs::path dest = tmp_ / "out";
  fs::create_directories(dest);
  messages::CopyMemory memory;
  // Declared outside the block so that it outlives the limit. The starting error is of another
  // kind than the Io expected below, so it cannot pass for the real result.
  Result<fs::path> r = fail(CoreError::other("not run"));
  {
    // The limit holds only inside this block, so the checks and the clean-up afterwards run
    // without it.
    const fixture::ScopedFileSizeLimit full_disk(4096);
    r = copy_attachment(*backup_, entry("a/video.mov"), dest, "video.mov", memory);
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Io);
  EXPECT_TRUE(fs::is_empty(dest));
  // A failed copy is not remembered; otherwise later calls would be given a path with no file
  // behind it.
  EXPECT_TRUE(memory.names.empty());
}

INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, FailedCopyTest, ::testing::Bool());

TEST_F(ExportAttachmentTest, WantedNamesAreSanitized) {
  make_backup({{"a/x", "1"}, {"b/x", "2"}});
  const fs::path dest = tmp_ / "out";
  messages::CopyMemory memory;
  // The slashes become "_", which turns a climbing path into one plain name inside dest.
  auto r = copy_attachment(*backup_, entry("a/x"), dest, "../../escape.txt", memory);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, dest / ".._.._escape.txt");
  // An empty name falls back to "file", as in sanitize_file_name.
  auto empty = copy_attachment(*backup_, entry("b/x"), dest, "", memory);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, dest / "file");
}

TEST_F(ExportAttachmentTest, HostileFileIdsNeverLeaveTheDestination) {
  make_backup({{"a/photo.jpg", "taken"}});
  const fs::path dest = tmp_ / "sandbox" / "dest";
  messages::CopyMemory memory;
  // Takes the plain name first, so that every case below needs a tag made from its fileID.
  ASSERT_TRUE(copy_attachment(*backup_, entry("a/photo.jpg"), dest, "photo.jpg", memory));
  const std::string outside_before = fixture::folder_digest(tmp_ / "sandbox");

  struct Case {
    std::string file_id;
    std::string tag;
  };
  // Each tag is the first eight bytes of the fileID with the forbidden characters replaced.
  // "/etc/passwd" is cut to "/etc/pas" and becomes "_etc_pas". In the last case the cut would fall
  // inside a two-byte character, so only seven bytes remain. A tag of dots alone becomes "_".
  const Case cases[] = {
      {"../../../../evil", ".._.._.."},
      {"..\\..\\..\\evil", ".._.._.."},
      {"/etc/passwd", "_etc_pas"},
      {"C:\\Windows", "C__Windo"},
      {"..", "_"},
      {".", "_"},
      {"a/b", "a_b"},
      {"\u00E9/../../x", "\u00E9_.._.."},
      {"aaaaaaa\u00E9", "aaaaaaa"},  // the cut never splits a character
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file_id);
    ManifestFile hostile;
    hostile.file_id = c.file_id;
    hostile.domain = "MediaDomain";
    hostile.relative_path = "x/photo.jpg";
    hostile.flags = 1;
    // The stored file, where the catalogue lookup finds it: inside the backup.
    const fs::path stored = qv::backup::resolve_file_path(*backup_, c.file_id);
    // Checked before the write below, so that the test itself cannot put a file outside the backup
    // folder.
    ASSERT_EQ(stored.parent_path(), folder_);
    fixture::write_bytes(stored, fixture::to_bytes("payload"));
    // A memory for each case, so that nothing remembered from an earlier one decides the result.
    messages::CopyMemory fresh;
    auto r = copy_attachment(*backup_, hostile, dest, "photo.jpg", fresh);
    fs::remove(stored);
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(r->parent_path(), dest);
    EXPECT_EQ(r->filename().string(), fmt::format("photo-{}.jpg", c.tag));
    EXPECT_EQ(contents(*r), "payload");
    // Frees the name for the next case. The first two cases share one tag, as do ".." and ".", and
    // would otherwise get a counter.
    fs::remove(*r);
  }
  EXPECT_EQ(names_in(dest), std::set<std::string>{"photo.jpg"});
  // With every copy removed again, the folder around dest must be exactly as it was. The next
  // check looks one level higher for anything new there.
  EXPECT_EQ(fixture::folder_digest(tmp_ / "sandbox"), outside_before);
  EXPECT_EQ(names_in(tmp_.path()), (std::set<std::string>{"backup", "sandbox"}));
}

// A fileID shorter than eight bytes is used whole. Five two-byte characters make 10 bytes, so four
// of them, 8 bytes, are kept: the cut counts bytes and not characters.
TEST_F(ExportAttachmentTest, ShortAndMultibyteFileIds) {
  make_backup({{"a/n.txt", "1"}});
  const fs::path dest = tmp_ / "out";
  messages::CopyMemory memory;
  // Uses up n.txt, so that the copies below have to show their tags.
  ASSERT_TRUE(copy_attachment(*backup_, entry("a/n.txt"), dest, "n.txt", memory));
  for (const auto& [id, tag] : std::vector<std::pair<std::string, std::string>>{
           {"abc", "abc"}, {"\u00E9\u00E9\u00E9\u00E9\u00E9", "\u00E9\u00E9\u00E9\u00E9"}}) {
    ManifestFile e = entry("a/n.txt");
    const fs::path src = qv::backup::resolve_file_path(*backup_, e.file_id);
    e.file_id = id;
    const fs::path stored = qv::backup::resolve_file_path(*backup_, id);
    fs::copy_file(src, stored);
    messages::CopyMemory fresh;
    auto r = copy_attachment(*backup_, e, dest, "n.txt", fresh);
    fs::remove(stored);
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(r->filename().string(), fmt::format("n-{}.txt", tag));
  }
}

TEST_F(ExportAttachmentTest, EncryptedBackupsAreDecrypted) {
  make_backup({{"a/secret.txt", "the plain text of an encrypted attachment"}}, "pw");
  const fs::path dest = tmp_ / "out";
  messages::CopyMemory memory;
  const ManifestFile e = entry("a/secret.txt");
  // Makes sure that the entry really carries a key. Without one, the check of the contents would
  // say nothing about decryption.
  ASSERT_TRUE(e.encryption_key);
  auto r = copy_attachment(*backup_, e, dest, "secret.txt", memory);
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(contents(*r), "the plain text of an encrypted attachment");
}

TEST_F(ExportAttachmentTest, Failures) {
  make_backup({{"a/photo.jpg", "bytes"}});
  fixture::write_bytes(tmp_ / "a file", fixture::to_bytes("x"));
  messages::CopyMemory memory;

  // "a file" is a regular file, so no folder can be made below it.
  const fs::path blocked = tmp_ / "a file" / "dest";
  auto r = copy_attachment(*backup_, entry("a/photo.jpg"), blocked, "photo.jpg", memory);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Io);
  // The error names the destination folder, not the attachment that was to go there.
  EXPECT_EQ(r.error().first(), blocked.string());
  EXPECT_TRUE(r.error().describe().starts_with(fmt::format("io error at {}: ", blocked.string())));

  // A file the backup lacks is no failure to write: nothing comes back,
  // and nothing is made, not even the folder.
  ManifestFile missing = entry("a/photo.jpg");
  missing.file_id = "0000000000000000000000000000000000000000";
  missing.relative_path = "gone/photo.jpg";
  // Called directly, because copy_attachment would turn the empty result into an error and hide
  // the difference checked here.
  auto m = messages::export_attachment_file(*backup_, missing, tmp_ / "out", "photo.jpg", memory);
  ASSERT_TRUE(m) << m.error().describe();
  EXPECT_EQ(*m, std::nullopt);
  EXPECT_FALSE(fs::exists(tmp_ / "out"));
  // The same memory went through both calls, so neither a failed write nor a missing file leaves a
  // name in it.
  EXPECT_TRUE(memory.names.empty());
}
