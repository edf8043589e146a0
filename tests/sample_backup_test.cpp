// The sample backups open through the calls the program makes, and every
// kind of record the pages show is there: conversations of each service,
// edits, unsent and deleted messages, tapbacks, attachment files, contacts
// and calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "fixture.h"
#include "fixture_pictures.h"
#include "fixture_sample.h"
#include "qv/addressbook.h"
#include "qv/backup.h"
#include "qv/calls.h"
#include "qv/messages.h"
#include "test_env.h"

namespace fs = std::filesystem;
namespace fixture = qv::fixture;
namespace messages = qv::messages;
using qv::CoreError;

namespace {

// Small key derivation: the samples' real counts only make unlocking slower.
constexpr fixture::SampleOptions kQuick{.sha1_iterations = 10, .sha256_iterations = 10};


// Written once for the whole program and removed at its end.
struct Written {
  // Declared before samples because members are built in this order: the initializer below writes
  // into home.path(), so the folder has to exist by then. Destruction runs in reverse, and the
  // TempDir takes both backups away with it at program exit.
  fixture::TempDir home;
  fixture::SampleBackups samples;
  // The Apple/MobileSync/Backup tail is where discover_backups looks below USERPROFILE, so the
  // discovery test only has to point that variable at home.
  Written() : samples(fixture::write_sample_backups(home.path() / "Apple" / "MobileSync" / "Backup", kQuick)) {}
};

const Written& written() {
  // Built on the first call and kept until normal program exit, so references handed out from it
  // stay valid in every test. If writing throws, the static stays unbuilt and the next call tries
  // again.
  static const Written w;
  return w;
}

// The backups are shared between tests and const, while googletest builds a new object of this
// class, and so a new temp_root_, for each test. SetUpTestSuite runs before the first of these
// objects exists.
class SampleBackups : public ::testing::Test {
 protected:
  // Before any test points TMPDIR at its own folder.
  static void SetUpTestSuite() { written(); }
  const fixture::SampleBackups& samples() const { return written().samples; }
  fixture::ScopedTempRoot temp_root_;
};

// The order is checked by index: the plain sample must come first, so it has to carry the later
// backup date of the two.
TEST_F(SampleBackups, BothAreFoundUnderTheUsersBackupFolderNewestFirst) {
  fixture::ScopedEnv env;
  // With APPDATA out of the way, the lookup has to go by USERPROFILE and cannot pick up a folder
  // of the machine that runs the tests.
  env.set("APPDATA", std::nullopt);
  env.set("USERPROFILE", written().home.path().string());

  const auto found = qv::backup::discover_backups({});
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].device_name, "Sample iPhone");
  EXPECT_FALSE(found[0].is_encrypted);
  EXPECT_EQ(found[1].device_name, "Sample iPhone (encrypted)");
  EXPECT_TRUE(found[1].is_encrypted);
  EXPECT_NE(found[0].unique_id, found[1].unique_id);
}

TEST_F(SampleBackups, TheEncryptedCopyNeedsItsPassword) {
  auto none = qv::backup::open_backup(samples().encrypted, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), CoreError::Kind::PasswordRequired);
  // A password that does not fit must be told apart from no password at all: WrongPassword here,
  // PasswordRequired above.
  auto wrong = qv::backup::open_backup(samples().encrypted, "quorvel-samples");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), CoreError::Kind::WrongPassword);
  EXPECT_TRUE(qv::backup::open_backup(samples().encrypted, fixture::kSamplePassword));
}

// Only the plain backup is compared. write_backup encrypts under freshly drawn random keys, so
// encrypted output cannot be expected to repeat.
TEST_F(SampleBackups, TheSameContentIsWrittenEveryTime) {
  fixture::TempDir again;
  const auto& first = samples();
  const auto second = fixture::write_sample_backups(again.path(), kQuick);
  // Every file of the plain backup, byte for byte.
  std::map<fs::path, qv::Bytes> files;
  for (const auto& e : fs::recursive_directory_iterator(first.plain)) {
    // Keyed by the path below the backup folder, since the two roots differ.
    if (e.is_regular_file()) files[fs::relative(e.path(), first.plain)] = fixture::read_bytes(e.path());
  }
  size_t compared = 0;
  for (const auto& e : fs::recursive_directory_iterator(second.plain)) {
    if (!e.is_regular_file()) continue;
    const fs::path rel = fs::relative(e.path(), second.plain);
    // Must stop the test here: files[rel] on the next line would insert an empty entry for an
    // unknown path and so spoil the count at the end.
    ASSERT_TRUE(files.count(rel)) << rel;
    // Compared inside EXPECT_TRUE so that a mismatch prints the path and not two whole files.
    EXPECT_TRUE(files[rel] == fixture::read_bytes(e.path())) << rel;
    ++compared;
  }
  // The loop finds files that are new or changed in the second run; equal counts then prove that
  // none of the first run's files is missing from it.
  EXPECT_EQ(compared, files.size());
}

