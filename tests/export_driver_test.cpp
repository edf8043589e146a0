// The export driver end to end: a backup built by the fixture, exported into
// a temporary folder, and the files checked.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <map>
#include <tuple>

#include "fixture_addressbook.h"
#include "fixture_export.h"
#include "fixture_sms.h"
#include "qv/export_.h"
#include "test_env.h"

// The fixture specs are written with designated initializers naming only
// the fields a row needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qv::export_ {
namespace {

namespace fs = std::filesystem;
using fixture::read_text;
using fixture::TempDir;

// Gives seconds since the start of 2001 in UTC, the unit in which the fixture's message dates are
// written. For 1 January 2024 that is 1,704,067,200 - 978,307,200 = 725,760,000.
int64_t apple(int64_t y, unsigned mo, unsigned d, unsigned h = 0, unsigned mi = 0, unsigned s = 0) {
  return fixture::utc(y, mo, d, h, mi, s).unix_seconds() - Timestamp::kAppleEpochUnixSeconds;
}

// The é takes two bytes, C3 A9, at positions 80 and 81. A cut after 80 bytes would split it, so
// the folder name expected for this title stops at the 79 x's.
const std::string kLongTitle = std::string(79, 'x') + "\xC3\xA9" + "tail";
const std::string kImg = "jpeg bytes of IMG_1";

// Five conversations, newest first:
//   Family (group)   5 messages after folding: text with quote, comma and
//                    line break; an own one with a copied and a missing
//                    attachment; an attachment without device path; an own
//                    group event; a second reference to the copied file
//   Family (Bob)     1 message with the same attachment file
//   (no title)       a live message and one in Recently Deleted
//   long title       1 message
//   Old              one message of 2020 and one undated
struct Fixture {
  // Builds the messages, then the address book, and writes the backup last. With a password the
  // backup is encrypted. The row ids are kept because folder names and CSV cells contain them.
  explicit Fixture(const fs::path& parent, std::optional<std::string> password = std::nullopt) {
    fixture::SmsDb sms;
    const int64_t alice = sms.add_handle("+15550100001");
    const int64_t bob = sms.add_handle("bob@example.com");

    family = sms.add_chat({.identifier = "chat-family", .display_name = "Family", .style = 43,
                           .participants = {alice, bob}});
    m1 = sms.add_message(family, {.guid = "G1", .text = "Hello, \"family\"\nsecond line",
                                  .date = apple(2024, 3, 10, 8, 0, 0), .handle_id = alice});
    m2 = sms.add_message(family, {.guid = "G2", .text = "Look", .date = apple(2024, 3, 10, 8, 1, 0),
                                  .is_from_me = true, .is_delivered = true, .is_sent = true});
    // Device paths come in two spellings, "~/Library" here and "/var/mobile/Library" in the next
    // line, and the export has to resolve both.
    a1 = sms.add_attachment(m2, {.filename = "~/Library/SMS/Attachments/aa/01/IMG_1.JPG", .contents = fixture::to_bytes(kImg)});
    // Without contents the attachment is only a row in the message database. No file for it goes
    // into the backup, so it counts as missing.
    a2 = sms.add_attachment(m2, {.filename = "/var/mobile/Library/SMS/Attachments/bb/02/voice.caf"});
    sms.add_message(family, {.guid = "T1", .date = apple(2024, 3, 10, 8, 2, 0), .handle_id = bob,
                             .associated_message_guid = "p:0/G1", .associated_message_type = 2000});
    m4 = sms.add_message(family, {.guid = "G4", .date = apple(2024, 3, 10, 8, 3, 0), .handle_id = bob});
    // With only a transfer name there is no path to look up, so this attachment is missing too,
    // and the name is what gets shown.
    a3 = sms.add_attachment(m4, {.transfer_name = "sticker.png"});
    m5 = sms.add_message(family, {.guid = "G5", .date = apple(2024, 3, 10, 8, 4, 0), .is_from_me = true,
                                  .item_type = 3});
    m6 = sms.add_message(family, {.guid = "G6", .text = "again", .date = apple(2024, 3, 10, 8, 5, 0),
                                  .handle_id = alice});
    // The same path as IMG_1 in G2. No contents are given, as the file is already in the backup,
    // and both messages must end up with the same copy.
    a4 = sms.add_attachment(m6, {.filename = "~/Library/SMS/Attachments/aa/01/IMG_1.JPG"});

    family_bob = sms.add_chat({.identifier = "bob@example.com", .display_name = "Family", .participants = {bob}});
    const int64_t b1 = sms.add_message(family_bob, {.guid = "B1", .text = "Other family",
                                                    .date = apple(2024, 3, 9, 12, 0, 0), .handle_id = bob});
    // Again the same stored file, this time in the other spelling. It belongs to another
    // conversation, so it gets a copy in that folder as well.
    sms.add_attachment(b1, {.filename = "/var/mobile/Library/SMS/Attachments/aa/01/IMG_1.JPG"});

    // Neither an identifier nor a display name: the title is empty in the CSV and in the progress
    // calls, and the folder is named "file" plus the row id.
    untitled = sms.add_chat({.identifier = ""});
    sms.add_message(untitled, {.guid = "U1", .text = "note to self", .date = apple(2024, 3, 8, 10, 0, 0),
                               .is_from_me = true});
    // Added after U1 but dated an hour before it, so it comes first in the exported conversation.
    sms.add_deleted_message(untitled, {.guid = "U0", .text = "gone", .date = apple(2024, 3, 8, 9, 0, 0),
                                       .is_from_me = true},
                            apple(2024, 3, 8, 11, 0, 0));

    long_title = sms.add_chat({.identifier = "long", .display_name = kLongTitle});
    sms.add_message(long_title, {.guid = "L1", .text = "long", .date = apple(2024, 1, 1), .handle_id = alice});

    old = sms.add_chat({.identifier = "old", .display_name = "Old"});
    sms.add_message(old, {.guid = "O1", .text = "twenty twenty", .date = apple(2020, 1, 1, 12, 0, 0),
                          .handle_id = bob});
    // Without a date this message sorts ahead of O1, although it was added later.
    sms.add_message(old, {.guid = "O2", .text = "undated", .handle_id = bob});

    fixture::BackupSpec spec;
    spec.device_name = "Ann's iPhone";
    spec.password = std::move(password);
    // The number is written differently from the handle, but both have the digits 15550100001, so
    // Alice's messages appear under "Alice Smith". Bob has no entry and appears under his address.
    spec.files.push_back(fixture::address_book_file(fixture::address_book_bytes(
        {{.first = std::string("Alice"), .last = std::string("Smith"), .phones = {"+1 (555) 010-0001"}}})));
    folder = fixture::write_sms_backup(parent, "backup", sms, spec);
  }

