// messages::list_recovered_messages reads the message table once rather than
// every conversation: it finds a message through each thing that can make it
// recovered alone, passes over rows that only look like one, follows a
// message into every conversation that lists it (with that conversation's
// delete date and tapbacks), and on a database it cannot vouch for lists
// every conversation instead.  Whichever way it reads, what it gives is the
// reference lists of fixture_message_reference.h kept where
// messages::is_recovered.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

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
#include "test_env.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace fs = std::filesystem;
namespace fixture = qv::fixture;
namespace messages = qv::messages;
using fixture::SmsDb;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

qv::Bytes edited(std::vector<fixture::EditVersionSpec> versions) {
  return fixture::message_summary_info({.edited_parts = {{"0", std::move(versions)}}});
}
qv::Bytes unsent(std::vector<int64_t> parts) {
  return fixture::message_summary_info({.unsent_parts = std::move(parts)});
}

// An opened backup's message database, with its helper threads or reading
// alone.
struct Opened {
  qv::backup::Backup backup;
  qv::MessageDatabase db;
};
std::optional<Opened> open(const fs::path& folder, bool helpers, std::optional<std::string_view> password = {}) {
  auto backup = qv::backup::open_backup(folder, password);
  EXPECT_TRUE(backup) << backup.error().describe();
  if (!backup) return std::nullopt;
  auto db = messages::open_message_database(*backup, {});
  EXPECT_TRUE(db) << db.error().describe();
  if (!db) return std::nullopt;
  if (!helpers) db->readers.reset();
  return Opened{std::move(*backup), std::move(*db)};
}

// The guids found in each conversation that has any, with its ROWID, in
// the chat list's order.
std::vector<std::pair<int64_t, std::vector<std::string>>> guids_by_chat(const messages::RecoveredByChat& found) {
  std::vector<std::pair<int64_t, std::vector<std::string>>> out;
  for (size_t i = 0; i < found.chats.size(); ++i) {
    if (found.messages[i].empty()) continue;
    auto& [chat, guids] = out.emplace_back(found.chats[i].rowid, std::vector<std::string>{});
    for (const qv::Message& m : found.messages[i]) guids.push_back(m.guid);
  }
  return out;
}

const qv::Message* find(const messages::RecoveredByChat& found, int64_t chat, std::string_view guid) {
  for (size_t i = 0; i < found.chats.size(); ++i) {
    if (found.chats[i].rowid != chat) continue;
    for (const qv::Message& m : found.messages[i]) {
      if (m.guid == guid) return &m;
    }
  }
  return nullptr;
}

// Two conversations holding every way a message becomes one to find, one at
// a time, and rows that look like one but are not; dated in the order they
// are listed here.
struct Causes {
  int64_t a = 0, b = 0;
  fs::path folder;
};

