// The messages of a conversation: columns, text, senders, attachments,
// Recently Deleted rows and tapbacks.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "fixture.h"
#include "fixture_blobs.h"
#include "fixture_sms.h"
#include "qv/messages.h"
#include "test_env.h"

// The fixture specs are written with designated initializers that name only
// what a test cares about; g++ 12 warns about the fields left out.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace fs = std::filesystem;
using qv::AddressBook;
using qv::Bytes;
using qv::CoreError;
using qv::Message;
using qv::MessageDatabase;
using qv::Service;
using qv::fixture::SmsDb;
using qv::fixture::SmsMessageSpec;
using qv::fixture::SmsSchema;
namespace messages = qv::messages;
namespace fixture = qv::fixture;

namespace {

// A missing date becomes the word "absent", so a comparison with a formatted date fails with a
// readable message instead of needing a separate check.
std::string utc(const std::optional<qv::Timestamp>& t) {
  return t ? qv::format_utc(*t, "%Y-%m-%d %H:%M:%S") : "absent";
}

// "kind[ removed] by sender" for each reaction of a message.
std::vector<std::string> reactions_of(const Message& m) {
  std::vector<std::string> out;
  for (const auto& r : m.reactions) {
    // An emoji follows the sender after a space, and nothing is added without one. The reactions
    // stay in the order the message holds them, so comparing these strings checks the order too.
    out.push_back(fmt::format("{}{} by {}{}", r.kind, r.removed ? " removed" : "", r.sender,
                              r.emoji ? " " + *r.emoji : ""));
  }
  return out;
}

// Keeps the order of the list, so one comparison covers which messages are listed, how often, and
// in what order.
std::vector<std::string> guids_of(const std::vector<Message>& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m.guid);
  return out;
}

// Tests fill sms_ first and then call list(), which writes the rows into a backup folder, opens it
// and reads the conversation back. Rows have to be added before that call, because the folder is
// written from sms_ as it stands then. TearDown checks that reading left the folder as it was.
class MessageListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The address book that open() builds has a name for Ann's number and none for Bob's address,
    // so the two senders cover a label taken from the book and a label that stays the bare handle.
    ann_ = sms_.add_handle("+15550100001");
    bob_ = sms_.add_handle("bob@example.com", "SMS");
    chat_ = sms_.add_chat({.identifier = "+15550100001", .participants = {ann_, bob_}});
  }

  // Writes, opens and keeps the backup and the message database in the fixture. The reference it
  // returns is to db_, so it holds until TearDown or the next call.
  MessageDatabase& open() {
    AddressBook book;
    // The key lacks the "+1" that Ann's handle is stored with. A test that expects "Ann Lee"
    // therefore also depends on the two forms of the number being matched.
    book.names_by_handle["5550100001"] = "Ann Lee";
    folder_ = fixture::write_sms_backup(tmp_.path(), "backup", sms_);
    // Taken before anything opens the folder, so that TearDown compares against the state just
    // after writing.
    digest_ = fixture::folder_digest(folder_);
    auto backup = qv::backup::open_backup(folder_, std::nullopt);
    EXPECT_TRUE(backup) << backup.error().describe();
    // The backup moves into its member before the message database is opened from it, so the
    // database is opened on the object that stays alive beside it, not on a local one that ends
    // with this call.
    backup_.emplace(std::move(*backup));
    auto db = messages::open_message_database(*backup_, std::move(book));
    EXPECT_TRUE(db) << db.error().describe();
    db_.emplace(std::move(*db));
    return *db_;
  }

  // Zero stands for chat_, since a default argument cannot name a member of the object. A failed
  // read is recorded and gives an empty list, because gtest's ASSERT macros cannot be used in a
  // function that returns a value.
  std::vector<Message> list(int64_t chat = 0) {
    auto r = messages::list_messages(open(), chat == 0 ? chat_ : chat);
    EXPECT_TRUE(r) << r.error().describe();
    return r ? *r : std::vector<Message>{};
  }

  void TearDown() override {
    // The database goes before the backup it was opened from, and both go before the digest is
    // taken, so the comparison also covers anything that closing them does to the folder.
    db_.reset();
    backup_.reset();
    // The path is empty in a test that keeps its folders to itself, such as the one that writes a
    // backup per case; there is then no digest to compare with.
    if (!folder_.empty()) {
      EXPECT_EQ(fixture::folder_digest(folder_), digest_);
    }
    EXPECT_TRUE(temp_root_.leftovers().empty());
  }

  // Members are destroyed in reverse order, so the declarations matter: db_ ends before backup_,
  // both before the directory that holds their files, and the temporary root last.
  fixture::ScopedTempRoot temp_root_;
  fixture::TempDir tmp_;
  SmsDb sms_;
  int64_t ann_ = 0, bob_ = 0, chat_ = 0;
  // Set together, either by open() or by a test that writes a database of its own. Setting both is
  // what makes TearDown check that folder.
  fs::path folder_;
  std::string digest_;
  std::optional<qv::backup::Backup> backup_;
  std::optional<MessageDatabase> db_;
};

// Uses the same fixture under a suite name of its own. Its test builds a separate database with
// the older schema and sets folder_ and digest_ itself, as it does not go through open().
class OldSchemaListTest : public MessageListTest {};

}  // namespace