  fs::path folder;
  // A conversation's id is in its folder name, as in "Family [id]", and in the chat_id column.
  int64_t family, family_bob, untitled, long_title, old;
  int64_t m1, m2, m4, m5, m6;
  int64_t a1, a2, a3, a4;
};

// Records of a CSV text: line feeds outside quoted fields.
size_t records(const std::string& csv) {
  // A doubled quote flips the state twice and so changes nothing. For a header, then a row with a
  // line break inside quotes, the count is 2. The header counts as a record, hence the "1u +" in
  // the tests.
  size_t n = 0;
  bool quoted = false;
  for (char c : csv) {
    if (c == '"') quoted = !quoted;
    else if (c == '\n' && !quoted) ++n;
  }
  return n;
}

// Tests that read cells by number count from 0 in this order: 10 is text, 11 attachments, 12
// reactions and 18 deleted_on.
const std::string kHeaderLine =
    "chat_id,chat,message_id,date_local,date_utc,sender,direction,service,status,subject,text,attachments,"
    "reactions,edited,unsent,reply_to_guid,guid,earlier_versions,deleted_on\n";

using ProgressLog = std::vector<std::tuple<std::string, uint64_t, uint64_t>>;

class ExportDriver : public ::testing::Test {
 protected:
  // An export never changes its backup, so the tests share one.
  static void SetUpTestSuite() {
    // The folder must exist before the backup is written into it. A test that needs a damaged or
    // encrypted backup builds its own, since changing this one would affect the tests that run
    // later.
    shared_dir_ = new TempDir();
    shared_backup_ = new Fixture(shared_dir_->path());
  }
  static void TearDownTestSuite() {
    delete shared_backup_;
    delete shared_dir_;
  }

  // With TZ at UTC0 the local and UTC columns show the same time. The destination lies two levels
  // below out_ and does not exist yet, so the export has to create it. The order of the formats
  // matters to tests that go through the file list.
  ExportDriver() : backup_(*shared_backup_) {
    env_.set("TZ", "UTC0");
    options_.destination = out_ / "nested" / "export";
    options_.formats = {ExportFormat::Text, ExportFormat::Csv};
  }

  Result<ExportSummary> run(std::optional<std::string_view> password = std::nullopt) {
    return run_on(backup_.folder, password);
  }
  // Exports the backup in `folder`, recording the progress calls.
  Result<ExportSummary> run_on(const fs::path& folder, std::optional<std::string_view> password = std::nullopt) {
    // Calls are appended to progress_, so a test that exports more than once and checks the log
    // has to clear it between runs.
    return export_conversations(folder, password, options_,
                                [&](std::string_view chat, uint64_t current, uint64_t total) {
                                  progress_.emplace_back(std::string(chat), current, total);
                                });
  }

  fs::path dest(const std::string& name) const { return options_.destination / name; }
  // The title is passed as it should appear in the folder name, already cut or replaced by "file".
  // The row id keeps the two conversations called "Family" apart.
  std::string folder_of(int64_t rowid, const std::string& title) const {
    return fmt::format("{} [{}]", title, rowid);
  }

  static inline TempDir* shared_dir_ = nullptr;
  static inline Fixture* shared_backup_ = nullptr;

  fixture::ScopedEnv env_;
  // Asked after an export whether any temporary files were left behind.
  fixture::ScopedTempRoot temp_root_;
  TempDir out_;
  const Fixture& backup_;
  ExportOptions options_;
  ProgressLog progress_;
};

TEST_F(ExportDriver, WritesEveryConversationWithSummaryAndProgress) {
  // A digest of the whole backup folder before the run, compared at the end, proves that the
  // export changed nothing in it.
  const std::string before = fixture::folder_digest(backup_.folder);
  const auto summary = run();
  ASSERT_TRUE(summary) << summary.error().describe();

  const std::string family = folder_of(backup_.family, "Family");
  const std::string family_bob = folder_of(backup_.family_bob, "Family");
  const std::string untitled = folder_of(backup_.untitled, "file");
  const std::string long_title = folder_of(backup_.long_title, std::string(79, 'x'));
  const std::string old = folder_of(backup_.old, "Old");
  // all-messages.csv leads the list. Then come the conversations, newest first, with their files
  // in the order of options_.formats.
  const std::vector<fs::path> files = {
      dest("all-messages.csv"),
      dest(family) / "messages.txt",     dest(family) / "messages.csv",
      dest(family_bob) / "messages.txt", dest(family_bob) / "messages.csv",
      dest(untitled) / "messages.txt",   dest(untitled) / "messages.csv",
      dest(long_title) / "messages.txt", dest(long_title) / "messages.csv",
      dest(old) / "messages.txt",        dest(old) / "messages.csv",
  };
  EXPECT_EQ(summary->files, files);
  EXPECT_EQ(summary->chats, 5u);
  // 5 + 1 + 2 + 1 + 2 over the five conversations, with the reaction left out and the recently
  // deleted message counted.
  EXPECT_EQ(summary->messages, 11u);
  EXPECT_EQ(summary->attachments, 3u);          // IMG_1 twice in Family, once in Family (Bob)
  EXPECT_EQ(summary->missing_attachments, 2u);  // voice.caf not in the backup, sticker without path

  // Progress carries the titles as they are: empty for the third conversation and uncut for the
  // fourth, unlike their folder names.
  const ProgressLog want = {{"Family", 1, 5}, {"Family", 2, 5}, {"", 3, 5}, {kLongTitle, 4, 5}, {"Old", 5, 5}};
  EXPECT_EQ(progress_, want);

  // The file shared by two messages is copied once per conversation.
  EXPECT_EQ(read_text(dest(family) / "attachments" / "IMG_1.JPG"), kImg);
  EXPECT_EQ(read_text(dest(family_bob) / "attachments" / "IMG_1.JPG"), kImg);
  // G2 and G6 share IMG_1, so a single file is expected even though the summary counts both
  // references.
  size_t copies = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dest(family) / "attachments")) ++copies;
  EXPECT_EQ(copies, 1u);
  // A conversation without attachments gets no empty attachments folder.
  EXPECT_FALSE(fs::exists(dest(untitled) / "attachments"));

  EXPECT_EQ(fixture::folder_digest(backup_.folder), before);
  EXPECT_TRUE(temp_root_.leftovers().empty());
}

