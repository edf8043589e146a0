// An export into a folder the user chose, as an attacker and as an unlucky
// user meet it: snapshots made with hard links, a folder swapped for a link
// while the export runs, a full disk, a program closed mid-export, no /proc,
// few descriptors.  Every document is either the one that was there or the
// new one whole; nothing goes outside the folder; no temporary is left; a
// stored file is missing only when the backup lacks it.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include "export_internal.h"
#include "fixture_export.h"
#include "fixture_sms.h"
#include "qv/export_.h"
#include "refused_calls.h"
#include "test_env.h"

// The fixture specs are written with designated initializers naming only
// the fields a row needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qv::export_ {
namespace {

namespace fs = std::filesystem;
using fixture::TempDir;

// `chats` conversations of `messages` messages, each message with one
// attachment of its own (every third named "IMG_0001.PNG", so that names
// are taken), and one attachment the backup lacks per conversation.  With
// `first_bytes`, the first conversation's first attachment is that large.
fs::path write_backup(const fs::path& parent, int chats, int messages, size_t first_bytes = 0) {
  fixture::SmsDb sms;
  const int64_t ann = sms.add_handle("+15550100001");
  for (int c = 0; c < chats; ++c) {
    const int64_t chat = sms.add_chat({.identifier = fmt::format("chat-{}", c),
                                       .display_name = fmt::format("Chat {}", c), .participants = {ann}});
    for (int m = 0; m < messages; ++m) {
      const int64_t id = sms.add_message(chat, {.guid = fmt::format("G{}-{}", c, m),
                                                .text = fmt::format("message {} of chat {}", m, c),
                                                .date = 700000000 + c * 1000 + m, .handle_id = ann});
      const std::string name = m % 3 == 0 ? "IMG_0001.PNG" : fmt::format("photo{}.jpg", m);
      Bytes contents = fixture::to_bytes(fmt::format("picture {} of chat {}", m, c));
      if (c == 0 && m == 0 && first_bytes > 0) contents.resize(first_bytes, 'x');
      sms.add_attachment(id, {.filename = fmt::format("~/Library/SMS/Attachments/{:02}/{:04}/{}", c, m, name),
                              .contents = std::move(contents)});
    }
    const int64_t lost = sms.add_message(chat, {.guid = fmt::format("L{}", c), .date = 700000999 + c * 1000,
                                                .handle_id = ann});
    sms.add_attachment(lost, {.filename = fmt::format("~/Library/SMS/Attachments/{:02}/lost/gone.jpg", c)});
  }
  return fixture::write_sms_backup(parent, "backup", sms);
}

ExportOptions options_into(const fs::path& destination, std::string me_label = "Me") {
  ExportOptions o;
  o.destination = destination;
  o.formats = {ExportFormat::Html, ExportFormat::Text, ExportFormat::Csv, ExportFormat::Json};
  o.me_label = std::move(me_label);
  return o;
}

// Every file below `folder`, by its path below it, with its bytes.
std::map<std::string, std::string> files_below(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (e.is_regular_file()) files[fs::relative(e.path(), folder).string()] = fixture::read_text(e.path());
  }
  return files;
}

// Whether `bytes` is a whole document of the shape of `earlier`, which the
// same messages gave: as many lines, ending alike.  A cut one has fewer.
bool whole_like(const std::string& bytes, const std::string& earlier) {
  const auto tail = [](const std::string& s) { return s.substr(s.size() - std::min<size_t>(s.size(), 24)); };
  return std::count(bytes.begin(), bytes.end(), '\n') == std::count(earlier.begin(), earlier.end(), '\n') &&
         tail(bytes) == tail(earlier);
}

bool is_document(const std::string& relative) {
  const std::string name = fs::path(relative).filename().string();
  return name.starts_with("messages.") || name == "all-messages.csv" || name == "index.html";
}

// A folder a test and its death-test child both know: the child runs the
// test again in a process of its own, so its own temporary folders are not
// the test's.  Named after the test's process.
fs::path shared_with_child(bool in_child) {
  return fs::temp_directory_path() / fmt::format("qvtest-shared-{}", in_child ? ::getppid() : ::getpid());
}

class ExportInto : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    env_.set("TZ", "UTC0");
  }
  ~ExportInto() override { detail::set_chat_folder_hook(nullptr); }

  fixture::ScopedEnv env_;
  TempDir tmp_;
};

