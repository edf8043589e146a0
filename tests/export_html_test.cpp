// The HTML pages: escaping and link targets, the markup of one message, the
// conversation page with its day headers, the index page, their failures,
// and whole exports read back with a real HTML parser.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixture.h"
#include "fixture_export.h"
#include "fixture_export_check.h"
#include "fixture_sms.h"
#include "qv/export_.h"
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

// Each search restarts one character past the last hit, so overlapping matches count separately:
// "aa" is found twice in "aaa". An absent needle gives 0.
size_t count_of(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Every test reads local times in a fixed zone: UTC unless it says otherwise.
class Html : public ::testing::Test {
 protected:
  // "UTC0" is a POSIX zone rule with a zero offset, so it needs no zone database on the machine.
  // It is set before the test body runs, and a test that wants another zone calls env_.set again
  // before it writes a page.
  void SetUp() override { env_.set("TZ", "UTC0"); }
  // GoogleTest builds a new Html object for each test, so a zone chosen in one test is replaced by
  // SetUp before the next one starts.
  ScopedEnv env_;
};

// One conversation and what the driver would hand the writers for it.
struct Conversation {
  // Holds the parts by value, so a test can change them freely and take a view only when it writes
  // the page.
  Chat chat;
  std::vector<Message> messages;
  // Maps an attachment's rowid to its path relative to the page's folder, such as 9 to
  // "attachments/IMG_1.JPG". An attachment whose rowid has no entry is shown as not in the backup.
  AttachmentLinks links;
  std::string me = "Me";
  std::string device = "Ann's iPhone";
  // The 15 seconds are there to be dropped: the page header is expected to say "08:30".
  Timestamp exported_at = utc(2024, 3, 10, 8, 30, 15);

  // The tests pass the result straight into a write call, so the Conversation outlives its view.
  // Keep it that way when adding a test, and do not take a view of a temporary Conversation that
  // is gone before the write.
  ChatExport view() const { return ChatExport{chat, messages, links, me, device, exported_at}; }
};

// Has both a contact name and an address. The expected markup shows "Alice", which proves that the
// name wins over the address.
Handle alice() { return Handle{.rowid = 1, .id = "+15550100001", .service = Service::IMessage, .contact_name = "Alice"}; }
Handle bob() { return Handle{.rowid = 2, .id = "bob@example.com", .service = Service::IMessage, .contact_name = {}}; }

// Leaves display_name unset, so the title has to come from the participant: the index test expects
// the folder "Alice [7]", built from the contact name and this rowid.
Chat one_to_one() {
  Chat c;
  c.rowid = 7;
  c.guid = "iMessage;-;+15550100001";
  c.identifier = "+15550100001";
  c.service = Service::IMessage;
  c.participants = {alice()};
  return c;
}

// Starts from the one-to-one chat and keeps its guid, identifier and service. What differs is the
// rowid, the display name, the group flag and the second participant.
Chat group() {
  Chat c = one_to_one();
  c.rowid = 8;
  c.display_name = "Family";
  c.is_group = true;
  c.participants = {alice(), bob()};
  return c;
}

// The text is an optional that gets set here, so received("") has an empty text, not an absent
// one. A test that needs a message without text must also call text.reset(). Passing std::nullopt
// as the date makes an undated message.
Message received(std::string text, std::optional<Timestamp> date = utc(2024, 3, 9, 17, 5)) {
  Message m;
  m.rowid = 100;
  m.guid = "G100";
  m.sender = alice();
  m.text = std::move(text);
  m.date = date;
  return m;
}

// Leaves sender unset. The name shown for the user's own actions, such as "Me left the
// conversation", comes from the view and not from the message.
Message own(std::string text, std::optional<Timestamp> date = utc(2024, 3, 9, 17, 5)) {
  Message m;
  m.rowid = 101;
  m.guid = "G101";
  m.is_from_me = true;
  m.text = std::move(text);
  m.date = date;
  return m;
}

// Gives the markup of one message without a page around it, so results can be compared exactly and
// searched for class names that would also occur in the style sheet. The message reaches the
// writer as its own argument, which is why the view's message list can be empty.
std::string render(const Message& m, const Chat& chat = one_to_one(), const AttachmentLinks& links = {}) {
  // A named local, so it still exists while render_message_html runs. The default chat and links
  // are temporaries that last until the end of the caller's full expression, which is also long
  // enough.
  const std::vector<Message> none;
  const ChatExport view{chat, none, links, "Me", "Ann's iPhone", utc(2024, 3, 10)};
  std::string out;
  render_message_html(out, m, view);
  return out;
}

// The fixed style sheet, line by line.
const std::vector<std::string> kStyleLines = {
    R"(:root{--me:#0b84ff;--them:#e9e9eb;--themtext:#000;--bg:#fff;--muted:#8e8e93;font-family:-apple-system,BlinkMacSystemFont,"Segoe UI",Roboto,Helvetica,Arial,sans-serif})",
    R"(body{margin:0;background:var(--bg);color:#111})",
    R"(.wrap{max-width:820px;margin:0 auto;padding:16px 20px})",
    R"(header{border-bottom:1px solid #ddd;padding-bottom:10px;margin-bottom:14px})",
    R"(header h1{font-size:20px;margin:0 0 4px})",
    R"(header .meta{color:var(--muted);font-size:12px})",
    R"(.day{text-align:center;color:var(--muted);font-size:12px;margin:18px 0 8px})",
    R"(.row{display:flex;margin:3px 0;page-break-inside:avoid})",
    R"(.row.me{justify-content:flex-end})",
    R"(.row>div{max-width:72%})",
    R"(.bubble{width:fit-content;max-width:100%;box-sizing:border-box;padding:8px 12px;border-radius:18px;line-height:1.35;font-size:15px;white-space:pre-wrap;word-wrap:break-word;position:relative})",
    R"(.me .bubble{background:var(--me);color:#fff;border-bottom-right-radius:4px;margin-left:auto})",
    R"(.them .bubble{background:var(--them);color:var(--themtext);border-bottom-left-radius:4px})",
    R"(.sender{font-size:11px;color:var(--muted);margin:0 0 2px 12px})",
    R"(.time{font-size:10px;color:var(--muted);margin:2px 12px 0})",
    R"(.me .time{text-align:right})",
    R"(.sys{text-align:center;color:var(--muted);font-size:12px;font-style:italic;margin:8px 0})",
    R"(.att{max-width:320px})",
    R"(.att img,.att video{max-width:100%;max-height:320px;border-radius:12px;display:block;margin:4px 0})",
    R"(.att audio{display:block;max-width:100%;margin:4px 0})",
    R"(.att a{font-size:13px})",
    R"(.me .att a{color:inherit})",
    R"(.react{font-size:12px;margin:2px 12px 0;color:var(--muted)})",
    R"(.subject{font-weight:600;display:block;margin-bottom:3px})",
    R"(.edited,.unsent{font-size:10px;opacity:.75})",
    R"(.bubble .time{color:#636366})",
    R"(.me .bubble .time,.sms .bubble .time,.me .edited,.me .unsent{color:#00173a;opacity:1})",
    R"(.sms .bubble{background:#34c759})",
    R"(.me.sms .bubble{background:#34c759;color:#fff})",
    R"(.status{font-size:10px;color:var(--muted);text-align:right;margin:0 12px})",
    R"(.history{font-size:12px;color:#444;background:#fff7d6;border-left:3px solid #e0b000;border-radius:6px;padding:4px 8px;margin:3px 12px 0;white-space:pre-wrap})",
    R"(.hlabel{color:#8a6d00;font-weight:600;margin-right:4px})",
    R"(.recovered{font-size:11px;color:#b00020;font-weight:600;margin:2px 12px 0})",
    R"(@media print{.wrap{max-width:none;padding:0}.row>div{max-width:80%}.me .bubble{background:#0b84ff!important;-webkit-print-color-adjust:exact;print-color-adjust:exact}.them .bubble{background:#e9e9eb!important;-webkit-print-color-adjust:exact;print-color-adjust:exact}.sms .bubble{background:#34c759!important}.day{break-after:avoid;page-break-after:avoid}@page{margin:18mm 14mm}})",
};

// The sheet starts with a newline and each line ends with one, so the expected page reads
// "<style>", line break, rules, line break, "</style>". The index test adds its table rules
// directly after that last newline.
std::string style_sheet() {
  std::string s = "\n";
  for (const auto& line : kStyleLines) s += line + "\n";
  return s;
}

// ---- Escaping and link targets --------------------------------------------

TEST(EscapeHtml, ReplacesTheFiveMarkupCharactersOnly) {
  // A quote in either style must be replaced because the same function's output also stands inside
  // double-quoted attributes such as alt.
  EXPECT_EQ(escape_html(R"(a & b < c > d " e ' f)"), "a &amp; b &lt; c &gt; d &quot; e &#39; f");
  // Escaping is not idempotent: text that already looks escaped is escaped again, so it shows up
  // as the sender typed it. Callers must therefore escape a string exactly once.
  EXPECT_EQ(escape_html("&amp;"), "&amp;amp;");
  // Line breaks, percent and number signs and multi-byte UTF-8 pass through untouched. Percent and
  // number signs get special treatment in link targets, not here.
  EXPECT_EQ(escape_html("line 1\nline 2\r\n\ttab % # [x] \xF0\x9F\x98\x80"),
            "line 1\nline 2\r\n\ttab % # [x] \xF0\x9F\x98\x80");
  EXPECT_EQ(escape_html(""), "");
  EXPECT_EQ(escape_html("<<>>"), "&lt;&lt;&gt;&gt;");
}

// In a URL "#" starts a fragment and "%" starts an escape, so a raw "50% off #1" would point at
// another file. The target becomes "50%25 off %231", while spaces and brackets stay. HTML escaping
// has to come after this encoding: in the other order the "#" inside "&#39;" would itself turn
// into "%23". The visible name is escaped but not percent-encoded.
TEST_F(Html, LinkTargetsEncodePercentAndNumberSignOnlyInTheAttribute) {
  Message m = received("");
  // With the text absent and an attachment present, the bubble holds the attachment alone.
  m.text.reset();
  m.attachments = {Attachment{.rowid = 5, .guid = "A5", .filename = "50% off #1 [a] 'x'.pdf",
                              .mime_type = "application/pdf"}};
  const std::string out = render(m, one_to_one(), {{5, "attachments/50% off #1 [a] 'x'.pdf"}});
  EXPECT_NE(out.find(R"(<a href="attachments/50%25 off %231 [a] &#39;x&#39;.pdf">&#128206; 50% off #1 [a] &#39;x&#39;.pdf</a>)"),
            std::string::npos)
      << out;
}

// ---- One message ------------------------------------------------------------

TEST_F(Html, OwnSmsMessageIsOneRowWithTimeAndStatus) {
  // Both delivered and read are set, and the status shows just the later stage, Read. The line
  // break in the text stays a plain newline, since the style sheet's pre-wrap rule makes the
  // browser keep it.
  Message m = own("Hi <b>there</b>\nsecond line");
  m.service = Service::Sms;
  m.is_delivered = true;
  m.is_read = true;
  EXPECT_EQ(render(m),
            "<div class=\"row me sms\"><div><div class=\"bubble\">Hi &lt;b&gt;there&lt;/b&gt;\nsecond line</div>"
            "<div class=\"time\">2024-03-09 17:05:00 &middot; Read</div></div></div>\n");
}

// The sms class follows the message's service, not the chat's: the chat passed here stays an
// iMessage chat throughout. The class comes after "me" or "them" in the attribute.
TEST_F(Html, RcsAndIMessageRowsHaveNoSmsClass) {
  Message m = received("hi");
  m.service = Service::Rcs;
  EXPECT_EQ(render(m),
            "<div class=\"row them\"><div><div class=\"bubble\">hi</div>"
            "<div class=\"time\">2024-03-09 17:05:00</div></div></div>\n");
  m.service = Service::Sms;
  EXPECT_TRUE(render(m).starts_with("<div class=\"row them sms\"><div>"));
  Message mine = own("hi");
  mine.service = Service::Rcs;
  EXPECT_TRUE(render(mine).starts_with("<div class=\"row me\"><div>"));
}

// Compares the whole row because the order matters. Inside the bubble come subject, text,
// attachment and the edited mark; below it come history, the recovered note, reactions and the
// time. The sender line stands before the bubble.
TEST_F(Html, ReceivedGroupMessageWithEverythingIsMarkedUpInOrder) {
  Message m = received("See this");
  m.subject = "Re: <plans>";
  m.date_edited = utc(2024, 3, 9, 17, 6);
  m.attachments = {Attachment{.rowid = 9, .guid = "A9", .filename = "IMG_1.JPG", .mime_type = "image/jpeg"}};
  // An earlier version of the text. Versions are numbered from 1 in the history block, each with
  // its own time, while the bubble shows the current text.
  m.edit_history = {EditEntry{.date = utc(2024, 3, 9, 17, 5, 30), .text = "See thsi"}};
  // A reaction of kind "emoji" prints the emoji itself, and other kinds print their kind word.
  // Entries are joined with "; ", which gives "Me love; Bob" followed by the thumbs-up sign.
  m.reactions = {Reaction{.kind = "love", .sender = "Me"}, Reaction{.kind = "emoji", .sender = "Bob", .emoji = "\xF0\x9F\x91\x8D"}};
  m.deleted_date = utc(2024, 3, 10, 1, 2, 3);
  m.is_sent = true;  // a received message never shows a status
  EXPECT_EQ(render(m, group(), {{9, "attachments/IMG_1.JPG"}}),
            "<div class=\"row them\"><div><div class=\"sender\">Alice</div><div class=\"bubble\">"
            "<span class=\"subject\">Re: &lt;plans&gt;</span>See this"
            "<div class=\"att\"><a href=\"attachments/IMG_1.JPG\"><img src=\"attachments/IMG_1.JPG\" alt=\"IMG_1.JPG\"></a></div>"
            " <span class=\"edited\">(edited)</span></div>"
            "<div class=\"history\"><div><span class=\"hlabel\">version 1 &middot; 2024-03-09 17:05:30</span> See thsi</div></div>"
            "<div class=\"recovered\">RECOVERED &middot; deleted 2024-03-10 01:02:03 &middot; was in Recently Deleted at "
            "backup time</div>"
            "<div class=\"react\">Me love; Bob \xF0\x9F\x91\x8D</div>"
            "<div class=\"time\">2024-03-09 17:05:00</div></div></div>\n");
}

// A sender line needs both a group chat and a message from someone else. The first two checks each
// take away one of these conditions, and the third has both.
TEST_F(Html, SenderLineOnlyForReceivedMessagesInGroups) {
  EXPECT_EQ(render(received("x"), one_to_one()).find("class=\"sender\""), std::string::npos);
  EXPECT_EQ(render(own("x"), group()).find("class=\"sender\""), std::string::npos);
  EXPECT_NE(render(received("x"), group()).find("<div><div class=\"sender\">Alice</div><div class=\"bubble\">"),
            std::string::npos);
  // The name shown falls back in steps: contact name, then address, then "Unknown" when the
  // message has no sender at all.
  Message address_only = received("x");
  address_only.sender = bob();
  EXPECT_NE(render(address_only, group()).find("<div class=\"sender\">bob@example.com</div>"), std::string::npos);
  Message nobody = received("x");
  nobody.sender.reset();
  EXPECT_NE(render(nobody, group()).find("<div class=\"sender\">Unknown</div>"), std::string::npos);
}

// A subject does not count as text, so "(no text)" still appears after it. The retraction shows
// twice, as "(unsent)" in the bubble and as "Unsent" in the status position. Without a date the
// time line keeps its separator, hence the leading space before the dot.
TEST_F(Html, MessageWithoutTextOrAttachmentsSaysNoText) {
  Message m = own("");
  m.text.reset();
  m.subject = "Only a subject";
  m.date_retracted = utc(2024, 3, 9, 17, 7);
  m.date.reset();
  EXPECT_EQ(render(m),
            "<div class=\"row me\"><div><div class=\"bubble\"><span class=\"subject\">Only a subject</span>"
            "<span class=\"time\">(no text)</span> <span class=\"unsent\">(unsent)</span></div>"
            "<div class=\"time\"> &middot; Unsent</div></div></div>\n");
}

TEST_F(Html, StatusShownOnlyForOwnMessagesThatHaveOne) {
  struct Case {
    bool from_me, read, delivered, sent;
    int64_t error;
    std::string_view time_line;
  };
  // The rows fix the precedence. An error beats everything, even a message marked read; after that
  // Read beats Delivered and Delivered beats Sent. With none of them there is no separator either,
  // and a received message shows the bare time even when all flags are set.
  const Case cases[] = {
      {true, true, true, true, 0, "2024-03-09 17:05:00 &middot; Read"},
      {true, false, true, true, 0, "2024-03-09 17:05:00 &middot; Delivered"},
      {true, false, false, true, 0, "2024-03-09 17:05:00 &middot; Sent"},
      {true, true, false, false, 22, "2024-03-09 17:05:00 &middot; Failed"},
      {true, false, false, false, 0, "2024-03-09 17:05:00"},
      {false, true, true, true, 0, "2024-03-09 17:05:00"},
      {false, false, false, false, 0, "2024-03-09 17:05:00"},
  };
  for (const Case& c : cases) {
    Message m = c.from_me ? own("x") : received("x");
    m.is_read = c.read;
    m.is_delivered = c.delivered;
    m.is_sent = c.sent;
    m.error = c.error;
    // The needle runs from the opening tag to the end of the row, so an extra status after the
    // expected text would make the search fail.
    EXPECT_NE(render(m).find("<div class=\"time\">" + std::string(c.time_line) + "</div></div></div>\n"),
              std::string::npos)
        << c.time_line;
  }
}

// An event replaces the usual row completely: neither the text nor the attachment set on this
// message may appear in the output.
TEST_F(Html, GroupEventIsOneSystemLineAndNothingElse) {
  Message m = own("ignored text");
  m.item_type = 3;
  m.attachments = {Attachment{.rowid = 1, .guid = "A1", .filename = "x.png"}};
  EXPECT_EQ(render(m, group()),
            "<div class=\"sys\">Me left the conversation <span class=\"time\">2024-03-09 17:05:00</span></div>\n");
  // Names in event lines are escaped like any other text. Without a date the time span is still
  // written, but empty.
  Message named = received("");
  named.sender = Handle{.rowid = 3, .id = "x", .contact_name = "<Carol & Co>"};
  named.item_type = 2;
  named.date.reset();
  EXPECT_EQ(render(named, group()),
            "<div class=\"sys\">&lt;Carol &amp; Co&gt; named the conversation <span class=\"time\"></span></div>\n");
  // Item type 1 alone does not make an event, as group_action_type has a say too. With the value 2
  // the message is laid out as an ordinary row.
  Message not_an_event = received("plain");
  not_an_event.item_type = 1;
  not_an_event.group_action_type = 2;
  EXPECT_TRUE(render(not_an_event, group()).starts_with("<div class=\"row them\">"));
}

TEST_F(Html, HistoryBlocksListVersionsThenTheUnsentLine) {
  // An edit entry may lack its date, its text or both. The second one here keeps its version
  // number 2, leaves the date blank and shows a placeholder for the text, so the numbering has no
  // gap.
  Message both = received("final");
  both.edit_history = {EditEntry{.date = utc(2024, 3, 9, 17, 1), .text = "first <draft>"},
                       EditEntry{.date = std::nullopt, .text = std::nullopt}};
  both.has_unsent_part = true;
  EXPECT_NE(render(both).find(
                "</div><div class=\"history\">"
                "<div><span class=\"hlabel\">version 1 &middot; 2024-03-09 17:01:00</span> first &lt;draft&gt;</div>"
                "<div><span class=\"hlabel\">version 2 &middot; </span> (text not recoverable)</div>"
                "<div><span class=\"hlabel\">part of this message was unsent; iOS removed that text</span></div>"
                "</div><div class=\"time\">"),
            std::string::npos)
      << render(both);

  // Edits without an unsent part give one history block and no line about unsent text.
  Message edits_only = received("final");
  edits_only.edit_history = {EditEntry{.date = utc(2024, 3, 9, 17, 1), .text = "a"}};
  const std::string e = render(edits_only);
  EXPECT_EQ(count_of(e, "class=\"history\""), 1u);
  EXPECT_EQ(e.find("was unsent"), std::string::npos);

  // An unsent part is enough to open a history block, even with no earlier versions to list.
  Message unsent_only = received("final");
  unsent_only.has_unsent_part = true;
  EXPECT_NE(render(unsent_only).find("<div class=\"history\"><div><span class=\"hlabel\">part of this message was "
                                     "unsent; iOS removed that text</span></div></div>"),
            std::string::npos);

  // Searching for the bare word works because render returns one message's markup. On a full page
  // the style sheet's own history rule would match.
  EXPECT_EQ(render(received("plain")).find("history"), std::string::npos);
}

// A removed reaction stays in the message's list but is skipped when the line is built. If nothing
// remains, the surrounding element is left out as well, so no empty line is printed.
TEST_F(Html, RemovedReactionsLeaveNoReactionLine) {
  Message m = received("x");
  m.reactions = {Reaction{.kind = "like", .removed = true, .sender = "Me"}};
  EXPECT_EQ(render(m).find("react"), std::string::npos);
}

// ---- Attachments --------------------------------------------------------------

TEST_F(Html, AttachmentKindFollowsTypeThenNameThenAudioFlag) {
  // Names the four forms of markup an attachment can take, so that the table below can state its
  // result without spelling out the HTML.
  enum Kind { Image, Video, Audio, Link };
  struct Case {
    std::optional<std::string> type;
    std::string name;
    bool audio_message;
    Kind want;
  };
  // The rules apply in this order: picture type or picture file ending, video type, audio type or
  // audio message flag, plain link. So "i.png" sent as video/mp4 is an image, "j.mp4" with the
  // audio flag is a video, and "l.png" with the flag is still an image. HEIC and HEIF types skip
  // the picture rule, including its check of the ending, but not the later ones. An ending needs
  // its dot: "jpg" alone is a plain link.
  const Case cases[] = {
      {"image/jpeg", "IMG_1.JPG", false, Image},
      {"image/jpeg", "no-ending", false, Image},  // the type alone decides
      {"IMAGE/PNG", "x", false, Image},
      {"image/heic", "IMG_2.jpg", false, Link},  // never an image, whatever the name
      {"image/HEIF", "IMG_3.png", false, Link},
      {"image/heic", "IMG_4.HEIC", true, Audio},  // goes on to the audio rule
      {std::nullopt, "a.JPG", false, Image},
      {std::nullopt, "b.Jpeg", false, Image},
      {std::nullopt, "c.PNG", false, Image},
      {std::nullopt, "d.gIf", false, Image},
      {std::nullopt, "e.WEBP", false, Image},
      {std::nullopt, "f.heic", false, Link},
      {std::nullopt, "jpg", false, Link},
      {"application/octet-stream", "g.png", false, Image},  // not an image type: the name decides
      {"video/quicktime", "h.mov", false, Video},
      {"video/mp4", "i.png", false, Image},  // the name makes it a picture first
      {"video/mp4", "j.mp4", true, Video},
      {"audio/x-m4a", "k.m4a", false, Audio},
      {std::nullopt, "Audio Message.caf", true, Audio},
      {"image/png", "l.png", true, Image},
      {"text/vcard", "m.vcf", false, Link},
      {"", "n.pluginPayloadAttachment", false, Link},
  };
  for (const Case& c : cases) {
    Message m = received("");
    m.text.reset();
    m.is_audio_message = c.audio_message;
    m.attachments = {Attachment{.rowid = 3, .guid = "A3", .filename = c.name, .mime_type = c.type}};
    // The names in the table contain nothing that needs escaping or percent-encoding, so the
    // expected markup can be put together from the raw name. Keep that in mind when adding a row.
    const std::string link = "attachments/" + c.name;
    const std::string out = render(m, one_to_one(), {{3, link}});
    std::string want;
    switch (c.want) {
      // An image is itself the link to its file, whereas the players are followed by a separate
      // link with the name. All three forms thus carry two references to the file, and the plain
      // link carries one.
      case Image: want = "<a href=\"" + link + "\"><img src=\"" + link + "\" alt=\"" + c.name + "\"></a>"; break;
      case Video: want = "<video controls src=\"" + link + "\"></video><a href=\"" + link + "\">" + c.name + "</a>"; break;
      case Audio: want = "<audio controls src=\"" + link + "\"></audio><a href=\"" + link + "\">" + c.name + "</a>"; break;
      case Link: want = "<a href=\"" + link + "\">&#128206; " + c.name + "</a>"; break;
    }
    // The needle includes the bubble's opening and closing tags, which also proves that a message
    // with an attachment and no text gets no "(no text)" note.
    EXPECT_NE(out.find("<div class=\"bubble\"><div class=\"att\">" + want + "</div></div>"), std::string::npos)
        << c.type.value_or("(no type)") << " " << c.name << "\n" << out;
  }
}

// Whether a copy exists is decided by the link map and not by the attachment's type. The first
// render has an entry for rowid 1 only, so the second file is marked missing.
TEST_F(Html, AttachmentsWithoutCopiesAreMarkedNotInBackup) {
  Message m = own("two files");
  m.attachments = {Attachment{.rowid = 1, .guid = "A1", .filename = "IMG_1.JPG", .mime_type = "image/jpeg"},
                   Attachment{.rowid = 2, .guid = "A2", .filename = "a<b>.pdf"}};
  EXPECT_NE(render(m, one_to_one(), {{1, "attachments/IMG_1.JPG"}})
                .find("two files<div class=\"att\"><a href=\"attachments/IMG_1.JPG\"><img src=\"attachments/IMG_1.JPG\" "
                      "alt=\"IMG_1.JPG\"></a></div><div class=\"att\"><span class=\"time\">&#128206; a&lt;b&gt;.pdf (not in "
                      "backup)</span></div></div>"),
            std::string::npos);
  // With an empty map both files are marked, and the JPEG gets no image tag that would point at
  // nothing.
  const std::string none = render(m);
  EXPECT_EQ(count_of(none, "(not in backup)"), 2u);
  EXPECT_EQ(none.find("<img"), std::string::npos);
}

// ---- The conversation page ----------------------------------------------------

TEST_F(Html, EmptyConversationIsAWholePage) {
  // Compares a complete page character by character. It also shows what missing parts look like:
  // with no participants, the space between the two separators in the header stays blank.
  TempDir tmp;
  Conversation c;
  c.chat = one_to_one();
  c.chat.participants = {};
  c.chat.display_name = "Ann's <group>";
  // Neither parent folder exists yet, so a successful write shows that write_chat_html creates the
  // whole path. The index writer does not do this.
  const fs::path page = tmp / "deep" / "er" / "messages.html";
  ASSERT_TRUE(write_chat_html(page, c.view()));
  EXPECT_EQ(read_text(page),
            "<!doctype html><html><head><meta charset=\"utf-8\"><title>Ann&#39;s &lt;group&gt;</title><style>" +
                style_sheet() +
                "</style></head><body><div class=\"wrap\"><header><h1>Ann&#39;s &lt;group&gt;</h1>"
                "<div class=\"meta\">iMessage &middot;  &middot; 0 messages<br>Device: Ann&#39;s iPhone &middot; "
                "Exported 2024-03-10 08:30</div></header>\n"
                "</div></body></html>");
  // A comma lost between two entries would silently join them into one string and bring this count
  // below 34.
  EXPECT_EQ(kStyleLines.size(), 34u);
}

TEST_F(Html, HeaderNamesServiceParticipantsCountAndLocalExportTime) {
  // A POSIX rule for New York: five hours behind UTC, with summer time from the second Sunday in
  // March to the first Sunday in November.
  env_.set("TZ", "EST5EDT,M3.2.0,M11.1.0");
  TempDir tmp;
  Conversation c;
  c.chat = group();
  c.chat.service = Service::Sms;
  // A participant without a name whose address contains markup characters, so the header must
  // escape addresses as well as names. Participants are expected in the order they have in the
  // chat.
  c.chat.participants.push_back(Handle{.rowid = 4, .id = "<x@y>", .contact_name = {}});
  c.messages = {received("a"), own("b")};
  // Summer time starts later that same day, so the offset is still five hours: 03:00:59 UTC is
  // 22:00:59 on March 9. The header drops the seconds.
  c.exported_at = utc(2024, 3, 10, 3, 0, 59);  // 22:00 the evening before, in New York
  ASSERT_TRUE(write_chat_html(tmp / "messages.html", c.view()));
  EXPECT_NE(read_text(tmp / "messages.html")
                .find("<title>Family</title>"),
            std::string::npos);
  EXPECT_NE(read_text(tmp / "messages.html")
                .find("<header><h1>Family</h1><div class=\"meta\">SMS &middot; Alice, bob@example.com, &lt;x@y&gt; "
                      "&middot; 2 messages<br>Device: Ann&#39;s iPhone &middot; Exported 2024-03-09 22:00</div></header>\n"),
            std::string::npos);
}

// Collects the text of each day header in page order, with an empty string for a header over
// undated messages. It relies on a header being closed by "</div>" and a newline. Were that ending
// missing, the rest of the page would be taken as the text and the caller's comparison would fail.
std::vector<std::string> day_headers(const std::string& page) {
  std::vector<std::string> days;
  const std::string open = "<div class=\"day\">";
  for (size_t at = page.find(open); at != std::string::npos; at = page.find(open, at + 1)) {
    const size_t start = at + open.size();
    days.push_back(page.substr(start, page.find("</div>\n", start) - start));
  }
  return days;
}

// With New York five hours behind, 04:59 UTC is 23:59 on Friday and 05:00 UTC is midnight on
// Saturday. Grouping by UTC date would put the messages a, b and c under one header, so the test
// would catch it.
TEST_F(Html, DayHeadersFollowTheLocalDate) {
  env_.set("TZ", "EST5EDT,M3.2.0,M11.1.0");
  TempDir tmp;
  Conversation c;
  c.chat = one_to_one();
  c.messages = {
      received("undated at the start", std::nullopt),
      received("a", utc(2024, 3, 9, 2, 0)),   // Friday evening in New York
      received("b", utc(2024, 3, 9, 4, 59)),  // still Friday
      received("c", utc(2024, 3, 9, 5, 0)),   // Saturday: same UTC day as a
      received("d", utc(2024, 3, 9, 23, 0)),
      received("undated", std::nullopt),
      received("undated again", std::nullopt),
      received("e", utc(2024, 3, 9, 23, 30)),  // same day as d, after an undated one
  };
  ASSERT_TRUE(write_chat_html(tmp / "messages.html", c.view()));
  const std::string page = read_text(tmp / "messages.html");
  // Eight messages give four headers. A header is written when the day differs from that of the
  // message before. The undated message at the start gets none, the two undated ones in the middle
  // share one blank header, and Saturday is then repeated for the last message because the undated
  // run came between.
  EXPECT_EQ(day_headers(page),
            (std::vector<std::string>{"Friday, March 8, 2024", "Saturday, March 9, 2024", "",
                                      "Saturday, March 9, 2024"}));
  // Each header stands right before the first message of its day.
  EXPECT_NE(page.find("</div></header>\n<div class=\"row them\"><div><div class=\"bubble\">undated at the start"),
            std::string::npos);
  EXPECT_NE(page.find("<div class=\"day\">Saturday, March 9, 2024</div>\n<div class=\"row them\"><div><div "
                      "class=\"bubble\">c</div>"),
            std::string::npos);
  EXPECT_NE(page.find("<div class=\"day\"></div>\n<div class=\"row them\"><div><div class=\"bubble\">undated</div>"),
            std::string::npos);
}

TEST_F(Html, DayHeadersStayRightAcrossChangesOfOffset) {
  // Every 37 minutes through both 2024 changes in New York and a zone that
  // shifts by half an hour: one header per distinct local date, in order.
  for (const char* zone : {"EST5EDT,M3.2.0,M11.1.0", "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0"}) {
    env_.set("TZ", zone);
    TempDir tmp;
    Conversation c;
    c.chat = one_to_one();
    std::vector<std::string> want;
    // Each run lasts 300 times 37 minutes, about 7.7 days, and begins two days before one of the
    // changes: March 10 and November 3 in New York, April 7 and October 6 in the other zone. The
    // runs do not overlap, so the messages stay in date order.
    for (const auto& [start, count] : {std::pair{utc(2024, 3, 8), 300}, std::pair{utc(2024, 4, 5), 300},
                                       std::pair{utc(2024, 10, 4), 300}, std::pair{utc(2024, 11, 1), 300}}) {
      for (int i = 0; i < count; ++i) {
        // 37 has no common factor with the 1440 minutes of a day, so the messages fall at shifting
        // times of day instead of repeating the same few, and come close to midnight from both
        // sides.
        const Timestamp t = *Timestamp::from_unix(start.unix_seconds() + i * 37 * 60);
        c.messages.push_back(received("m", t));
        // Formats each instant on its own, so the expected list does not depend on how the page
        // groups its messages. The "%-d" form drops the leading zero, as in "March 8".
        const std::string day = format_local(t, "%A, %B %-d, %Y");
        // Keeps a day only when it differs from the last one kept, which turns 300 timestamps per
        // run into one entry per local date.
        if (want.empty() || want.back() != day) want.push_back(day);
      }
    }
    ASSERT_TRUE(write_chat_html(tmp / "messages.html", c.view()));
    EXPECT_EQ(day_headers(read_text(tmp / "messages.html")), want) << zone;
  }
}

// ---- The index page -------------------------------------------------------------

TEST_F(Html, IndexListsEveryChatWithEscapedTitlesAndEncodedLinks) {
  // Checks title and link of one chat separately, as they are treated differently. The title is
  // only escaped. The link uses the folder name, where quotes and angle brackets have become "_"
  // and the rowid 42 is appended, and then encodes "%" as "%25" and "#" as "%23".
  TempDir tmp;
  Chat a = group();
  a.display_name = "Bob's \"50% #1\" <club>";
  a.rowid = 42;
  a.message_count = 1234;
  // The last argument adds a part below one second, which the table cell does not show.
  a.last_message_date = utc(2024, 3, 9, 17, 5, 0, 500);
  // Has no display name, count or last date set: the title falls back to the contact name, the
  // count prints as 0 and the date cell stays empty.
  Chat b = one_to_one();
  b.service = Service::Rcs;
  const std::vector<Chat> chats = {a, b};
  ASSERT_TRUE(write_index_html(tmp / "index.html", chats, "Ann's <iPhone>"));
  EXPECT_EQ(read_text(tmp / "index.html"),
            "<!doctype html><html><head><meta charset=\"utf-8\"><title>Messages export</title><style>" + style_sheet() +
                "table{border-collapse:collapse;width:100%}td,th{padding:6px 8px;border-bottom:1px solid "
                "#eee;text-align:left;font-size:14px}"
                "</style></head><body><div class=\"wrap\"><header><h1>Messages export</h1><div class=\"meta\">Device: "
                "Ann&#39;s &lt;iPhone&gt; &middot; 2 conversations</div></header><table><tr><th>Conversation</th>"
                "<th>Service</th><th>Messages</th><th>Last message</th></tr>"
                // The folder name turns the quotes and angle brackets into "_".
                "<tr><td><a href=\"Bob&#39;s _50%25 %231_ _club_ [42]/messages.html\">Bob&#39;s &quot;50% #1&quot; "
                "&lt;club&gt;</a></td><td>iMessage</td><td>1234</td><td>2024-03-09 17:05:00</td></tr>\n"
                "<tr><td><a href=\"Alice [7]/messages.html\">Alice</a></td><td>RCS</td><td>0</td><td></td></tr>\n"
                "</table></div></body></html>");
}

// An empty list still gives a valid page with the table's heading row, not an error.
TEST_F(Html, IndexWithoutChats) {
  TempDir tmp;
  ASSERT_TRUE(write_index_html(tmp / "index.html", {}, "Phone"));
  const std::string page = read_text(tmp / "index.html");
  EXPECT_NE(page.find("Device: Phone &middot; 0 conversations</div></header><table><tr><th>Conversation</th><th>Service"
                      "</th><th>Messages</th><th>Last message</th></tr></table></div></body></html>"),
            std::string::npos);
}

// ---- Failures -------------------------------------------------------------------------

TEST_F(Html, IndexCreatesNoFolder) {
  // The index writer expects its folder to be there already. It reports the page path in first()
  // and the system's message in second(), and must not leave a new folder behind.
  TempDir tmp;
  const fs::path path = tmp / "missing" / "index.html";
  const auto r = write_index_html(path, {}, "Phone");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Io);
  EXPECT_EQ(r.error().first(), path.string());
  EXPECT_EQ(r.error().second(), "No such file or directory");
  EXPECT_FALSE(fs::exists(tmp / "missing"));
}

TEST_F(Html, ParentThatIsAFileFailsOnTheParent) {
  TempDir tmp;
  // A regular file where a folder is needed. Creating "blocker/chat" fails before the page is
  // opened, so the error names that folder and not messages.html.
  fixture::write_bytes(tmp / "blocker", fixture::to_bytes("x"));
  Conversation c;
  c.chat = one_to_one();
  const auto r = write_chat_html(tmp / "blocker" / "chat" / "messages.html", c.view());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Io);
  EXPECT_EQ(r.error().first(), (tmp / "blocker" / "chat").string());
  EXPECT_EQ(r.error().describe(), "io error at " + (tmp / "blocker" / "chat").string() + ": Not a directory");
}

TEST_F(Html, PageThatCannotBeCreatedFailsOnThePage) {
  TempDir tmp;
  // The parent folder exists this time, so the failure comes from opening the page, and the error
  // names the page itself.
  fs::create_directories(tmp / "messages.html");  // a folder where the page goes
  Conversation c;
  c.chat = one_to_one();
  const auto r = write_chat_html(tmp / "messages.html", c.view());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Io);
  EXPECT_EQ(r.error().first(), (tmp / "messages.html").string());
  EXPECT_EQ(r.error().second(), "Is a directory");
}

// A link where a page goes (planted, or left by an earlier export) is never
// written through, dangling or not: the page fails and the link's target
// stays as it was.
TEST_F(Html, LinkWherePageGoesIsRefused) {
  TempDir tmp;
  // The two links cover both cases: this file exists and must keep its content, while the target
  // of the second link does not exist and must not come into being.
  fixture::write_bytes(tmp / "elsewhere" / "victim", fixture::to_bytes("keep me"));
  fs::create_directories(tmp / "out");
  fs::create_symlink(tmp / "elsewhere" / "victim", tmp / "out" / "messages.html");
  // Opening a dangling link for writing would normally create its target, so a check that merely
  // asks whether the path exists would miss this case.
  fs::create_symlink(tmp / "elsewhere" / "new file", tmp / "out" / "index.html");
  Conversation c;
  c.chat = one_to_one();
  c.messages = {received("hello")};
  const auto r = write_chat_html(tmp / "out" / "messages.html", c.view());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().describe(), "io error at " + (tmp / "out" / "messages.html").string() + ": is a symbolic link");
  const std::vector<Chat> listed = {c.chat};
  const auto i = write_index_html(tmp / "out" / "index.html", listed, "Phone");
  ASSERT_FALSE(i);
  EXPECT_EQ(i.error().describe(), "io error at " + (tmp / "out" / "index.html").string() + ": is a symbolic link");
  // The error alone would not prove enough, since a writer could damage the target first and fail
  // afterwards. These checks look at the targets themselves.
  EXPECT_EQ(fixture::read_bytes(tmp / "elsewhere" / "victim"), fixture::to_bytes("keep me"));
  EXPECT_FALSE(fs::exists(tmp / "elsewhere" / "new file"));
}