TEST_F(ExportDriver, ConversationCsvAndTextExactly) {
  ASSERT_TRUE(run());
  const fs::path family = dest(folder_of(backup_.family, "Family"));
  const auto id = backup_.family;
  const std::string csv = read_text(family / "messages.csv");
  // Rows follow the message dates. T1 has none of its own and shows only in the reactions cell of
  // G1. The row of G5, an event, has an empty status.
  EXPECT_EQ(csv,
            kHeaderLine +
                fmt::format("{},Family,{},2024-03-10 08:00:00,2024-03-10T08:00:00Z,Alice Smith,received,iMessage,"
                            "Received,,\"Hello, \"\"family\"\"\nsecond line\",,bob@example.com love,,,,G1,,\n",
                            id, backup_.m1) +
                fmt::format("{},Family,{},2024-03-10 08:01:00,2024-03-10T08:01:00Z,Me,sent,iMessage,Delivered,,Look,"
                            "attachments/IMG_1.JPG | voice.caf (missing),,,,,G2,,\n",
                            id, backup_.m2) +
                fmt::format("{},Family,{},2024-03-10 08:03:00,2024-03-10T08:03:00Z,bob@example.com,received,"
                            "iMessage,Received,,,sticker.png (missing),,,,,G4,,\n",
                            id, backup_.m4) +
                fmt::format("{},Family,{},2024-03-10 08:04:00,2024-03-10T08:04:00Z,Me,sent,iMessage,,,"
                            "[Me left the conversation],,,,,,G5,,\n",
                            id, backup_.m5) +
                fmt::format("{},Family,{},2024-03-10 08:05:00,2024-03-10T08:05:00Z,Alice Smith,received,iMessage,"
                            "Received,,again,attachments/IMG_1.JPG,,,,,G6,,\n",
                            id, backup_.m6));

  const std::string txt = read_text(family / "messages.txt");
  // The export time is the current one and cannot be known beforehand. "Exported: " has 10
  // characters and a time to the minute, "YYYY-MM-DD HH:MM", has 16; that piece is put into the
  // expected text, so its value is not checked.
  const std::string exported = txt.substr(txt.find("Exported: ") + 10, 16);
  EXPECT_EQ(txt, "Conversation: Family\n"
                 "Service: iMessage   Participants: Alice Smith, bob@example.com\n"
                 "Device: Ann's iPhone   Exported: " + exported + "\n"
                 "Messages: 5\n" + std::string(72, '=') + "\n"
                 "\n[2024-03-10 08:00:00] Alice Smith (iMessage, Received)\n"
                 "    Hello, \"family\"\n"
                 "    second line\n"
                 "    [reactions: bob@example.com love]\n"
                 "\n[2024-03-10 08:01:00] Me (iMessage, Delivered)\n"
                 "    Look\n"
                 "    [attachment: IMG_1.JPG -> attachments/IMG_1.JPG]\n"
                 "    [attachment: voice.caf -> (not in backup)]\n"
                 "\n[2024-03-10 08:03:00] bob@example.com (iMessage, Received)\n"
                 "    [attachment: sticker.png -> (not in backup)]\n"
                 "\n[2024-03-10 08:04:00] * Me left the conversation\n"
                 "\n[2024-03-10 08:05:00] Alice Smith (iMessage, Received)\n"
                 "    again\n"
                 "    [attachment: IMG_1.JPG -> attachments/IMG_1.JPG]\n");

  // Only this one block is compared. U0 appears at its own date, ahead of U1, followed by a note
  // on when it was deleted.
  const std::string untitled = read_text(dest(folder_of(backup_.untitled, "file")) / "messages.txt");
  EXPECT_NE(untitled.find("\n[2024-03-08 09:00:00] Me (iMessage)\n    gone\n"
                          "    [RECOVERED: deleted on 2024-03-08 11:00:00 and still in Recently Deleted at backup "
                          "time]\n"),
            std::string::npos)
      << untitled;
  // A missing date leaves the brackets empty instead of dropping the message.
  const std::string old = read_text(dest(folder_of(backup_.old, "Old")) / "messages.txt");
  EXPECT_NE(old.find("\n[] bob@example.com (iMessage, Received)\n    undated\n"), std::string::npos) << old;
}

