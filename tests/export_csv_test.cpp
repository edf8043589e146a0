// messages.csv and all-messages.csv rows, the quoting rule, and what a
// failing disk does to the CSV writer.
#include <gtest/gtest.h>

#include "export_internal.h"
#include "qv/export_.h"
#include "fixture_export.h"
#include "test_env.h"

namespace qv::export_ {
namespace {

namespace fs = std::filesystem;
using fixture::read_bytes;
using fixture::TempDir;

// The bytes become characters one for one, with no translation of line ends, so a CR LF inside a
// cell or a lone CR reaches the comparison just as it lies on disk.
std::string read_text(const fs::path& p) {
  const Bytes b = read_bytes(p);
  return std::string(b.begin(), b.end());
}

// The result of from_civil is dereferenced unchecked, so pass only dates and times that exist.
Timestamp utc(int64_t y, unsigned mo, unsigned d, unsigned h = 0, unsigned mi = 0, unsigned s = 0) {
  return *Timestamp::from_civil(y, mo, d, h, mi, s);
}

// One conversation with every kind of cell the columns have.
struct Sample {
  // The messages stand in rowid order, 100 to 104, and both sample_cells() and kSampleRows spell
  // out the rows expected from them. A change to a message here needs the matching change in both.
  Sample() {
    chat.rowid = 42;
    chat.display_name = "Family, \"the\" group";
    chat.service = Service::IMessage;
    chat.is_group = true;

    Message a;
    a.rowid = 100;
    a.guid = "G-100";
    a.date = utc(2024, 3, 1, 9, 15, 0);
    a.sender = fixture::handle(1, "+15550100", "Alice", Service::IMessage);
    a.service = Service::IMessage;
    a.text = "He said \"hi\", then left";
    // The third entry repeats Bob's like with true as its last argument. The expected cell is just
    // "Me love", so that entry cancels the like before it and neither of the two shows.
    a.reactions = {fixture::reaction("love", "Me"),
                   fixture::reaction("like", "Bob"),
                   fixture::reaction("like", "Bob", true)};
    messages.push_back(a);

    Message b;
    b.rowid = 101;
    b.guid = "G-101";
    b.date = utc(2024, 3, 1, 9, 16, 30);
    b.is_from_me = true;
    b.is_delivered = true;
    b.service = Service::Sms;
    b.text = "line one\r\nline two";
    b.thread_originator_guid = "G-100";
    // Only attachment 10 has an entry in links. Its part of the cell is the linked path, while 11
    // falls back to its name with "(missing)"; " | " separates the two.
    b.attachments = {fixture::attachment(10, "IMG_1.HEIC"), fixture::attachment(11, "voice.caf")};
    messages.push_back(b);

    Message c;  // an own group event without text, undated
    c.rowid = 102;
    c.guid = "G-102";
    c.is_from_me = true;
    // With this type and no text, the text cell becomes a sentence built from the sender, "[Me
    // left the conversation]". The absent date leaves both date_local and date_utc empty.
    c.item_type = 3;
    c.service = Service::Rcs;
    messages.push_back(c);

    Message d;  // edited, unsent, recently deleted, with a subject
    d.rowid = 103;
    d.guid = "G-103";
    // In UTC+9 this is 08:59:59 on 3 March, so the two date columns differ even in the day.
    d.date = utc(2024, 3, 2, 23, 59, 59);
    d.sender = fixture::handle(2, "bob@example.com");
    d.subject = "Plans, maybe";
    d.text = "final";
    d.date_edited = utc(2024, 3, 3, 0, 1, 0);
    d.date_retracted = utc(2024, 3, 3, 0, 2, 0);
    d.deleted_date = utc(2024, 3, 4, 12, 0, 0);
    // Earlier versions share one cell, joined by " || ". The second has neither date nor text,
    // which gives empty brackets and "(not recoverable)".
    d.edit_history = {EditEntry{utc(2024, 3, 2, 23, 59, 59), "first"}, EditEntry{std::nullopt, std::nullopt}};
    messages.push_back(d);

    Message e;  // a group event that carries a text, and an unknown sender
    e.rowid = 104;
    e.guid = "G-104";
    e.date = utc(2024, 3, 5, 8, 0, 0);
    // Since the event has a text, that text fills the cell and no bracketed sentence is made.
    // Sender and service keep their defaults, which read as "Unknown" and "Other".
    e.item_type = 2;
    e.text = "New name";
    e.is_sent = true;
    messages.push_back(e);

    links[10] = "attachments/IMG_1.HEIC";
  }
  // The device name and the export time appear nowhere in the expected rows.
  ChatExport view() const { return ChatExport{chat, messages, links, "Me", "Test iPhone", utc(2024, 3, 9, 17, 5, 0)}; }

