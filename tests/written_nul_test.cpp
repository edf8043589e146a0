// U+0000 from a backup never reaches a file the program writes: a reader
// that stops at it would lose the rest of the field.  Each export file reads
// as if the texts had held no U+0000 (so "\r\0\n" is one line break), and
// nothing else about the texts changes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixture_export.h"
#include "qv/addressbook.h"
#include "qv/export_.h"
#include "qv/unicode.h"
#include "test_env.h"

namespace qv::export_ {
namespace {

namespace fs = std::filesystem;
using fixture::read_text;
using fixture::TempDir;
using namespace std::string_literals;

TEST(WithoutNul, RemovesEveryU0000AndNothingElse) {
  // The s suffix keeps a literal's full length. Without it, the conversion from const char* would
  // stop at the first U+0000 and the case would test nothing. The \xff case requires that a byte
  // which is not valid UTF-8 passes through unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"plain text", "plain text"},
      {"\0"s, ""},
      {"\0\0a\0b\0"s, "ab"},
      {"caf\xC3\xA9\0\xF0\x9F\x98\x80"s, "caf\xC3\xA9\xF0\x9F\x98\x80"},
      {"not \xff utf-8\0"s, "not \xff utf-8"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(unicode::without_nul(in), out);
    // The prefix is 5 bytes long with its own U+0000 at index 4, so erasing from 5 must leave that
    // one in place: with the input "\0\0a\0b\0" the result is "keep\0ab".
    std::string s = "keep\0"s + in;
    unicode::erase_nul(s, 5);
    EXPECT_EQ(s, "keep\0"s + out) << "only from the given position";
  }
}

// One conversation whose every text from the backup holds U+0000.
class NulTexts : public ::testing::Test {
 protected:
  NulTexts() {
    env_.set("TZ", "UTC0");
    chat_.rowid = 7;
    chat_.guid = "chat\0guid"s;
    chat_.display_name = "Fam\0ily"s;
    chat_.service = Service::IMessage;
    // The number is split into two literals because an octal escape takes up to three digits:
    // "\00100" in one piece would be the byte 1 followed by "00". The guid "G\0" "1" below is
    // split for the same reason.
    chat_.participants = {fixture::handle(1, "+1555\0" "0100"s, "Ali\0ce"s)};
    Message m;
    m.rowid = 1;
    m.guid = "G\0" "1"s;
    m.date = fixture::utc(2024, 3, 1, 9, 15, 0);
    m.sender = chat_.participants[0];
    m.service = Service::IMessage;
    m.subject = "Sub\0ject"s;
    // The U+0000 sits between CR and LF, so a writer that handles line breaks before removing it
    // would see two breaks. The comma and quotes also make the CSV writer quote the field.
    m.text = "Hel\0lo, \"you\"\r\0\nnext\0 line"s;
    m.attachments = {fixture::attachment(5, "IMG\0_1.JPG"s)};
    m.reactions = {fixture::reaction("love", "Bo\0b"s)};
    m.date_edited = fixture::utc(2024, 3, 1, 9, 16, 0);
    m.edit_history = {EditEntry{fixture::utc(2024, 3, 1, 9, 15, 30), "ear\0lier"s}};
    messages_ = {m};
  }

  ChatExport view() const { return ChatExport{chat_, messages_, links_, me_, device_, fixture::utc(2024, 3, 9)}; }

  // The file at `path`, which must hold no U+0000.
  static std::string checked(const fs::path& path) {
    // EXPECT rather than ASSERT, because gtest's ASSERT macros work only in functions returning
    // void; the text is returned even after a failure.
    const std::string text = read_text(path);
    EXPECT_EQ(text.find('\0'), std::string::npos) << path;
    return text;
  }