TEST_F(ExportDriver, AllMessagesCsvIsEveryConversationsRowsInOrder) {
  const auto summary = run();
  ASSERT_TRUE(summary);
  std::string joined;
  // files[0] is all-messages.csv and each conversation then adds a text and a CSV file, so the CSV
  // files are at 2, 4, 6 and so on. This holds only for the default formats in their default
  // order.
  for (size_t i = 2; i < summary->files.size(); i += 2) {
    const std::string rows = read_text(summary->files[i]);
    // The first file keeps its header; later ones lose theirs. Cutting at the first LF works
    // because no header cell contains a line break.
    joined += i == 2 ? rows : rows.substr(rows.find('\n') + 1);
  }
  EXPECT_EQ(read_text(dest("all-messages.csv")), joined);
}

TEST_F(ExportDriver, EveryFormatInTheOrderGivenAndTheIndexLast) {
  options_.formats = {ExportFormat::Json, ExportFormat::Html, ExportFormat::Csv, ExportFormat::Text};
  // The ids are given with the older conversation first, yet Family comes first in the result: the
  // order is that of the conversation list.
  options_.chat_ids = {backup_.old, backup_.family};
  const auto summary = run();
  ASSERT_TRUE(summary) << summary.error().describe();
  const fs::path family = dest(folder_of(backup_.family, "Family"));
  const fs::path old = dest(folder_of(backup_.old, "Old"));
  // The order of formats within a conversation is the one given, while all-messages.csv stays
  // first and index.html last wherever Csv and Html stand in the options.
  const std::vector<fs::path> files = {
      dest("all-messages.csv"),
      family / "messages.json", family / "messages.html", family / "messages.csv", family / "messages.txt",
      old / "messages.json",    old / "messages.html",    old / "messages.csv",    old / "messages.txt",
      dest("index.html"),
  };
  EXPECT_EQ(summary->files, files);
  for (const fs::path& f : files) EXPECT_GT(fs::file_size(f), 0u) << f;
}

TEST_F(ExportDriver, IndexListsOnlyWrittenConversations) {
  options_.formats = {ExportFormat::Html};
  // Leaves Family of 10 March and Family (Bob) of 9 March at noon. The untitled conversation is of
  // 8 March and falls out, as do the two older ones.
  options_.date_from = fixture::utc(2024, 3, 9);
  const auto summary = run();
  ASSERT_TRUE(summary) << summary.error().describe();
  EXPECT_EQ(summary->chats, 2u);
  const std::string index = read_text(dest("index.html"));
  EXPECT_NE(index.find("href=\"" + folder_of(backup_.family, "Family") + "/messages.html\""), std::string::npos);
  EXPECT_NE(index.find("href=\"" + folder_of(backup_.family_bob, "Family") + "/messages.html\""), std::string::npos);
  EXPECT_EQ(index.find(folder_of(backup_.old, "Old")), std::string::npos);
  EXPECT_EQ(index.find("file ["), std::string::npos);

  // With no conversation chosen the index is still written, replacing the earlier one, and has no
  // links.
  options_.chat_ids = {777777};
  ASSERT_TRUE(run());
  EXPECT_EQ(read_text(dest("index.html")).find("<a href"), std::string::npos);
}

TEST_F(ExportDriver, AllMessagesCsvReadsBackThroughPython) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
  ASSERT_TRUE(run());
  const auto rows = fixture::read_csv_with_python(dest("all-messages.csv"), out_.path());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u + 11u);
  for (const auto& row : *rows) EXPECT_EQ(row.size(), 19u);
  // Row 0 is the header. Rows 1 to 5 are Family, 6 is Family (Bob), 7 and 8 are the untitled
  // conversation, 9 is the long title, and 10 and 11 are Old.
  EXPECT_EQ((*rows)[1][10], "Hello, \"family\"\nsecond line");
  EXPECT_EQ((*rows)[1][12], "bob@example.com love");
  EXPECT_EQ((*rows)[2][11], "attachments/IMG_1.JPG | voice.caf (missing)");
  EXPECT_EQ((*rows)[4][10], "[Me left the conversation]");
  EXPECT_EQ((*rows)[6][1], "Family");
  EXPECT_EQ((*rows)[7][1], "");  // the untitled conversation
  EXPECT_EQ((*rows)[7][10], "gone");
  EXPECT_EQ((*rows)[7][18], "2024-03-08 11:00:00");
  EXPECT_EQ((*rows)[8][18], "");
  EXPECT_EQ((*rows)[10][10], "undated");  // a missing date sorts first
  EXPECT_EQ((*rows)[10][3], "");
  EXPECT_EQ((*rows)[10][4], "");
}

TEST_F(ExportDriver, AttachmentsNotIncludedAreAllMissing) {
  options_.include_attachments = false;
  const auto summary = run();
  ASSERT_TRUE(summary);
  // Attachments left out on request count neither as copied nor as missing, although the CSV cell
  // still marks them "(missing)".
  EXPECT_EQ(summary->attachments, 0u);
  EXPECT_EQ(summary->missing_attachments, 0u);
  const fs::path family = dest(folder_of(backup_.family, "Family"));
  EXPECT_FALSE(fs::exists(family / "attachments"));
  EXPECT_NE(read_text(family / "messages.csv").find(",IMG_1.JPG (missing) | voice.caf (missing),"), std::string::npos);
}

TEST_F(ExportDriver, DateRangeIsInclusiveAndSkipsEmptyConversations) {
  // Both bounds fall exactly on a message, so an exclusive comparison at either end would lose
  // one. T1 also lies between them but is a reaction and adds nothing to the count.
  options_.date_from = fixture::utc(2024, 3, 10, 8, 1, 0);  // exactly m2
  options_.date_to = fixture::utc(2024, 3, 10, 8, 4, 0);    // exactly m5
  const auto summary = run();
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->chats, 1u);
  EXPECT_EQ(summary->messages, 3u);  // m2, m4, m5
  EXPECT_EQ(progress_.size(), 5u);   // skipped conversations are reported too
  EXPECT_EQ(std::get<1>(progress_.back()), 5u);
  EXPECT_FALSE(fs::exists(dest(folder_of(backup_.old, "Old"))));
  EXPECT_FALSE(fs::exists(dest(folder_of(backup_.family_bob, "Family"))));
  EXPECT_EQ(records(read_text(dest("all-messages.csv"))), 1u + 3u);
}

