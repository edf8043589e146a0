// Opening the message database and listing conversations; Apple time,
// chat titles and service names.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <map>
#include <filesystem>

#include <fmt/format.h>

#include "fixture.h"
#include "fixture_sms.h"
#include "qv/addressbook.h"
#include "qv/messages.h"
#include "test_env.h"

// The fixture specs are written with designated initializers that name only
// what a test cares about; g++ 12 warns about the fields left out.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace fs = std::filesystem;
using qv::AddressBook;
using qv::Chat;
using qv::CoreError;
using qv::MessageDatabase;
using qv::Service;
using qv::fixture::SmsChatSpec;
using qv::fixture::SmsDb;
using qv::fixture::SmsMessageSpec;
using qv::fixture::SmsOptions;
using qv::fixture::SmsSchema;
namespace messages = qv::messages;

namespace {

// Turns a time into text so that a test can compare it whole and a failure reads plainly. The
// fraction is added only when it isn't zero and is padded to nine digits: 1 ns past the second
// ends in ".000000001", while a whole second has no fraction at all.
std::string utc(const std::optional<qv::Timestamp>& t) {
  if (!t) return "absent";
  std::string s = qv::format_utc(*t, "%Y-%m-%d %H:%M:%S");
  if (t->nanos() != 0) s += fmt::format(".{:09}", t->nanos());
  return s;
}

// Keys go through the same normalization the address book uses, so a test may write a handle in a
// loose form. When two entries normalize to one key, the later name replaces the earlier.
AddressBook book_with(std::initializer_list<std::pair<std::string, std::string>> names) {
  AddressBook book;
  for (const auto& [handle, name] : names) book.names_by_handle[qv::addressbook::normalize_handle(handle)] = name;
  return book;
}

// A backup holding one sms.db, opened; the program's temporary folder is a
// fresh one so a test can look for leftovers.
class MessageDbTest : public ::testing::Test {
 protected:
  // Writes the backup, opens it, then opens its message database, and keeps both in the fixture
  // because the caller gets only a reference. That reference holds until the next call or the end
  // of the test. The checks are EXPECT and not ASSERT because ASSERT returns without a value,
  // which a function returning a reference can't do.
  MessageDatabase& open(SmsDb& sms, AddressBook book = {}, qv::fixture::BackupSpec spec = {}) {
    folder_ = qv::fixture::write_sms_backup(tmp_.path(), "backup", sms, std::move(spec));
    auto backup = qv::backup::open_backup(folder_, password_);
    EXPECT_TRUE(backup) << backup.error().describe();
    backup_.emplace(std::move(*backup));
    auto db = messages::open_message_database(*backup_, std::move(book));
    EXPECT_TRUE(db) << db.error().describe();
    db_.emplace(std::move(*db));
    return *db_;
  }

  // On failure this records the error and returns an empty list, so a caller that goes on to index
  // the list should first assert its size. The database stays open in db_ afterwards.
  std::vector<Chat> chats(SmsDb& sms, AddressBook book = {}) {
    auto list = messages::list_chats(open(sms, std::move(book)));
    EXPECT_TRUE(list) << list.error().describe();
    return list ? *list : std::vector<Chat>{};
  }

  // The order of these members matters. They are destroyed in reverse, so the database goes before
  // the backup it was opened from, and both go before the temporary folders that hold their files.
  qv::fixture::ScopedTempRoot temp_root_;
  qv::fixture::TempDir tmp_;
  fs::path folder_;
  std::optional<std::string> password_;
  std::optional<qv::backup::Backup> backup_;
  std::optional<MessageDatabase> db_;
};

}  // namespace