Causes write_causes(const fs::path& parent) {
  SmsDb sms({.not_null = false});
  const int64_t ann = sms.add_handle("+15550100001");
  const int64_t bob = sms.add_handle("+15550100002");
  Causes c;
  c.a = sms.add_chat({.identifier = "+15550100001", .participants = {ann}});
  c.b = sms.add_chat({.identifier = "+15550100002", .participants = {bob}});
  int64_t date = 700000000;
  auto next = [&] { return date += 100; };

  // Found, each through one thing alone.
  sms.add_message(c.a, {.guid = "EDIT", .text = "two", .date = next(), .handle_id = ann,
                        .message_summary_info = edited({{"one", 700000001.5}, {"two", {}}})});
  sms.add_message(c.a, {.guid = "UNSENT", .date = next(), .is_from_me = true, .message_summary_info = unsent({0})});
  sms.add_message(c.a, {.guid = "RETRACTED", .text = "gone soon", .date = next(), .is_from_me = true,
                        .date_retracted = 700000450});
  const int64_t deleted =
      sms.add_deleted_message(c.a, {.guid = "DELETED", .date = next(), .handle_id = ann}, 710000000);
  sms.add_attachment(deleted, {.guid = "ATT2", .filename = "~/Library/SMS/Attachments/b/IMG_2.JPG"});
  sms.add_attachment(deleted, {.guid = "ATT1", .filename = "~/Library/SMS/Attachments/a/IMG_1.JPG"});
  sms.add_message(c.a, {.guid = "BODY", .date = next(), .handle_id = ann,
                        .attributed_body = fixture::attributed_body("said twice"),
                        .message_summary_info = edited({{"said once", {}}, {"said twice", {}}})});
  // Not found: only the columns beside what makes one.
  sms.add_message(c.a, {.guid = "EDIT-DATE-ONLY", .text = "x", .date = next(), .date_edited = 700000999});
  sms.add_message(c.a,
                  {.guid = "ONE-VERSION", .text = "x", .date = next(), .message_summary_info = edited({{"x", {}}})});
  sms.add_message(c.a, {.guid = "NO-PART-UNSENT", .text = "x", .date = next(), .message_summary_info = unsent({})});
  sms.add_message(c.a, {.guid = "NOT-A-PLIST", .text = "x", .date = next(),
                        .message_summary_info = qv::Bytes{'b', 'p', 'l', 'i', 's', 't', '0', '0', 1, 2, 3}});
  // Negative nanoseconds that are not whole seconds: no date.
  sms.add_message(c.a, {.guid = "RETRACTED-NO-DATE", .text = "x", .date = next(), .date_retracted = -100000000001});
  const int64_t undated_delete =
      sms.add_deleted_message(c.a, {.guid = "DELETED-NO-DATE", .text = "x", .date = next()}, 710000000);
  sms.exec(fmt::format("UPDATE chat_recoverable_message_join SET delete_date = NULL WHERE message_id = {}",
                       undated_delete));
  // A tapback is never a message of its own, whatever its row holds.
  sms.add_message(c.a, {.guid = "TAPBACK-EDITED", .date = next(), .handle_id = ann,
                        .message_summary_info = edited({{"a", {}}, {"b", {}}}), .associated_message_guid = "p:0/EDIT",
                        .associated_message_type = 2000, .date_retracted = 700000001});
  // Reactions on the finds: after their target, taken back, an emoji, from
  // a tapback in Recently Deleted, one that names a find of the other
  // conversation (dropped), and one before its target.
  sms.add_message(c.a, {.guid = "R-REMOVED", .date = next(), .is_from_me = true, .associated_message_guid = "bp:EDIT",
                        .associated_message_type = 3000});
  sms.add_message(c.a, {.guid = "R-EMOJI", .date = next(), .handle_id = ann,
                        .associated_message_guid = "p:1/bp:RETRACTED", .associated_message_type = 2006,
                        .associated_message_emoji = "👍"});
  sms.add_deleted_message(c.a, {.guid = "R-DELETED", .date = next(), .handle_id = ann,
                                .associated_message_guid = "p:0/DELETED", .associated_message_type = 2003},
                          710000100);
  sms.add_message(c.a, {.guid = "R-ELSEWHERE", .date = next(), .handle_id = ann,
                        .associated_message_guid = "p:0/IN-B", .associated_message_type = 2001});
  sms.add_message(c.a, {.guid = "R-EARLY", .date = 600000000, .handle_id = ann,
                        .associated_message_guid = "p:0/UNSENT", .associated_message_type = 2005});
  // In both conversations: edited (found in each), and live in one while
  // deleted from the other (found only there, with that delete date).
  const int64_t shared = sms.add_message(c.a, {.guid = "SHARED-EDIT", .text = "b", .date = next(), .handle_id = ann,
                                               .message_summary_info = edited({{"a", {}}, {"b", {}}})});
  sms.join_chat(c.b, shared);
  const int64_t moved = sms.add_message(c.a, {.guid = "LIVE-HERE-DELETED-THERE", .text = "x", .date = next()});
  sms.join_recoverable(c.b, moved, 720000000);
  const int64_t both = sms.add_message(c.b, {.guid = "LIVE-AND-DELETED", .text = "x", .date = next()});
  sms.join_recoverable(c.b, both, 730000000);
  sms.add_message(c.b, {.guid = "IN-B", .text = "edited in b", .date = next(), .handle_id = bob,
                        .message_summary_info = edited({{"first in b", {}}, {"edited in b", {}}})});
  // A tapback in b on the edit that both conversations list.
  sms.add_message(c.b, {.guid = "R-IN-B", .date = next(), .handle_id = bob,
                        .associated_message_guid = "p:0/SHARED-EDIT", .associated_message_type = 2004});
  // Undated finds come first in a list; equal dates keep ROWID order.
  sms.add_deleted_message(c.b, {.guid = "UNDATED", .text = "x"}, 740000000);
  sms.add_message(c.b, {.guid = "SAME-1", .text = "x", .date = 800000000, .date_retracted = 800000001});
  sms.add_message(c.b, {.guid = "SAME-2", .text = "x", .date = 800000000, .date_retracted = 800000001});
  // A conversation the chat list leaves out (no guid), and one without
  // messages.
  const int64_t unlisted = sms.add_chat({.identifier = "unlisted"});
  sms.exec(fmt::format("UPDATE chat SET guid = NULL WHERE ROWID = {}", unlisted));
  sms.add_message(unlisted, {.guid = "IN-UNLISTED", .text = "b", .date = next(),
                             .message_summary_info = edited({{"a", {}}, {"b", {}}})});
  sms.add_chat({.identifier = "empty"});
  c.folder = fixture::write_sms_backup(parent, "causes", sms);
  return c;
}