TEST_F(ExportDriver, OnlyAnEndBoundDropsUndatedMessages) {
  options_.chat_ids = {backup_.old};
  // The bound is later than both messages, so only the missing date can drop O2. O1 remains.
  options_.date_to = fixture::utc(2030, 1, 1);
  auto summary = run();
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->messages, 1u);
  // With no bound at all, undated messages are kept.
  options_.date_to.reset();
  summary = run();
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->messages, 2u);
}

TEST_F(ExportDriver, WithoutSkippingEmptyConversationsGetTheirFiles) {
  options_.skip_empty_chats = false;
  // Five messages of Family and one of Family (Bob) are in range. The other three conversations
  // have none left and are still written and counted.
  options_.date_from = fixture::utc(2024, 3, 9);
  const auto summary = run();
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->chats, 5u);
  EXPECT_EQ(summary->messages, 6u);
  const fs::path old = dest(folder_of(backup_.old, "Old"));
  // The first line feed is also the last byte, so the file consists of the header alone.
  EXPECT_EQ(read_text(old / "messages.csv").find('\n') + 1, read_text(old / "messages.csv").size());
  EXPECT_NE(read_text(old / "messages.txt").find("Messages: 0\n"), std::string::npos);
}

TEST_F(ExportDriver, SearchIsTrimmedAndLowerCased) {
  // The name matches through the sender as found in the address book, as none of the message texts
  // contain it. The spaces must go and the case must not matter.
  options_.query = "  ALICE SMITH ";
  auto summary = run();
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->chats, 2u);     // Family (m1, m6) and the long title
  EXPECT_EQ(summary->messages, 3u);
  // Bob's reaction does not make G1 a match, since only four messages are found.
  options_.query = "BOB@";  // the sender's address
  summary = run();
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->messages, 4u);  // m4, B1, O1, O2
  // Nothing is left after trimming, so this acts as no search at all and everything is exported.
  options_.query = " \t ";
  summary = run();
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->messages, 11u);
}

TEST_F(ExportDriver, ChosenChatsKeepListOrderAndUnknownIdsAreIgnored) {
  options_.chat_ids = {backup_.old, 999999, backup_.family};
  const auto summary = run();
  ASSERT_TRUE(summary);
  // The unknown id is left out of the total as well, so progress runs to 2 and not to 3.
  const ProgressLog want = {{"Family", 1, 2}, {"Old", 2, 2}};
  EXPECT_EQ(progress_, want);
  EXPECT_EQ(summary->chats, 2u);
}

TEST_F(ExportDriver, IdsNamingNoConversationGiveAnEmptyExport) {
  options_.chat_ids = {424242};
  const auto summary = run();
  ASSERT_TRUE(summary);
  // With nothing to export, all-messages.csv is still created and holds only its header.
  EXPECT_EQ(summary->files, std::vector<fs::path>{dest("all-messages.csv")});
  EXPECT_EQ(summary->chats, 0u);
  EXPECT_EQ(summary->messages, 0u);
  EXPECT_TRUE(progress_.empty());
  EXPECT_EQ(read_text(dest("all-messages.csv")), kHeaderLine);
}

TEST_F(ExportDriver, ExportingTwiceOverwritesAndRenamesAttachmentCopies) {
  // The first run leaves IMG_1.JPG in place. The second may not replace it and has to find another
  // name for its own copy.
  ASSERT_TRUE(run());
  const auto summary = run();
  ASSERT_TRUE(summary);
  const fs::path attachments = dest(folder_of(backup_.family, "Family")) / "attachments";
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(attachments)) names.push_back(e.path().filename().string());
  // A hyphen sorts before a dot, so the name with the added tag comes first.
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].substr(0, 6), "IMG_1-");
  // The tag is eight characters long; the digits here only stand for that length.
  EXPECT_EQ(names[0].size(), std::string("IMG_1-12345678.JPG").size());
  EXPECT_EQ(names[1], "IMG_1.JPG");
  // The rewritten CSV must link to the copy made by this run and not to the older one.
  EXPECT_NE(read_text(attachments.parent_path() / "messages.csv").find("attachments/" + names[0]), std::string::npos);
  // The CSV files are replaced, not appended to: eleven messages after two runs, not twenty-two.
  EXPECT_EQ(records(read_text(dest("all-messages.csv"))), 1u + 11u);
}

TEST_F(ExportDriver, EncryptedBackupWithItsPassword) {
  TempDir other;
  // A backup of its own, with the same contents as the shared one but encrypted. Its row ids are
  // used for the folder names.
  Fixture encrypted(other.path(), "secret pw");
  const std::string before = fixture::folder_digest(encrypted.folder);
  const auto summary = export_conversations(encrypted.folder, "secret pw", options_);
  ASSERT_TRUE(summary) << summary.error().describe();
  EXPECT_EQ(summary->messages, 11u);
  EXPECT_EQ(read_text(dest(folder_of(encrypted.family, "Family")) / "attachments" / "IMG_1.JPG"), kImg);
  EXPECT_EQ(fixture::folder_digest(encrypted.folder), before);
  // Checked after the successful run, so reading an encrypted backup must leave no temporary files
  // either.
  EXPECT_TRUE(temp_root_.leftovers().empty());

  // A wrong password and an absent one are different errors, which lets a caller tell when to ask
  // for a password.
  const auto wrong = export_conversations(encrypted.folder, "nope", options_);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().describe(), "wrong backup password");
  const auto none = export_conversations(encrypted.folder, std::nullopt, options_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), CoreError::Kind::PasswordRequired);
}