TEST_F(MessageListTest, EveryColumnReadsIntoItsField) {
  // Part 0 has three versions, and the last is the current text. The history expected below
  // therefore holds two entries, "First" and "Second". The unsent part 1 is what sets
  // has_unsent_part.
  const Bytes summary = fixture::message_summary_info(
      {.edited_parts = {{"0", {{"First", 700000001.5}, {"Second", 700000002.0}, {"Now", 700000003.0}}}},
       .unsent_parts = std::vector<int64_t>{1}});
  // The values are chosen so that a field filled from the wrong column shows. The text has spaces
  // and an object placeholder around "Hello", the flags are a mix of true and false, and the dates
  // differ by seconds. Type 1999 lies just below the tapback range, so the row stays a message
  // although it names an associated guid.
  sms_.add_message(chat_, {.guid = "M1",
                           .text = "  Hello\uFFFC ",
                           .date = 700000000,
                           .handle_id = ann_,
                           .service = "SMS",
                           .subject = " ",
                           .message_summary_info = summary,
                           .associated_message_guid = "p:0/NOTHING",
                           .associated_message_type = 1999,
                           .thread_originator_guid = "M0",
                           .date_read = 700000010,
                           .date_delivered = 700000005,
                           .date_edited = 700000003,
                           .date_retracted = 700000004000000000,
                           .is_delivered = true,
                           .is_read = true,
                           .is_sent = false,
                           .was_data_detected = true,
                           .is_audio_message = true,
                           .item_type = 4,
                           .group_action_type = 1,
                           .error = 22,
                           .expressive_send_style_id = "com.apple.MobileSMS.expressivesend.loud",
                           .balloon_bundle_id = "com.apple.messages.URLBalloonProvider"});
  auto msgs = list();
  ASSERT_EQ(msgs.size(), 1u);
  const Message& m = msgs[0];
  EXPECT_EQ(m.guid, "M1");
  EXPECT_EQ(m.chat_rowid, chat_);
  // Stored dates count from 2001-01-01 UTC, so 700000000 seconds falls on this day in 2023, and
  // the dates below differ from it by the seconds added to that number.
  EXPECT_EQ(utc(m.date), "2023-03-08 20:26:40");
  EXPECT_EQ(utc(m.date_read), "2023-03-08 20:26:50");
  EXPECT_EQ(utc(m.date_delivered), "2023-03-08 20:26:45");
  EXPECT_EQ(utc(m.date_edited), "2023-03-08 20:26:43");
  // This column was stored in nanoseconds and the others in seconds. 700000004000000000 reads as
  // 700000004 s, four seconds after the message's date, so the unit is settled for each value by
  // itself.
  EXPECT_EQ(utc(m.date_retracted), "2023-03-08 20:26:44");
  EXPECT_FALSE(m.is_from_me);
  ASSERT_TRUE(m.sender);
  EXPECT_EQ(m.sender->contact_name, "Ann Lee");
  // The second argument is the label for the user's own messages. This message was received, so
  // the contact's name is used instead.
  EXPECT_EQ(messages::sender_label(m, "Me"), "Ann Lee");
  EXPECT_EQ(m.service, Service::Sms);
  // A subject of one space is kept as stored, whereas the text is cleaned of its surrounding
  // spaces and its placeholder.
  EXPECT_EQ(m.subject, " ");
  EXPECT_EQ(m.text, "Hello");
  EXPECT_FALSE(m.text_from_attributed_body);
  EXPECT_TRUE(m.is_delivered);
  EXPECT_TRUE(m.is_read);
  EXPECT_FALSE(m.is_sent);
  EXPECT_TRUE(m.was_data_detected);
  EXPECT_TRUE(m.is_audio_message);
  EXPECT_EQ(m.item_type, 4);
  EXPECT_EQ(m.group_action_type, 1);
  EXPECT_EQ(m.associated_message_type, 1999);
  EXPECT_EQ(m.associated_message_guid, "p:0/NOTHING");
  EXPECT_EQ(m.thread_originator_guid, "M0");
  EXPECT_EQ(m.error, 22);
  EXPECT_EQ(m.expressive_send_style_id, "com.apple.MobileSMS.expressivesend.loud");
  EXPECT_EQ(m.balloon_bundle_id, "com.apple.messages.URLBalloonProvider");
  ASSERT_EQ(m.edit_history.size(), 2u);
  EXPECT_EQ(m.edit_history[0].text, "First");
  EXPECT_EQ(m.edit_history[1].text, "Second");
  EXPECT_TRUE(m.has_unsent_part);
  EXPECT_FALSE(m.deleted_date);
  EXPECT_TRUE(m.reactions.empty());
  EXPECT_TRUE(m.attachments.empty());
}