  Chat chat;
  std::vector<Message> messages;
  AttachmentLinks links;
};

// There are 19 columns and the line ends in a bare LF. It is spelled out apart from csv_header(),
// so renaming, adding or moving a column there fails these tests until this line and
// sample_cells() follow.
constexpr std::string_view kHeaderLine =
    "chat_id,chat,message_id,date_local,date_utc,sender,direction,service,status,subject,text,attachments,"
    "reactions,edited,unsent,reply_to_guid,guid,earlier_versions,deleted_on\n";

// The rows of Sample in TZ JST-9 (UTC+9), cell by cell.
std::vector<std::vector<std::string>> sample_cells() {
  // Cells are given as a reader sees them after unquoting: the title has plain quotes here, where
  // kSampleRows has them doubled inside a quoted field.
  const std::string chat = "Family, \"the\" group";
  return {
      {"chat_id", "chat", "message_id", "date_local", "date_utc", "sender", "direction", "service", "status",
       "subject", "text", "attachments", "reactions", "edited", "unsent", "reply_to_guid", "guid",
       "earlier_versions", "deleted_on"},
      {"42", chat, "100", "2024-03-01 18:15:00", "2024-03-01T09:15:00Z", "Alice", "received", "iMessage", "Received",
       "", "He said \"hi\", then left", "", "Me love", "", "", "", "G-100", "", ""},
      {"42", chat, "101", "2024-03-01 18:16:30", "2024-03-01T09:16:30Z", "Me", "sent", "SMS", "Delivered", "",
       "line one\r\nline two", "attachments/IMG_1.HEIC | voice.caf (missing)", "", "", "", "G-100", "G-101", "", ""},
      {"42", chat, "102", "", "", "Me", "sent", "RCS", "", "", "[Me left the conversation]", "", "", "", "", "",
       "G-102", "", ""},
      {"42", chat, "103", "2024-03-03 08:59:59", "2024-03-02T23:59:59Z", "bob@example.com", "received", "Other",
       "Unsent", "Plans, maybe", "final", "", "", "2024-03-03 09:01:00", "2024-03-03 09:02:00", "", "G-103",
       "[2024-03-03 08:59:59] first || [] (not recoverable)", "2024-03-04 21:00:00"},
      {"42", chat, "104", "2024-03-05 17:00:00", "2024-03-05T08:00:00Z", "Unknown", "received", "Other", "Sent", "",
       "New name", "", "", "", "", "", "G-104", "", ""},
  };
}

// These are the exact bytes after the header. A row ends in LF, while the CR LF within message 101
// stays as it is inside its quotes. Empty cells show only as commas: "102,,,Me" is a message id,
// two missing dates and the sender.
const std::string kSampleRows =
    "42,\"Family, \"\"the\"\" group\",100,2024-03-01 18:15:00,2024-03-01T09:15:00Z,Alice,received,iMessage,Received,,"
    "\"He said \"\"hi\"\", then left\",,Me love,,,,G-100,,\n"
    "42,\"Family, \"\"the\"\" group\",101,2024-03-01 18:16:30,2024-03-01T09:16:30Z,Me,sent,SMS,Delivered,,"
    "\"line one\r\nline two\",attachments/IMG_1.HEIC | voice.caf (missing),,,,G-100,G-101,,\n"
    "42,\"Family, \"\"the\"\" group\",102,,,Me,sent,RCS,,,[Me left the conversation],,,,,,G-102,,\n"
    "42,\"Family, \"\"the\"\" group\",103,2024-03-03 08:59:59,2024-03-02T23:59:59Z,bob@example.com,received,Other,"
    "Unsent,\"Plans, maybe\",final,,,2024-03-03 09:01:00,2024-03-03 09:02:00,,G-103,"
    "[2024-03-03 08:59:59] first || [] (not recoverable),2024-03-04 21:00:00\n"
    "42,\"Family, \"\"the\"\" group\",104,2024-03-05 17:00:00,2024-03-05T08:00:00Z,Unknown,received,Other,Sent,,"
    "New name,,,,,,G-104,,\n";

class CsvExport : public ::testing::Test {
 protected:
  // POSIX counts the offset westwards, so "JST-9" is nine hours east of UTC. Without a fixed zone
  // the local date cells would depend on the machine.
  CsvExport() { env_.set("TZ", "JST-9"); }
  fixture::ScopedEnv env_;
  TempDir tmp_;
  Sample sample_;
};

TEST_F(CsvExport, HeaderAndRowsExactly) {
  // Nothing here creates the folder "chat"; write_csv has to make the parent itself.
  const fs::path path = tmp_ / "chat" / "messages.csv";
  ASSERT_TRUE(write_csv(sample_.view(), path));
  EXPECT_EQ(read_text(path), std::string(kHeaderLine) + kSampleRows);
}

TEST_F(CsvExport, AllMessagesGetsTheSameRowsWithoutHeader) {
  const fs::path path = tmp_ / "all-messages.csv";
  {
    auto writer = CsvWriter::create(path);
    ASSERT_TRUE(writer);
    // append_all_messages_csv adds rows only, so the caller writes the header once, before the
    // first conversation.
    ASSERT_TRUE(writer->write_record(csv_header()));
    ASSERT_TRUE(append_all_messages_csv(*writer, sample_.view()));
    // A conversation without messages must add nothing, not even a blank line.
    const std::vector<Message> none;
    ASSERT_TRUE(append_all_messages_csv(*writer, ChatExport{sample_.chat, none, sample_.links, "Me", "", utc(2024, 1, 1)}));
    ASSERT_TRUE(writer->close());
  }
  EXPECT_EQ(read_text(path), std::string(kHeaderLine) + kSampleRows);
}

TEST_F(CsvExport, EmptyConversationGivesHeaderOnly) {
  const std::vector<Message> none;
  const fs::path path = tmp_ / "messages.csv";
  ASSERT_TRUE(write_csv(ChatExport{sample_.chat, none, sample_.links, "Me", "", utc(2024, 1, 1)}, path));
  EXPECT_EQ(read_text(path), kHeaderLine);
}

TEST_F(CsvExport, QuotesOnlyWhereNeeded) {
  const fs::path path = tmp_ / "q.csv";
  {
    auto writer = CsvWriter::create(path);
    ASSERT_TRUE(writer);
    // A comma, a quote, a CR or an LF forces quotes around a field; spaces at the ends,
    // semicolons, tabs and an empty field do not. The field of one quote becomes four: the opening
    // one, the doubled one and the closing one.
    const std::vector<std::string_view> fields = {"", "plain text", "a,b", "say \"x\"", "cr\rhere", "lf\nhere",
                                                  "\"", " lead and trail ", "semi;colon", "tab\there"};
    ASSERT_TRUE(writer->write_record(fields));
    ASSERT_TRUE(writer->close());
  }
  EXPECT_EQ(read_text(path),
            ",plain text,\"a,b\",\"say \"\"x\"\"\",\"cr\rhere\",\"lf\nhere\",\"\"\"\", lead and trail ,semi;colon,"
            "tab\there\n");
}

TEST_F(CsvExport, ReadsBackCellForCellThroughAnIndependentReader) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
  const fs::path csv = tmp_ / "messages.csv";
  ASSERT_TRUE(write_csv(sample_.view(), csv));
  const auto rows = fixture::read_csv_with_python(csv, tmp_.path());
  ASSERT_TRUE(rows);
  // The comparison covers the header row too, and needs the CR LF in message 101 to come back
  // unchanged.
  EXPECT_EQ(*rows, sample_cells());
}

TEST_F(CsvExport, ParentThatCannotBeCreatedIsAnIoErrorOnIt) {
  // A regular file cannot hold a folder, so creating "blocker/sub" fails. The error names that
  // folder and not the CSV file below it.
  fixture::write_bytes(tmp_ / "blocker", fixture::to_bytes("x"));
  const auto r = write_csv(sample_.view(), tmp_ / "blocker" / "sub" / "messages.csv");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Io);
  EXPECT_EQ(r.error().first(), (tmp_ / "blocker" / "sub").string());
}