TEST_F(ExportDriver, DestinationThatCannotBeCreated) {
  // A file takes the place of the destination's parent folder. The error names the destination,
  // and it comes before any conversation is reported.
  fixture::write_bytes(out_ / "nested", fixture::to_bytes("a file"));
  const auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Io);
  EXPECT_EQ(r.error().first(), options_.destination.string());
  EXPECT_TRUE(progress_.empty());
}

TEST_F(ExportDriver, MissingMessageDatabase) {
  TempDir other;
  fixture::BackupSpec spec;
  const fs::path folder = fixture::write_backup(other.path(), "empty", spec);
  const auto r = export_conversations(folder, std::nullopt, options_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().describe(), "file not found in backup: HomeDomain Library/SMS/sms.db");
  // The message database is looked for before the destination is created, so this failure leaves
  // no empty folder behind.
  EXPECT_FALSE(fs::exists(options_.destination));
}

TEST_F(ExportDriver, FailureMidwayLeavesWhatWasWritten) {
  // A file where the third conversation's folder goes.
  fs::create_directories(options_.destination);
  const fs::path blocker = dest(folder_of(backup_.untitled, "file"));
  fixture::write_bytes(blocker, fixture::to_bytes("in the way"));
  const auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Io);
  EXPECT_EQ(r.error().first(), blocker.string());
  // A conversation is reported before it is written, so the one that fails is the third call.
  EXPECT_EQ(progress_.size(), 3u);
  // The first two conversations stay.  all-messages.csv, which is to hold
  // every conversation, is not put in place by an export that failed.
  EXPECT_TRUE(fs::exists(dest(folder_of(backup_.family, "Family")) / "messages.csv"));
  EXPECT_TRUE(fs::exists(dest(folder_of(backup_.family_bob, "Family")) / "messages.txt"));
  EXPECT_FALSE(fs::exists(dest("all-messages.csv")));
}

// Conversations are read ahead of the writing, yet one that does not read
// ends the export at its own turn: after the earlier ones were written,
// before anything of the later ones.
TEST_F(ExportDriver, UnreadableConversationEndsTheExportAtItsTurn) {
  TempDir dir;
  fixture::SmsDb sms;
  std::vector<int64_t> chats;
  for (int i = 0; i < 12; ++i) {
    const int64_t chat = sms.add_chat({.identifier = fmt::format("chat{:02}", i)});
    // Each conversation is a minute older than the one before it, so the list order is chat00 to
    // chat11, the order of the loop.
    sms.add_message(chat, {.text = "fine", .date = apple(2024, 1, 1) - i * 60});  // newest first
    chats.push_back(chat);
  }
  // Dated a year earlier, so the newest message of chat05 is still the "fine" one and the
  // conversation keeps its sixth place.
  const int64_t bad = sms.add_message(chats[5], {.text = "bad", .date = apple(2023, 1, 1)});
  // A fraction cannot be stored as an integer, so SQLite keeps it as a real number and reading the
  // date fails.
  sms.exec(fmt::format("UPDATE message SET date = 1.5 WHERE ROWID = {}", bad));
  const fs::path folder = fixture::write_sms_backup(dir.path(), "backup", sms);
  const std::string digest = fixture::folder_digest(folder);

  const auto r = run_on(folder);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Sqlite);
  ASSERT_EQ(progress_.size(), 6u);
  EXPECT_EQ(progress_.back(), std::make_tuple(std::string("chat05"), uint64_t{6}, uint64_t{12}));
  for (int i = 0; i < 12; ++i) {
    const fs::path chat_folder = dest(folder_of(chats[i], fmt::format("chat{:02}", i)));
    // For the five before the bad one the text file must exist. From chat05 on not even the folder
    // may exist, which would show writing done too early.
    EXPECT_EQ(fs::exists(i < 5 ? chat_folder / "messages.txt" : chat_folder), i < 5) << chat_folder;
  }
  EXPECT_FALSE(fs::exists(dest("all-messages.csv")));
  EXPECT_EQ(fixture::folder_digest(folder), digest);
}

// Attachments are looked up in the catalogue ahead of their conversation's
// turn, yet a lookup that fails ends the export at its own turn: after the
// earlier conversations were written and the attachments before it in its
// conversation were copied, before any file of its conversation.
TEST_F(ExportDriver, FailedAttachmentLookupEndsTheExportAtItsTurn) {
  TempDir dir;
  fixture::SmsDb sms;
  std::vector<int64_t> chats;
  for (int i = 0; i < 5; ++i) {
    const int64_t chat = sms.add_chat({.identifier = fmt::format("chat{}", i)});
    const int64_t m = sms.add_message(chat, {.text = "see", .date = apple(2024, 1, 1) - i * 60});  // newest first
    for (int k = 0; k < 3; ++k) {
      // The paths differ by conversation and by file, so the damaged catalogue row belongs to
      // exactly one attachment.
      sms.add_attachment(m, {.filename = fmt::format("~/Library/SMS/Attachments/{}/{}/p{}.jpg", i, k, k),
                             .contents = fixture::to_bytes(fmt::format("picture {} {}", i, k))});
    }
    chats.push_back(chat);
  }
  const fs::path folder = fixture::write_sms_backup(dir.path(), "backup", sms);
  // The third conversation's second file has a catalogue row that does not read.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((folder / "Manifest.db").c_str(), &db), SQLITE_OK);
  // The flags column gets a text where a number is expected. The row is still found by its path,
  // and reading it is what fails.
  ASSERT_EQ(sqlite3_exec(db, "UPDATE Files SET flags = 'one' WHERE relativePath = 'Library/SMS/Attachments/2/1/p1.jpg'",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Exactly one row must have changed. A path that matched nothing would leave the catalogue
  // intact, and the export would then succeed for a reason that has nothing to do with the lookup.
  ASSERT_EQ(sqlite3_changes(db), 1);
  sqlite3_close(db);

  const auto r = run_on(folder);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().describe(), CoreError::sqlite("catalogue row holds a value of the wrong kind").describe());
  EXPECT_EQ(progress_.size(), 3u);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const fs::path chat_folder = dest(folder_of(chats[i], fmt::format("chat{}", i)));
    EXPECT_EQ(fs::exists(chat_folder / "messages.txt"), i < 2);
    // The third conversation has its folder, because p0.jpg was copied there, but no messages.txt.
    EXPECT_EQ(fs::exists(chat_folder), i < 3);
  }
  const fs::path third = dest(folder_of(chats[2], "chat2")) / "attachments";
  std::vector<std::string> copied;
  for (const auto& e : fs::directory_iterator(third)) copied.push_back(e.path().filename().string());
  // p1.jpg is the one that fails, and p2.jpg after it is not reached.
  EXPECT_EQ(copied, std::vector<std::string>{"p0.jpg"});
  EXPECT_FALSE(fs::exists(dest("all-messages.csv")));
}

