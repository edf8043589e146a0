// messages.txt: header block, rule and message blocks, to the character.
#include <gtest/gtest.h>

#include "qv/export_.h"
#include "fixture_export.h"
#include "test_env.h"

namespace qv::export_ {
namespace {

namespace fs = std::filesystem;
using fixture::TempDir;

std::string read_text(const fs::path& p) {
  const Bytes b = fixture::read_bytes(p);
  return std::string(b.begin(), b.end());
}

Timestamp utc(int64_t y, unsigned mo, unsigned d, unsigned h = 0, unsigned mi = 0, unsigned s = 0) {
  return *Timestamp::from_civil(y, mo, d, h, mi, s);
}

// Spelled out here rather than taken from text_rule(), so a change to the exporter's rule shows up
// as a failure.
const std::string kRule = std::string(72, '=') + "\n";

class TextExport : public ::testing::Test {
 protected:
  TextExport() {
    env_.set("TZ", "UTC0");
    chat_.rowid = 7;
    chat_.display_name = "Family";
    chat_.service = Service::IMessage;
    chat_.participants = {fixture::handle(1, "+15550100", "Alice"),
                          fixture::handle(2, "bob@example.com")};
  }

  // Nothing here makes the folder c, so write_text has to. The export time ends in 59 seconds and
  // the header shows 17:05: seconds are cut, not rounded.
  std::string write(const std::vector<Message>& messages, const std::string& me = "Me") {
    const fs::path path = tmp_ / "c" / "messages.txt";
    const auto r = write_text(ChatExport{chat_, messages, links_, me, "Ann's iPhone", utc(2024, 3, 9, 17, 5, 59)}, path);
    // ASSERT cannot stand in a function that returns a value, so after a failure the read below
    // still runs.
    EXPECT_TRUE(r) << (r ? "" : r.error().describe());
    return read_text(path);
  }

  // Fits the constructor's chat under UTC0 and no other; a test that changes service, participants
  // or zone must write out its own header.
  std::string header(size_t count) {
    return "Conversation: Family\n"
           "Service: iMessage   Participants: Alice, bob@example.com\n"
           "Device: Ann's iPhone   Exported: 2024-03-09 17:05\n"
           "Messages: " + std::to_string(count) + "\n" + kRule;
  }

  Message from_alice(int64_t rowid) {
    Message m;
    m.rowid = rowid;
    m.guid = "G" + std::to_string(rowid);
    m.date = utc(2024, 3, 1, 9, 15, 0);
    m.sender = chat_.participants[0];
    m.service = Service::IMessage;
    return m;
  }

  Message mine(int64_t rowid) {
    Message m;
    m.rowid = rowid;
    m.guid = "G" + std::to_string(rowid);
    m.date = utc(2024, 3, 1, 9, 16, 0);
    m.is_from_me = true;
    m.service = Service::Sms;
    return m;
  }

