// Printing a conversation: one conversation exported as a page into the
// program's private print folder.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

#include "fixture_addressbook.h"
#include "fixture_export.h"
#include "fixture_sms.h"
#include "platform/platform.h"
#include "qv/export_.h"
#include "test_env.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qv::export_ {
namespace {

namespace fs = std::filesystem;
using fixture::read_text;
using fixture::TempDir;

constexpr char kPassword[] = "print-pw";
const std::string kPhoto = "jpeg bytes of the beach";

// Two conversations; Ann's holds four texts and a photo.  Ann is in the
// address book, so her messages' sender label is her name.
struct PrintBackup {
  PrintBackup(const fs::path& parent, const std::string& name, std::optional<std::string> password) {
    fixture::SmsDb sms;
    const int64_t ann = sms.add_handle("+15550100001");
    const int64_t bob = sms.add_handle("bob@example.com");
    chat = sms.add_chat({.identifier = "+15550100001", .participants = {ann}});
    sms.add_message(chat, {.text = "Lunch at noon?", .date = 700000000, .handle_id = ann});
    sms.add_message(chat, {.text = "Sure, see you there", .date = 700000060, .is_from_me = true});
    const int64_t photo = sms.add_message(chat, {.text = "Beach today", .date = 700000120, .handle_id = ann});
    sms.add_attachment(photo, {.filename = "~/Library/SMS/Attachments/aa/01/IMG_7.JPG",
                               .contents = fixture::to_bytes(kPhoto)});
    sms.add_message(chat, {.text = "OK", .date = 700000180, .is_from_me = true});
    other = sms.add_chat({.identifier = "bob@example.com", .participants = {bob}});
    sms.add_message(other, {.text = "Bob's only message", .date = 700000200, .handle_id = bob});
    fixture::BackupSpec spec;
    spec.password = std::move(password);
    spec.files = {fixture::address_book_file(
        fixture::address_book_bytes({{.first = "Ann", .last = "Lee", .phones = {"+1 (555) 010-0001"}}}))};
    folder = fixture::write_sms_backup(parent, name, sms, spec);
  }
  fs::path folder;
  int64_t chat = 0;
  int64_t other = 0;
};

class Print : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    plain_ = new PrintBackup(dir_->path(), "plain", std::nullopt);
    encrypted_ = new PrintBackup(dir_->path(), "encrypted", kPassword);
  }
  static void TearDownTestSuite() {
    delete encrypted_;
    delete plain_;
    delete dir_;
  }

  Result<fs::path> print(const PrintBackup& b, std::string_view query = "",
                         std::optional<std::string_view> password = std::nullopt) {
    return print_conversation(b.folder, password, b.chat, "Me", query);
  }

  fs::path expected_folder() const {
    return temp_.program_temp() / fmt::format("quorvel-print-{}", platform::process_id());
  }

  static inline TempDir* dir_ = nullptr;
  static inline PrintBackup* plain_ = nullptr;
  static inline PrintBackup* encrypted_ = nullptr;
  fixture::ScopedTempRoot temp_;
};

bool has(const std::string& page, std::string_view text) { return page.find(text) != std::string::npos; }

TEST_F(Print, WritesTheConversationsPageIntoThePrivatePrintFolder) {
  const std::string before = fixture::folder_digest(plain_->folder);
  const auto page = print(*plain_);
  ASSERT_TRUE(page) << page.error().describe();

  const fs::path folder = expected_folder();
  EXPECT_EQ(page->filename(), "messages.html");
  EXPECT_EQ(page->parent_path().parent_path(), folder);
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const std::string html = read_text(*page);
  EXPECT_TRUE(has(html, "Lunch at noon?"));
  EXPECT_TRUE(has(html, "Sure, see you there"));
  EXPECT_FALSE(has(html, "only message"));
  EXPECT_EQ(read_text(page->parent_path() / "attachments" / "IMG_7.JPG"), kPhoto);
  EXPECT_TRUE(fs::exists(folder / "index.html"));

  // The backup is untouched, and of the program's temporary files only the
  // print folder stays.
  EXPECT_EQ(fixture::folder_digest(plain_->folder), before);
  EXPECT_EQ(temp_.leftovers(), std::vector<std::string>{folder.filename().string()});
}

