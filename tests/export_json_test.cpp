// messages.json: the document's keys, values and layout, dates with their
// fractions, failures while writing, and documents read back by Python's
// JSON reader beside the messages.csv of the same conversation.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fixture.h"
#include "fixture_export.h"
#include "fixture_export_check.h"
#include "fixture_sms.h"
#include "qv/export_.h"
#include "qv/unicode.h"
#include "qv/typedstream.h"
#include "test_env.h"

// Records are built with designated initializers that leave the other
// fields at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qv::export_ {
namespace {

namespace fs = std::filesystem;
using fixture::ScopedEnv;
using fixture::TempDir;
using fixture::read_text;
using fixture::utc;
using Json = nlohmann::ordered_json;

class JsonExport : public ::testing::Test {
 protected:
  // date_local is written in the local time zone, so the zone is pinned before each test to make
  // the expected texts independent of the machine.
  void SetUp() override { env_.set("TZ", "UTC0"); }

  // Writes the document of `messages` in `chat` and gives its text.
  std::string document(const Chat& chat, const std::vector<Message>& messages, const AttachmentLinks& links = {}) {
    const ChatExport view{chat, messages, links, me_, "Ann's iPhone", exported_at_};
    // The chat folder does not exist on the first call, so a successful write also shows that
    // write_json creates the parent folder.
    const fs::path path = tmp_ / "chat" / "messages.json";
    const auto r = write_json(view, path);
    // The streamed part is evaluated only when the expectation fails, so error() is not called on
    // a successful result.
    EXPECT_TRUE(r) << r.error().describe();
    return read_text(path);
  }
  Json parsed(const Chat& chat, const std::vector<Message>& messages, const AttachmentLinks& links = {}) {
    return Json::parse(document(chat, messages, links));
  }

  ScopedEnv env_;
  TempDir tmp_;
  // These two are plain members, not constants, so that a test can change them. It has to do so
  // before calling document or parsed, which read them for each write.
  std::string me_ = "Me";
  Timestamp exported_at_ = utc(2024, 3, 10, 8, 30, 15);
};

Handle alice() { return Handle{.rowid = 1, .id = "+15550100001", .service = Service::Sms, .contact_name = "Alice"}; }

Chat plain_chat() {
  Chat c;
  c.rowid = 7;
  c.guid = "SMS;-;+15550100001";
  c.identifier = "+15550100001";
  c.service = Service::Sms;
  return c;
}

// Pins key order, indentation and the absence of a final newline. An unset display name and date
// become null, while empty lists stay as [] on one line.
TEST_F(JsonExport, EmptyConversationDocumentToTheCharacter) {
  Chat chat = plain_chat();
  EXPECT_EQ(document(chat, {}),
            R"({
  "exporter": "Quorvel",
  "version": "0.3.1",
  "exported_at": "2024-03-10T08:30:15+00:00",
  "device_name": "Ann's iPhone",
  "me_label": "Me",
  "chat": {
    "rowid": 7,
    "guid": "SMS;-;+15550100001",
    "identifier": "+15550100001",
    "display_name": null,
    "is_group": false,
    "service": "Sms",
    "participants": [],
    "message_count": 0,
    "deleted_count": 0,
    "last_message_date": null
  },
  "messages": []
})");
}