// Times count from 2001-01-01 UTC, and the size of the number decides its unit: up to 100000000000
// either side of zero it is seconds, beyond that nanoseconds. Zero means no date. A negative
// nanosecond value reads only when it is a whole number of seconds, so -200000000000 is 200
// seconds before 2001 while -100000000001 gives nothing.
TEST(AppleTime, SecondsNanosecondsAndExtremes) {
  struct Case {
    int64_t value;
    const char* expected;
  };
  const Case cases[] = {
      {0, "absent"},
      {1, "2001-01-01 00:00:01"},
      {700000000, "2023-03-08 20:26:40"},
      {100000000000, "5169-11-16 09:46:40"},                     // the largest value read as seconds
      {100000000001, "2001-01-01 00:01:40.000000001"},          // the smallest read as nanoseconds
      {700000000123456789, "2023-03-08 20:26:40.123456789"},
      {-1500000000, "1953-06-20 21:20:00"},
      {-100000000001, "absent"},                                // nanoseconds, not whole seconds
      {-200000000000, "2000-12-31 23:56:40"},                   // nanoseconds, whole seconds
      {INT64_MAX, "2293-04-11 23:47:16.854775807"},
      {INT64_MIN, "absent"},                                    // -...808 ns past a whole second
      {INT64_MIN + 854775808, "1708-09-22 00:12:44"},           // the lowest whole second
  };
  // The raw value is printed with a mismatch, since several cases share the expected text "absent"
  // and could not be told apart by it.
  for (const Case& c : cases) EXPECT_EQ(utc(messages::apple_time_to_utc(c.value)), c.expected) << c.value;

  // The lowest value still read as seconds. It falls thousands of years before 2001, ahead of year
  // 1, so the check compares Unix seconds instead of a formatted date; 978307200 is 2001-01-01 in
  // Unix time.
  auto far_past = messages::apple_time_to_utc(-100000000000);
  ASSERT_TRUE(far_past);
  EXPECT_EQ(far_past->unix_seconds(), 978307200 - 100000000000);
}

// The whole name has to match, with only ASCII case ignored. Nothing is trimmed and no prefix is
// accepted, so " sms" and "RCSx" both give Other, as do an empty and an absent name.
TEST(ParseService, NamesInAnyAsciiCaseOnly) {
  EXPECT_EQ(messages::parse_service("iMessage"), Service::IMessage);
  EXPECT_EQ(messages::parse_service("IMESSAGE"), Service::IMessage);
  EXPECT_EQ(messages::parse_service("SMS"), Service::Sms);
  EXPECT_EQ(messages::parse_service("rcs"), Service::Rcs);
  EXPECT_EQ(messages::parse_service("RCS"), Service::Rcs);
  EXPECT_EQ(messages::parse_service(""), Service::Other);
  EXPECT_EQ(messages::parse_service(std::nullopt), Service::Other);
  EXPECT_EQ(messages::parse_service(" sms"), Service::Other);
  EXPECT_EQ(messages::parse_service("RCSx"), Service::Other);
  EXPECT_EQ(messages::parse_service("iMessageLite"), Service::Other);
}

// The title comes from the first source that has something to show: a display name that isn't
// blank, then the participants joined by ", ", then the identifier. The chat is built up in steps
// so that each source in turn takes over from the one below it.
TEST(ChatTitle, DisplayNameThenParticipantsThenIdentifier) {
  Chat chat;
  chat.identifier = "chat123";
  EXPECT_EQ(messages::chat_title(chat), "chat123");

  // One participant has a contact name and the other has none, so the joined title has to mix a
  // name with a bare handle.
  chat.participants.push_back({1, "+15550100001", Service::IMessage, "Ann Lee"});
  chat.participants.push_back({2, "bob@example.com", Service::IMessage, std::nullopt});
  chat.display_name = "  \u3000 ";  // blanks only, U+3000 included
  EXPECT_EQ(messages::chat_title(chat), "Ann Lee, bob@example.com");

  // Blanks only decide whether the display name counts. Once it does, it is used as stored, with
  // its outer spaces kept.
  chat.display_name = " Trip ";
  EXPECT_EQ(messages::chat_title(chat), " Trip ");

  // With no name, participant or identifier the title is an empty string, so a caller that needs
  // visible text must supply its own.
  Chat unnamed;
  unnamed.display_name = "";
  EXPECT_EQ(messages::chat_title(unnamed), "");
}

// The catalogue lists only an unrelated file, so the failure comes from looking up the entry and
// not from SQLite. The error names the domain and path that were sought, and the digests show that
// the failed open left the backup folder as it was.
TEST_F(MessageDbTest, MissingFromTheCatalogueIsFileNotFound) {
  qv::fixture::BackupSpec spec;
  qv::fixture::FileSpec other;
  other.domain = "HomeDomain";
  other.relative_path = "Library/Other.db";
  other.contents = qv::fixture::to_bytes("x");
  spec.files.push_back(other);
  folder_ = qv::fixture::write_backup(tmp_.path(), "backup", spec);
  const std::string before = qv::fixture::folder_digest(folder_);
  auto backup = qv::backup::open_backup(folder_, std::nullopt);
  ASSERT_TRUE(backup);
  auto db = messages::open_message_database(*backup, AddressBook{});
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().kind(), CoreError::Kind::FileNotFound);
  EXPECT_EQ(db.error().describe(), "file not found in backup: HomeDomain Library/SMS/sms.db");
  EXPECT_EQ(qv::fixture::folder_digest(folder_), before);
}