  fixture::ScopedEnv env_;
  TempDir tmp_;
  Chat chat_;
  std::vector<Message> messages_;
  // Left empty, so the attachment has no file to link to and the exports show it as "(missing)" or
  // "(not in backup)".
  AttachmentLinks links_;
  const std::string me_ = "M\0e"s;
  const std::string device_ = "Ann's\0 iPhone"s;
};

TEST_F(NulTexts, CsvFieldsAreTheTextsWithoutIt) {
  ASSERT_TRUE(write_csv(view(), tmp_ / "messages.csv"));
  const std::string csv = checked(tmp_ / "messages.csv");
  EXPECT_NE(csv.find("\n7,Family,1,"), std::string::npos) << csv;
  EXPECT_NE(csv.find(",Alice,received,"), std::string::npos);
  // CSV quoting doubles the inner quotes and keeps the CR LF inside the quoted field, now as one
  // break.
  EXPECT_NE(csv.find(",Subject,\"Hello, \"\"you\"\"\r\nnext line\",IMG_1.JPG (missing),"), std::string::npos) << csv;
  EXPECT_NE(csv.find("] earlier,"), std::string::npos);

  // The CSV writer of the page lists does the same.
  {
    auto writer = CsvWriter::create(tmp_ / "list.csv");
    ASSERT_TRUE(writer);
    const std::vector<std::string> texts = {"a\0b"s, "\0"s, "c,\0d"s};
    // The views point into texts, which must outlive them. Made from std::string, they carry the
    // full length, so the U+0000 does reach the writer.
    const std::vector<std::string_view> fields(texts.begin(), texts.end());
    ASSERT_TRUE(writer->write_record(fields));
    ASSERT_TRUE(writer->close());
  }
  // A text of only U+0000 becomes an empty field, and "c,\0d" is still quoted for its comma.
  EXPECT_EQ(checked(tmp_ / "list.csv"), "ab,,\"c,d\"\n");
}

TEST_F(NulTexts, TextLinesAreTheTextsWithoutIt) {
  ASSERT_TRUE(write_text(view(), tmp_ / "messages.txt"));
  const std::string txt = checked(tmp_ / "messages.txt");
  // Each line of a message body is indented by four spaces, so the second line shows that the
  // break was recognised as one.
  for (const char* line : {"Conversation: Family\n", "Participants: Alice\n", "Device: Ann's iPhone   Exported: ",
                           "] Alice (iMessage, Received)\n", "Subject: Subject\n",
                           "    Hello, \"you\"\n    next line\n", "[attachment: IMG_1.JPG -> (not in backup)]",
                           "[reactions: Bob love]", "] earlier\n"}) {
    EXPECT_NE(txt.find(line), std::string::npos) << line << " in:\n" << txt;
  }
  EXPECT_EQ(txt.find('\r'), std::string::npos) << "the CR before the LF goes with it";
}

TEST_F(NulTexts, PagesShowTheTextsWithoutIt) {
  // Nothing here creates the folder "c", so the test also relies on the page writer to make it.
  ASSERT_TRUE(write_chat_html(tmp_ / "c" / "messages.html", view()));
  ASSERT_TRUE(write_index_html(tmp_ / "index.html", std::span<const Chat>(&chat_, 1), device_));
  const std::string page = checked(tmp_ / "c" / "messages.html");
  for (const char* text : {"<title>Family</title>", "Alice", "Subject", "Hello, &quot;you&quot;\r\nnext line",
                           "IMG_1.JPG", "Bob", "earlier", "Device: Ann&#39;s iPhone"}) {
    EXPECT_NE(page.find(text), std::string::npos) << text;
  }
  EXPECT_NE(checked(tmp_ / "index.html").find(">Family</a>"), std::string::npos);
  EXPECT_EQ(escape_html("<\0>"s), "&lt;&gt;");
}

TEST_F(NulTexts, JsonStringsAreTheTextsWithoutIt) {
  ASSERT_TRUE(write_json(view(), tmp_ / "messages.json"));
  const std::string text = checked(tmp_ / "messages.json");
  EXPECT_EQ(text.find("\\u0000"), std::string::npos);
  const auto doc = nlohmann::json::parse(text);
  EXPECT_EQ(doc["device_name"], "Ann's iPhone");
  EXPECT_EQ(doc["me_label"], "Me");
  EXPECT_EQ(doc["chat"]["display_name"], "Family");
  EXPECT_EQ(doc["chat"]["guid"], "chatguid");
  EXPECT_EQ(doc["chat"]["participants"][0]["id"], "+15550100");
  const auto& m = doc["messages"][0];
  EXPECT_EQ(m["text"], "Hello, \"you\"\r\nnext line");
  EXPECT_EQ(m["guid"], "G1");
  EXPECT_EQ(m["attachments"][0]["filename"], "IMG_1.JPG");
  EXPECT_EQ(m["edit_history"][0]["text"], "earlier");
}

TEST(VcardNul, ValuesAreWrittenWithoutIt) {
  Contact c;
  c.first = "A\0nn"s;
  c.last = "L\r\0\nee"s;
  c.organization = "\0"s;
  // In a vCard value a line break is written as \n, so "\r\0\n" must give one such escape, not
  // two. The organization of only U+0000 keeps its ORG line, with an empty value.
  c.phones = {"555\0" "0100"s, "1\r\0\n2"s};
  c.emails = {"a\0@b.c"s};
  EXPECT_EQ(addressbook::to_vcard(c),
            "BEGIN:VCARD\r\nVERSION:3.0\r\nN:L\\nee;Ann;;;\r\nFN:Ann L\\nee\r\nORG:\r\n"
            "TEL;TYPE=VOICE:5550100\r\nTEL;TYPE=VOICE:1\\n2\r\nEMAIL:a@b.c\r\nEND:VCARD\r\n");
}

}  // namespace
}  // namespace qv::export_