// The same checks on the plain backup and on the encrypted copy.
class SampleBackupsOpened : public SampleBackups, public ::testing::WithParamInterface<bool> {
 protected:
  bool encrypted() const { return GetParam(); }
  // Both branches name members of the static samples, so the reference outlives the test object.
  const fs::path& folder() const { return encrypted() ? samples().encrypted : samples().plain; }
  std::optional<std::string_view> password() const {
    // The type is spelled out because the conditional needs one common type, and nullopt converts
    // to this optional but not to a string_view.
    return encrypted() ? std::optional<std::string_view>(fixture::kSamplePassword) : std::nullopt;
  }
};

// Walks chats, then messages, then reactions and attachments, adding to tallies that are compared
// after the loop with the counts the sample writer returned in contents.
TEST_P(SampleBackupsOpened, EveryConversationReadsWithItsFeatures) {
  auto backup = qv::backup::open_backup(folder(), password());
  ASSERT_TRUE(backup) << backup.error().describe();
  EXPECT_EQ(backup->info.device_name, encrypted() ? "Sample iPhone (encrypted)" : "Sample iPhone");
  EXPECT_EQ(backup->info.is_encrypted, encrypted());

  auto book = qv::addressbook::load_address_book(*backup);
  ASSERT_TRUE(book) << book.error().describe();
  // The address book is moved into the message database, so book must not be used after this line.
  auto db = messages::open_message_database(*backup, std::move(*book));
  ASSERT_TRUE(db) << db.error().describe();
  auto chats = messages::list_chats(*db);
  ASSERT_TRUE(chats) << chats.error().describe();
  const auto& contents = samples().contents;
  ASSERT_EQ(static_cast<int64_t>(chats->size()), contents.conversations);

  std::set<std::string> titles;
  std::set<qv::Service> services;
  int64_t listed = 0, deleted = 0, reactions = 0, removed = 0, attachments = 0, found_files = 0, pictures = 0;
  bool edited = false, unsent = false, emoji_reaction = false, group = false, all_deleted_chat = false;
  for (const qv::Chat& chat : *chats) {
    titles.insert(messages::chat_title(chat));
    services.insert(chat.service);
    group = group || chat.is_group;
    // The first condition keeps out a chat without messages, where 0 == 0 would count as all
    // deleted.
    all_deleted_chat = all_deleted_chat || (chat.deleted_count > 0 && chat.deleted_count == chat.message_count);
    auto list = messages::list_messages(*db, chat.rowid);
    ASSERT_TRUE(list) << messages::chat_title(chat) << ": " << list.error().describe();
    EXPECT_FALSE(list->empty()) << messages::chat_title(chat);
    listed += static_cast<int64_t>(list->size());
    for (const qv::Message& m : *list) {
      deleted += m.deleted_date ? 1 : 0;
      // The history holds the earlier texts only and m.text the current one, so two entries mean
      // three versions: 7, then 7:30 at the station, then 7:30 at the north entrance.
      if (m.edit_history.size() == 2) {
        edited = true;
        EXPECT_EQ(m.edit_history[0].text, "See you at 7");
        EXPECT_EQ(m.edit_history[1].text, "See you at 7:30 at the station");
        EXPECT_EQ(m.text, "See you at 7:30 at the north entrance");
        EXPECT_TRUE(m.date_edited);
      }
      if (m.has_unsent_part) {
        unsent = true;
        EXPECT_TRUE(m.date_retracted);
        EXPECT_FALSE(m.text);
      }
      for (const qv::Reaction& r : m.reactions) {
        ++reactions;
        // A withdrawn tapback is still in the list with removed set, so it counts towards
        // reactions as well.
        removed += r.removed ? 1 : 0;
        emoji_reaction = emoji_reaction || (r.kind == "emoji" && r.emoji == "🔥");
      }
      for (const qv::Attachment& a : m.attachments) {
        ++attachments;
        // Has to end the test when the path is absent, because the next line dereferences it.
        ASSERT_TRUE(a.device_path);
        auto entry = qv::backup::find_file(*backup, "MediaDomain", messages::attachment_relative_path(*a.device_path));
        // The result has two layers: the outer one fails when the lookup itself fails, the inner
        // one is empty when the backup has no such file. The second case is expected for some
        // samples and is settled by the found_files total.
        ASSERT_TRUE(entry) << entry.error().describe();
        if (!*entry) continue;
        ++found_files;
        if (a.mime_type && a.mime_type->starts_with("image/")) {
          auto bytes = qv::backup::read_file(*backup, **entry);
          ASSERT_TRUE(bytes) << bytes.error().describe();
          const fixture::PictureSize size = fixture::picture_size(*bytes);
          EXPECT_GT(size.width, 0) << a.filename;
          pictures += size.width > 0 && size.height > 0 ? 1 : 0;
        }
      }
    }
  }
  EXPECT_EQ(listed, contents.messages);
  EXPECT_EQ(deleted, contents.deleted_messages);
  EXPECT_EQ(reactions, contents.tapbacks);
  EXPECT_EQ(removed, 1);
  EXPECT_EQ(attachments, contents.attachments);
  // Attachment rows whose file is absent on purpose make up exactly the gap between the two
  // tallies.
  EXPECT_EQ(found_files, contents.attachments - contents.missing_attachment_files);
  EXPECT_GE(pictures, 5);
  EXPECT_TRUE(edited);
  EXPECT_TRUE(unsent);
  EXPECT_TRUE(emoji_reaction);
  EXPECT_TRUE(group);
  EXPECT_TRUE(all_deleted_chat);
  // Comparing whole sets also fails on a service that should not be there.
  EXPECT_EQ(services, (std::set<qv::Service>{qv::Service::IMessage, qv::Service::Sms, qv::Service::Rcs}));
  // Names come from the address book (a nickname too); unknown senders keep their number.
  for (const char* title : {"Family 👨‍👩‍👧", "Ann Lee", "José Álvarez", "Grandpa", "+15550109999", "72975",
                            "太郎 山田, 민준 김, Олег Петров"}) {
    EXPECT_TRUE(titles.count(title)) << title;
  }
}