// A plain backup's message database is read in place, and the database
// library follows links: a stored sms.db that is a link to another database
// of the computer counts as missing, as every stored file that is a link.
// (A link in the two-character folder leaves the file where the backup
// folder has none; one in the backup folder itself is named as missing.)
TEST_F(MessageDbTest, AStoredDatabaseThatIsALinkIsNotFound) {
  qv::fixture::SmsDb sms;
  sms.add_chat({.identifier = "someone"});
  folder_ = qv::fixture::write_sms_backup(tmp_.path(), "backup", sms);
  // The stored file is named by its id and lies in a subfolder named after the id's first two
  // characters.
  const std::string id = qv::fixture::file_id_for("HomeDomain", "Library/SMS/sms.db");
  const std::filesystem::path stored = folder_ / id.substr(0, 2) / id;
  ASSERT_TRUE(std::filesystem::is_regular_file(stored));
  // The real database is moved aside and stays valid, so both links below lead to a file SQLite
  // could read. A failure can then only come from the link itself.
  std::filesystem::rename(stored, tmp_ / "elsewhere.db");
  for (const std::filesystem::path& link : {stored, folder_ / id}) {
    std::filesystem::remove(stored);
    std::filesystem::create_symlink(tmp_ / "elsewhere.db", link);
    auto backup = qv::backup::open_backup(folder_, std::nullopt);
    ASSERT_TRUE(backup);
    auto db = messages::open_message_database(*backup, AddressBook{});
    ASSERT_FALSE(db);
    // Both places must fail, but at different stages. With the link in the two-character folder
    // the error comes from SQLite's attempt to open the file; with the link directly in the backup
    // folder it comes from finding the file in the backup.
    if (link == stored) {
      EXPECT_EQ(db.error().describe(), "sqlite error: unable to open database file");
    } else {
      EXPECT_EQ(db.error().describe(), "file not found in backup: HomeDomain Library/SMS/sms.db");
    }
    // Removing a symbolic link takes away the link and not its target, so elsewhere.db is still
    // there for the next pass.
    std::filesystem::remove(link);
  }
}

// Runs the same junk through both ways of opening. The plain backup's file is read where it lies,
// while the encrypted one is first decrypted to a temporary copy, which a failed open has to take
// away again.
TEST_F(MessageDbTest, AFileThatIsNotADatabaseFailsAndLeavesNothing) {
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    // Each pass gets its own folder because both write a backup under the same name.
    qv::fixture::TempDir tmp;
    qv::fixture::BackupSpec spec;
    if (encrypted) spec.password = "pw";
    qv::fixture::FileSpec junk;
    junk.domain = "HomeDomain";
    junk.relative_path = "Library/SMS/sms.db";
    // 4096 bytes of 'x' lack the header SQLite looks for at the start of a file, which is why the
    // error is "file is not a database" and not a failure to open it.
    junk.contents = qv::fixture::to_bytes(std::string(4096, 'x'));
    spec.files.push_back(junk);
    const fs::path folder = qv::fixture::write_backup(tmp.path(), "backup", spec);
    const std::string before = qv::fixture::folder_digest(folder);
    {
      // The inner block ends the backup's life, and with it the decrypted catalogue, before the
      // check below that the temporary folder is empty.
      auto backup = qv::backup::open_backup(folder, spec.password);
      ASSERT_TRUE(backup) << backup.error().describe();
      // Taken after the backup is open and before the database is, so any difference found later
      // comes from the failed database open alone.
      const auto catalogue_leftovers = temp_root_.leftovers();
      auto db = messages::open_message_database(*backup, AddressBook{});
      ASSERT_FALSE(db);
      EXPECT_EQ(db.error().kind(), CoreError::Kind::Sqlite);
      EXPECT_EQ(db.error().describe(), "sqlite error: file is not a database");
      // Only the backup's own decrypted catalogue folder remains.
      EXPECT_EQ(temp_root_.leftovers(), catalogue_leftovers);
    }
    EXPECT_TRUE(temp_root_.leftovers().empty());
    EXPECT_EQ(qv::fixture::folder_digest(folder), before);
  }
}