TEST_F(OldSchemaListTest, MissingOptionalColumnsReadAsTheirFallbacks) {
  SmsDb old({.schema = SmsSchema::Ios13});
  const int64_t h = old.add_handle("+15550100001");
  const int64_t chat = old.add_chat({.identifier = "x", .participants = {h}});
  // Associated type 0 marks an ordinary message, so the guid "x" beside it does not make this row
  // a tapback.
  old.add_message(chat, {.guid = "A", .text = "first", .date = 600000000, .handle_id = h,
                         .associated_message_guid = "x", .associated_message_type = 0});
  old.add_message(chat, {.guid = "B", .date = 600000001, .is_from_me = true,
                         .attributed_body = fixture::attributed_body("from body")});
  // A like on message A. It folds into its target, which is why three stored rows give a list of
  // two.
  old.add_message(chat, {.date = 600000002, .handle_id = h, .associated_message_guid = "p:0/A",
                         .associated_message_type = 2001});
  folder_ = fixture::write_sms_backup(tmp_.path(), "old", old);
  digest_ = fixture::folder_digest(folder_);
  auto backup = qv::backup::open_backup(folder_, std::nullopt);
  ASSERT_TRUE(backup);
  auto db = messages::open_message_database(*backup, AddressBook{});
  ASSERT_TRUE(db) << db.error().describe();
  // A column the schema lacks becomes its fallback under the column's own name, and one it has
  // becomes a reference to the message table. A query built from these can read its result by the
  // same names under either schema.
  EXPECT_EQ(messages::column_expr(*db, "date_edited", "0"), "0 AS date_edited");
  EXPECT_EQ(messages::column_expr(*db, "message_summary_info", "NULL"), "NULL AS message_summary_info");
  EXPECT_EQ(messages::column_expr(*db, "date_read", "0"), "m.date_read");
  auto msgs = messages::list_messages(*db, chat);
  ASSERT_TRUE(msgs) << msgs.error().describe();
  ASSERT_EQ(msgs->size(), 2u);
  const Message& a = (*msgs)[0];
  EXPECT_EQ(a.text, "first");
  EXPECT_FALSE(a.date_edited);
  EXPECT_FALSE(a.date_retracted);
  EXPECT_FALSE(a.thread_originator_guid);
  EXPECT_TRUE(a.edit_history.empty());
  EXPECT_FALSE(a.has_unsent_part);
  EXPECT_FALSE(a.deleted_date);
  // The address book given here is empty, so the sender is shown by number.
  EXPECT_EQ(reactions_of(a), std::vector<std::string>{"like by +15550100001"});
  EXPECT_EQ((*msgs)[1].text, "from body");
  EXPECT_TRUE((*msgs)[1].text_from_attributed_body);
}

// The body is consulted when the text column is null or empty. A column that holds something wins,
// even if cleaning then leaves nothing of it.
TEST_F(MessageListTest, TextFromTheColumnOrTheAttributedBody) {
  struct Case {
    const char* guid;
    std::optional<std::string> text;
    std::optional<Bytes> body;
    std::optional<std::string> expected;
    // Tells whether the body could be decoded as the source, not whether it gave any text. A body
    // of replacement characters cleans to nothing and still expects true, while a truncated or
    // foreign body expects false.
    bool from_body;
  };
  const Case cases[] = {
      {"null text", std::nullopt, fixture::attributed_body("Hello there"), "Hello there", true},
      {"empty text", "", fixture::attributed_body("Hello there"), "Hello there", true},
      {"column wins", "Column", fixture::attributed_body("Body"), "Column", false},
      // A placeholder that cleans to nothing: the body is not consulted.
      {"placeholder", " \uFFFC ", fixture::attributed_body("Body"), std::nullopt, false},
      {"only replacement chars", std::nullopt, fixture::attributed_body("\uFFFD\uFFFD"), std::nullopt, true},
      {"invalid utf-8 in body", std::nullopt, fixture::attributed_body("a\xff" "b"), "ab", true},
      {"body trimmed", std::nullopt, fixture::attributed_body("\u3000 hi\u00A0"), "hi", true},
      {"empty body string", std::nullopt, fixture::attributed_body(""), std::nullopt, true},
      {"truncated body", std::nullopt,
       [] {
         // Half of a valid body: the start looks right but the string is cut off, and the test
         // expects no text rather than a fragment.
         Bytes b = fixture::attributed_body("A long enough text");
         b.resize(b.size() / 2);
         return b;
       }(),
       std::nullopt, false},
      {"foreign body", std::nullopt, fixture::to_bytes("bplist00 this is not a typedstream"), std::nullopt, false},
      {"short body", std::nullopt, Bytes{0x04, 0x0B}, std::nullopt, false},
      {"empty blob", std::nullopt, Bytes{}, std::nullopt, false},
      {"nothing", std::nullopt, std::nullopt, std::nullopt, false},
  };
  int64_t date = 700000000;
  // Dates rise by one per case, so the listing comes back in the order of the table and index i
  // means the same case in both.
  for (const Case& c : cases) {
    sms_.add_message(chat_, {.guid = c.guid, .text = c.text, .date = ++date, .attributed_body = c.body});
  }
  auto msgs = list();
  // A message whose text cannot be found is still listed; it only lacks text.
  ASSERT_EQ(msgs.size(), std::size(cases));
  for (size_t i = 0; i < msgs.size(); ++i) {
    SCOPED_TRACE(cases[i].guid);
    EXPECT_EQ(msgs[i].guid, cases[i].guid);
    EXPECT_EQ(msgs[i].text, cases[i].expected);
    EXPECT_EQ(msgs[i].text_from_attributed_body, cases[i].from_body);
  }
}