// The disk fills up only when the last conversation is reached, so every
// file fits but all-messages.csv, which is written out only at the end
// (here it is smaller than its buffer).
TEST_F(ExportDriver, FullDiskAtTheEndIsAFailure) {
  options_.formats = {ExportFormat::Csv};
  // A first run with room to spare, used only to measure the files. They are removed again before
  // the run that is to fail.
  ASSERT_TRUE(run());
  uintmax_t largest = 0;
  for (const auto& e : fs::recursive_directory_iterator(options_.destination)) {
    if (e.is_regular_file() && e.path().filename() == "messages.csv") largest = std::max(largest, e.file_size());
  }
  // Since all-messages.csv is larger than the largest messages.csv, a limit of exactly that size
  // lets each conversation's file through and stops this one.
  ASSERT_GT(fs::file_size(dest("all-messages.csv")), largest);
  ASSERT_LT(fs::file_size(dest("all-messages.csv")), 8192u);
  fs::remove_all(options_.destination);

  std::optional<fixture::ScopedFileSizeLimit> full;
  const auto r = export_conversations(backup_.folder, std::nullopt, options_,
                                      [&](std::string_view, uint64_t current, uint64_t total) {
                                        // The last progress call comes before the last
                                        // conversation is written, so its messages.csv is written
                                        // under the limit and still fits.
                                        if (current == total) full.emplace(largest);
                                      });
  // The limit has to be lifted before the checks, and the optional lets that happen while the test
  // goes on.
  full.reset();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().describe(), "io error at " + dest("all-messages.csv").string() + ": File too large");
}

// The disk is full from the second conversation on: the first file written
// for it fails, and nothing after it is written.  With attachments that is
// its attachment's copy, which is no missing attachment: the export ends
// with the system's error naming it, and nothing reads as done.
TEST_F(ExportDriver, TheFirstFileThatCannotBeWrittenEndsTheExport) {
  const fs::path family = dest(folder_of(backup_.family_bob, "Family"));
  for (const bool attachments : {false, true}) {
    SCOPED_TRACE(attachments ? "with attachments" : "without attachments");
    // Without this, the copy from the first round of Family would still be there and the second
    // round would start from a different folder.
    fs::remove_all(options_.destination);
    progress_.clear();
    options_.include_attachments = attachments;
    std::optional<fixture::ScopedFileSizeLimit> full;
    const auto r = export_conversations(backup_.folder, std::nullopt, options_,
                                        [&](std::string_view chat, uint64_t current, uint64_t total) {
                                          progress_.emplace_back(std::string(chat), current, total);
                                          // Set when the second conversation is announced, so the
                                          // first is written in full and the second can only
                                          // create files, not fill them.
                                          if (current == 2) full.emplace(0);
                                        });
    full.reset();
    ASSERT_FALSE(r);
    // Attachments are copied before the conversation's own files, so with them the copy is the
    // first to fail and without them the text file is.
    const fs::path failed = attachments ? family / "attachments" / "IMG_1.JPG" : family / "messages.txt";
    EXPECT_EQ(r.error().describe(), "io error at " + failed.string() + ": File too large");
    EXPECT_EQ(progress_.size(), 2u);
    EXPECT_FALSE(fs::exists(family / "messages.csv"));
    if (attachments) {
      // The folder was created, but the failed copy leaves no partial file in it.
      EXPECT_TRUE(fs::is_empty(family / "attachments"));
      EXPECT_FALSE(fs::exists(family / "messages.txt"));
    }
  }
}

// Only a file the backup does not hold is missing: its catalogue row is
// there but its stored file is not (or is no regular file).  The export
// goes on and finishes.
TEST_F(ExportDriver, AStoredFileTheBackupLacksIsMissing) {
  TempDir dir;
  fixture::SmsDb sms;
  const int64_t chat = sms.add_chat({.identifier = "x", .display_name = "X"});
  const int64_t m = sms.add_message(chat, {.guid = "M", .text = "see", .date = apple(2024, 1, 1)});
  for (const char* name : {"gone.jpg", "folder.jpg", "here.jpg"}) {
    sms.add_attachment(m, {.filename = fmt::format("~/Library/SMS/Attachments/aa/01/{}", name),
                           .contents = fixture::to_bytes(name)});
  }
  const fs::path folder = fixture::write_sms_backup(dir.path(), "backup", sms);
  // A backup keeps a file under its id, in a folder named after the first two characters of that
  // id. The id is derived from the domain and the path.
  const auto stored = [&](const char* name) {
    const std::string id = fixture::file_id_for("MediaDomain", fmt::format("Library/SMS/Attachments/aa/01/{}", name));
    return folder / id.substr(0, 2) / id;
  };
  fs::remove(stored("gone.jpg"));
  fs::remove(stored("folder.jpg"));
  fs::create_directory(stored("folder.jpg"));

  const auto r = export_conversations(folder, std::nullopt, options_);
  ASSERT_TRUE(r) << r.error().describe();
  // Only here.jpg is copied; the removed file and the one replaced by a folder make the two
  // missing ones.
  EXPECT_EQ(r->attachments, 1u);
  EXPECT_EQ(r->missing_attachments, 2u);
  std::vector<std::string> copied;
  for (const auto& e : fs::directory_iterator(dest(folder_of(chat, "X")) / "attachments")) {
    copied.push_back(e.path().filename().string());
  }
  EXPECT_EQ(copied, std::vector<std::string>{"here.jpg"});
}