// An unencrypted database needs no temporary copy, even while it is open. The second digest is
// taken after the inner block has closed the database, so it also covers what closing might do to
// the folder.
TEST_F(MessageDbTest, PlainBackupIsReadInPlace) {
  SmsDb sms;
  sms.add_chat({.identifier = "x"});
  qv::fixture::TempDir tmp;
  const fs::path folder = qv::fixture::write_sms_backup(tmp.path(), "backup", sms);
  const std::string before = qv::fixture::folder_digest(folder);
  {
    auto backup = qv::backup::open_backup(folder, std::nullopt);
    ASSERT_TRUE(backup);
    auto db = messages::open_message_database(*backup, AddressBook{});
    ASSERT_TRUE(db) << db.error().describe();
    EXPECT_FALSE(db->temp_copy);
    EXPECT_TRUE(temp_root_.leftovers().empty());
    auto list = messages::list_chats(*db);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 1u);
  }
  EXPECT_EQ(qv::fixture::folder_digest(folder), before);
}

// Follows a decrypted copy through its life. Each open makes its own file, readable and writable
// by the owner only, and the file lasts exactly as long as the database object that owns it.
TEST_F(MessageDbTest, EncryptedBackupReadsAPrivateCopyThatGoesWithTheDatabase) {
  SmsDb sms;
  const int64_t ann = sms.add_handle("+15550100001");
  const int64_t chat = sms.add_chat({.identifier = "+15550100001", .participants = {ann}});
  sms.add_message(chat, {.text = "secret", .date = 700000000, .handle_id = ann});
  qv::fixture::BackupSpec spec;
  spec.password = "correct horse";
  qv::fixture::TempDir tmp;
  const fs::path folder = qv::fixture::write_sms_backup(tmp.path(), "backup", sms, spec);
  const std::string before = qv::fixture::folder_digest(folder);
  {
    auto backup = qv::backup::open_backup(folder, "correct horse");
    ASSERT_TRUE(backup) << backup.error().describe();
    auto first = messages::open_message_database(*backup, AddressBook{});
    ASSERT_TRUE(first) << first.error().describe();
    auto second = messages::open_message_database(*backup, AddressBook{});
    ASSERT_TRUE(second) << second.error().describe();
    ASSERT_TRUE(first->temp_copy);
    ASSERT_TRUE(second->temp_copy);
    // Two databases opened from one backup in one process must not share a file, or closing the
    // first would delete the copy the second is reading.
    EXPECT_NE(*first->temp_copy, *second->temp_copy);
    const std::string name = first->temp_copy->filename().string();
    EXPECT_TRUE(name.starts_with(fmt::format("quorvel-sms-{}", qv::platform::process_id()))) << name;
    EXPECT_TRUE(name.ends_with(".db")) << name;
    EXPECT_EQ(first->temp_copy->parent_path(), temp_root_.program_temp());
    // The mask keeps the nine read, write and execute bits, and these must be exactly 0600: any
    // access for group or others fails the check.
    EXPECT_EQ(fs::status(*first->temp_copy).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // Reading the text back shows that the copy holds the decrypted contents.
    auto list = messages::list_messages(*first, chat);
    ASSERT_TRUE(list) << list.error().describe();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].text, "secret");

    // Moving the database moves the ownership of its copy.
    const fs::path copy = *first->temp_copy;
    MessageDatabase moved = std::move(*first);
    // Assigning an error destroys the moved-from database held in first. It no longer owns the
    // copy, so the file must survive.
    first = qv::fail(CoreError::other("gone"));
    EXPECT_TRUE(fs::exists(copy));
    // The path is copied out beforehand because the next assignment destroys the object that holds
    // it.
    const fs::path other = *second->temp_copy;
    // Here nothing was moved away, so the same assignment destroys the real owner and its file
    // goes. The copy owned by moved stays until the end of the block.
    second = qv::fail(CoreError::other("gone"));
    EXPECT_FALSE(fs::exists(other));
    EXPECT_TRUE(fs::exists(copy));
  }
  EXPECT_TRUE(temp_root_.leftovers().empty());
  EXPECT_EQ(qv::fixture::folder_digest(folder), before);
}