  fixture::ScopedEnv env_;
  TempDir tmp_;
  Chat chat_;
  AttachmentLinks links_;
};

TEST_F(TextExport, EmptyConversationEndsAfterTheRule) {
  EXPECT_EQ(write({}), header(0));
}

TEST_F(TextExport, HeaderWithoutParticipantsAndInLocalTime) {
  env_.set("TZ", "JST-9");
  chat_.participants.clear();
  chat_.service = Service::Rcs;
  // Nine hours ahead, 17:05 UTC is 02:05 on the 10th. An empty participant list keeps its label
  // and the space after it.
  EXPECT_EQ(write({}), "Conversation: Family\nService: RCS   Participants: \n"
                       "Device: Ann's iPhone   Exported: 2024-03-10 02:05\nMessages: 0\n" + kRule);
}

TEST_F(TextExport, TextLinesStatusAndEmptyLines) {
  Message a = from_alice(1);
  // Both CRLF pairs end a line and the last adds no empty line after it, whereas the empty line
  // inside the next message stays as four spaces. A lone carriage return ends nothing and passes
  // through.
  a.text = "first line\r\nsecond line\r\n";
  Message b = mine(2);
  b.text = "top\n\nbottom";
  Message c = from_alice(3);
  c.is_sent = true;
  c.text = "lone\rcarriage";
  c.subject = "Plans";
  // The third message is older than the second and still comes last: blocks follow the order of
  // the vector, not the dates.
  EXPECT_EQ(write({a, b, c}), header(3) +
                                  "\n[2024-03-01 09:15:00] Alice (iMessage, Received)\n"
                                  "    first line\n"
                                  "    second line\n"
                                  "\n[2024-03-01 09:16:00] Me (SMS)\n"
                                  "    top\n"
                                  "    \n"
                                  "    bottom\n"
                                  "\n[2024-03-01 09:15:00] Alice (iMessage, Sent)\n"
                                  "Subject: Plans\n"
                                  "    lone\rcarriage\n");
}

TEST_F(TextExport, UndatedNoTextAndUnknownSender) {
  Message m;
  m.rowid = 9;
  m.guid = "G9";
  // Only rowid and guid are set: a missing date leaves empty brackets, the service defaults to
  // Other, and a message with neither text nor attachments gets the (no text) line.
  EXPECT_EQ(write({m}), header(1) + "\n[] Unknown (Other, Received)\n    (no text)\n");
}

TEST_F(TextExport, AttachmentsLinkedAndNotInBackup) {
  Message m = mine(4);
  m.is_read = true;
  m.attachments = {fixture::attachment(10, "IMG_1.HEIC"), fixture::attachment(11, "a b.pdf")};
  // Links are looked up by attachment rowid: 10 has one, while 11 and 12 have none and read as not
  // in the backup. With attachments present, the missing text of m gets no line.
  links_[10] = "attachments/IMG_1.HEIC";
  Message with_text = mine(5);
  with_text.text = "see";
  with_text.attachments = {fixture::attachment(12, "x.png")};
  EXPECT_EQ(write({m, with_text}), header(2) +
                                       "\n[2024-03-01 09:16:00] Me (SMS, Read)\n"
                                       "    [attachment: IMG_1.HEIC -> attachments/IMG_1.HEIC]\n"
                                       "    [attachment: a b.pdf -> (not in backup)]\n"
                                       "\n[2024-03-01 09:16:00] Me (SMS)\n"
                                       "    see\n"
                                       "    [attachment: x.png -> (not in backup)]\n");
}

TEST_F(TextExport, GroupEventIsOneLineOnly) {
  Message e = mine(6);
  e.item_type = 1;
  e.group_action_type = 0;
  // An item type with an event text reduces the message to one line, so its text and attachment
  // must not show, nor its service and status.
  e.text = "ignored";
  e.attachments = {fixture::attachment(3, "ignored.png")};
  Message left = from_alice(7);
  left.item_type = 3;
  left.date.reset();
  EXPECT_EQ(write({e, left}, "Ann"), header(2) +
                                         "\n[2024-03-01 09:16:00] * Ann added a participant\n"
                                         "\n[] * Alice left the conversation\n");
}

TEST_F(TextExport, NotesInTheirOrder) {
  Message m = from_alice(8);
  m.text = "now";
  m.reactions = {fixture::reaction("love", "Me"), fixture::reaction("laugh", "Alice"),
                 fixture::reaction("laugh", "Alice", true)};
  m.date_edited = utc(2024, 3, 1, 9, 20, 0);
  m.edit_history = {EditEntry{utc(2024, 3, 1, 9, 15, 0), "was\ntwo lines"}, EditEntry{std::nullopt, std::nullopt}};
  m.has_unsent_part = true;
  m.deleted_date = utc(2024, 3, 5, 0, 0, 0);
  // Shows up twice: as the status Unsent in the heading and as the closing note. The order of the
  // notes is the writer's, not that of these assignments.
  m.date_retracted = utc(2024, 3, 1, 9, 21, 0);
  EXPECT_EQ(write({m}), header(1) +
                            "\n[2024-03-01 09:15:00] Alice (iMessage, Unsent)\n"
                            "    now\n"
                            "    [reactions: Me love]\n"
                            "    [edited 2024-03-01 09:20:00]\n"
                            "    [version 1 at 2024-03-01 09:15:00] was\n"
                            "        two lines\n"
                            "    [version 2 at ] (text not recoverable)\n"
                            "    [part of this message was unsent; iOS removed that text]\n"
                            "    [RECOVERED: deleted on 2024-03-05 00:00:00 and still in Recently Deleted at backup "
                            "time]\n"
                            "    [unsent 2024-03-01 09:21:00]\n");
}

TEST_F(TextExport, UnsentPartWithoutEditDateIsNotShown) {
  Message m = from_alice(9);
  m.text = "x";
  // Without date_edited neither the unsent note nor the history appears, and a lone removal leaves
  // no reactions line.
  m.has_unsent_part = true;
  m.edit_history = {EditEntry{std::nullopt, "old"}};
  m.reactions = {fixture::reaction("like", "Bob", true)};
  EXPECT_EQ(write({m}), header(1) + "\n[2024-03-01 09:15:00] Alice (iMessage, Received)\n    x\n");
}

TEST_F(TextExport, FailuresAreIoErrorsOnTheFile) {
  // A plain file where a folder is needed: the error names blocker, the path that stands in the
  // way, not m.txt beneath it.
  fixture::write_bytes(tmp_ / "blocker", fixture::to_bytes("x"));
  const std::vector<Message> none;
  auto r = write_text(ChatExport{chat_, none, links_, "Me", "", utc(2024, 1, 1)}, tmp_ / "blocker" / "m.txt");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Io);
  EXPECT_EQ(r.error().first(), (tmp_ / "blocker").string());

  // A full disk, for a file smaller than the buffer and for a larger one.
  const fs::path full = tmp_ / "full.txt";
  // Each message takes 108 bytes in the file, 54,000 in all, against a few header lines for the
  // empty conversation.
  std::vector<Message> many(500, from_alice(1));
  for (auto& m : many) m.text = "a long enough line of text to fill the buffer quickly";
  {
    // A limit of 0 makes the first byte written fail. The short file fits in the buffer, so its
    // error arises only when that is flushed at the end, and must be reported all the same.
    const fixture::ScopedFileSizeLimit full_disk(0);
    r = write_text(ChatExport{chat_, none, links_, "Me", "", utc(2024, 1, 1)}, full);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().describe(), "io error at " + full.string() + ": File too large");
    r = write_text(ChatExport{chat_, many, links_, "Me", "", utc(2024, 1, 1)}, full);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().describe(), "io error at " + full.string() + ": File too large");
  }
}

}  // namespace
}  // namespace qv::export_