// A destination on a full disk: any open works and every write fails.
class FullDisk : public CsvExport {
 protected:
  // The limit of zero bytes starts after the constructor has made tmp_ and ends before the members
  // are destroyed. It makes a write fail with "File too large", the text the tests below expect.
  void SetUp() override { full_.emplace(0); }
  void TearDown() override { full_.reset(); }
  fs::path full_file(const std::string& name) { return tmp_ / name; }

  std::optional<fixture::ScopedFileSizeLimit> full_;
};

TEST_F(FullDisk, SmallFileFailsAtTheFinalFlushAsIoOnThePath) {
  const fs::path path = full_file("messages.csv");
  // The rows of Sample fit in the writer's buffer, so nothing reaches the disk until the end. A
  // failure there has kind Io and the "io error at" wording.
  const auto r = write_csv(sample_.view(), path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Io);
  EXPECT_EQ(r.error().describe(), "io error at " + path.string() + ": File too large");
}

TEST_F(FullDisk, LargeFileFailsOnARecordAsCsvError) {
  // One such row takes 154 bytes, so 400 of them make 61,600, more than the buffer holds. The
  // write fails while records are still being added, which gives kind Other and the "csv:"
  // wording.
  std::vector<Message> many(400, sample_.messages[0]);
  const fs::path path = full_file("messages.csv");
  const auto r = write_csv(ChatExport{sample_.chat, many, sample_.links, "Me", "", utc(2024, 1, 1)}, path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Other);
  EXPECT_EQ(r.error().describe(), "csv: " + path.string() + ": File too large");
}