// A summary blob that cannot be parsed costs the message its edit history and unsent mark, not its
// place in the list. This differs from a column of the wrong type, which fails the whole read.
TEST_F(MessageListTest, MalformedSummaryInfoGivesNoHistory) {
  // Uncut, this blob would give one history entry, "a", and an unsent part. Both checks below
  // would therefore notice if the half that is left were taken at its word.
  Bytes truncated = fixture::message_summary_info({.edited_parts = {{"0", {{"a", 1.0}, {"b", 2.0}}}},
                                                   .unsent_parts = std::vector<int64_t>{0}});
  truncated.resize(truncated.size() / 2);
  sms_.add_message(chat_, {.guid = "truncated", .text = "x", .date = 1, .message_summary_info = truncated});
  sms_.add_message(chat_, {.guid = "foreign", .text = "x", .date = 2,
                           .message_summary_info = fixture::attributed_body("not a property list")});
  sms_.add_message(chat_, {.guid = "empty", .text = "x", .date = 3, .message_summary_info = Bytes{}});
  auto msgs = list();
  ASSERT_EQ(msgs.size(), 3u);
  for (const Message& m : msgs) {
    EXPECT_TRUE(m.edit_history.empty()) << m.guid;
    EXPECT_FALSE(m.has_unsent_part) << m.guid;
    EXPECT_EQ(m.text, "x");
  }
}

TEST_F(MessageListTest, SubjectsAndSenders) {
  // Carries Ann's handle although it is the user's own message, to show that the own-message flag
  // overrides the handle and leaves no sender. Its empty subject reads as absent.
  sms_.add_message(chat_, {.guid = "own", .date = 1, .is_from_me = true, .handle_id = ann_, .subject = ""});
  sms_.add_message(chat_, {.guid = "zero", .date = 2, .handle_id = 0});
  sms_.add_message(chat_, {.guid = "unknown id", .date = 3, .handle_id = 999});
  sms_.add_message(chat_, {.guid = "bob", .date = 4, .handle_id = bob_});
  // Written in SQL to store a real NULL in handle_id, beside the 0 and the 999 that matches no
  // handle; the three of them end up as "Unknown". The join must follow at once, as
  // last_insert_rowid() refers to the latest insert.
  sms_.exec("INSERT INTO message (guid, date, handle_id) VALUES ('null handle', 5, NULL)");
  sms_.exec(fmt::format("INSERT INTO chat_message_join (chat_id, message_id) VALUES ({}, last_insert_rowid())", chat_));
  auto msgs = list();
  ASSERT_EQ(msgs.size(), 5u);
  EXPECT_TRUE(msgs[0].is_from_me);
  EXPECT_FALSE(msgs[0].sender);
  EXPECT_FALSE(msgs[0].subject);
  std::vector<std::string> labels;
  for (const auto& m : msgs) labels.push_back(messages::sender_label(m, "Myself"));
  EXPECT_EQ(labels, (std::vector<std::string>{"Myself", "Unknown", "Unknown", "bob@example.com", "Unknown"}));
}

// The stored integers are compared without converting units. As a time, 150 s would fall between
// "early" at 100 and the ties at 200, but its stored value of 150000000000 puts "nanos" last. The
// ties at 200 keep the order in which they were inserted.
TEST_F(MessageListTest, OrderByDateThenRowid) {
  sms_.add_message(chat_, {.guid = "late", .date = 300});
  sms_.add_message(chat_, {.guid = "tie-1", .date = 200});
  sms_.add_message(chat_, {.guid = "early", .date = 100});
  sms_.add_message(chat_, {.guid = "tie-2", .date = 200});
  sms_.add_message(chat_, {.guid = "nanos", .date = 150000000000});  // 150 s in nanoseconds, sorted as stored
  const int64_t other = sms_.add_chat({.identifier = "other"});
  // Dated between the ties and "late", so it would show in the middle of the list if messages of
  // another chat got in.
  sms_.add_message(other, {.guid = "elsewhere", .date = 250});
  EXPECT_EQ(guids_of(list()), (std::vector<std::string>{"early", "tie-1", "tie-2", "late", "nanos"}));
}

// Rows stored in an order unlike their dates (a restored or merged history):
// the list, the reactions of a message and the choice between two messages
// of one guid all follow date order, undated rows first.
TEST_F(MessageListTest, RowsStoredOutOfDateOrderListAndFoldInDateOrder) {
  // Insertion order is nearly the reverse of date order, so rowid order cannot pass for date
  // order. The like at 250 is stored before the love at 150, and both before their target at 100.
  sms_.add_message(chat_, {.guid = "late", .date = 300});
  sms_.add_message(chat_, {.date = 250, .handle_id = bob_, .associated_message_guid = "p:0/T",
                           .associated_message_type = 2001});
  sms_.add_message(chat_, {.date = 150, .handle_id = ann_, .associated_message_guid = "p:0/T",
                           .associated_message_type = 2000});
  sms_.add_message(chat_, {.guid = "T", .text = "target", .date = 100});
  sms_.add_message(chat_, {.guid = "zero", .date = 0});
  // A NULL date sorts before 0 in SQLite. If the two were treated as equal, "zero" would come
  // first by its lower rowid, so the expected order tells them apart.
  sms_.exec("INSERT INTO message (guid, date) VALUES ('undated', NULL)");
  sms_.exec(fmt::format("INSERT INTO chat_message_join (chat_id, message_id) VALUES ({}, last_insert_rowid())",
                        chat_));
  const auto msgs = list();
  ASSERT_EQ(guids_of(msgs), (std::vector<std::string>{"undated", "zero", "T", "late"}));
  EXPECT_FALSE(msgs[0].date);
  // The love comes first because its date, 150, is earlier than the like's 250, though it was
  // stored later.
  EXPECT_EQ(reactions_of(msgs[2]), (std::vector<std::string>{"love by Ann Lee", "like by bob@example.com"}));
}