TEST_F(Html, FullDeviceIsAFailureNotASuccess) {
  Conversation c;
  c.chat = one_to_one();
  c.messages = {received("small page")};  // far below one buffer: fails only when written out
  const fixture::TempDir tmp;
  // Declared after tmp, so it is destroyed first and no longer applies when the temporary folder
  // is cleaned up. With a limit of zero bytes a file can still be created, but the first byte
  // written to it fails.
  const fixture::ScopedFileSizeLimit full_disk(0);
  const auto r = write_chat_html(tmp / "messages.html", c.view());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().describe(), "io error at " + (tmp / "messages.html").string() + ": File too large");
  const auto i = write_index_html(tmp / "index.html", {}, "Phone");
  ASSERT_FALSE(i);
  EXPECT_EQ(i.error().describe(), "io error at " + (tmp / "index.html").string() + ": File too large");
}

// ---- Pages read back as a browser would ------------------------------------------

using fixture::have_python;

// Hands back the checker's exit status and its printed text. The tests compare both, so a changed
// summary line fails them even when the status is 0.
fixture::ExportCheck run_check(const std::string& mode, const fs::path& root) {
  return fixture::run_export_check(mode, root);
}

// A conversation with every kind of markup, its attachment files laid out
// the way the driver copies them.
Conversation rich_conversation(const fs::path& root) {
  Conversation c;
  c.chat = group();
  c.chat.display_name = "Weekend #2 @ 100% [fun] 'n' <stuff>";
  c.chat.rowid = 12;
  // Uses the same chat_folder_name as the test that writes the page, so the attachments end up
  // next to messages.html and relative links resolve.
  const fs::path folder = root / chat_folder_name(c.chat);
  // The names carry the characters that links have to encode or escape: "#", "%", brackets, "&"
  // and quotes. If one were handled wrongly, the decoded link would not match a file on disk.
  const std::vector<std::string> files = {"IMG_1.JPG", "clip #1.mov", "voice 50%.caf", "doc[1].pdf", "a&b 'c'.PNG"};
  for (const auto& f : files) fixture::write_bytes(folder / "attachments" / f, fixture::to_bytes("data"));
  int64_t rowid = 1;
  // Numbers attachments from 1 and registers the link under the same rowid. A name passed here
  // must also be in the files list above, or the checker will report a link that names no file.
  auto att = [&](const std::string& name, std::optional<std::string> type) {
    Attachment a{.rowid = rowid++, .guid = "A" + name, .filename = name, .mime_type = std::move(type)};
    c.links[a.rowid] = "attachments/" + name;
    return a;
  };
  Message m1 = received("Hello <script>alert('x')</script> & \"quotes\"", utc(2024, 3, 9, 10));
  m1.attachments = {att("IMG_1.JPG", "image/jpeg"), att("clip #1.mov", "video/quicktime")};
  m1.reactions = {Reaction{.kind = "laugh", .sender = "Me"}};
  Message m2 = own("Edited <i>twice</i>", utc(2024, 3, 9, 11));
  m2.service = Service::Sms;
  m2.date_edited = utc(2024, 3, 9, 11, 5);
  // The second entry has neither date nor text, so the page contains the placeholder for a version
  // that could not be recovered.
  m2.edit_history = {EditEntry{.date = utc(2024, 3, 9, 11), .text = "v1"}, EditEntry{}};
  m2.has_unsent_part = true;
  m2.is_delivered = true;
  Message m3 = received("", utc(2024, 3, 10, 9));
  m3.text.reset();
  m3.is_audio_message = true;
  // The audio message flag applies to the whole message, so the PDF gets an audio player too,
  // which adds two references and not one. The PNG is still an image, since its ending is looked
  // at before the flag.
  m3.attachments = {att("voice 50%.caf", std::nullopt), att("doc[1].pdf", "application/pdf"),
                    att("a&b 'c'.PNG", std::nullopt)};
  // Added by hand and not through att, so it has no link entry and no file. It appears as not in
  // the backup and adds nothing to the link count. The rowid 99 keeps clear of the numbers att
  // gives out.
  m3.attachments.push_back(Attachment{.rowid = 99, .guid = "A99", .filename = "gone.heic", .mime_type = "image/heic"});
  // Undated and placed between messages of March 10 and 11, so the page also contains a blank day
  // header.
  Message m4 = own("", std::nullopt);
  m4.item_type = 1;
  Message m5 = received("recovered", utc(2024, 3, 11, 9));
  m5.deleted_date = utc(2024, 3, 12);
  // Combines a recovered message with a missing sender, which a group chat shows as "Unknown".
  m5.sender.reset();
  Message m6 = own("", utc(2024, 3, 11, 10));
  m6.text.reset();
  m6.date_retracted = utc(2024, 3, 11, 10, 1);
  c.messages = {m1, m2, m3, m4, m5, m6};
  return c;
}

