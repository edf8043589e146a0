// list_messages reads the conversations of a database exactly as the plain
// statement of fixture_message_reference.h does, message for message and
// field for field, and list_recovered_messages keeps exactly the messages of
// those lists that the Recovered page shows: on databases made to trip them
// up (plain and encrypted, both schemas), the sample backups, real device
// databases and a scale backup with a long conversation.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "fixture.h"
#include "fixture_blobs.h"
#include "fixture_message_reference.h"
#include "fixture_sample.h"
#include "fixture_scale.h"
#include "fixture_sms.h"
#include "message_readers.h"
#include "message_reading.h"
#include "qv/messages.h"
#include "sqlite_util.h"
#include "test_env.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace fs = std::filesystem;
namespace fixture = qv::fixture;
namespace messages = qv::messages;
using qv::fixture::SmsDb;
using qv::fixture::SmsSchema;

namespace {

// The backup at `folder` and its message database, with the database's
// helper threads; nothing (a failure added) when either does not open.
struct Opened {
  qv::backup::Backup backup;
  qv::MessageDatabase db;
};
std::optional<Opened> open(const fs::path& folder, std::optional<std::string_view> password = std::nullopt,
                           const qv::AddressBook& book = {}) {
  auto backup = qv::backup::open_backup(folder, password);
  EXPECT_TRUE(backup) << backup.error().describe();
  if (!backup) return std::nullopt;
  auto db = messages::open_message_database(*backup, book);
  EXPECT_TRUE(db) << db.error().describe();
  if (!db) return std::nullopt;
  return Opened{std::move(*backup), std::move(*db)};
}

// Opens the backup at `folder` and compares every conversation, once with
// the database's helper threads and once reading on the caller's thread
// alone; gives the number of messages compared (each time).
int64_t expect_same_as_reference(const fs::path& folder, std::optional<std::string_view> password = std::nullopt,
                                 const qv::AddressBook& book = {}) {
  const std::string before = fixture::folder_digest(folder);
  int64_t compared = 0;
  for (const bool helpers : {true, false}) {
    SCOPED_TRACE(helpers ? "with helpers" : "alone");
    auto opened = open(folder, password, book);
    if (!opened) return 0;
    qv::MessageDatabase* db = &opened->db;
    EXPECT_TRUE(db->readers) << "the test machine has one core";
    if (!helpers) db->readers.reset();
    compared = 0;
    for (const std::string& d : fixture::differences_from_reference(*db, compared)) ADD_FAILURE() << d;
    // The edited, unsent and recently deleted messages of every
    // conversation, as the Recovered page reads them.
    int64_t finds = 0;
    for (const std::string& d : fixture::recovered_differences_from_reference(*db, finds)) ADD_FAILURE() << d;
  }
  EXPECT_EQ(fixture::folder_digest(folder), before);
  return compared;
}

// Conversations that hold what the reading could get wrong.
void add_hard_conversations(SmsDb& sms, bool recent) {
  const int64_t ann = sms.add_handle("+15550100001");
  const int64_t bob = sms.add_handle("bob@example.com", "SMS");
  const int64_t a = sms.add_chat({.identifier = "+15550100001", .participants = {ann, bob}});
  const int64_t b = sms.add_chat({.identifier = "+15550100002", .participants = {bob}});
  sms.add_chat({.identifier = "empty"});

  // Stored out of date order, equal dates, undated (0 and, below, NULL).
  const int64_t late = sms.add_message(a, {.guid = "LATE", .text = "late", .date = 700000900, .handle_id = ann});
  const int64_t first = sms.add_message(a, {.guid = "FIRST", .text = " first\uFFFC", .date = 700000100,
                                            .handle_id = bob, .date_read = 700000200, .is_read = true});
  sms.add_message(a, {.guid = "SAME1", .text = "same", .date = 700000500, .is_from_me = true, .is_sent = true});
  sms.add_message(a, {.guid = "SAME2", .text = "same too", .date = 700000500, .handle_id = 999});
  const int64_t undated = sms.add_message(a, {.guid = "UNDATED", .text = "no date", .handle_id = ann});
  const int64_t nulldate = sms.add_message(a, {.guid = "NULLDATE", .text = "null date", .handle_id = ann});
  sms.exec(fmt::format("UPDATE message SET date = NULL WHERE ROWID = {}", nulldate));
  const int64_t body = sms.add_message(
      a, {.guid = "BODY", .date = 700000300, .handle_id = ann, .attributed_body = fixture::attributed_body("from body")});
  // Tapbacks: before their target, taken back, with an emoji, on another
  // conversation's message, with an attachment of their own.
  sms.add_message(a, {.guid = "TB1", .date = 700000050, .handle_id = ann, .associated_message_guid = "p:0/LATE",
                      .associated_message_type = 2000});
  sms.add_message(a, {.guid = "TB2", .date = 700000950, .is_from_me = true, .associated_message_guid = "bp:FIRST",
                      .associated_message_type = 3001});
  if (recent) {
    sms.add_message(a, {.guid = "TB3", .date = 700000960, .handle_id = bob, .associated_message_guid = "p:1/bp:LATE",
                        .associated_message_type = 2006, .associated_message_emoji = "👍"});
  }
  const int64_t b1 = sms.add_message(b, {.guid = "B1", .text = "in b", .date = 700000400, .handle_id = bob});
  const int64_t tb4 = sms.add_message(a, {.guid = "TB4", .date = 700000970, .handle_id = ann,
                                          .associated_message_guid = "p:0/B1", .associated_message_type = 2001});
  sms.add_attachment(tb4, {.guid = "ATB", .filename = "~/Library/SMS/Attachments/tb.jpg"});
  // Attachments: several per message, joined out of ROWID order, one shared
  // with another conversation's message, names from each rule.
  const int64_t att_late = sms.add_attachment(late, {.guid = "A1", .filename = "~/Library/SMS/Attachments/x/IMG_1.HEIC"});
  sms.add_attachment(first, {.guid = "A2", .filename = "/var/mobile/Library/SMS/Attachments/y\\IMG_2.JPG"});
  sms.add_attachment(first, {.guid = "A3", .filename = "", .transfer_name = "named.pdf"});
  sms.add_attachment(first, {.guid = "A4"});
  sms.exec(fmt::format("INSERT INTO message_attachment_join (message_id, attachment_id) VALUES ({}, {})", first,
                       att_late));
  sms.exec(fmt::format("INSERT INTO message_attachment_join (message_id, attachment_id) VALUES ({}, {})", b1,
                       att_late));
  // Join rows no message answers to: a text, a real and a missing ROWID,
  // with attachment rows of their own.
  for (const std::string id : {"'abc'", "5.5", "999999"}) {
    sms.exec(fmt::format("INSERT INTO chat_message_join (chat_id, message_id) VALUES ({}, {})", a, id));
    sms.exec(fmt::format("INSERT INTO message_attachment_join (message_id, attachment_id) VALUES ({}, {})", id,
                         att_late));
  }
  // An attachment join row whose attachment is missing.
  sms.exec(fmt::format("INSERT INTO message_attachment_join (message_id, attachment_id) VALUES ({}, 424242)", body));
  // Join tables without their keys, as a damaged or older database may
  // have them: the same join row twice.
  auto without_keys = [&](const std::string& table, const std::string& columns) {
    sms.exec(fmt::format("CREATE TABLE keyless ({0}); INSERT INTO keyless SELECT {0} FROM {1}; DROP TABLE {1}; "
                         "ALTER TABLE keyless RENAME TO {1}",
                         columns, table));
  };
  without_keys("message_attachment_join", "message_id, attachment_id");
  without_keys("chat_message_join", "chat_id, message_id, message_date");
  sms.exec(fmt::format("INSERT INTO message_attachment_join VALUES ({0}, {1}), ({0}, {1})", first, att_late));
  sms.exec(fmt::format("INSERT INTO chat_message_join VALUES ({0}, {1}, 0), ({0}, {1}, 0)", a, late));
  if (recent) {
    // Recently Deleted: only there, in both tables, and in two chats.
    sms.add_deleted_message(a, {.guid = "GONE", .text = "gone", .date = 700000600, .handle_id = ann}, 710000000);
    sms.join_recoverable(a, undated, 720000000);
    sms.join_recoverable(b, first, 730000000);
    without_keys("chat_recoverable_message_join", "chat_id, message_id, delete_date, ck_sync_state");
    sms.exec(fmt::format("INSERT INTO chat_recoverable_message_join VALUES ({0}, {1}, 725000000, 0), "
                         "({0}, {1}, 690000000, 0)", a, undated));
    // Delete dates of every kind: the greatest one counts as the
    // database's MAX() ranks them, and only a whole number (or none) reads.
    const int64_t dates = sms.add_chat({.identifier = "dates", .participants = {ann}});
    const int64_t x = sms.add_message(dates, {.guid = "X", .text = "real and whole", .date = 700001000});
    const int64_t y = sms.add_deleted_message(dates, {.guid = "Y", .text = "null date", .date = 700001100}, 1);
    const int64_t z = sms.add_deleted_message(dates, {.guid = "Z", .text = "two dates", .date = 700001200}, 700000100);
    sms.exec(fmt::format("UPDATE chat_recoverable_message_join SET delete_date = NULL WHERE message_id = {}", y));
    sms.exec(fmt::format("INSERT INTO chat_recoverable_message_join VALUES ({0}, {1}, 5.5, 0), ({0}, {1}, 710000000, 0),"
                         " ({0}, {2}, 700000200, 0), ({0}, 987654, 'text, but no message', 0)",
                         dates, x, z));
    // A tapback whose greatest delete date is a real number, and a message
    // whose is text: their conversations do not read, either way.
    const int64_t bad_tapback = sms.add_chat({.identifier = "bad tapback", .participants = {ann}});
    sms.add_message(bad_tapback, {.guid = "BT0", .text = "fine", .date = 700002000});
    const int64_t bt = sms.add_message(bad_tapback, {.guid = "BT1", .date = 700002001, .associated_message_guid = "p:0/BT0",
                                                     .associated_message_type = 2000});
    sms.exec(fmt::format("INSERT INTO chat_recoverable_message_join VALUES ({}, {}, 12.25, 0)", bad_tapback, bt));
    const int64_t bad_text = sms.add_chat({.identifier = "bad text", .participants = {ann}});
    const int64_t bx = sms.add_message(bad_text, {.guid = "BX", .text = "fine", .date = 700003000});
    sms.exec(fmt::format("INSERT INTO chat_recoverable_message_join VALUES ({}, {}, 'soon', 0)", bad_text, bx));
    const qv::Bytes summary = fixture::message_summary_info(
        {.edited_parts = {{"0", {{"one", 700000001.5}, {"two", 700000002.0}}}}, .unsent_parts = std::vector<int64_t>{1}});
    sms.add_message(a, {.guid = "EDITED", .text = "two", .date = 700000700, .is_from_me = true,
                        .message_summary_info = summary, .thread_originator_guid = "FIRST", .date_edited = 700000710,
                        .date_retracted = 700000720, .is_audio_message = true, .error = 4,
                        .expressive_send_style_id = "style", .balloon_bundle_id = "balloon"});
  }
}

class HardConversations : public ::testing::TestWithParam<std::tuple<bool, bool>> {
 protected:
  bool recent() const { return std::get<0>(GetParam()); }
  bool encrypted() const { return std::get<1>(GetParam()); }
  fixture::ScopedTempRoot temp_root_;
  fixture::TempDir tmp_;
};

TEST_P(HardConversations, ListAsTheReferenceDoes) {
  SmsDb sms({.schema = recent() ? SmsSchema::Recent : SmsSchema::Ios13});
  add_hard_conversations(sms, recent());
  fixture::BackupSpec spec;
  if (encrypted()) spec.password = "pw";
  const fs::path folder = fixture::write_sms_backup(tmp_.path(), "backup", sms, spec);
  qv::AddressBook book;
  book.names_by_handle["5550100001"] = "Ann Lee";
  EXPECT_EQ(expect_same_as_reference(folder, spec.password, book), recent() ? 14 : 8);
  EXPECT_TRUE(temp_root_.leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(SchemasPlainAndEncrypted, HardConversations,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()), [](const auto& info) {
                           return fmt::format("{}{}", std::get<0>(info.param) ? "Recent" : "Ios13",
                                              std::get<1>(info.param) ? "Encrypted" : "Plain");
                         });

// How `chat` of `db` is read, and cut into four ranges as reading it cuts
// it.  The reading points into `db`, which must stay where it is.
std::pair<messages::detail::ChatReading, std::vector<messages::detail::RowidRange>> cut_in_four(
    qv::MessageDatabase& db, int64_t chat) {
  auto reading = messages::detail::chat_reading(db, true);
  auto ranges = messages::detail::split_chat(reading, db.connection, chat, 4);
  return {std::move(reading), std::move(ranges)};
}

// Ann's conversation and another one she is in, for a backup of their own.
struct AnnsTwoChats {
  fixture::ScopedTempRoot temp_root;
  fixture::TempDir tmp;
  SmsDb sms;
  const int64_t ann = sms.add_handle("+15550100001");
  const int64_t chat = sms.add_chat({.identifier = "+15550100001", .participants = {ann}});
  const int64_t other = sms.add_chat({.identifier = "other", .participants = {ann}});
};

// A message row that does not read fails its conversation both ways, and
// only that one.
TEST(Reference, AnUnreadableRowFailsItsConversationAlike) {
  AnnsTwoChats t;
  auto& [temp_root, tmp, sms, ann, good, bad] = t;
  for (int i = 0; i < 300; ++i) {
    sms.add_message(good, {.text = fmt::format("good {}", i), .date = 700000000 + i, .handle_id = ann});
    const int64_t m = sms.add_message(bad, {.text = fmt::format("bad {}", i), .date = 700000000 + i, .handle_id = ann});
    if (i == 250) sms.exec(fmt::format("UPDATE message SET text = X'00FF' WHERE ROWID = {}", m));
  }
  const fs::path folder = fixture::write_sms_backup(tmp.path(), "backup", sms);
  auto opened = open(folder);
  ASSERT_TRUE(opened);
  qv::MessageDatabase* db = &opened->db;
  EXPECT_FALSE(messages::list_messages(*db, bad));
  EXPECT_FALSE(fixture::reference_list_messages(*db, bad));
  int64_t compared = 0;
  EXPECT_TRUE(fixture::differences_from_reference(*db, compared).empty());
  EXPECT_EQ(compared, 300);
}

// Without the attachment table every conversation with messages fails,
// both ways, and an empty one lists.
TEST(Reference, MissingAttachmentTableFailsAlike) {
  fixture::ScopedTempRoot temp_root;
  fixture::TempDir tmp;
  SmsDb sms;
  add_hard_conversations(sms, true);
  sms.exec("DROP TABLE attachment");
  const fs::path folder = fixture::write_sms_backup(tmp.path(), "backup", sms);
  EXPECT_EQ(expect_same_as_reference(folder), 0);
}

// A conversation longer than what is read ahead, its rows stored in no
// order of date (equal dates, undated ones, tapbacks before and after their
// targets): read in parts, put in date order in place.
TEST(Reference, LongConversationStoredOutOfDateOrder) {
  AnnsTwoChats t;
  auto& [temp_root, tmp, sms, ann, chat, other] = t;
  uint64_t x = 88172645463325252ull;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  for (int i = 0; i < 6000; ++i) {
    const int64_t date = i % 97 == 0 ? 0 : 700000000 + static_cast<int64_t>(next() % 3000);
    if (i % 23 == 22) {
      sms.add_message(chat, {.date = date, .handle_id = ann,
                             .associated_message_guid = fmt::format("p:0/G{}", next() % 6000),
                             .associated_message_type = 2000 + static_cast<int64_t>(next() % 6)});
    } else {
      const int64_t m = sms.add_message(chat, {.guid = fmt::format("G{}", i), .text = fmt::format("text {}", i),
                                               .date = date, .is_from_me = i % 3 == 0, .handle_id = ann});
      if (i % 40 == 0) sms.add_attachment(m, {.filename = fmt::format("~/Library/SMS/Attachments/{}.jpg", i)});
    }
    if (i % 5 == 0) sms.add_message(other, {.text = "elsewhere", .date = date, .handle_id = ann});
  }
  const fs::path folder = fixture::write_sms_backup(tmp.path(), "backup", sms);
  EXPECT_EQ(expect_same_as_reference(folder), 6000 - 260 + 1200);

  // However the ROWIDs are cut into ranges (as split_chat cuts them, very
  // unevenly, with empty ranges), and whether parts know how many messages
  // they hold (or are told fewer, and put the rest after their places), the
  // list is the same.
  auto opened = open(folder);
  ASSERT_TRUE(opened);
  qv::MessageDatabase* db = &opened->db;
  const auto [reading, split] = cut_in_four(*db, chat);
  ASSERT_EQ(split.size(), 4u);
  auto told_fewer = split;
  for (auto& r : told_fewer) r.rows /= 3;
  using Range = messages::detail::RowidRange;
  constexpr int64_t kLeast = std::numeric_limits<int64_t>::min(), kMost = std::numeric_limits<int64_t>::max();
  const std::vector<std::vector<Range>> cuts = {
      split,
      told_fewer,
      {{kLeast, 0}, {1, 1}, {2, 9000}, {9001, kMost}},
      {{kLeast, -5}, {-4, 3}, {4, 5}, {6, 100}, {101, kMost}},
  };
  auto expected = fixture::reference_list_messages(*db, chat);
  ASSERT_TRUE(expected);
  for (const auto& ranges : cuts) {
    auto listed = messages::detail::read_chat(reading, chat, ranges, db->connection, db->readers.get());
    ASSERT_TRUE(listed);
    EXPECT_EQ(fixture::describe(*listed), fixture::describe(*expected));
  }
}

// A conversation whose join rows mostly name no message row: Recently
// Deleted and live ones, for ROWIDs below, between (their message rows
// gone) and above those of its messages, and one message named by many
// Recently Deleted rows of a table without its key.  It lists exactly the
// messages that exist, as the reference does, and its list holds room for
// those alone.
TEST(Reference, JoinRowsThatMostlyNameNoMessage) {
  AnnsTwoChats t;
  auto& [temp_root, tmp, sms, ann, chat, other] = t;
  int64_t in_chat = 0, in_other = 0, named_often = 0;
  std::vector<int64_t> gone;
  for (int i = 0; i < 600; ++i) {
    const fixture::SmsMessageSpec m{.guid = fmt::format("G{}", i), .text = fmt::format("text {}", i),
                                    .date = 700000000 + i, .handle_id = ann};
    const bool deleted = i % 7 == 0;
    const int64_t where = deleted || i % 5 != 0 ? chat : other;
    const int64_t rowid = deleted ? sms.add_deleted_message(chat, m, 710000000 + i) : sms.add_message(where, m);
    if (i % 3 == 1) {
      gone.push_back(rowid);
      continue;
    }
    (where == chat ? in_chat : in_other) += 1;
    if (i == 302) named_often = rowid;
  }
  for (const int64_t rowid : gone) sms.exec(fmt::format("DELETE FROM message WHERE ROWID = {}", rowid));
  const auto join_rows = [&](const char* table, const char* third, int64_t first, int64_t count) {
    sms.exec(fmt::format("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < {3}) "
                         "INSERT INTO {0} SELECT {1}, {2} + i, {4} FROM n",
                         table, chat, first, count, third));
  };
  join_rows("chat_recoverable_message_join (chat_id, message_id, delete_date)", "720000000 + i", -20000, 5000);
  join_rows("chat_recoverable_message_join (chat_id, message_id, delete_date)", "720000000 + i", 1000000, 20000);
  join_rows("chat_message_join (chat_id, message_id, message_date)", "0", -30000, 3000);
  join_rows("chat_message_join (chat_id, message_id, message_date)", "0", 2000000, 3000);
  sms.exec("CREATE TABLE keyless (chat_id, message_id, delete_date, ck_sync_state); "
           "INSERT INTO keyless SELECT chat_id, message_id, delete_date, ck_sync_state "
           "FROM chat_recoverable_message_join; DROP TABLE chat_recoverable_message_join; "
           "ALTER TABLE keyless RENAME TO chat_recoverable_message_join");
  sms.exec(fmt::format("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < 3000) "
                       "INSERT INTO chat_recoverable_message_join "
                       "SELECT {}, {}, 730000000 + (i * 7919) % 3000, 0 FROM n",
                       chat, named_often));
  const fs::path folder = fixture::write_sms_backup(tmp.path(), "backup", sms);
  EXPECT_EQ(expect_same_as_reference(folder), in_chat + in_other);

  auto opened = open(folder);
  ASSERT_TRUE(opened);
  qv::MessageDatabase* db = &opened->db;
  auto list = messages::list_messages(*db, chat);
  ASSERT_TRUE(list) << list.error().describe();
  EXPECT_EQ(static_cast<int64_t>(list->size()), in_chat);
  EXPECT_LE(list->capacity(), 2 * list->size());
}

// A conversation with far more join rows than the ids kept to place the
// cuts (live ones on even ids, Recently Deleted ones on odd ids further up):
// the ranges still hold about as many join rows each.
TEST(Reference, CutsStayEvenBeyondTheIdsKept) {
  fixture::ScopedTempRoot temp_root;
  fixture::TempDir tmp;
  SmsDb sms;
  const int64_t chat = sms.add_chat({.identifier = "many"});
  sms.exec(fmt::format("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < 150000) "
                       "INSERT INTO chat_message_join (chat_id, message_id, message_date) SELECT {}, 2 * i, 0 FROM n",
                       chat));
  sms.exec(fmt::format("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < 50000) "
                       "INSERT INTO chat_recoverable_message_join (chat_id, message_id, delete_date) "
                       "SELECT {}, 200001 + 2 * i, 1 FROM n",
                       chat));
  const fs::path folder = fixture::write_sms_backup(tmp.path(), "backup", sms);
  auto opened = open(folder);
  ASSERT_TRUE(opened);
  qv::MessageDatabase* db = &opened->db;
  const auto ranges = cut_in_four(*db, chat).second;
  ASSERT_EQ(ranges.size(), 4u);
  for (const auto& r : ranges) {
    const auto count = [&](const char* table) -> int64_t {
      auto st = qv::sql::prepare(db->connection.handle(),
                                 fmt::format("SELECT COUNT(*) FROM {} WHERE message_id BETWEEN ?1 AND ?2", table));
      if (!st || !qv::sql::bind_int(*st, 1, r.first) || !qv::sql::bind_int(*st, 2, r.last)) return -1;
      return sqlite3_step(*st) == SQLITE_ROW ? sqlite3_column_int64(*st, 0) : -1;
    };
    EXPECT_NEAR(count("chat_message_join") + count("chat_recoverable_message_join"), 50000, 1000)
        << r.first << " to " << r.last;
  }
}

// However conversations are asked for (in the chat list's order, passing
// over empty ones as the Recovered scan does, backwards, twice in a row,
// jumping ahead), each list is the same as read alone: what was read ahead
// is given only to the conversation it was read for.
TEST(Reference, ReadingAheadGivesTheSameListsInAnyOrderOfAsking) {
  fixture::ScopedTempRoot temp_root;
  fixture::TempDir tmp;
  fixture::ScaleSpec spec;
  spec.messages_per_conversation = {40, 0, 55, 5000, 0, 0, 30, 61, 0, 7, 45, 50, 33, 0, 20, 90, 3, 12, 0, 44,
                                    25, 31, 70, 0, 9, 14, 66, 0, 21, 38};
  spec.tapback_every = 11;
  spec.deleted_every = 13;
  spec.attachments = 300;
  spec.attachment_files = fixture::ScaleFiles::None;
  const auto made = fixture::write_scale_backup(tmp.path(), spec);
  auto opened = open(made.folder);
  ASSERT_TRUE(opened);
  qv::MessageDatabase* db = &opened->db;
  auto chats = messages::list_chats(*db);
  ASSERT_TRUE(chats);
  std::map<int64_t, std::string> expected;
  for (const qv::Chat& c : *chats) {
    auto list = fixture::reference_list_messages(*db, c.rowid);
    ASSERT_TRUE(list);
    expected[c.rowid] = fixture::describe(*list);
  }
  std::vector<int64_t> in_order, non_empty, backwards, twice, jumping;
  for (const qv::Chat& c : *chats) {
    in_order.push_back(c.rowid);
    if (c.message_count > 0) non_empty.push_back(c.rowid);
    twice.insert(twice.end(), {c.rowid, c.rowid});
  }
  backwards.assign(in_order.rbegin(), in_order.rend());
  for (size_t i = 0; i < in_order.size(); i += i % 7 == 3 ? 5 : 1) jumping.push_back(in_order[i]);
  for (const auto* order : {&in_order, &non_empty, &backwards, &twice, &jumping, &non_empty, &in_order}) {
    for (const int64_t chat : *order) {
      auto list = messages::list_messages(*db, chat);
      ASSERT_TRUE(list) << list.error().describe();
      EXPECT_EQ(fixture::describe(*list), expected.at(chat)) << "chat " << chat;
    }
  }
  // Listing the chats again starts over.
  ASSERT_TRUE(messages::list_chats(*db));
  for (const int64_t chat : non_empty) EXPECT_EQ(fixture::describe(*messages::list_messages(*db, chat)), expected.at(chat));
}

TEST(Reference, SampleBackups) {
  fixture::ScopedTempRoot temp_root;
  fixture::TempDir tmp;
  const auto samples = fixture::write_sample_backups(tmp.path(), {.sha1_iterations = 10, .sha256_iterations = 10});
  EXPECT_GT(expect_same_as_reference(samples.plain), 300);
  EXPECT_GT(expect_same_as_reference(samples.encrypted, fixture::kSamplePassword), 300);
}

TEST(Reference, RealDeviceDatabases) {
  const fs::path real = fs::path(QV_REALDATA_DIR);
  const fs::path magnet = real / "magnet_ctf2020_smsdb" / "sms.db";
  if (!fs::exists(magnet)) GTEST_SKIP() << "real data not present: " << magnet;
  fixture::ScopedTempRoot temp_root;
  fixture::TempDir tmp;
  fixture::BackupSpec spec;
  spec.files.push_back({.domain = "HomeDomain", .relative_path = "Library/SMS/sms.db",
                        .contents = fixture::read_bytes(magnet)});
  EXPECT_EQ(expect_same_as_reference(fixture::write_backup(tmp.path(), "magnet", spec)), 105);
}

// A scale backup: interleaved conversations, one far longer than the others,
// with attachments, tapbacks, Recently Deleted and edited messages.
TEST(Reference, ScaleBackupWithALongConversation) {
  fixture::ScopedTempRoot temp_root;
  fixture::TempDir tmp;
  fixture::ScaleSpec spec;
  spec.messages_per_conversation = fixture::rows_with_largest(12, 9000, 5000);
  spec.tapback_every = 13;
  spec.deleted_every = 17;
  spec.edited_every = 101;
  spec.attachments = 700;
  spec.attachment_files = fixture::ScaleFiles::None;
  spec.contacts = 12;
  const auto made = fixture::write_scale_backup(tmp.path(), spec);
  EXPECT_EQ(expect_same_as_reference(made.folder), made.listed_messages);
}

}  // namespace