TEST_F(MessageListTest, RecentlyDeletedMessagesAreListedOnce) {
  sms_.add_message(chat_, {.guid = "live", .date = 100});
  // The last argument is the time of deletion, which is separate from the message's date: the list
  // is ordered by the date 200, and deleted_date is read from 700000000.
  sms_.add_deleted_message(chat_, {.guid = "deleted", .date = 200}, 700000000);
  const int64_t both = sms_.add_message(chat_, {.guid = "both", .date = 300});
  // This message is now joined to the chat both as a live and as a deleted one. It must appear
  // once, and with its deletion date.
  sms_.join_recoverable(chat_, both, 710000000);
  const int64_t other = sms_.add_chat({.identifier = "other"});
  sms_.join_recoverable(other, both, 720000000);  // deleted from another chat too
  auto msgs = list();
  ASSERT_EQ(guids_of(msgs), (std::vector<std::string>{"live", "deleted", "both"}));
  EXPECT_FALSE(msgs[0].deleted_date);
  EXPECT_EQ(utc(msgs[1].deleted_date), "2023-03-08 20:26:40");
  // 710000000 is the deletion recorded for this chat. The 720000000 recorded for the other chat
  // must neither replace it nor add a second row.
  EXPECT_EQ(utc(msgs[2].deleted_date), "2023-07-02 14:13:20");
}

// The display name is the last part of the path, split at either kind of slash. Without a path, or
// with an empty one, it is the transfer name, and failing that a name made from the rowid.
TEST_F(MessageListTest, AttachmentsInRowidOrderWithDisplayNames) {
  const int64_t m = sms_.add_message(chat_, {.guid = "M", .date = 1});
  const int64_t other = sms_.add_message(chat_, {.guid = "other", .date = 2});
  sms_.add_attachment(m, {.filename = "~/Library/SMS/Attachments/ab/11/GUID-1/IMG_1.HEIC", .mime_type = "image/heic",
                          .uti = "public.heic", .total_bytes = 12345, .is_sticker = true});
  sms_.add_attachment(m, {.filename = "C:\\Users\\x\\Pictures\\scan.png"});
  sms_.add_attachment(m, {.filename = "~/Library/SMS/Attachments/ab/11/"});
  sms_.add_attachment(m, {.filename = std::nullopt, .transfer_name = std::nullopt, .mime_type = std::nullopt,
                          .uti = std::nullopt});
  sms_.add_attachment(m, {.filename = "", .transfer_name = "From transfer.pdf"});
  sms_.add_attachment(m, {.filename = std::nullopt, .transfer_name = ""});
  sms_.add_attachment(m, {.filename = "plain.txt"});
  // Belongs to the second message and is added last, so the test also shows that attachments go to
  // the message they are joined to.
  sms_.add_attachment(other, {.filename = "/var/mobile/Library/SMS/Attachments/cd/22/G/voice.caf"});
  auto msgs = list();
  ASSERT_EQ(msgs.size(), 2u);
  const auto& a = msgs[0].attachments;
  ASSERT_EQ(a.size(), 7u);
  for (size_t i = 1; i < a.size(); ++i) EXPECT_LT(a[i - 1].rowid, a[i].rowid);
  EXPECT_EQ(a[0].filename, "IMG_1.HEIC");
  EXPECT_EQ(a[0].device_path, "~/Library/SMS/Attachments/ab/11/GUID-1/IMG_1.HEIC");
  EXPECT_EQ(a[0].mime_type, "image/heic");
  EXPECT_EQ(a[0].uti, "public.heic");
  EXPECT_EQ(a[0].total_bytes, 12345);
  EXPECT_TRUE(a[0].is_sticker);
  // Listing alone does not fill in the file's id in the backup.
  EXPECT_FALSE(a[0].file_id);
  EXPECT_EQ(a[1].filename, "scan.png");
  // The path ends in a slash, so its last part is empty. The name stays empty and does not fall
  // back to one made from the rowid.
  EXPECT_EQ(a[2].filename, "");
  // Neither a path nor a transfer name is stored, so the rowid makes the name.
  EXPECT_EQ(a[3].filename, fmt::format("attachment-{}", a[3].rowid));
  EXPECT_FALSE(a[3].device_path);
  EXPECT_FALSE(a[3].mime_type);
  EXPECT_EQ(a[4].filename, "From transfer.pdf");
  // The empty path is still reported as an empty string, distinct from the absent path above,
  // although the name came from the transfer name.
  EXPECT_EQ(a[4].device_path, "");
  // An empty transfer name counts as present, so it is used as it is and the rowid is not.
  EXPECT_EQ(a[5].filename, "");
  EXPECT_EQ(a[6].filename, "plain.txt");
  ASSERT_EQ(msgs[1].attachments.size(), 1u);
  EXPECT_EQ(msgs[1].attachments[0].filename, "voice.caf");
}