TEST_F(Html, WrittenPagesParseAndEveryLinkFindsItsFile) {
  if (!have_python()) GTEST_SKIP() << "python3 is not installed";
  TempDir tmp;
  const Conversation rich = rich_conversation(tmp.path());
  Conversation empty;
  empty.chat = one_to_one();
  // The folder must come from chat_folder_name, because the index page builds its links from the
  // same names. Any other folder would break the two index links.
  ASSERT_TRUE(write_chat_html(tmp / chat_folder_name(rich.chat) / "messages.html", rich.view()));
  ASSERT_TRUE(write_chat_html(tmp / chat_folder_name(empty.chat) / "messages.html", empty.view()));
  const std::vector<Chat> chats = {rich.chat, empty.chat};
  ASSERT_TRUE(write_index_html(tmp / "index.html", chats, "Ann's <iPhone>"));

  const auto r = run_check("html", tmp.path());
  EXPECT_EQ(r.status, 0) << r.output;
  // 2 index links; picture 2, video 2, two players 2 + 2, picture 2.
  EXPECT_EQ(r.output, "ok: 3 pages, 12 links\n");
}

// Shows that an "ok" from the checker means something: each page breaks one rule, and that rule
// has to be reported.
TEST_F(Html, TheCheckerCatchesBrokenPages) {
  if (!have_python()) GTEST_SKIP() << "python3 is not installed";
  struct Case {
    std::string page;
    std::string problem;
  };
  const Case cases[] = {
      {"<!doctype html><html><body><div></body></html>", "</body> closes <div>"},
      {"<!doctype html><html><body><a href=\"nowhere.html\">x</a></body></html>", "names no file"},
      {"<!doctype html><html><body><a href=\"a#b.png\">x</a></body></html>", "has a query or fragment"},
      {"<!doctype html><html><body><img src=\"../../etc/passwd\"></body></html>", "leaves the export folder"},
      {"<html><body></body></html>", "no <!doctype html>"},
      {"<!doctype html><html><body><p>", "left open: <html> <body> <p>"},
  };
  TempDir tmp;
  // Each case goes into its own file, so a single run reports all problems together and each can
  // be traced to its page by path.
  for (size_t i = 0; i < std::size(cases); ++i) {
    fixture::write_bytes(tmp / ("page" + std::to_string(i) + ".html"), fixture::to_bytes(cases[i].page));
  }
  const auto r = run_check("html", tmp.path());
  EXPECT_EQ(r.status, 1) << r.output;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string page = (tmp / ("page" + std::to_string(i) + ".html")).string();
    EXPECT_NE(r.output.find(page + ":"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(cases[i].problem), std::string::npos) << r.output;
  }
}