// A snapshot of the earlier export made with hard links ("cp -al", as
// rsnapshot and backup scripts make them), and a user's own file linked
// into the export folder under a document's name: exporting again leaves
// both as they were.
TEST_F(ExportInto, ASnapshotMadeWithHardLinksKeepsTheEarlierExport) {
  const fs::path backup = write_backup(tmp_.path(), 3, 4);
  const fs::path out = tmp_ / "export";
  ASSERT_TRUE(export_conversations(backup, std::nullopt, options_into(out, "Me")));
  const auto earlier = files_below(out);
  const fs::path snapshot = tmp_ / "snapshot";
  for (const auto& [relative, bytes] : earlier) {
    fs::create_directories((snapshot / relative).parent_path());
    fs::create_hard_link(out / relative, snapshot / relative);
  }
  fixture::write_bytes(tmp_ / "thesis.csv", fixture::to_bytes("my thesis"));
  fs::remove(out / "all-messages.csv");
  fs::create_hard_link(tmp_ / "thesis.csv", out / "all-messages.csv");

  auto again = export_conversations(backup, std::nullopt, options_into(out, "Ann"));
  ASSERT_TRUE(again) << again.error().describe();
  EXPECT_EQ(files_below(snapshot), earlier);
  EXPECT_EQ(fixture::read_text(tmp_ / "thesis.csv"), "my thesis");
  // The export itself is the new one: its own label stands in every JSON
  // document, where the earlier export had the other.
  size_t json = 0;
  for (const auto& [relative, bytes] : files_below(out)) {
    if (!relative.ends_with("messages.json")) continue;
    ++json;
    EXPECT_NE(bytes.find("\"me_label\": \"Ann\""), std::string::npos) << relative;
    EXPECT_NE(earlier.at(relative).find("\"me_label\": \"Me\""), std::string::npos) << relative;
  }
  EXPECT_EQ(json, 3u);
}

// A disk that fills up part-way through an export leaves every document
// either as the earlier export left it or whole as this one writes it,
// never cut, and nothing beside them.  all-messages.csv, which holds every
// conversation, is put in place only by an export that ends well.
TEST_F(ExportInto, AFullDiskLeavesNoDocumentCut) {
  const fs::path backup = write_backup(tmp_.path(), 3, 30);
  const fs::path out = tmp_ / "export";
  ASSERT_TRUE(export_conversations(backup, std::nullopt, options_into(out, "Me")));
  const auto earlier = files_below(out);
  uint64_t largest = 0;
  for (const auto& [relative, bytes] : earlier) largest = std::max<uint64_t>(largest, bytes.size());

  for (const rlim_t limit : {rlim_t{0}, rlim_t{100}, rlim_t{2000}, static_cast<rlim_t>(largest / 2)}) {
    SCOPED_TRACE(fmt::format("files limited to {} bytes", limit));
    std::optional<fixture::ScopedFileSizeLimit> full(limit);
    auto r = export_conversations(backup, std::nullopt, options_into(out, "Ann"));
    full.reset();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().describe().find("File too large"), std::string::npos) << r.error().describe();
    const auto now = files_below(out);
    EXPECT_EQ(now.at("all-messages.csv"), earlier.at("all-messages.csv"));
    for (const auto& [relative, bytes] : now) {
      EXPECT_FALSE(fs::path(relative).filename().string().starts_with(".quorvel-")) << relative;
      if (!is_document(relative)) continue;  // copies never replace; new ones go beside
      ASSERT_TRUE(earlier.contains(relative)) << relative;
      EXPECT_TRUE(whole_like(bytes, earlier.at(relative))) << relative << " is cut";
    }
    for (const auto& [relative, bytes] : earlier) {
      if (is_document(relative)) {
        EXPECT_TRUE(now.contains(relative)) << relative;
      }
    }
  }
}