// What decides is the file's own entry and not the backup as a whole: an unencrypted sms.db inside
// an encrypted backup is opened where it lies, with no temporary copy.
TEST_F(MessageDbTest, EncryptedBackupWithAKeylessEntryReadsInPlace) {
  SmsDb sms;
  sms.add_chat({.identifier = "x"});
  qv::fixture::BackupSpec spec;
  spec.password = "pw";
  spec.files.push_back(sms.file_spec());
  spec.files.back().encrypt = false;
  qv::fixture::TempDir tmp;
  const fs::path folder = qv::fixture::write_backup(tmp.path(), "backup", spec);
  auto backup = qv::backup::open_backup(folder, "pw");
  ASSERT_TRUE(backup) << backup.error().describe();
  // The encrypted backup's catalogue may already be in the temporary folder, so the later check
  // compares with this state and not with an empty folder.
  const auto before = temp_root_.leftovers();
  auto db = messages::open_message_database(*backup, AddressBook{});
  ASSERT_TRUE(db) << db.error().describe();
  EXPECT_FALSE(db->temp_copy);
  EXPECT_EQ(temp_root_.leftovers(), before);
}

// The catalogue has the entry but the folder lacks the file. The lookup therefore succeeds and the
// open fails, giving a Sqlite error where an uncatalogued file gives FileNotFound.
TEST_F(MessageDbTest, StoredFileMissingFromTheFolder) {
  SmsDb sms;
  qv::fixture::BackupSpec spec;
  spec.files.push_back(sms.file_spec());
  spec.files.back().store = false;
  folder_ = qv::fixture::write_backup(tmp_.path(), "backup", spec);
  auto backup = qv::backup::open_backup(folder_, std::nullopt);
  ASSERT_TRUE(backup);
  auto db = messages::open_message_database(*backup, AddressBook{});
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().kind(), CoreError::Kind::Sqlite);
  // A failed open must not create anything at the file's relative path inside the backup.
  EXPECT_FALSE(fs::exists(folder_ / "Library"));
}

TEST_F(MessageDbTest, HandlesAreReadOnceWithTheirContactNames) {
  // The NOT NULL constraints are dropped so that the rows with NULL below can be inserted.
  SmsDb sms({.not_null = false});
  const int64_t ann = sms.add_handle("+1 (555) 010-0001");
  const int64_t bob = sms.add_handle("Bob@Example.com", "SMS");
  const int64_t stranger = sms.add_handle("+15550109999", "RCS");
  // Of the four rows added by hand only 53 is kept. Row 50 has no id, row 51 has a byte (ff) that
  // never occurs in UTF-8, and row 52 has a blob for its service. A NULL service is no obstacle
  // and reads as Other. With the three ordinary handles that makes four.
  sms.exec("INSERT INTO handle (ROWID, id, service) VALUES (50, NULL, 'iMessage')");
  sms.exec("INSERT INTO handle (ROWID, id, service) VALUES (51, CAST(x'41ff42' AS TEXT), 'iMessage')");
  sms.exec("INSERT INTO handle (ROWID, id, service) VALUES (52, 'x@y.z', x'07')");
  sms.exec("INSERT INTO handle (ROWID, id, service) VALUES (53, 'nobody', NULL)");
  // The book's spellings differ from the stored ones on purpose: "5550100001" has to match "+1
  // (555) 010-0001", and the mail address has to match whatever its case.
  MessageDatabase& db = open(sms, book_with({{"5550100001", "Ann Lee"}, {"bob@example.com", "Bob"}}));
  ASSERT_EQ(db.handles.size(), 4u);
  EXPECT_EQ(db.handles.at(ann).contact_name, "Ann Lee");
  EXPECT_EQ(db.handles.at(ann).id, "+1 (555) 010-0001");
  EXPECT_EQ(db.handles.at(ann).service, Service::IMessage);
  EXPECT_EQ(db.handles.at(bob).contact_name, "Bob");
  EXPECT_EQ(db.handles.at(bob).service, Service::Sms);
  EXPECT_EQ(db.handles.at(stranger).contact_name, std::nullopt);
  EXPECT_EQ(db.handles.at(stranger).service, Service::Rcs);
  EXPECT_EQ(db.handles.at(53).service, Service::Other);
  EXPECT_TRUE(db.message_columns.contains("date_edited"));
  EXPECT_TRUE(db.message_columns.contains("attributedBody"));
}