TEST_F(JsonExport, OwnMessageDocumentToTheCharacter) {
  Chat chat = plain_chat();
  // Set but empty, unlike the unset name in the test before: it has to come out as "" and not as
  // null.
  chat.display_name = "";
  chat.is_group = true;
  chat.participants = {alice()};
  // Deliberately not the number of messages passed in, which is one: the counts in the document
  // come from the chat record, not from the length of the list.
  chat.message_count = 3;
  chat.deleted_count = 1;
  // The last argument is nanoseconds: 250'000'000 is a quarter of a second and is written as .250.
  chat.last_message_date = utc(2024, 3, 9, 17, 5, 0, 250'000'000);
  Message m;
  m.rowid = 100;
  m.guid = "G100";
  m.chat_rowid = 7;
  m.is_from_me = true;
  m.service = Service::IMessage;
  m.text = "Hi\n\"there\"";
  m.date = utc(2024, 3, 9, 17, 5);
  // The label shows up twice in the document, as me_label in the head and as sender_display of the
  // user's own message.
  me_ = "Myself";
  EXPECT_EQ(document(chat, {m}),
            R"({
  "exporter": "Quorvel",
  "version": "0.3.1",
  "exported_at": "2024-03-10T08:30:15+00:00",
  "device_name": "Ann's iPhone",
  "me_label": "Myself",
  "chat": {
    "rowid": 7,
    "guid": "SMS;-;+15550100001",
    "identifier": "+15550100001",
    "display_name": "",
    "is_group": true,
    "service": "Sms",
    "participants": [
      {
        "rowid": 1,
        "id": "+15550100001",
        "service": "Sms",
        "contact_name": "Alice"
      }
    ],
    "message_count": 3,
    "deleted_count": 1,
    "last_message_date": "2024-03-09T17:05:00.250Z"
  },
  "messages": [
    {
      "rowid": 100,
      "guid": "G100",
      "chat_rowid": 7,
      "date": "2024-03-09T17:05:00Z",
      "date_read": null,
      "date_delivered": null,
      "is_from_me": true,
      "sender": null,
      "service": "IMessage",
      "subject": null,
      "text": "Hi\n\"there\"",
      "text_from_attributed_body": false,
      "is_delivered": false,
      "is_read": false,
      "is_sent": false,
      "was_data_detected": false,
      "item_type": 0,
      "group_action_type": 0,
      "associated_message_type": 0,
      "associated_message_guid": null,
      "thread_originator_guid": null,
      "date_edited": null,
      "date_retracted": null,
      "attachments": [],
      "reactions": [],
      "is_audio_message": false,
      "expressive_send_style_id": null,
      "balloon_bundle_id": null,
      "error": 0,
      "edit_history": [],
      "has_unsent_part": false,
      "deleted_date": null,
      "sender_display": "Myself",
      "status": "",
      "date_local": "2024-03-09 17:05:00",
      "attachment_files": []
    }
  ]
})");
}

// A message with every field set, and one with none, are laid out exactly as
// nlohmann's own printer lays out the parsed document.
TEST_F(JsonExport, LayoutIsThePrettyPrintersOwn) {
  Chat chat = plain_chat();
  chat.participants = {alice(), Handle{.rowid = 2, .id = "b@example.com", .service = Service::Rcs}};
  Message full;
  full.rowid = 5;
  full.guid = "G5";
  full.chat_rowid = 7;
  // Five seconds and six nanoseconds, so this date needs all nine fraction digits, while the dates
  // after it have none.
  full.date = utc(2024, 1, 2, 3, 4, 5, 6);
  full.date_read = utc(2024, 1, 2, 3, 5);
  full.date_delivered = utc(2024, 1, 2, 3, 4, 6);
  full.sender = alice();
  full.service = Service::Other;
  full.subject = "Subject\twith tab";
  // The space after \x01 ends the hex escape; a hex digit directly after it would be read as part
  // of the same escape.
  full.text = "Text with \\ backslash, \x01 control, emoji \xF0\x9F\x98\x80 and caf\xC3\xA9";
  full.text_from_attributed_body = true;
  full.is_delivered = full.is_read = full.is_sent = full.was_data_detected = true;
  full.item_type = 1;
  full.group_action_type = 2;
  full.associated_message_type = 1000;
  full.associated_message_guid = "p:0/X";
  full.thread_originator_guid = "T";
  full.date_edited = utc(2024, 1, 3);
  full.date_retracted = utc(2024, 1, 4);
  full.attachments = {Attachment{.rowid = 1, .guid = "A1", .device_path = "~/Library/SMS/Attachments/IMG_1.HEIC",
                                 .filename = "IMG_1.HEIC", .mime_type = "image/heic", .uti = "public.heic",
                                 .total_bytes = 123456, .is_sticker = true}};
  full.reactions = {Reaction{.kind = "emoji", .removed = true, .sender = "Alice", .date = utc(2024, 1, 5),
                             .emoji = "\xF0\x9F\x91\x8D"}};
  full.is_audio_message = true;
  full.expressive_send_style_id = "com.apple.MobileSMS.expressivesend.impact";
  full.balloon_bundle_id = "com.apple.messages.URLBalloonProvider";
  full.error = -4;
  // The second entry is left at its defaults, so the nested edit objects are also laid out with
  // nothing set.
  full.edit_history = {EditEntry{.date = utc(2024, 1, 2, 3, 4, 5), .text = "first"}, EditEntry{}};
  full.has_unsent_part = true;
  full.deleted_date = utc(2024, 2, 1);
  Message bare;
  bare.guid = "";
  // The bare message stands between two full ones, so the separators are checked on both sides of
  // each shape. The link gives attachment 1 a file path, so attachment_files is not just null.
  const std::string text = document(chat, {full, bare, full}, {{1, "attachments/IMG_1.HEIC"}});
  // ordered_json keeps the keys in the order they were read, so this compares spacing, escapes and
  // number forms but would accept another key order. The to-the-character tests above fix that
  // order.
  EXPECT_EQ(Json::parse(text).dump(2), text);
  // Characters outside ASCII are written as they are; control characters
  // and the backslash are escaped.
  EXPECT_NE(text.find(R"("Text with \\ backslash, \u0001 control, emoji )" "\xF0\x9F\x98\x80" " and caf\xC3\xA9\""),
            std::string::npos);
  EXPECT_NE(text.find(R"("subject": "Subject\twith tab")"), std::string::npos);
  // The document ends at its closing brace, without a newline, and the next check rules out a
  // UTF-8 byte order mark at the start.
  EXPECT_EQ(text.back(), '}');
  EXPECT_FALSE(text.starts_with("\xEF\xBB\xBF"));
}