// Another local user who can write into the destination swaps a
// conversation's folder for a link to a folder of their choice once the
// export has made it: nothing is written through the link, and the export
// goes on in the folder it made.
TEST_F(ExportInto, AFolderSwappedForALinkIsNeverWrittenThrough) {
  const fs::path backup = write_backup(tmp_.path(), 2, 6);
  const fs::path out = tmp_ / "export";
  const fs::path victim = tmp_ / "victim";
  fs::create_directories(victim);
  fixture::write_bytes(victim / "messages.txt", fixture::to_bytes("the victim's own file"));
  detail::set_chat_folder_hook([&](const fs::path& folder) {
    if (folder.filename() != "Chat 1 [2]") return;
    fs::rename(folder, tmp_ / "moved away");
    fs::create_directory_symlink(victim, folder);
  });
  auto r = export_conversations(backup, std::nullopt, options_into(out));
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(r->attachments, 12u);
  EXPECT_EQ(files_below(victim), (std::map<std::string, std::string>{{"messages.txt", "the victim's own file"}}));
  const auto moved = files_below(tmp_ / "moved away");
  EXPECT_TRUE(moved.contains("messages.txt"));
  EXPECT_TRUE(moved.contains("attachments/IMG_0001.PNG"));
  EXPECT_EQ(moved.size(), 4u + 6u);
}

// The program closed during an export (it ends by quick_exit) leaves no
// temporary file in the destination, also where the file system has no
// files without a name and every copy and document goes through a
// temporary name; the documents of an earlier export stay whole.
TEST_F(ExportInto, ClosingTheProgramMidExportLeavesNoTemporary) {
  for (const bool named_temporaries : {false, true}) {
    SCOPED_TRACE(named_temporaries ? "no files without a name" : "files without a name");
    const fs::path shared = shared_with_child(false);
    fs::remove_all(shared);
    fs::create_directories(shared);
    fixture::write_bytes(shared / "all-messages.csv", fixture::to_bytes("an earlier export"));
    EXPECT_EXIT(
        {
          if (named_temporaries && !fixture::refuse_files_without_names()) std::_Exit(20);
          const fs::path backup = write_backup(tmp_.path(), 4, 10);
          const auto quit_at_third = [](std::string_view, uint64_t current, uint64_t) {
            if (current == 3) std::quick_exit(0);
          };
          (void)export_conversations(backup, std::nullopt, options_into(shared_with_child(true)), quit_at_third);
          std::_Exit(21);
        },
        ::testing::ExitedWithCode(0), "");
    const auto left = files_below(shared);
    for (const auto& [relative, bytes] : left) {
      EXPECT_FALSE(fs::path(relative).filename().string().starts_with(".quorvel-")) << relative;
    }
    EXPECT_EQ(left.at("all-messages.csv"), "an earlier export");
    EXPECT_TRUE(left.contains("Chat 2 [3]/messages.html"));
    fs::remove_all(shared);
  }
}