// The count is of join rows, whatever they name; only rows naming a
// message give a date, and a chat_id that is not a whole number names no
// chat.
TEST_F(MessageDbTest, EveryJoinRowCountsAndOnlyMessagesGiveADate) {
  SmsDb sms;
  const int64_t chat = sms.add_chat({.identifier = "+15550100001"});
  const int64_t other = sms.add_chat({.identifier = "+15550100002"});
  sms.add_message(chat, {.text = "a", .date = 600000000});
  sms.add_message(other, {.text = "b", .date = 600000100});
  // The first chat gets three more rows, naming an unknown message, a text and NULL, so its count
  // is 1 + 3 = 4. The last row's chat_id is a text such as 'x2', so the second chat stays at 1.
  // Neither date changes.
  for (const std::string& row : {fmt::format("{}, 999999", chat), fmt::format("{}, 'abc'", chat),
                                fmt::format("{}, NULL", chat), fmt::format("'x{}', 1", other)}) {
    sms.exec(fmt::format("INSERT INTO chat_message_join (chat_id, message_id) VALUES ({})", row));
  }
  // Keyed by identifier so that the check doesn't depend on the order of the list.
  std::map<std::string, std::pair<int64_t, std::string>> got;
  for (const Chat& c : chats(sms)) got[c.identifier] = {c.message_count, utc(c.last_message_date)};
  EXPECT_EQ(got, (std::map<std::string, std::pair<int64_t, std::string>>{
                     {"+15550100001", {4, "2020-01-06 10:40:00"}}, {"+15550100002", {1, "2020-01-06 10:41:40"}}}));
}

// This older schema has no table of recently deleted messages. Listing must still work, with a
// deleted count of 0, and the set of message columns must reflect the schema that is really there.
TEST_F(MessageDbTest, ChatsWithoutTheRecoverableTableCountLiveMessagesOnly) {
  SmsDb sms({.schema = SmsSchema::Ios13});
  const int64_t chat = sms.add_chat({.identifier = "+15550100001"});
  sms.add_message(chat, {.text = "a", .date = 600000000});
  sms.add_message(chat, {.text = "b", .date = 600000100});
  MessageDatabase& db = open(sms);
  EXPECT_FALSE(messages::table_exists(db));
  auto list = messages::list_chats(db);
  ASSERT_TRUE(list) << list.error().describe();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].message_count, 2);
  EXPECT_EQ((*list)[0].deleted_count, 0);
  EXPECT_EQ(utc((*list)[0].last_message_date), "2020-01-06 10:41:40");
  EXPECT_FALSE(db.message_columns.contains("date_edited"));
}

TEST_F(MessageDbTest, RecentlyDeletedMessagesCountAndDate) {
  SmsDb sms;
  const int64_t chat = sms.add_chat({.identifier = "a"});
  sms.add_message(chat, {.text = "live", .date = 700000000});
  sms.add_deleted_message(chat, {.text = "gone", .date = 710000000}, 720000000);
  // This message is in both join tables, so it counts twice. Chat "a" has two live rows and two
  // deleted ones: 4 in all, 2 of them deleted.
  const int64_t both = sms.add_message(chat, {.text = "both", .date = 690000000});
  sms.join_recoverable(chat, both, 720000001);
  const int64_t only_deleted = sms.add_chat({.identifier = "b"});
  // A chat whose only message is deleted is still listed. Its date is the message's own, 100
  // seconds into 2001, and not the 200 given as the time of deletion.
  sms.add_deleted_message(only_deleted, {.text = "x", .date = 100}, 200);
  MessageDatabase& db = open(sms);
  EXPECT_TRUE(messages::table_exists(db));
  auto list = messages::list_chats(db);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].identifier, "a");
  EXPECT_EQ((*list)[0].message_count, 4);  // rows of both join tables
  EXPECT_EQ((*list)[0].deleted_count, 2);
  EXPECT_EQ(utc((*list)[0].last_message_date), "2023-07-02 14:13:20");  // the deleted one is newer
  EXPECT_EQ((*list)[1].message_count, 1);
  EXPECT_EQ((*list)[1].deleted_count, 1);
  EXPECT_EQ(utc((*list)[1].last_message_date), "2001-01-01 00:01:40");
}