// A bad attachment row is dropped by itself, without failing the message or the attachments after
// it. Good rows stand before and after the bad ones to show that reading goes on.
TEST_F(MessageListTest, UnreadableAttachmentRowsAreSkipped) {
  // The columns are created without their NOT NULL constraints, as the update to a NULL guid would
  // otherwise be refused.
  SmsDb loose({.not_null = false});
  const int64_t chat = loose.add_chat({.identifier = "x"});
  const int64_t m = loose.add_message(chat, {.guid = "M", .date = 1});
  loose.add_attachment(m, {.guid = "keep-1", .filename = "one.jpg"});
  loose.add_attachment(m, {.guid = "null-guid", .filename = "two.jpg"});
  loose.exec("UPDATE attachment SET guid = NULL WHERE original_guid = 'null-guid'");
  loose.add_attachment(m, {.guid = "bad-name", .filename = "three.jpg"});
  // The byte 0xFF never occurs in valid UTF-8, so this is a text value that cannot be read as a
  // string.
  loose.exec("UPDATE attachment SET filename = CAST(x'ff' AS TEXT) WHERE guid = 'bad-name'");
  loose.add_attachment(m, {.guid = "real-size", .filename = "four.jpg"});
  // SQLite keeps 1.5 as a real number even in an integer column, because converting it would lose
  // the fraction.
  loose.exec("UPDATE attachment SET total_bytes = 1.5 WHERE guid = 'real-size'");
  loose.add_attachment(m, {.guid = "keep-2", .filename = "five.jpg"});
  folder_ = fixture::write_sms_backup(tmp_.path(), "loose", loose);
  digest_ = fixture::folder_digest(folder_);
  auto backup = qv::backup::open_backup(folder_, std::nullopt);
  ASSERT_TRUE(backup);
  auto db = messages::open_message_database(*backup, AddressBook{});
  ASSERT_TRUE(db);
  auto msgs = messages::list_messages(*db, chat);
  ASSERT_TRUE(msgs) << msgs.error().describe();
  ASSERT_EQ(msgs->size(), 1u);
  std::vector<std::string> names;
  for (const auto& a : (*msgs)[0].attachments) names.push_back(a.filename);
  EXPECT_EQ(names, (std::vector<std::string>{"one.jpg", "five.jpg"}));
}