// Where a file without a name can be made but never named (no privilege to
// link a descriptor, as before Linux 6.10, and no /proc), conversations
// with several attachments are exported through temporary names.
TEST_F(ExportInto, WithoutProcEveryAttachmentIsCopied) {
  const fs::path shared = shared_with_child(false);
  fs::remove_all(shared);
  EXPECT_EXIT(
      {
        if (!fixture::refuse_naming_descriptors()) std::_Exit(20);
        const fs::path backup = write_backup(tmp_.path(), 2, 5);
        auto r = export_conversations(backup, std::nullopt, options_into(shared_with_child(true)));
        if (!r) {
          std::fprintf(stderr, "%s\n", r.error().describe().c_str());
          std::_Exit(1);
        }
        std::_Exit(r->attachments == 10 && r->missing_attachments == 2 ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
  const auto files = files_below(shared);
  EXPECT_EQ(files.at("Chat 0 [1]/attachments/IMG_0001.PNG"), "picture 0 of chat 0");
  EXPECT_EQ(files.at("Chat 1 [2]/attachments/photo4.jpg"), "picture 4 of chat 1");
  for (const auto& [relative, bytes] : files) {
    EXPECT_FALSE(fs::path(relative).filename().string().starts_with(".quorvel-")) << relative;
  }
  fs::remove_all(shared);
}

// Few descriptors: the copies held open at once fit the process's limit,
// so none of them fails for want of one and is counted missing.  The first
// copy is large, so that the copies after it are all made, and held open,
// before it can be named.
TEST_F(ExportInto, FewDescriptorsLoseNoAttachment) {
  const fs::path backup = write_backup(tmp_.path(), 1, 400, 64 << 20);
  EXPECT_EXIT(
      {
        rlimit few{};
        few.rlim_cur = few.rlim_max = 48;
        if (::setrlimit(RLIMIT_NOFILE, &few) != 0) std::_Exit(20);
        auto r = export_conversations(backup, std::nullopt, options_into(tmp_ / "out"));
        if (!r) {
          std::fprintf(stderr, "%s\n", r.error().describe().c_str());
          std::_Exit(1);
        }
        std::fprintf(stderr, "%llu linked, %llu missing\n", static_cast<unsigned long long>(r->attachments),
                     static_cast<unsigned long long>(r->missing_attachments));
        std::_Exit(r->attachments == 400 && r->missing_attachments == 1 ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

// The copies a conversation holds open at once leave room under the
// process's limit of open files for the rest of the program, however low.
TEST_F(ExportInto, TheCopiesHeldOpenFitTheLimitOfOpenFiles) {
  const auto fits = [] {
    for (const rlim_t limit : {rlim_t{1024}, rlim_t{256}, rlim_t{48}}) {
      rlimit few{};
      few.rlim_cur = few.rlim_max = limit;
      if (::setrlimit(RLIMIT_NOFILE, &few) != 0) std::_Exit(20);
      const size_t window = detail::CopyHelpers::fitting_window(detail::CopyHelpers::kWindow);
      std::fprintf(stderr, "%zu at a limit of %zu\n", window, static_cast<size_t>(limit));
      // Each copy holds two while it is made; the program keeps 128.
      if (window < 1 || (limit > 128 && window * 2 + 128 > limit)) std::_Exit(1);
    }
    std::_Exit(0);
  };
  EXPECT_EXIT(fits(), ::testing::ExitedWithCode(0), "");
}

// A stored file the program cannot open for want of its own resources
// (no descriptor left) is no missing attachment: the export fails and
// says why, naming the file.
TEST_F(ExportInto, RunningOutOfDescriptorsIsAFailureNotAMissingAttachment) {
  const fs::path backup = write_backup(tmp_.path(), 1, 5);
  const auto without_descriptors = [&] {
    // The stored files are opened read-only, non-blocking and never
    // through a link (through openat2 where the system has it); nothing
    // else of the export is.
    constexpr uint32_t kMask = O_ACCMODE | O_NONBLOCK | O_NOFOLLOW | O_DIRECTORY | O_CREAT;
    if (!fixture::refuse_calls({{__NR_openat, 2, kMask, O_RDONLY | O_NONBLOCK | O_NOFOLLOW, EMFILE},
                                {__NR_openat2, -1, 0, 0, EMFILE}})) {
      std::_Exit(20);
    }
    auto r = export_conversations(backup, std::nullopt, options_into(tmp_ / "out"));
    if (r) std::_Exit(1);
    std::fprintf(stderr, "%s\n", r.error().describe().c_str());
    std::_Exit(0);
  };
  EXPECT_EXIT(without_descriptors(), ::testing::ExitedWithCode(0), "io error at .*/backup/.*: Too many open files");
}

// A copy that fails for room is reported under the name it was to have:
// here the second of two attachments named alike, bound for its tagged
// name, while the first was written whole.
TEST_F(ExportInto, AFailedCopyNamesTheNameItWasToHave) {
  fixture::SmsDb sms;
  const int64_t ann = sms.add_handle("+15550100001");
  const int64_t chat = sms.add_chat({.identifier = "c", .display_name = "Photos", .participants = {ann}});
  const int64_t m1 = sms.add_message(chat, {.guid = "G1", .date = 700000000, .handle_id = ann});
  sms.add_attachment(m1, {.filename = "~/Library/SMS/Attachments/01/a/IMG_0001.PNG", .contents = Bytes(100, 'a')});
  const int64_t m2 = sms.add_message(chat, {.guid = "G2", .date = 700000001, .handle_id = ann});
  sms.add_attachment(m2, {.filename = "~/Library/SMS/Attachments/02/b/IMG_0001.PNG",
                          .contents = Bytes(100'000, 'b'), .file_id = "abcdef0123456789abcdef0123456789abcdef01"});
  const fs::path backup = fixture::write_sms_backup(tmp_.path(), "backup", sms);
  ExportOptions o = options_into(tmp_ / "out");
  o.formats = {ExportFormat::Text};
  std::optional<fixture::ScopedFileSizeLimit> full(50'000);
  auto r = export_conversations(backup, std::nullopt, o);
  full.reset();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().describe(),
            fmt::format("io error at {}: File too large", (tmp_ / "out" / "Photos [1]" / "attachments" /
                                                           "IMG_0001-abcdef01.PNG").string()));
  EXPECT_EQ(fixture::read_bytes(tmp_ / "out" / "Photos [1]" / "attachments" / "IMG_0001.PNG"), Bytes(100, 'a'));
}

}  // namespace
}  // namespace qv::export_