// The page holds what the conversation pane shows for the same search
// text: taken as typed, blanks included, and own messages found as "you"
// whatever the page calls them.
TEST_F(Print, TheSearchTextChoosesTheMessagesThePaneShows) {
  const std::vector<std::string> all = {"Lunch at noon?", "Sure, see you there", "Beach today", "OK"};
  struct Case {
    std::string query;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {"", all},
      {"you", {"Sure, see you there", "OK"}},  // "OK" by its sender, not its text
      {"YOU", {"Sure, see you there", "OK"}},
      {"me", {}},                               // the page's own label is not searched
      {"ann lee", {"Lunch at noon?", "Beach today"}},
      {"Ann ", {"Lunch at noon?", "Beach today"}},   // the blank inside "Ann Lee"
      {"5550100001", {"Lunch at noon?", "Beach today"}},
      {" noon", {"Lunch at noon?"}},
      {"  LUNCH ", {}},   // blanks around the text must match too
      {"today ", {}},
      {" ", {"Lunch at noon?", "Sure, see you there", "Beach today"}},
      {"   ", {}},
      {"nothing like this", {}},
  };
  for (const Case& c : cases) {
    const auto page = print(*plain_, c.query);
    ASSERT_TRUE(page) << "query '" << c.query << "': " << page.error().describe();
    const std::string html = read_text(*page);
    std::vector<std::string> shown;
    for (const auto& text : all) {
      // Each text as the bubble holds it, so "OK" does not match inside the markup.
      if (has(html, "<div class=\"bubble\">" + text)) shown.push_back(text);
    }
    EXPECT_EQ(shown, c.shown) << "query '" << c.query << "'";
    EXPECT_TRUE(has(html, fmt::format("{} messages<br>", c.shown.size()))) << "query '" << c.query << "'";
  }
}

TEST_F(Print, TwiceInARowOverwritesThePageAndCopiesByTheNamingRule) {
  const auto first = print(*plain_, "beach");
  ASSERT_TRUE(first);
  const auto second = print(*plain_);
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  const std::string html = read_text(*second);
  EXPECT_TRUE(has(html, "Lunch at noon?"));  // the second print's page, not the first's

  // The first copy's name is taken, so the second gets the fileID's first
  // eight characters, and its page links to it.
  const std::string tag = fixture::file_id_for("MediaDomain", "Library/SMS/Attachments/aa/01/IMG_7.JPG").substr(0, 8);
  const fs::path attachments = second->parent_path() / "attachments";
  EXPECT_EQ(read_text(attachments / "IMG_7.JPG"), kPhoto);
  EXPECT_EQ(read_text(attachments / ("IMG_7-" + tag + ".JPG")), kPhoto);
  EXPECT_TRUE(has(html, "attachments/IMG_7-" + tag + ".JPG"));
}

TEST_F(Print, AnEncryptedBackupPrintsWithItsPasswordOnly) {
  const std::string before = fixture::folder_digest(encrypted_->folder);
  const auto page = print(*encrypted_, "", kPassword);
  ASSERT_TRUE(page) << page.error().describe();
  EXPECT_TRUE(has(read_text(*page), "Beach today"));
  EXPECT_EQ(read_text(page->parent_path() / "attachments" / "IMG_7.JPG"), kPhoto);

  const auto wrong = print(*encrypted_, "", "not it");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().is(CoreError::Kind::WrongPassword));
  EXPECT_EQ(wrong.error().describe(), "wrong backup password");
  const auto none = print(*encrypted_);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(CoreError::Kind::PasswordRequired));

  EXPECT_EQ(fixture::folder_digest(encrypted_->folder), before);
  // No decrypted catalogue or database is left behind by the failed opens.
  EXPECT_EQ(temp_.leftovers(), std::vector<std::string>{expected_folder().filename().string()});
}

TEST_F(Print, AConversationThatIsNotThereProducesNoPage) {
  const auto page = print_conversation(plain_->folder, std::nullopt, 987654, "Me", "");
  ASSERT_FALSE(page);
  EXPECT_TRUE(page.error().is(CoreError::Kind::Other));
  EXPECT_EQ(page.error().describe(), "no html produced");
}

TEST_F(Print, SomethingElseInThePlaceOfThePrintFolderIsAnError) {
  fixture::write_bytes(expected_folder(), fixture::to_bytes("not a folder"));
  const auto page = print(*plain_);
  ASSERT_FALSE(page);
  EXPECT_TRUE(page.error().is(CoreError::Kind::Io));
  EXPECT_EQ(page.error().first(), platform::path_to_text(expected_folder()));
}

}  // namespace
}  // namespace qv::export_