// An earlier export's attachments, or files the user put beside them, at
// the names an export gives its copies: none is replaced; the copies take
// the next free names.
TEST_F(ExportDriver, FilesAlreadyInTheAttachmentsFolderAreNeverReplaced) {
  const fs::path attachments = dest(folder_of(backup_.family, "Family")) / "attachments";
  std::map<std::string, std::string> before;
  // Each round adds one copy: IMG_1.JPG first, then the name with the tag, then the tag with "-2".
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(run());
    std::map<std::string, std::string> now;
    for (const auto& e : fs::directory_iterator(attachments)) now[e.path().filename().string()] = read_text(e.path());
    // If a file had vanished, now[name] would yield an empty text and the comparison would fail.
    for (const auto& [name, text] : before) EXPECT_EQ(now[name], text) << name;
    EXPECT_EQ(now.size(), before.size() + 1) << round;
    before = std::move(now);
  }
  // The tag is the first eight characters of the stored file's id, so it is the same in each
  // round, and a third copy needs a number as well.
  const std::string tag = fixture::file_id_for("MediaDomain", "Library/SMS/Attachments/aa/01/IMG_1.JPG").substr(0, 8);
  EXPECT_EQ(before, (std::map<std::string, std::string>{{"IMG_1.JPG", kImg},
                                                        {"IMG_1-" + tag + ".JPG", kImg},
                                                        {"IMG_1-" + tag + "-2.JPG", kImg}}));
}

// Links already in the destination, planted or left by an earlier export,
// are never written through: a file or folder the export would write or
// enter through one fails the export.  What the links point to stays as it
// was.
TEST_F(ExportDriver, LinksInTheDestinationAreNeverFollowed) {
  // With Html and Csv the run writes both files at the top of the destination, index.html and
  // all-messages.csv, which two of the cases need.
  options_.formats = {ExportFormat::Html, ExportFormat::Csv};
  const fs::path family = dest(folder_of(backup_.family, "Family"));
  const fs::path elsewhere = out_ / "elsewhere";
  fixture::write_bytes(elsewhere / "victim", fixture::to_bytes("keep me"));
  fs::create_directories(elsewhere / "folder");
  const auto untouched = [&] {
    EXPECT_EQ(read_text(elsewhere / "victim"), "keep me");
    EXPECT_TRUE(fs::is_empty(elsewhere / "folder"));
    // This file does not exist at the start. Writing through the dangling link would create it.
    EXPECT_FALSE(fs::exists(elsewhere / "new"));
  };

  struct Case {
    const char* name;
    fs::path link;
    fs::path target;
    fs::path failing;  // the error's path
  };
  // Each case places one link where the export writes a file or enters a folder, and the error
  // must name that place and not the link's target.
  const Case cases[] = {
      {"all-messages.csv", dest("all-messages.csv"), elsewhere / "victim", dest("all-messages.csv")},
      {"index.html, dangling", dest("index.html"), elsewhere / "new", dest("index.html")},
      {"a page", family / "messages.html", elsewhere / "victim", family / "messages.html"},
      {"a conversation's folder", family, elsewhere / "folder", family},
      {"the attachments folder", family / "attachments", elsewhere / "folder", family / "attachments"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the link of the case before without following it, so its target survives. The parent
    // is then created again, because the link needs a folder to stand in.
    fs::remove_all(options_.destination);
    fs::create_directories(c.link.parent_path());
    fs::create_symlink(c.target, c.link);
    progress_.clear();
    const auto r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Io);
    EXPECT_EQ(r.error().first(), c.failing.string());
    // The link itself must also remain, neither removed nor replaced by a real file.
    EXPECT_TRUE(fs::is_symlink(c.link));
    untouched();
  }
}

// A stored attachment that is a link to a file of the computer is missing,
// never copied into the export.
TEST_F(ExportDriver, AttachmentStoredAsALinkIsMissing) {
  TempDir dir;
  fixture::SmsDb sms;
  const int64_t chat = sms.add_chat({.identifier = "x", .display_name = "X"});
  const int64_t m = sms.add_message(chat, {.guid = "M", .text = "see", .date = apple(2024, 1, 1)});
  sms.add_attachment(m, {.filename = "~/Library/SMS/Attachments/aa/01/IMG_2.JPG", .contents = fixture::to_bytes(kImg)});
  const fs::path folder = fixture::write_sms_backup(dir.path(), "backup", sms);
  const std::string id = fixture::file_id_for("MediaDomain", "Library/SMS/Attachments/aa/01/IMG_2.JPG");
  const fs::path stored = folder / id.substr(0, 2) / id;
  // Confirms that the computed id leads to the stored file. Otherwise the link would be put at a
  // place the export never looks, and the test would prove nothing.
  ASSERT_TRUE(fs::is_regular_file(stored));
  fixture::write_bytes(dir / "private", fixture::to_bytes("the computer's own file"));
  fs::remove(stored);
  // The link leads to a readable file, so following it would copy that file as the attachment. It
  // has to count as missing, and the export goes on.
  fs::create_symlink(dir / "private", stored);

  const auto r = export_conversations(folder, std::nullopt, options_);
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(r->attachments, 0u);
  EXPECT_EQ(r->missing_attachments, 1u);
  EXPECT_FALSE(fs::exists(dest(folder_of(chat, "X")) / "attachments" / "IMG_2.JPG"));
}

}  // namespace
}  // namespace qv::export_