class RecoveredScan : public ::testing::TestWithParam<bool> {
 protected:
  bool helpers() const { return GetParam(); }
  fixture::ScopedTempRoot temp_root_;
  fixture::TempDir tmp_;
};

TEST_P(RecoveredScan, FindsEachCauseAloneAndNothingThatOnlyLooksLikeOne) {
  const Causes c = write_causes(tmp_.path());
  const std::string before = fixture::folder_digest(c.folder);
  auto o = open(c.folder, helpers());
  ASSERT_TRUE(o);
  // Read from the message table as a whole: the database is a sound one.
  const auto found = messages::detail::scan_recovered(o->db);
  ASSERT_TRUE(found);
  EXPECT_THAT(guids_by_chat(*found),
              ElementsAre(std::pair{c.b, std::vector<std::string>{"UNDATED", "SHARED-EDIT", "LIVE-HERE-DELETED-THERE",
                                                                  "LIVE-AND-DELETED", "IN-B", "SAME-1", "SAME-2"}},
                          std::pair{c.a, std::vector<std::string>{"EDIT", "UNSENT", "RETRACTED", "DELETED", "BODY",
                                                                  "SHARED-EDIT"}}));
  // Each conversation's own delete date and tapbacks.
  ASSERT_TRUE(find(*found, c.a, "DELETED") && find(*found, c.b, "SHARED-EDIT") && find(*found, c.a, "SHARED-EDIT"));
  EXPECT_EQ(find(*found, c.a, "DELETED")->attachments.size(), 2u);
  EXPECT_EQ(find(*found, c.a, "DELETED")->reactions.size(), 1u);
  EXPECT_EQ(find(*found, c.a, "EDIT")->reactions.size(), 2u);
  EXPECT_EQ(find(*found, c.a, "UNSENT")->reactions.size(), 1u);
  EXPECT_EQ(find(*found, c.a, "RETRACTED")->reactions.size(), 1u);
  EXPECT_THAT(find(*found, c.a, "SHARED-EDIT")->reactions, IsEmpty());
  EXPECT_EQ(find(*found, c.b, "SHARED-EDIT")->reactions.size(), 1u);
  EXPECT_THAT(find(*found, c.b, "IN-B")->reactions, IsEmpty());
  EXPECT_FALSE(find(*found, c.a, "SHARED-EDIT")->deleted_date);
  EXPECT_TRUE(find(*found, c.b, "LIVE-HERE-DELETED-THERE")->deleted_date);
  // Every field as the reference lists give it.
  int64_t finds = 0;
  EXPECT_THAT(fixture::recovered_differences_from_reference(o->db, finds), IsEmpty());
  EXPECT_EQ(finds, 13);
  EXPECT_EQ(fixture::folder_digest(c.folder), before);
}

