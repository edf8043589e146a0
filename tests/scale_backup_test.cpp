// The benchmarks' generated backups read back through the core as the
// generator says: every conversation, message, tapback, deleted and edited
// message, attachment file, contact, call and catalogue entry.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "fixture.h"
#include "fixture_scale.h"
#include "qv/addressbook.h"
#include "qv/backup.h"
#include "qv/calls.h"
#include "qv/messages.h"
#include "test_env.h"

namespace fs = std::filesystem;
namespace fixture = qv::fixture;
namespace messages = qv::messages;

namespace {

// Small enough to run quickly, yet with 600 rows the intervals of 7, 11 and 50 each come round
// several times, so every kind of row turns up.
fixture::ScaleSpec small_spec() {
  fixture::ScaleSpec spec;
  spec.conversations = 12;
  // Counts message rows with tapbacks included: ReadsBackAsWritten checks that listed messages and
  // tapbacks add up to this number.
  spec.messages = 600;
  spec.tapback_every = 7;
  spec.deleted_every = 11;
  spec.edited_every = 50;
  spec.attachments = 40;
  spec.contacts = 20;
  spec.calls = 30;
  spec.catalogue_files = 25;
  spec.file_bytes = 300;
  return spec;
}

struct Read {
  // Keyed by ROWID so that the comparison with the generator does not depend on the order in which
  // list_chats returns the chats.
  std::map<int64_t, int64_t> listed;  // per chat ROWID
  int64_t deleted = 0, edited = 0, reactions = 0, attachments = 0, files = 0, named_chats = 0;
};

// Uses EXPECT with early returns because the ASSERT macros only work in functions returning void.
// After a failure the caller gets whatever was tallied so far.
Read read_all(qv::backup::Backup& backup) {
  Read r;
  auto book = qv::addressbook::load_address_book(backup);
  EXPECT_TRUE(book) << book.error().describe();
  // Without a book the reading goes on with an empty one, so message failures still show up in the
  // same run. A loaded book is moved and must not be used again.
  auto db = messages::open_message_database(backup, book ? std::move(*book) : qv::AddressBook{});
  EXPECT_TRUE(db) << db.error().describe();
  if (!db) return r;
  auto chats = messages::list_chats(*db);
  EXPECT_TRUE(chats) << chats.error().describe();
  if (!chats) return r;
  for (const qv::Chat& chat : *chats) {
    // Looks at the first participant only, and the emptiness test has to come before the index.
    r.named_chats += !chat.participants.empty() && chat.participants[0].contact_name ? 1 : 0;
    auto list = messages::list_messages(*db, chat.rowid);
    EXPECT_TRUE(list) << list.error().describe();
    if (!list) continue;
    r.listed[chat.rowid] = static_cast<int64_t>(list->size());
    for (const qv::Message& m : *list) {
      r.deleted += m.deleted_date ? 1 : 0;
      // Two earlier texts besides the current one, the same shape the sample backups use for an
      // edited message.
      r.edited += m.edit_history.size() == 2 ? 1 : 0;
      r.reactions += static_cast<int64_t>(m.reactions.size());
      for (const qv::Attachment& a : m.attachments) {
        ++r.attachments;
        auto entry = qv::backup::find_file(backup, "MediaDomain", messages::attachment_relative_path(*a.device_path));
        EXPECT_TRUE(entry);
        if (entry && *entry) {
          // A file counts only when its catalogue size equals the size in the attachment row; a
          // missing entry adds nothing.
          r.files += static_cast<int64_t>((*entry)->size) == a.total_bytes ? 1 : 0;
          if (r.files == 1) {  // one is read whole (decrypted when the backup is encrypted)
            auto bytes = qv::backup::read_file(backup, **entry);
            EXPECT_TRUE(bytes) << bytes.error().describe();
            // A failed read gives -1, which no real file size can equal.
            EXPECT_EQ(bytes ? static_cast<int64_t>(bytes->size()) : -1, a.total_bytes);
          }
        }
      }
    }
  }
  return r;
}

class ScaleBackupTest : public ::testing::TestWithParam<bool> {
 protected:
  // Built before temp_root_, so the backup folder is created while TMPDIR still has its outer
  // value.
  fixture::TempDir dir_;
  fixture::ScopedTempRoot temp_root_;
};

TEST_P(ScaleBackupTest, ReadsBackAsWritten) {
  fixture::ScaleSpec spec = small_spec();
  // Plain runs leave the password as it is in the spec. The same optional goes to the writer and
  // to open_backup, so the two cannot disagree.
  if (GetParam()) spec.password = "scale";
  const auto made = fixture::write_scale_backup(dir_.path(), spec);
  EXPECT_EQ(made.folder.filename(), fixture::scale_folder_name(spec));
  EXPECT_EQ(made.message_rows, 600);
  EXPECT_EQ(made.attachments, 40);
  EXPECT_EQ(made.attachment_files, 40);

  auto backup = qv::backup::open_backup(made.folder, spec.password);
  ASSERT_TRUE(backup) << backup.error().describe();
  EXPECT_EQ(backup->info.is_encrypted, GetParam());
  const Read r = read_all(*backup);
  // Stops on a different number of chats before the loop calls at(), which throws for an unknown
  // ROWID.
  ASSERT_EQ(r.listed.size(), made.chats.size());
  for (size_t i = 0; i < made.chats.size(); ++i) {
    EXPECT_EQ(r.listed.at(made.chats[i]), made.listed_per_chat[i]) << "chat " << made.chats[i];
  }
  // Tapbacks are stored as message rows of their own but read back as reactions on other messages,
  // so the two counts together give all 600 rows.
  EXPECT_EQ(made.listed_messages + made.tapbacks, made.message_rows);
  // The checks for more than zero keep the equalities from passing as 0 == 0 when the generator
  // makes none of a kind.
  EXPECT_GT(made.tapbacks, 0);
  EXPECT_EQ(r.reactions, made.tapbacks);
  EXPECT_GT(made.deleted_messages, 0);
  EXPECT_EQ(r.deleted, made.deleted_messages);
  EXPECT_GT(made.edited_messages, 0);
  EXPECT_EQ(r.edited, made.edited_messages);
  EXPECT_EQ(r.attachments, made.attachments);
  EXPECT_EQ(r.files, made.attachment_files);
  EXPECT_EQ(r.named_chats, static_cast<int64_t>(made.chats.size()));  // every first participant has a contact

  auto book = qv::addressbook::load_address_book(*backup);
  ASSERT_TRUE(book);
  EXPECT_EQ(static_cast<int64_t>(book->contacts.size()), made.contacts);
  auto calls = qv::calls::read_call_history(*backup, *book);
  ASSERT_TRUE(calls);
  EXPECT_EQ(static_cast<int64_t>(calls->size()), made.calls);
  auto count = qv::backup::count_files(*backup);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, made.catalogue_entries);
  // Adds up to 68: 40 attachment files and 25 catalogue_files from the spec, and three single
  // entries.
  EXPECT_EQ(made.catalogue_entries, 1 + 40 + 1 + 1 + 25);
  // Only the backup folder is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, ScaleBackupTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plain"; });

TEST(ScaleBackup, TheSameSpecWritesTheSameFiles) {
  fixture::TempDir a, b;
  fixture::ScaleSpec spec = small_spec();
  // Generating picture contents brings those bytes into the comparison too.
  spec.catalogue_contents = fixture::ScaleFiles::Pictures;
  const auto first = fixture::write_scale_backup(a.path(), spec);
  const auto second = fixture::write_scale_backup(b.path(), spec);
  size_t compared = 0;
  for (const auto& e : fs::recursive_directory_iterator(first.folder)) {
    if (!e.is_regular_file()) continue;
    const fs::path other = second.folder / fs::relative(e.path(), first.folder);
    ASSERT_TRUE(fs::exists(other)) << other;
    EXPECT_TRUE(fixture::read_bytes(e.path()) == fixture::read_bytes(other)) << other;
    ++compared;
  }
  // Guards against a walk that found little or nothing to compare: the spec asks for 40
  // attachments and 25 further files.
  EXPECT_GT(compared, 60u);
}

TEST(ScaleBackup, ConversationSizesCanBeGivenOneByOne) {
  fixture::TempDir dir;
  fixture::ScopedTempRoot temp_root;
  fixture::ScaleSpec spec;
  // One size per conversation, 465 messages in total, with a conversation of none among them.
  spec.messages_per_conversation = {400, 5, 0, 60};
  // Zero switches a kind of row off. Without tapbacks each conversation lists exactly the number
  // given for it.
  spec.tapback_every = 0;
  spec.schema = fixture::SmsSchema::Ios13;
  spec.edited_every = 0;
  spec.deleted_every = 0;
  spec.attachments = 10;
  // Attachment rows are written without their files, so reading finds 10 attachments and no
  // matching file.
  spec.attachment_files = fixture::ScaleFiles::None;
  const auto made = fixture::write_scale_backup(dir.path(), spec);
  EXPECT_EQ(made.listed_per_chat, (std::vector<int64_t>{400, 5, 0, 60}));
  EXPECT_EQ(made.attachment_files, 0);

  auto backup = qv::backup::open_backup(made.folder, std::nullopt);
  ASSERT_TRUE(backup) << backup.error().describe();
  const Read r = read_all(*backup);
  // The empty conversation is found too, because read_all stores an entry for each list it reads,
  // even one of length 0.
  for (size_t i = 0; i < made.chats.size(); ++i) EXPECT_EQ(r.listed.at(made.chats[i]), made.listed_per_chat[i]);
  EXPECT_EQ(r.attachments, 10);
  EXPECT_EQ(r.files, 0);
}

// Only the schema is changed here, so the spec's defaults must ask for something Ios13 has no
// place for. The test above is accepted with the same schema after setting edits and deletions to
// zero.
TEST(ScaleBackup, TheOlderSchemaRefusesWhatItCannotHold) {
  fixture::TempDir dir;
  fixture::ScaleSpec spec;
  spec.schema = fixture::SmsSchema::Ios13;
  EXPECT_THROW(fixture::write_scale_backup(dir.path(), spec), std::invalid_argument);
}

}  // namespace