// Unlike an attachment, a message row that cannot be read fails the whole list, so a conversation
// is never shown with a message silently left out.
TEST_F(MessageListTest, OneUnreadableMessageRowFailsTheList) {
  struct Case {
    const char* name;
    const char* update;
  };
  // Each update puts a value of the wrong type, or text that is not UTF-8, into one column. In the
  // bytes C3 28 the first calls for a continuation byte and the second is not one. The last two
  // cases turn the row into a tapback, to show that its columns are checked although it would fold
  // away.
  const Case cases[] = {
      {"null guid", "guid = NULL"},
      {"blob guid", "guid = x'41'"},
      {"invalid utf-8 text", "text = CAST(x'c328' AS TEXT)"},
      {"real date", "date = 1.5"},
      {"text date", "date = 'yesterday'"},
      {"text attributedBody", "attributedBody = 'plain'"},
      {"number service", "service = x'01'"},
      {"real handle", "handle_id = 0.5"},
      {"blob summary", "message_summary_info = 'text'"},
      {"invalid utf-8 emoji", "associated_message_emoji = CAST(x'c328' AS TEXT)"},
      {"tapback with invalid utf-8 emoji",
       "associated_message_type = 2006, associated_message_guid = 'p:0/good', "
       "associated_message_emoji = CAST(x'c328' AS TEXT)"},
      {"tapback with a real error", "associated_message_type = 2000, associated_message_guid = 'good', error = 0.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A directory per case lets the folder name "b" be used again without meeting the files of the
    // case before.
    fixture::TempDir tmp;
    SmsDb loose({.not_null = false});
    const int64_t chat = loose.add_chat({.identifier = "x"});
    loose.add_message(chat, {.guid = "good", .text = "fine", .date = 1});
    loose.add_message(chat, {.guid = "bad", .text = "row", .date = 2});
    // The database is new for each case, so the second message added, "bad", has rowid 2.
    loose.exec(fmt::format("UPDATE message SET {} WHERE ROWID = 2", c.update));
    const fs::path folder = fixture::write_sms_backup(tmp.path(), "b", loose);
    auto backup = qv::backup::open_backup(folder, std::nullopt);
    ASSERT_TRUE(backup);
    auto db = messages::open_message_database(*backup, AddressBook{});
    ASSERT_TRUE(db);
    auto msgs = messages::list_messages(*db, chat);
    ASSERT_FALSE(msgs);
    EXPECT_EQ(msgs.error().kind(), CoreError::Kind::Sqlite);
    // The cached statement went back reset: the connection stays usable.
    auto again = messages::list_messages(*db, chat);
    ASSERT_FALSE(again);
    // The same description twice shows that the second call ran the query afresh and met the same
    // row, rather than failing on a statement left half read.
    EXPECT_EQ(again.error().describe(), msgs.error().describe());
    // The chat list is a different query on the same connection, and it succeeds even where the
    // message list does not.
    auto chats = messages::list_chats(*db);
    ASSERT_TRUE(chats);
    // A date that is not an integer spoils the chat's newest date as well.
    EXPECT_EQ(chats->size(), std::string_view(c.update).starts_with("date") ? 0u : 1u);
  }
}

TEST_F(MessageListTest, TapbacksFoldIntoTheirTargets) {
  sms_.add_message(chat_, {.guid = "T1", .text = "target one", .date = 100, .handle_id = ann_});
  sms_.add_message(chat_, {.guid = "T2", .text = "target two", .date = 110, .is_from_me = true});
  struct Tapback {
    std::string guid;
    int64_t type;
    bool from_me;
    int64_t handle;
    std::optional<std::string> emoji;
  };
  // The targets cover the forms a reference takes: a part prefix as in "p:0/T1", a "bp:" prefix,
  // both together, and the bare guid. Types from 3000 up are the removal of the kind 1000 below,
  // so 3001 is "like removed". Types without a name of their own, such as 2008 and 2999, are plain
  // "reaction".
  const Tapback tapbacks[] = {
      {"p:0/T1", 2000, true, 0, std::nullopt},            // love
      {"bp:T1", 2001, false, bob_, std::nullopt},         // like
      {"p:1/bp:T2", 2002, false, ann_, std::nullopt},     // dislike
      {"T2", 2003, false, 999, std::nullopt},             // laugh, unknown sender
      {"p:0/T1", 2004, false, ann_, std::nullopt},        // emphasize
      {"p:0/T1", 2005, false, ann_, std::nullopt},        // question
      {"p:0/T1", 2006, false, ann_, "\U0001F355"},        // emoji
      {"p:0/T1", 2007, false, ann_, std::nullopt},        // sticker
      {"p:0/T1", 2008, false, ann_, std::nullopt},        // reaction
      {"p:0/T1", 2999, false, ann_, std::nullopt},        // reaction
      {"p:0/T1", 3001, true, 0, std::nullopt},            // like removed
      {"p:0/T1", 3999, false, ann_, std::nullopt},        // reaction removed
  };
  int64_t date = 200;
  for (const auto& t : tapbacks) {
    // The date is raised before use, so the first tapback has 201. Reactions are expected in this
    // order within each target.
    sms_.add_message(chat_, {.date = ++date, .is_from_me = t.from_me, .handle_id = t.handle,
                             .associated_message_guid = t.guid, .associated_message_type = t.type,
                             .associated_message_emoji = t.emoji});
  }
  // Types just outside the tapback range are ordinary messages.
  sms_.add_message(chat_, {.guid = "1999", .date = 300, .associated_message_guid = "p:0/T1",
                           .associated_message_type = 1999});
  sms_.add_message(chat_, {.guid = "4000", .date = 301, .associated_message_guid = "p:0/T1",
                           .associated_message_type = 4000});
  auto msgs = list();
  ASSERT_EQ(guids_of(msgs), (std::vector<std::string>{"T1", "T2", "1999", "4000"}));
  // A removal is listed as a reaction of its own and does not cancel anything. The two tapbacks
  // aimed at T2 are missing here and appear on the next message.
  EXPECT_EQ(reactions_of(msgs[0]),
            (std::vector<std::string>{"love by Me", "like by bob@example.com", "emphasize by Ann Lee",
                                      "question by Ann Lee", "emoji by Ann Lee \U0001F355", "sticker by Ann Lee",
                                      "reaction by Ann Lee", "reaction by Ann Lee", "like removed by Me",
                                      "reaction removed by Ann Lee"}));
  EXPECT_EQ(reactions_of(msgs[1]), (std::vector<std::string>{"dislike by Ann Lee", "laugh by Unknown"}));
  // 201 seconds after the start of 2001 is three minutes and 21 seconds, the date of the first
  // tapback rather than that of its target.
  EXPECT_EQ(utc(msgs[0].reactions[0].date), "2001-01-01 00:03:21");
  EXPECT_TRUE(msgs[2].reactions.empty());
}

TEST_F(MessageListTest, TapbackTargetsThatDoNotFold) {
  const int64_t other = sms_.add_chat({.identifier = "other"});
  sms_.add_message(other, {.guid = "ELSEWHERE", .text = "in another chat", .date = 50});
  // A tapback before its target in date order still lands on it.
  sms_.add_message(chat_, {.date = 10, .associated_message_guid = "p:0/LATER", .associated_message_type = 2000});
  sms_.add_message(chat_, {.guid = "LATER", .text = "later", .date = 20});
  // The target exists but in another chat, so it is not among the rows being folded. The tapback
  // is dropped and does not turn into a message of its own.
  sms_.add_message(chat_, {.date = 30, .associated_message_guid = "p:0/ELSEWHERE", .associated_message_type = 2000});
  // A tapback on a tapback, and one without a guid, vanish.
  sms_.add_message(chat_, {.guid = "TB", .date = 40, .associated_message_guid = "p:0/LATER",
                           .associated_message_type = 2001});
  // Its target "TB" has itself been folded into "LATER", so no listed message has that guid. It
  // does not pass on to the message that TB reacted to.
  sms_.add_message(chat_, {.date = 41, .associated_message_guid = "p:0/TB", .associated_message_type = 2002});
  sms_.add_message(chat_, {.date = 42, .associated_message_guid = std::nullopt, .associated_message_type = 2003});
  // "bp" alone names the text "bp"; a guid without prefix names itself.
  sms_.add_message(chat_, {.guid = "bp", .text = "odd guid", .date = 60});
  sms_.add_message(chat_, {.date = 61, .associated_message_guid = "bp", .associated_message_type = 2004});
  // With the part prefix and the "bp:" taken off nothing is left, and an empty name matches no
  // message.
  sms_.add_message(chat_, {.date = 62, .associated_message_guid = "x/bp:", .associated_message_type = 2005});
  auto msgs = list();
  ASSERT_EQ(guids_of(msgs), (std::vector<std::string>{"LATER", "bp"}));
  // The love at date 10 comes before the message it belongs to, at 20, and still counts, ahead of
  // the like at 40. No sender is given for either, hence "Unknown".
  EXPECT_EQ(reactions_of(msgs[0]), (std::vector<std::string>{"love by Unknown", "like by Unknown"}));
  EXPECT_EQ(reactions_of(msgs[1]), (std::vector<std::string>{"emphasize by Unknown"}));
}

// Tapback rows with attachments stand before the first message, twice in a row between two
// messages, and after the last one. An attachment given to a neighbouring row, or lost with a
// tapback, would change the names below.
TEST_F(MessageListTest, TapbackRowsKeepNoAttachmentsAndTakeNoneAway) {
  auto attach = [&](int64_t message, const char* name) {
    sms_.add_attachment(message, {.filename = fmt::format("~/Library/SMS/Attachments/{}", name)});
  };
  // Returns the rowid of the new row, so that the call can be passed straight to attach.
  auto tapback = [&](int64_t date, const char* target) {
    return sms_.add_message(chat_, {.date = date, .handle_id = ann_, .associated_message_guid = target,
                                    .associated_message_type = 2000});
  };
  attach(tapback(1, "p:0/B"), "first-tapback.jpg");
  attach(sms_.add_message(chat_, {.guid = "A", .text = "a", .date = 2}), "a.jpg");
  attach(tapback(3, "p:0/A"), "middle-tapback-1.jpg");
  attach(tapback(4, "p:0/A"), "middle-tapback-2.jpg");
  const int64_t b = sms_.add_message(chat_, {.guid = "B", .text = "b", .date = 5});
  attach(b, "b1.jpg");
  attach(b, "b2.jpg");
  sms_.add_message(chat_, {.guid = "C", .text = "c", .date = 6});
  attach(tapback(7, "p:0/C"), "last-tapback.jpg");
  auto msgs = list();
  ASSERT_EQ(guids_of(msgs), (std::vector<std::string>{"A", "B", "C"}));
  auto names = [](const Message& m) {
    std::vector<std::string> out;
    for (const auto& a : m.attachments) out.push_back(a.filename);
    return out;
  };
  EXPECT_EQ(names(msgs[0]), (std::vector<std::string>{"a.jpg"}));
  EXPECT_EQ(names(msgs[1]), (std::vector<std::string>{"b1.jpg", "b2.jpg"}));
  // C comes just before the last tapback, whose attachment must not be moved to it.
  EXPECT_TRUE(msgs[2].attachments.empty());
  // The reactions themselves still arrive: two on A, and one each on B and C.
  EXPECT_EQ(msgs[0].reactions.size(), 2u);
  EXPECT_EQ(msgs[1].reactions.size(), 1u);
  EXPECT_EQ(msgs[2].reactions.size(), 1u);
}

// Calls the folding step directly, on rows made in memory. The optional string beside each message
// is left empty here.
TEST(FoldReactions, DuplicateGuidsTargetTheLaterMessage) {
  auto msg = [](std::string guid, int64_t type, std::optional<std::string> target) {
    Message m;
    m.guid = std::move(guid);
    m.associated_message_type = type;
    m.associated_message_guid = std::move(target);
    return std::pair<Message, std::optional<std::string>>(std::move(m), std::nullopt);
  };
  std::vector<std::pair<Message, std::optional<std::string>>> rows;
  // The tapback stands between two messages with guid "A" and is expected on the second. Targets
  // therefore have to be settled over the whole list, since folding row by row would pick the
  // first.
  rows.push_back(msg("A", 0, std::nullopt));
  rows.push_back(msg("", 2000, "p:0/A"));
  rows.push_back(msg("A", 0, std::nullopt));
  auto folded = messages::fold_reactions(std::move(rows));
  ASSERT_EQ(folded.size(), 2u);
  EXPECT_TRUE(folded[0].reactions.empty());
  EXPECT_EQ(folded[1].reactions.size(), 1u);
  EXPECT_TRUE(messages::fold_reactions({}).empty());
}

TEST_F(MessageListTest, EmptyAndUnknownChats) {
  // This call also opens the database, so it has to come before the use of db_ below.
  EXPECT_TRUE(list().empty());
  auto unknown = messages::list_messages(*db_, 424242);
  // A chat id that does not exist gives an empty list and not an error, the same answer as for a
  // chat without messages.
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown->empty());
}