TEST_P(SampleBackupsOpened, ContactsAndCallsRead) {
  auto backup = qv::backup::open_backup(folder(), password());
  ASSERT_TRUE(backup) << backup.error().describe();
  auto book = qv::addressbook::load_address_book(*backup);
  ASSERT_TRUE(book) << book.error().describe();
  EXPECT_EQ(static_cast<int64_t>(book->contacts.size()), samples().contents.contacts);
  const auto zoe = std::find_if(book->contacts.begin(), book->contacts.end(),
                                [](const qv::Contact& c) { return c.first == "Zoë"; });
  // Dereferencing end() would be undefined, so a contact that is not found ends the test here.
  ASSERT_NE(zoe, book->contacts.end());
  EXPECT_EQ(zoe->emails, std::vector<std::string>{"zoe.mueller@example.de"});
  const auto ben = std::find_if(book->contacts.begin(), book->contacts.end(),
                                [](const qv::Contact& c) { return c.last == "Carter"; });
  ASSERT_NE(ben, book->contacts.end());
  EXPECT_EQ(ben->phones.size(), 2u);
  EXPECT_EQ(ben->emails.size(), 2u);

  auto calls = qv::calls::read_call_history(*backup, *book);
  ASSERT_TRUE(calls) << calls.error().describe();
  EXPECT_EQ(static_cast<int64_t>(calls->size()), samples().contents.calls);
  int missed = 0, outgoing = 0, facetime = 0, named = 0;
  for (const qv::CallRecord& c : *calls) {
    // Missed means incoming and not answered; an outgoing call nobody picked up is left out.
    missed += !c.originated && !c.answered ? 1 : 0;
    outgoing += c.originated ? 1 : 0;
    facetime += c.service_provider == "com.apple.FaceTime" ? 1 : 0;
    named += c.contact_name ? 1 : 0;
    EXPECT_TRUE(c.date);
  }
  EXPECT_GT(missed, 0);
  EXPECT_GT(outgoing, 0);
  EXPECT_GT(facetime, 0);
  EXPECT_GT(named, 0);
  // Together with the check above, this shows that both matched and unmatched numbers occur.
  EXPECT_LT(named, static_cast<int>(calls->size()));  // some numbers are unknown

  auto count = qv::backup::count_files(*backup);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, samples().contents.catalogue_entries);
  auto domains = qv::backup::count_files_by_domain(*backup);
  ASSERT_TRUE(domains);
  EXPECT_GE(domains->size(), 8u);
}

TEST_P(SampleBackupsOpened, NothingIsLeftInTheTemporaryFolder) {
  {
    // The inner block destroys db, book and backup in reverse order before the folder is looked
    // at, so what is checked is their clean-up and not files still in use.
    auto backup = qv::backup::open_backup(folder(), password());
    ASSERT_TRUE(backup);
    auto book = qv::addressbook::load_address_book(*backup);
    ASSERT_TRUE(book);
    auto db = messages::open_message_database(*backup, std::move(*book));
    ASSERT_TRUE(db);
  }
  EXPECT_EQ(temp_root_.leftovers(), std::vector<std::string>{});
}

// The parameter is the encrypted() flag, and the lambda puts Plain or Encrypted into the test name
// in place of an index.
INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, SampleBackupsOpened, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plain"; });

}  // namespace