TEST_F(MessageDbTest, GroupsParticipantsAndFields) {
  SmsDb sms;
  const int64_t ann = sms.add_handle("+15550100001");
  const int64_t bob = sms.add_handle("bob@example.com");
  // The four chats separate the two ways to be a group. This one has a single participant and is a
  // group by its style, 43; "two" has another style but two participants. "three" has no style and
  // one participant, and "four" names two handles that don't exist, so neither is a group.
  sms.add_chat({.guid = "g1", .identifier = "one", .style = 43, .participants = {ann}});
  sms.add_chat({.guid = "g2", .identifier = "two", .display_name = "", .service_name = "SMS", .style = 45,
                .participants = {bob, ann}});
  sms.add_chat({.guid = "g3", .identifier = "three", .service_name = std::nullopt, .style = std::nullopt,
                .participants = {ann}});
  // Participants whose handles are missing from the handle table.
  sms.add_chat({.guid = "g4", .identifier = "four", .participants = {77, 78}});
  auto list = chats(sms, book_with({{"+15550100001", "Ann"}}));
  ASSERT_EQ(list.size(), 4u);
  // Looks chats up by guid, since this test isn't about their order. The guid must be in the list,
  // which the size check above is there to establish.
  auto find = [&](const std::string& guid) {
    return *std::find_if(list.begin(), list.end(), [&](const Chat& c) { return c.guid == guid; });
  };
  const Chat one = find("g1"), two = find("g2"), three = find("g3"), four = find("g4");
  EXPECT_TRUE(one.is_group);
  EXPECT_TRUE(two.is_group);
  EXPECT_FALSE(three.is_group);
  EXPECT_FALSE(four.is_group);
  ASSERT_EQ(two.participants.size(), 2u);
  // The rows come back in the order of the join table's (chat_id,
  // handle_id) index, whatever order they were added in.
  EXPECT_EQ(two.participants[0].contact_name, "Ann");
  EXPECT_EQ(two.participants[1].id, "bob@example.com");
  // An empty display name stays distinct from an absent one in the chat, yet the title check below
  // shows that both are passed over.
  EXPECT_EQ(two.display_name, "");
  EXPECT_EQ(two.service, Service::Sms);
  EXPECT_EQ(three.service, Service::Other);
  EXPECT_EQ(one.service, Service::IMessage);
  EXPECT_TRUE(four.participants.empty());
  EXPECT_EQ(messages::chat_title(four), "four");
  EXPECT_EQ(messages::chat_title(two), "Ann, bob@example.com");
  EXPECT_EQ(four.message_count, 0);
  EXPECT_FALSE(four.last_message_date);
}

TEST_F(MessageDbTest, UnreadableChatRowsAreLeftOut) {
  // Without the constraints a NULL guid and a NULL identifier can be stored, which the rows below
  // need.
  SmsDb sms({.not_null = false});
  const int64_t ann = sms.add_handle("+15550100001");
  sms.add_chat({.guid = "good", .identifier = "a", .participants = {ann}});
  sms.exec("INSERT INTO chat (guid, chat_identifier) VALUES (NULL, 'null guid')");
  // The byte c3 opens a two-byte UTF-8 character that never follows, so this identifier can't be
  // read as text. The row after it fails for another reason: its style is not a whole number.
  sms.exec("INSERT INTO chat (guid, chat_identifier) VALUES ('bad-utf8', CAST(x'c3' AS TEXT))");
  sms.exec("INSERT INTO chat (guid, chat_identifier, style) VALUES ('real-style', 'r', 43.5)");
  sms.exec("INSERT INTO chat (guid, chat_identifier) VALUES ('null-identifier', NULL)");
  // Participant rows that do not read.
  sms.exec("INSERT INTO chat_handle_join (chat_id, handle_id) VALUES (1, 'x'), (1, NULL)");
  auto list = chats(sms);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].guid, "good");
  EXPECT_EQ(list[0].participants.size(), 1u);
  // A NULL identifier doesn't drop the chat but reads as an empty string, unlike a NULL guid.
  EXPECT_EQ(list[1].guid, "null-identifier");
  EXPECT_EQ(list[1].identifier, "");
}

// A chat's newest date is the greatest of its messages' dates as the
// database ranks values (numbers below text); only a whole number reads as
// a date, so a greater value of another kind makes the chat unreadable.
class NewestDate : public MessageDbTest, public ::testing::WithParamInterface<bool> {};