// ROWIDs below zero and up to the largest there is: the table's ranges
// still hold every row once.
TEST(RecoveredScanRowids, FarApartAndBelowZero) {
  fixture::ScopedTempRoot temp_root;
  fixture::TempDir tmp;
  SmsDb sms;
  const int64_t a = sms.add_chat({.identifier = "a"});
  sms.add_message(a, {.guid = "FIRST", .text = "x", .date = 700000000, .date_retracted = 700000001});
  sms.exec("INSERT INTO message (ROWID, guid, text, date, date_retracted) VALUES"
           " (-7, 'NEGATIVE', 'x', 700000100, 700000101), (4611686018427387904, 'MIDDLE', 'x', 700000200, 0),"
           " (9223372036854775807, 'LARGEST', 'x', 700000300, 700000301)");
  sms.exec(fmt::format("INSERT INTO chat_message_join (chat_id, message_id) VALUES ({0}, -7),"
                       " ({0}, 4611686018427387904), ({0}, 9223372036854775807)",
                       a));
  const fs::path folder = fixture::write_sms_backup(tmp.path(), "far", sms);
  for (const bool helpers : {true, false}) {
    auto o = open(folder, helpers);
    ASSERT_TRUE(o);
    const auto found = messages::detail::scan_recovered(o->db);
    ASSERT_TRUE(found);
    EXPECT_THAT(guids_by_chat(*found),
                ElementsAre(std::pair{a, std::vector<std::string>{"FIRST", "NEGATIVE", "LARGEST"}}));
    int64_t finds = 0;
    EXPECT_THAT(fixture::recovered_differences_from_reference(o->db, finds), IsEmpty());
    EXPECT_EQ(finds, 3);
  }
}

// A database the reading of the whole table cannot vouch for: every
// conversation is listed instead, and gives what listing gives, also when
// that is an error.
struct Unsound {
  const char* name;
  fixture::SmsOptions options;
  const char* sql;  // {0} conversation a, {1} its edited message, {2} its deleted one
  bool lists;       // whether listing every conversation succeeds
};

void PrintTo(const Unsound& u, std::ostream* os) { *os << u.name; }

class RecoveredScanUnsound : public ::testing::TestWithParam<Unsound> {
 protected:
  fixture::ScopedTempRoot temp_root_;
  fixture::TempDir tmp_;
};