TEST_F(JsonExport, DatesKeepTheFewestFractionDigitsOf369) {
  struct Case {
    Timestamp date;
    std::string want;
  };
  // The fraction has 0, 3, 6 or 9 digits, the shortest that loses nothing. 100'000'000 ns gives
  // .100 with its zeros kept, 500'000 ns gives .000500, and 1 ns needs all nine digits. The last
  // rows cover dates before 1970, far in the future, and a year padded to four digits.
  const Case cases[] = {
      {utc(2024, 3, 9, 17, 5, 0), "2024-03-09T17:05:00Z"},
      {utc(2024, 3, 9, 17, 5, 0, 250'000'000), "2024-03-09T17:05:00.250Z"},
      {utc(2024, 3, 9, 17, 5, 0, 100'000'000), "2024-03-09T17:05:00.100Z"},
      {utc(2024, 3, 9, 17, 5, 0, 1'000), "2024-03-09T17:05:00.000001Z"},
      {utc(2024, 3, 9, 17, 5, 0, 500'000), "2024-03-09T17:05:00.000500Z"},
      {utc(2024, 3, 9, 17, 5, 0, 1), "2024-03-09T17:05:00.000000001Z"},
      {utc(2024, 3, 9, 17, 5, 0, 123'456'789), "2024-03-09T17:05:00.123456789Z"},
      {utc(2001, 1, 1, 0, 1, 40, 1), "2001-01-01T00:01:40.000000001Z"},
      {utc(1953, 6, 20, 21, 20, 0), "1953-06-20T21:20:00Z"},
      {utc(5169, 12, 31, 23, 59, 59), "5169-12-31T23:59:59Z"},
      {utc(999, 1, 2), "0999-01-02T00:00:00Z"},
  };
  Chat chat = plain_chat();
  std::vector<Message> messages;
  for (const Case& c : cases) {
    Message m;
    m.date = c.date;
    // The same instant is also put in a reaction and an edit entry, so the three places that write
    // a date are held to one format.
    m.reactions = {Reaction{.kind = "like", .sender = "Me", .date = c.date}};
    m.edit_history = {EditEntry{.date = c.date}};
    messages.push_back(m);
  }
  const Json doc = parsed(chat, messages);
  // This must be an assertion that stops the test: indexing a const JSON array past its end is
  // undefined behaviour.
  ASSERT_EQ(doc["messages"].size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Json& m = doc["messages"][i];
    EXPECT_EQ(m["date"], cases[i].want);
    EXPECT_EQ(m["reactions"][0]["date"], cases[i].want);
    EXPECT_EQ(m["edit_history"][0]["date"], cases[i].want);
  }
}

TEST_F(JsonExport, ExportTimeAloneEndsInPlusZero) {
  // 123'000 ns is 123 microseconds, written as .000123. The same instant goes into both fields, so
  // the two results can differ only in the suffix, +00:00 against Z.
  exported_at_ = utc(2024, 3, 10, 8, 30, 15, 123'000);
  Chat chat = plain_chat();
  chat.last_message_date = utc(2024, 3, 10, 8, 30, 15, 123'000);
  const Json doc = parsed(chat, {});
  EXPECT_EQ(doc["exported_at"], "2024-03-10T08:30:15.000123+00:00");
  EXPECT_EQ(doc["chat"]["last_message_date"], "2024-03-10T08:30:15.000123Z");
}

TEST_F(JsonExport, ServicesAreVariantNames) {
  Chat chat = plain_chat();
  std::vector<Message> messages;
  // The order here must match the want array below, which is compared by index.
  for (Service s : {Service::IMessage, Service::Sms, Service::Rcs, Service::Other}) {
    Message m;
    m.service = s;
    m.sender = Handle{.rowid = 3, .id = "x", .service = s};
    messages.push_back(m);
  }
  const Json doc = parsed(chat, messages);
  const char* want[] = {"IMessage", "Sms", "Rcs", "Other"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(doc["messages"][i]["service"], want[i]);
    EXPECT_EQ(doc["messages"][i]["sender"]["service"], want[i]);
  }
}

TEST_F(JsonExport, DerivedFieldsMatchTheOtherFormats) {
  // Summer time starts on the second Sunday of March, which is 10 March in 2024. The date used
  // below is the day before, so local time is UTC minus five hours.
  env_.set("TZ", "EST5EDT,M3.2.0,M11.1.0");
  Chat chat = plain_chat();
  Message received;
  received.sender = Handle{.rowid = 2, .id = "b@example.com", .service = Service::IMessage};
  // One nanosecond before 05:00 UTC, which is local midnight. The fraction must be cut off in
  // date_local, giving 23:59:59 on 8 March; rounding up would move the message to the next day.
  received.date = utc(2024, 3, 9, 4, 59, 59, 999'999'999);
  received.attachments = {Attachment{.rowid = 10, .guid = "A10", .filename = "a.jpg"},
                          Attachment{.rowid = 11, .guid = "A11", .filename = "b.pdf"}};
  Message nobody;  // received without a known handle
  nobody.is_read = true;
  Message mine;
  mine.is_from_me = true;
  mine.is_delivered = true;
  mine.attachments = {Attachment{.rowid = 12, .guid = "A12", .filename = "c.png"}};
  // Only attachment 10 has a link. Attachments 11 and 12 have no exported file and must still take
  // a place in attachment_files.
  const Json doc = parsed(chat, {received, nobody, mine}, {{10, "attachments/a.jpg"}});
  const Json& r = doc["messages"][0];
  // The handle has no contact name, so the display name falls back to its id.
  EXPECT_EQ(r["sender_display"], "b@example.com");
  EXPECT_EQ(r["status"], "Received");
  EXPECT_EQ(r["date"], "2024-03-09T04:59:59.999999999Z");
  EXPECT_EQ(r["date_local"], "2024-03-08 23:59:59");
  // The list runs parallel to attachments, with null for the one without a link, so an index means
  // the same attachment in both.
  EXPECT_EQ(r["attachment_files"], Json::parse(R"(["attachments/a.jpg", null])"));
  // file_id stays null even for the attachment that has a link; the exported path appears only in
  // attachment_files.
  EXPECT_EQ(r["attachments"][0]["file_id"], nullptr);
  EXPECT_EQ(r["attachments"][1]["file_id"], nullptr);
  const Json& n = doc["messages"][1];
  EXPECT_EQ(n["sender"], nullptr);
  EXPECT_EQ(n["sender_display"], "Unknown");
  // A missing date is null in date but an empty string in date_local.
  EXPECT_EQ(n["date"], nullptr);
  EXPECT_EQ(n["date_local"], "");
  EXPECT_EQ(n["is_from_me"], false);
  const Json& m = doc["messages"][2];
  EXPECT_EQ(m["sender"], nullptr);
  // The sender is null here too, as for the unknown one above, but is_from_me makes the display
  // name the user's label and not "Unknown".
  EXPECT_EQ(m["sender_display"], "Me");
  EXPECT_EQ(m["is_from_me"], true);
  EXPECT_EQ(m["status"], "Delivered");
  EXPECT_EQ(m["attachment_files"], Json::parse("[null]"));
}

TEST_F(JsonExport, TextThatIsNotUtf8IsTheWritersError) {
  Chat chat = plain_chat();
  Message m;
  // "bad " takes bytes 0 to 3, so the invalid byte is at index 4, as the error text below says.
  m.text = "bad \xFF byte";
  const std::vector<Message> messages = {m};
  const ChatExport view{chat, messages, {}, "Me", "Phone", exported_at_};
  const auto r = write_json(view, tmp_ / "messages.json");
  ASSERT_FALSE(r);
  // A text that cannot be encoded is reported as Other with a "json: " prefix. Failures to create
  // the folder or the file are described as io errors instead.
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Other);
  EXPECT_EQ(r.error().describe(), "json: " + (tmp_ / "messages.json").string() +
                                      ": [json.exception.type_error.316] invalid UTF-8 byte at index 4: 0xFF");
}

// Every control character, the characters JSON escapes by letter and the
// edges of UTF-8, each at every position of an eight-byte word, read back
// and printed again by the library give the same text: the escaping is
// the library's own.
TEST_F(JsonExport, TextsAreEscapedAsTheLibraryEscapesThem) {
  // The multi-byte entries sit on the limits of each encoded length and on both sides of the
  // surrogate range: U+0080, U+07FF, U+0800, U+D7FF, U+E000, U+10000 and U+10FFFF. The NUL needs
  // the counted constructor, since the literal "\0" would be read as an empty string.
  std::vector<std::string> pieces = {"\"", "\\", "/", "\x7F", "\xC2\x80", "\xDF\xBF", "\xE0\xA0\x80", "\xED\x9F\xBF",
                                     "\xEE\x80\x80", "\xE2\x80\xA8", "\xEF\xBF\xBD", "\xEF\xBF\xBF", "\xF0\x90\x80\x80",
                                     "\xF4\x8F\xBF\xBF", "\xF0\x9F\x98\x80", std::string(1, '\0')};
  // Starts at 1 because the zero character is already in the list, and ends at 0x1F, the last
  // control character below the space.
  for (char c = 1; c < 0x20; ++c) pieces.emplace_back(1, c);
  Chat chat = plain_chat();
  std::vector<Message> messages;
  for (const std::string& piece : pieces) {
    // Nine start offsets, 0 to 8, with the filler always nine characters in total. The piece so
    // falls on each byte of an eight-byte word, and the longer ones also cross from one word into
    // the next.
    for (size_t at = 0; at < 9; ++at) {
      Message m;
      m.text = std::string(at, 'a') + piece + std::string(9 - at, 'b');
      messages.push_back(m);
    }
  }
  const std::string text = document(chat, messages);
  const Json doc = Json::parse(text);
  // Holds for the NUL pieces as well, because the character is gone from the written text before
  // it is parsed.
  EXPECT_EQ(doc.dump(2), text);
  // U+0000 is the one character left out, as from every file written.
  for (size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(doc["messages"][i]["text"], unicode::without_nul(*messages[i].text)) << i;
  }
}

// Byte sequences that are not well-formed UTF-8 fail with the library's
// own error text, wherever they stand in a text.
TEST_F(JsonExport, IllFormedTextFailsWithTheLibrarysError) {
  // In order: lone continuation bytes, overlong two-byte and three-byte forms, surrogates, an
  // overlong four-byte form, values above U+10FFFF, a byte that is not used in UTF-8, sequences
  // cut short, and a lead byte followed by a plain letter.
  const std::vector<std::string> bad = {"\x80",         "\xBF",         "\xC0\x80",     "\xC1\xBF",
                                        "\xE0\x80\x80", "\xE0\x9F\xBF", "\xED\xA0\x80", "\xED\xBF\xBF",
                                        "\xF0\x8F\xBF\xBF", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xFF",
                                        "\xC2",         "\xE2\x82",     "\xF0\x9F\x98", "\xC2\x41"};
  Chat chat = plain_chat();
  for (const std::string& piece : bad) {
    // The position changes the error: E2 82 at the end of a text is an incomplete string, but with
    // " and after it" behind it the space becomes an invalid byte with an index.
    for (const std::string& text : {piece, "plain ascii " + piece, piece + " and after it"}) {
      std::string expected;
      // The expected text is taken from the library at run time: dump throws on ill-formed UTF-8
      // by default. If it ever accepted a piece, ADD_FAILURE would name it.
      try {
        (void)Json(text).dump();
        ADD_FAILURE() << "the library takes " << text;
      } catch (const Json::exception& e) {
        expected = "json: " + (tmp_ / "m.json").string() + ": " + e.what();
      }
      Message m;
      m.text = text;
      const std::vector<Message> messages = {m};
      const auto r = write_json(ChatExport{chat, messages, {}, "Me", "Phone", exported_at_}, tmp_ / "m.json");
      ASSERT_FALSE(r) << text;
      EXPECT_EQ(r.error().describe(), expected);
    }
  }
}

// ---- Failures while writing -------------------------------------------------

TEST_F(JsonExport, ParentThatIsAFileFailsOnTheParent) {
  // A regular file stands where a folder is needed, so making blocker/c fails. The error therefore
  // names that parent folder and not messages.json inside it.
  fixture::write_bytes(tmp_ / "blocker", fixture::to_bytes("x"));
  Chat chat = plain_chat();
  const ChatExport view{chat, {}, {}, "Me", "Phone", exported_at_};
  const auto r = write_json(view, tmp_ / "blocker" / "c" / "messages.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Io);
  EXPECT_EQ(r.error().first(), (tmp_ / "blocker" / "c").string());
  EXPECT_EQ(r.error().second(), "Not a directory");
}

TEST_F(JsonExport, FileThatCannotBeCreatedFailsOnThePath) {
  // A folder already has the file's name. Its parent is fine, so this time the error names the
  // path of the document itself.
  fs::create_directories(tmp_ / "messages.json");
  Chat chat = plain_chat();
  const ChatExport view{chat, {}, {}, "Me", "Phone", exported_at_};
  const auto r = write_json(view, tmp_ / "messages.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().describe(), "io error at " + (tmp_ / "messages.json").string() + ": Is a directory");
}

// Row ids count from 1 and GUIDs from 0, so the first message is (1, GUID-0). The seconds wrap at
// 60: message 60 has the same date as message 0, so dates do not identify a message.
std::vector<Message> many_messages(size_t n) {
  std::vector<Message> messages(n);
  for (size_t i = 0; i < n; ++i) {
    messages[i].rowid = static_cast<int64_t>(i + 1);
    messages[i].guid = "GUID-" + std::to_string(i);
    messages[i].text = "message number " + std::to_string(i);
    messages[i].date = utc(2024, 1, 1, 0, 0, static_cast<unsigned>(i % 60));
  }
  return messages;
}

TEST_F(JsonExport, FullDeviceFailsWhetherTheBufferFillsOrOnlyTheLastFlushWrites) {
  Chat chat = plain_chat();
  for (size_t n : {size_t{0}, size_t{1}, size_t{200}}) {  // about 0.5, 1.5 and 230 KB
    const auto messages = many_messages(n);
    const ChatExport view{chat, messages, {}, "Me", "Phone", exported_at_};
    // Declared outside the block so that the result outlives the limit, which should cover the
    // write alone and not the checks after it.
    Result<void> r;
    {
      const fixture::ScopedFileSizeLimit full_disk(0);
      r = write_json(view, tmp_ / "full.json");
    }
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Other);
    // The text is the system's message for a write past the file size limit. The same error is
    // expected for all three sizes, so a failure in the last flush is reported like one in the
    // middle.
    EXPECT_EQ(r.error().describe(), "json: " + (tmp_ / "full.json").string() + ": File too large") << n;
  }
}

// The disk fills up within the last kilobytes of the document: everything
// but the final flush got through, and the export still fails.
TEST_F(JsonExport, DiskFullInTheLastKilobytesIsAFailure) {
  Chat chat = plain_chat();
  const auto messages = many_messages(100);
  const ChatExport view{chat, messages, {}, "Me", "Phone", exported_at_};
  // A complete export first, only to learn the exact size that the limit below is derived from.
  ASSERT_TRUE(write_json(view, tmp_ / "whole.json"));
  const auto size = fs::file_size(tmp_ / "whole.json");
  // Makes sure the document is larger than 24576 bytes, so that a limit 1000 bytes short of the
  // end lets nearly all of it through.
  ASSERT_GT(size, 3 * 8192u);

  fixture::write_bytes(tmp_ / "cut.json", fixture::to_bytes("an earlier export"));
  Result<void> r;
  {
    // The file may grow to all but its last 1000 bytes.
    const fixture::ScopedFileSizeLimit full_disk(size - 1000);
    r = write_json(view, tmp_ / "cut.json");
  }

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().describe(), "json: " + (tmp_ / "cut.json").string() + ": File too large");
  // The file is not put in place: the earlier one stays whole.
  EXPECT_EQ(read_text(tmp_ / "cut.json"), "an earlier export");
}

// A message whose text fails fails the file, which is not put in place: the
// earlier file at its name stays whole, as it does when a text before the
// messages fails.
TEST_F(JsonExport, AFailingMessageLeavesTheEarlierFile) {
  Chat chat = plain_chat();
  std::vector<Message> messages = many_messages(300);  // more than one buffer's worth before the failure
  // A valid document of the same chat serves as the earlier file, so a partly overwritten one
  // would show up in the comparison.
  const std::string whole = document(chat, messages);
  // push_back of the vector's own last element is well defined, even when the vector has to grow.
  messages.push_back(messages.back());
  messages.back().sender = alice();
  // E2 82 is the start of a three-byte character with nothing after it, so the error reports an
  // incomplete string and its last byte, 0x82.
  messages.back().sender->contact_name = "cut \xE2\x82";
  const fs::path path = tmp_ / "cut.json";
  fixture::write_bytes(path, fixture::to_bytes(whole));
  auto r = write_json(ChatExport{chat, messages, {}, me_, "Ann's iPhone", exported_at_}, path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().describe(),
            "json: " + path.string() + ": [json.exception.type_error.316] incomplete UTF-8 string; last byte: 0x82");
  EXPECT_EQ(read_text(path), whole);

  // Now the device name fails, which is written ahead of the messages. "Phone " fills bytes 0 to
  // 5, so the bad byte has index 6.
  r = write_json(ChatExport{chat, messages, {}, me_, "Phone \xFF", exported_at_}, path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().describe(),
            "json: " + path.string() + ": [json.exception.type_error.316] invalid UTF-8 byte at index 6: 0xFF");
  EXPECT_EQ(read_text(path), whole);
  // The target file sits directly in this folder, so after both failures no temporary file with
  // this prefix may be left beside it.
  for (const auto& e : fs::directory_iterator(tmp_.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".quorvel-")) << e.path();
  }
}

// ---- Read back by another JSON reader -------------------------------------------

TEST_F(JsonExport, DocumentsParseInPythonAndHoldTheMessagesOfTheCsv) {
  if (!fixture::have_python()) GTEST_SKIP() << "python3 is not installed";
  Chat chat = plain_chat();
  chat.display_name = "Quotes \" and \\ backslashes";
  auto messages = many_messages(50);
  // A line break, a comma and quotes in one text need quoting in the CSV and escapes in the JSON;
  // both readers must still arrive at the same message.
  messages[3].text = "line\nbreak, comma \"quoted\"";
  // A message with no text at all, which is null and not an empty string, together with a nonzero
  // item type.
  messages[4].text.reset();
  messages[4].item_type = 3;
  messages[5].attachments = {Attachment{.rowid = 1, .guid = "A1", .filename = "x.png"}};
  messages[6].edit_history = {EditEntry{.date = utc(2024, 1, 1, 0, 0, 0, 1000), .text = "v1"}};
  const AttachmentLinks links = {{1, "attachments/x.png"}};
  const ChatExport view{chat, messages, links, "Me", "Phone", exported_at_};
  // Each conversation gets its own folder with both files in it, since the checker compares a
  // messages.json with the messages.csv beside it.
  ASSERT_TRUE(write_json(view, tmp_ / "c" / "messages.json"));
  ASSERT_TRUE(write_csv(view, tmp_ / "c" / "messages.csv"));
  const std::vector<Message> none;
  const ChatExport empty{chat, none, links, "Me", "Phone", exported_at_};
  ASSERT_TRUE(write_json(empty, tmp_ / "e" / "messages.json"));
  ASSERT_TRUE(write_csv(empty, tmp_ / "e" / "messages.csv"));

  const auto r = fixture::run_export_check("json", tmp_.path());
  EXPECT_EQ(r.status, 0) << r.output;
  // The empty conversation counts as a document but adds no messages: 50 + 0.
  EXPECT_EQ(r.output, "ok: 2 documents, 50 messages\n");
}

TEST_F(JsonExport, TheCheckerCatchesDocumentsThatDisagree) {
  if (!fixture::have_python()) GTEST_SKIP() << "python3 is not installed";
  Chat chat = plain_chat();
  const auto messages = many_messages(3);
  const ChatExport view{chat, messages, {}, "Me", "Phone", exported_at_};
  ASSERT_TRUE(write_json(view, tmp_ / "a" / "messages.json"));
  // Leaves out the third message, so the CSV in folder a is one row short of its JSON.
  const std::vector<Message> two(messages.begin(), messages.begin() + 2);
  ASSERT_TRUE(write_csv(ChatExport{chat, two, {}, "Me", "Phone", exported_at_}, tmp_ / "a" / "messages.csv"));
  // Python's json module accepts NaN by default, so this case passes only if the checker refuses
  // it on purpose.
  fixture::write_bytes(tmp_ / "b" / "messages.json", fixture::to_bytes("{\"exporter\": NaN}"));
  // Well-formed JSON with the wrong keys, so it gets past parsing and has to be caught by the
  // check of the keys.
  fixture::write_bytes(tmp_ / "c" / "messages.json", fixture::to_bytes("{\"messages\": [], \"exporter\": 1}"));

  const auto r = fixture::run_export_check("json", tmp_.path());
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find((tmp_ / "a" / "messages.json").string() + ": messages [(1, 'GUID-0'), (2, 'GUID-1'), (3, "
                          "'GUID-2')] but messages.csv has [(1, 'GUID-0'), (2, 'GUID-1')]"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find((tmp_ / "b" / "messages.json").string() + ": does not parse"), std::string::npos);
  EXPECT_NE(r.output.find((tmp_ / "c" / "messages.json").string() + ": keys ['messages', 'exporter']"),
            std::string::npos);
}

TEST_F(JsonExport, DriverExportWritesJsonBesideCsvForEveryConversation) {
  if (!fixture::have_python()) GTEST_SKIP() << "python3 is not installed";
  fixture::SmsDb sms;
  const int64_t ann = sms.add_handle("+15550100001", "SMS");
  const int64_t bob = sms.add_handle("bob@example.com");
  const int64_t group = sms.add_chat({.identifier = "chat1", .display_name = "Group", .style = 43,
                                      .participants = {ann, bob}});
  const int64_t direct = sms.add_chat({.identifier = "+15550100001", .service_name = "SMS", .participants = {ann}});
  // Dates in nanoseconds, as recent devices store them.
  const int64_t first = sms.add_message(group, {.guid = "G1", .text = "Hi, \"all\"", .date = 700000000'123456789,
                                                .handle_id = ann});
  sms.add_attachment(first, {.filename = "~/Library/SMS/Attachments/01/IMG_1.JPG",
                             .contents = fixture::to_bytes("jpeg")});
  // Refers to G1 through its associated GUID. It must not appear as a message of its own but as
  // the "love" reaction on G1, checked further down.
  sms.add_message(group, {.guid = "G2", .date = 700000100'000000000, .handle_id = bob,
                          .associated_message_guid = "p:0/G1", .associated_message_type = 2000});
  sms.add_message(group, {.guid = "G3", .text = "Mine", .date = 700000200'000000000, .is_from_me = true, .is_read = true});
  // The last argument is the time of deletion, 100 seconds after the message's own date.
  sms.add_deleted_message(group, {.guid = "G4", .text = "Gone", .date = 700000300'000000000, .handle_id = bob}, 700000400'000000000);
  sms.add_message(direct, {.guid = "G5", .text = "Direct\nline", .date = 700000500'000000000, .handle_id = ann,
                           .service = "SMS"});
  fixture::BackupSpec spec;
  sms.add_to(spec);
  const fs::path backup = fixture::write_backup(tmp_.path(), "backup", spec);

  ExportOptions options;
  options.destination = tmp_ / "out";
  options.formats = {ExportFormat::Csv, ExportFormat::Json};
  const auto summary = export_conversations(backup, std::nullopt, options);
  ASSERT_TRUE(summary) << summary.error().describe();
  EXPECT_EQ(summary->chats, 2u);
  // Five messages are added and one of them is the reaction, which leaves four. The deleted
  // message is still exported and counted.
  EXPECT_EQ(summary->messages, 4u);  // the tapback is folded into G1

  const auto r = fixture::run_export_check("json", options.destination);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "ok: 2 documents, 4 messages\n");

  // The folder is named after the chat with its row id in brackets, so the id returned by add_chat
  // is used and not a fixed number.
  const Json doc = Json::parse(read_text(options.destination / ("Group [" + std::to_string(group) + "]") /
                                         "messages.json"));
  EXPECT_EQ(doc["chat"]["deleted_count"], 1);
  // 700000000 seconds counted from 1 January 2001 UTC, with the nine digits behind them kept as
  // the fraction.
  EXPECT_EQ(doc["messages"][0]["date"], "2023-03-08T20:26:40.123456789Z");
  // The path is relative to the conversation's folder and keeps just the last part of the device
  // path.
  EXPECT_EQ(doc["messages"][0]["attachment_files"], Json::parse(R"(["attachments/IMG_1.JPG"])"));
  EXPECT_EQ(doc["messages"][0]["reactions"][0]["kind"], "love");
  EXPECT_EQ(doc["messages"][0]["reactions"][0]["sender"], "bob@example.com");
  EXPECT_EQ(doc["messages"][1]["status"], "Read");
  // Index 2 is G4, since G2 was folded away. Its deletion time is 400 seconds after G1's date:
  // 20:26:40 plus 6:40 is 20:33:20.
  EXPECT_EQ(doc["messages"][2]["deleted_date"], "2023-03-08T20:33:20Z");
}

}  // namespace
}  // namespace qv::export_