// With the message ROWIDs 1 to n, and spread far apart (negative ones too).
TEST_P(NewestDate, IsTheGreatestValueAndOnlyAWholeNumberReads) {
  SmsDb sms;
  struct Case {
    const char* identifier;
    std::vector<std::string> dates;  // SQL literals
    std::optional<int64_t> newest;   // nothing: the chat is left out
  };
  // NULL dates are ignored beside others: 5, 9 and NULL give 9. A real matters only when it is the
  // greatest, so 1.5 under 9 is harmless while 9.5 over 1 loses the chat. Text and blobs rank
  // above numbers and lose it too. With NULL alone the newest value is 0, which keeps the chat but
  // gives it no date.
  const Case cases[] = {
      {"whole numbers", {"5", "9", "NULL"}, 9},
      {"a real below them", {"9", "1.5"}, 9},
      {"a real above them", {"1", "9.5"}, std::nullopt},
      {"a text", {"5", "'x'"}, std::nullopt},
      {"a blob", {"5", "x'00'"}, std::nullopt},
      {"no date", {"NULL"}, 0},
  };
  for (const Case& c : cases) {
    const int64_t chat = sms.add_chat({.identifier = c.identifier});
    for (const std::string& date : c.dates) {
      const int64_t m = sms.add_message(chat, {.text = "x"});
      // The date is set by SQL because the cases need reals, texts, blobs and NULL as well as
      // whole numbers.
      sms.exec(fmt::format("UPDATE message SET date = {} WHERE ROWID = {}", date, m));
    }
  }
  // Both tables get the same one-to-one mapping, so each join row still finds its message. ROWID 1
  // becomes -5000000035, 6 becomes 0 and 7 becomes 1000000007.
  if (GetParam()) {
    for (const char* table : {"message", "chat_message_join"}) {
      sms.exec(fmt::format("UPDATE {} SET {} = ({} - 6) * 1000000007", table,
                           std::string_view(table) == "message" ? "ROWID" : "message_id",
                           std::string_view(table) == "message" ? "ROWID" : "message_id"));
    }
  }
  std::map<std::string, std::optional<qv::Timestamp>> got;
  for (const Chat& c : chats(sms)) got[c.identifier] = c.last_message_date;
  // A chat that is left out has no key here, while one without a date has a key with an empty
  // value. Comparing whole maps keeps the two apart.
  std::map<std::string, std::optional<qv::Timestamp>> expected;
  for (const Case& c : cases) {
    if (c.newest) expected[c.identifier] = messages::apple_time_to_utc(*c.newest);
  }
  EXPECT_EQ(got, expected);
}

INSTANTIATE_TEST_SUITE_P(DenseAndSparseRowids, NewestDate, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Sparse" : "Dense"; });

TEST_F(MessageDbTest, NewestFirstUndatedLastEqualDatesInStatementOrder) {
  SmsDb sms;
  // 300 chats: every third undated, the others in ten groups of equal dates.
  std::vector<std::string> expected_dated[10];
  std::vector<std::string> expected_undated;
  // The dated chats fall into ten groups of twenty. A list this long matters because an unstable
  // sort can keep a short one in order by chance.
  for (int i = 0; i < 300; ++i) {
    const std::string id = fmt::format("chat{:03}", i);
    const int64_t chat = sms.add_chat({.identifier = id});
    if (i % 3 == 0) {
      expected_undated.push_back(id);
      // Undated chats come in two kinds, those whose message has date 0 (chat000) and those with
      // no message at all (chat003). They must sort together, in the order they were added.
      if (i % 2 == 0) sms.add_message(chat, {.text = "undated", .date = 0});
    } else {
      sms.add_message(chat, {.text = "x", .date = 600000000 + (i % 10) * 1000});
      expected_dated[i % 10].push_back(id);
    }
  }
  auto list = chats(sms);
  std::vector<std::string> got;
  for (const Chat& c : list) got.push_back(c.identifier);
  std::vector<std::string> expected;
  // Group 9 has the newest date, so the groups are joined from 9 down to 0, each in the order its
  // chats were added. The list therefore begins with chat019 and chat029; chat009 is undated, as 9
  // is divisible by three.
  for (int g = 9; g >= 0; --g) expected.insert(expected.end(), expected_dated[g].begin(), expected_dated[g].end());
  expected.insert(expected.end(), expected_undated.begin(), expected_undated.end());
  EXPECT_EQ(got, expected);
}