// The rows go to messages.csv and all-messages.csv at once; the file that
// fails is the one the error names.
TEST_F(CsvExport, AFailingAllMessagesFileIsTheOneNamed) {
  const std::vector<Message> many(400, sample_.messages[0]);
  const ChatExport view{sample_.chat, many, sample_.links, "Me", "", utc(2024, 1, 1)};
  const fs::path all_path = tmp_ / "all-messages.csv";
  auto all = CsvWriter::create(all_path);
  ASSERT_TRUE(all);
  ASSERT_TRUE(all->write_record(csv_header()));
  ASSERT_TRUE(append_all_messages_csv(*all, view));
  // After the flush the header and 400 rows are out of the buffer, so the file has its full size
  // before the limit is set.
  ASSERT_TRUE(all->flush());
  // As large as all-messages.csv is by now.
  auto same = CsvWriter::create(tmp_ / "same.csv");
  ASSERT_TRUE(same);
  ASSERT_TRUE(same->write_record(csv_header()));
  ASSERT_TRUE(append_all_messages_csv(*same, view));
  ASSERT_TRUE(same->close());
  // messages.csv fits; all-messages.csv, already as large, does not.
  const fixture::ScopedFileSizeLimit full_disk(fs::file_size(tmp_ / "same.csv") + 1000);
  const auto r = detail::write_csv_rows(view, *detail::file_target(tmp_ / "chat" / "messages.csv", true), &*all);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().describe(), "csv: " + all_path.string() + ": File too large");
}

TEST_F(FullDisk, WriterReportsTheFailedFlushAndKeepsFailing) {
  auto writer = CsvWriter::create(full_file("all-messages.csv"));
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->write_record(csv_header()));  // still in the buffer
  const auto flushed = writer->flush();
  ASSERT_FALSE(flushed);
  const fs::path path = full_file("all-messages.csv");
  EXPECT_EQ(flushed.error().describe(), "io error at " + path.string() + ": File too large");
  // This record would fit in an empty buffer, yet it is refused because the writer remembers the
  // failed flush. The wording changes from "io error at" to "csv:" since a record reports it now.
  const auto again = writer->write_record(csv_header());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().describe(), "csv: " + path.string() + ": File too large");
}

// Only a closed writer puts its file in place: one dropped before (an
// export that failed elsewhere) leaves the name as it was.
TEST_F(CsvExport, OnlyAClosedWriterReplacesTheFile) {
  const fs::path path = tmp_ / "dropped.csv";
  fixture::write_bytes(path, fixture::to_bytes("an earlier export"));
  {
    auto writer = CsvWriter::create(path);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write_record(csv_header()));
    // Even flushed data must not show under the final name; only close() puts it there.
    ASSERT_TRUE(writer->flush());
  }
  EXPECT_EQ(read_text(path), "an earlier export");
  auto writer = CsvWriter::create(path);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->write_record(csv_header()));
  ASSERT_TRUE(writer->close());
  EXPECT_EQ(read_text(path), kHeaderLine);
}

TEST_F(CsvExport, FileThatCannotBeCreatedIsAnIoErrorOnThePath) {
  // The parent exists here, so the failure is on the file itself and the error names the full
  // path.
  fs::create_directories(tmp_ / "messages.csv");  // a folder where the file goes
  const auto r = write_csv(sample_.view(), tmp_ / "messages.csv");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Io);
  EXPECT_EQ(r.error().first(), (tmp_ / "messages.csv").string());
}

}  // namespace
}  // namespace qv::export_