// ---- Through the export driver ------------------------------------------------------------

TEST_F(Html, DriverExportLinksEveryWrittenConversationAndCopiedFile) {
  if (!have_python()) GTEST_SKIP() << "python3 is not installed";
  TempDir tmp;
  fixture::SmsDb sms;
  const int64_t ann = sms.add_handle("+15550100001");
  const int64_t bob_handle = sms.add_handle("bob@example.com");
  const int64_t family = sms.add_chat({.identifier = "chat1", .display_name = "Family #1 (100%)", .style = 43,
                                       .participants = {ann, bob_handle}});
  const int64_t direct = sms.add_chat({.identifier = "+15550100001", .participants = {ann}});
  // A conversation without messages. The export must leave it out, which is why the summary counts
  // two chats and the index has two rows.
  const int64_t silent = sms.add_chat({.identifier = "nobody"});
  (void)silent;
  const int64_t hi = sms.add_message(family, {.guid = "G1", .text = "Hi <all>", .date = 700000000, .handle_id = ann});
  // The "#" in the name has to survive the whole way: the copied file keeps it, and the link
  // writes it as "%23".
  sms.add_attachment(hi, {.filename = "~/Library/SMS/Attachments/ab/01/IMG #1.JPG", .mime_type = "image/jpeg",
                          .contents = fixture::to_bytes("jpeg bytes")});
  // Has no contents, so the backup holds no such file. The export still succeeds, counts it as
  // missing and marks it on the page.
  sms.add_attachment(hi, {.filename = "~/Library/SMS/Attachments/ab/02/missing.pdf", .mime_type = "application/pdf"});
  sms.add_message(family, {.guid = "G2", .text = "Bye", .date = 700086400, .is_from_me = true, .is_delivered = true});
  sms.add_message(direct, {.guid = "G3", .text = "Just us", .date = 700000500, .handle_id = ann,
                           .service = "SMS"});
  fixture::BackupSpec spec;
  // The order matters: the database is filled first, then put into the spec, and the backup is
  // written from the finished spec.
  sms.add_to(spec);
  const fs::path backup = fixture::write_backup(tmp.path(), "backup", spec);

  ExportOptions options;
  options.destination = tmp / "out";
  options.formats = {ExportFormat::Html};
  const auto summary = export_conversations(backup, std::nullopt, options);
  // Stops the test here on failure, because the lines below dereference the summary.
  ASSERT_TRUE(summary) << summary.error().describe();
  EXPECT_EQ(summary->chats, 2u);
  EXPECT_EQ(summary->attachments, 1u);
  EXPECT_EQ(summary->missing_attachments, 1u);

  const auto r = run_check("html", options.destination);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "ok: 3 pages, 4 links\n");  // 2 index rows, the picture's link and image; no empty chat
  const std::string index = read_text(options.destination / "index.html");
  // The rowid is assigned when the chat is added, so the expected folder name is put together at
  // run time.
  EXPECT_NE(index.find("<a href=\"Family %231 (100%25) [" + std::to_string(family) + "]/messages.html\">Family #1 "
                       "(100%)</a>"),
            std::string::npos)
      << index;
  const std::string page =
      read_text(options.destination / ("Family #1 (100%) [" + std::to_string(family) + "]") / "messages.html");
  EXPECT_NE(page.find("<div class=\"att\"><a href=\"attachments/IMG %231.JPG\"><img src=\"attachments/IMG %231.JPG\" "
                      "alt=\"IMG #1.JPG\"></a></div>"),
            std::string::npos);
  EXPECT_NE(page.find("&#128206; missing.pdf (not in backup)"), std::string::npos);
  // The handle has no contact name here, so the sender line shows the address.
  EXPECT_NE(page.find("<div class=\"sender\">+15550100001</div>"), std::string::npos);
}

}  // namespace
}  // namespace qv::export_