TEST_P(RecoveredScanUnsound, ListsEveryConversationInstead) {
  const Unsound& u = GetParam();
  SmsDb sms(u.options);
  const int64_t ann = sms.add_handle("+15550100001");
  const int64_t a = sms.add_chat({.identifier = "a", .participants = {ann}});
  const int64_t b = sms.add_chat({.identifier = "b", .participants = {ann}});
  const int64_t edit = sms.add_message(a, {.guid = "EDIT", .text = "two", .date = 700000100, .handle_id = ann,
                                           .message_summary_info = edited({{"one", {}}, {"two", {}}})});
  const int64_t deleted = sms.add_deleted_message(a, {.guid = "DELETED", .text = "x", .date = 700000200}, 710000000);
  sms.add_message(a, {.guid = "TB", .date = 700000300, .associated_message_guid = "p:0/EDIT",
                      .associated_message_type = 2000});
  sms.add_message(b, {.guid = "PLAIN", .text = "nothing to find", .date = 700000400});
  sms.add_message(b, {.guid = "RETRACTED", .date = 700000500, .date_retracted = 700000600});
  sms.exec(fmt::format(fmt::runtime(u.sql), a, edit, deleted));
  const fs::path folder = fixture::write_sms_backup(tmp_.path(), "unsound", sms);
  for (const bool helpers : {true, false}) {
    SCOPED_TRACE(helpers ? "with helpers" : "alone");
    auto o = open(folder, helpers);
    ASSERT_TRUE(o);
    EXPECT_FALSE(messages::detail::scan_recovered(o->db));
    EXPECT_EQ(messages::list_recovered_messages(o->db).has_value(), u.lists);
    int64_t finds = 0;
    EXPECT_THAT(fixture::recovered_differences_from_reference(o->db, finds), IsEmpty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Databases, RecoveredScanUnsound,
    ::testing::Values(
        Unsound{"UnreadableRowInAConversation", {}, "UPDATE message SET date = 1.5 WHERE guid = 'PLAIN'", false},
        Unsound{"TextThatIsNotUtf8", {}, "UPDATE message SET text = CAST(X'C328' AS TEXT) WHERE guid = 'PLAIN'",
                false},
        Unsound{"UnreadableRowInNoConversation", {},
                "INSERT INTO message (guid, text, date) VALUES ('LOOSE', X'00FF', 700000900)", true},
        Unsound{"DeleteDateThatIsNotWhole", {},
                "UPDATE chat_recoverable_message_join SET delete_date = 710000000.5 WHERE message_id = {2}", false},
        Unsound{"JoinRowNamingAMessageByText", {},
                "INSERT INTO chat_message_join (chat_id, message_id) VALUES ({0}, 'abc')", true},
        Unsound{"JoinRowNamingItsChatByARealNumber", {},
                "INSERT INTO chat_message_join (chat_id, message_id) VALUES ({0}.5, {1})", true},
        // The later of two messages with one guid takes the reactions.
        Unsound{"AnotherMessageWithAFindsGuid",
                {.unique_guids = false},
                "INSERT INTO message (guid, text, date) VALUES ('EDIT', 'again', 700000150);"
                "INSERT INTO chat_message_join (chat_id, message_id) VALUES ({0}, last_insert_rowid())",
                true},
        Unsound{"NoAttachmentTable", {}, "DROP TABLE attachment", false},
        // A column named ROWID that is not the table's ROWID, falling as the
        // table is read.
        Unsound{"RowidColumnOfItsOwn", {},
                "CREATE TABLE copy AS SELECT * FROM message; DROP TABLE message; ALTER TABLE copy RENAME TO message;"
                "UPDATE message SET ROWID = 1000 - ROWID;"
                "UPDATE chat_message_join SET message_id = 1000 - message_id;"
                "UPDATE chat_recoverable_message_join SET message_id = 1000 - message_id",
                true}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Helpers, RecoveredScan, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WithHelpers" : "Alone"; });

// Databases as devices and the generators write them are read as a whole,
// and give what listing gives.
TEST(RecoveredScanDevices, SampleRealAndScaleDatabasesAreReadAsAWhole) {
  fixture::ScopedTempRoot temp_root;
  fixture::TempDir tmp;
  const auto samples = fixture::write_sample_backups(tmp.path(), {.sha1_iterations = 10, .sha256_iterations = 10});
  fixture::ScaleSpec spec;
  spec.messages_per_conversation = fixture::rows_with_largest(12, 6000, 3000);
  spec.tapback_every = 13;
  spec.deleted_every = 17;
  spec.edited_every = 29;
  spec.attachments = 400;
  spec.attachment_files = fixture::ScaleFiles::None;
  const auto scale = fixture::write_scale_backup(tmp.path(), spec);
  struct Case {
    fs::path folder;
    std::optional<std::string_view> password;
    bool finds;  // whether it holds edited, unsent or recently deleted messages
  };
  std::vector<Case> cases = {
      {samples.plain, {}, true}, {samples.encrypted, fixture::kSamplePassword, true}, {scale.folder, {}, true}};
  const fs::path magnet = fs::path(QV_REALDATA_DIR) / "magnet_ctf2020_smsdb" / "sms.db";
  if (fs::exists(magnet)) {
    fixture::BackupSpec real;
    real.files.push_back({.domain = "HomeDomain", .relative_path = "Library/SMS/sms.db",
                          .contents = fixture::read_bytes(magnet)});
    // An older device: no edit history, no Recently Deleted.
    cases.push_back({fixture::write_backup(tmp.path(), "magnet", real), {}, false});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder.filename().string());
    auto o = open(c.folder, true, c.password);
    ASSERT_TRUE(o);
    EXPECT_TRUE(messages::detail::scan_recovered(o->db));
    int64_t finds = 0;
    EXPECT_THAT(fixture::recovered_differences_from_reference(o->db, finds), IsEmpty());
    EXPECT_EQ(finds > 0, c.finds);
  }
  EXPECT_TRUE(temp_root.leftovers().empty());
}

}  // namespace
