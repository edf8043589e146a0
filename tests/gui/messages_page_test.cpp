// The Messages page's conversation list and conversation pane: the rules of
// the list search, the message search, the reaction glyphs and the footer
// by tables; the layout of a message column from given thumbnail sizes;
// and the page used as a person uses it, headless (gui_test_support.h):
// searching, clicking rows and bubbles, scrolling a long conversation.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/app.h"
#include "fixture.h"
#include "fixture_export.h"
#include "fixture_pictures.h"
#include "fixture_sample.h"
#include "fixture_sms.h"
#include "gui_test_support.h"
#include "views/backups.h"
#include "views/conversation.h"
#include "qv/unicode.h"
#include "views/messages.h"
#include "widgets/widgets.h"

// Fixture specs name only the fields a test cares about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qv::views::messages {
namespace {

namespace fs = std::filesystem;
using app::App;
using fixture::handle;
using fixture::reaction;
using fixture::utc;

// ---- The list's rules ----------------------------------------------------------

TEST(ListQuery, PhoneLikeOnlyWithDigitsAndPhoneCharacters) {
  // The digits are gathered whatever the verdict, so "555a" yields "555" and is still a text
  // query. To be phone-like, the trimmed text needs at least one ASCII digit and nothing but phone
  // characters: "-" meets the second condition and fails the first, "555a" the other way round.
  const struct {
    const char* typed;
    const char* normalized;
    const char* digits;
    bool phone_like;
  } cases[] = {
      {"(555) 01", "(555) 01", "55501", true},
      {"555-01", "555-01", "55501", true},
      {"+1", "+1", "1", true},
      {"2024", "2024", "2024", true},
      {" 5.5 ", "5.5", "55", true},
      {"-", "-", "", false},
      {"()", "()", "", false},
      {"555a", "555a", "555", false},
      {"55\t5", "55\t5", "555", false},                          // a tab inside is not a phone character
      {"\xEF\xBC\x95\xEF\xBC\x95", "\xEF\xBC\x95\xEF\xBC\x95", "", false},  // full-width digits are not digits
      {"anna ", "anna", "", false},
      {"RIZA", "riza", "", false},
      {"\xE2\x80\x83\xC3\x89LODIE\xC2\xA0", "\xC3\xA9lodie", "", false},  // Unicode blanks trimmed, É lower-cased
      {"   ", "", "", false},
  };
  // The three results are compared one by one, so a failure tells whether the trimming and
  // lower-casing, the collecting of digits or the verdict went wrong.
  for (const auto& c : cases) {
    const ListQuery q = normalize_list_query(c.typed);
    EXPECT_EQ(q.normalized, c.normalized) << c.typed;
    EXPECT_EQ(q.digits, c.digits) << c.typed;
    EXPECT_EQ(q.phone_like, c.phone_like) << c.typed;
  }
}

// Builds a chat in memory, without a database. The message count defaults to 5 because a chat
// without messages is left out of the list whatever is typed; a caller that wants that case passes
// 0.
Chat chat(int64_t rowid, std::string identifier, std::vector<Handle> participants,
          std::optional<std::string> display_name = std::nullopt, int64_t messages = 5) {
  Chat c;
  c.rowid = rowid;
  c.identifier = std::move(identifier);
  c.participants = std::move(participants);
  c.display_name = std::move(display_name);
  c.message_count = messages;
  return c;
}

TEST(FilterConversation, MatchesByTextOrByDigits) {
  // The chats differ in where a query can hit them: an address's digits, a display name, a contact
  // name, an identifier, or punctuation in an address. The chat "empty" repeats the address of
  // "ann" with a count of 0, so its rowid 5 turning up in a result would mean that the count was
  // ignored.
  const Chat ann = chat(1, "+14155550100", {handle(1, "+1 415 555 0100", "Ann Lee")});
  const Chat trip = chat(2, "chat77", {handle(2, "trip@example.com")}, "Trip 2024");
  const Chat group = chat(3, "chat123456", {handle(3, "+4477", "Veva Riro"), handle(4, "zoe@example.de")});
  const Chat hyphen = chat(4, "a-b", {handle(5, "x(y)z@example.com")});
  const Chat empty = chat(5, "+14155550100", {handle(1, "+1 415 555 0100", "Ann Lee")}, std::nullopt, 0);
  const Chat no_digits = chat(6, "mail", {handle(6, "bob@example.com")});
  const std::vector<const Chat*> all = {&ann, &trip, &group, &hyphen, &empty, &no_digits};

  const struct {
    const char* typed;
    std::vector<int64_t> listed;
  } cases[] = {
      {"", {1, 2, 3, 4, 6}},       // every chat with messages
      {"  \t", {1, 2, 3, 4, 6}},
      {"(555) 01", {1}},           // digits 55501 among the address's digits
      {"555-01", {1}},
      {"+1", {1, 3}},              // the group's identifier has a 1 too: chat123456
      {"2024", {}},                // phone-like: the title "Trip 2024" is not searched
      {"77", {2, 3}},              // the identifier chat77 and the address +4477
      {"anna ", {}},
      {"veva", {3}},               // a contact name
      {"RIZA", {}},
      {"riro ", {3}},
      {"trip 20", {2}},            // the display name, as text (it holds a letter)
      {"-", {4}},                  // no digit: a text query
      {"()", {}},
      {"(y)", {4}},
      {"555a", {}},
      {"ann lee", {1}},            // the title made from the contact name
      {"example.de", {3}},
      {"123", {3}},
  };
  for (const auto& c : cases) {
    const ListQuery q = normalize_list_query(c.typed);
    std::vector<int64_t> listed;
    for (const Chat* ch : all) {
      // An empty result means the chat is not listed. The same rule is also answered from a kept
      // search key by chat_listed, so a change to one of the two has to be made in the other, or
      // the comparison below fails.
      const auto row = filter_conversation(*ch, q.normalized, q.phone_like, q.digits);
      if (row) listed.push_back(row->rowid);
      // The list's kept search texts give the same answer.
      EXPECT_EQ(chat_listed(chat_search_key(*ch), ch->message_count, q), row.has_value()) << c.typed;
    }
    // The expected rowids stand in ascending order because the chats are tried in that order;
    // filtering a chat says nothing about its place in the list.
    EXPECT_EQ(listed, c.listed) << "query: " << c.typed;
  }
}

TEST(FilterConversation, RowCarriesTheChatsFields) {
  // The display name is two blanks on purpose: it is present but blank, so the title has to be
  // made from the participants, by contact name where there is one and by address otherwise.
  Chat c = chat(42, "chat9", {handle(1, "+15550100101", "Ann Lee"), handle(2, "bob@example.com")}, "  ");
  c.is_group = true;
  c.service = Service::Sms;
  c.deleted_count = 3;
  c.message_count = 12;
  const auto row = filter_conversation(c, "", false, "");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->title, "Ann Lee, bob@example.com");  // a blank display name is no title
  EXPECT_EQ(row->rowid, 42);
  EXPECT_EQ(row->message_count, 12);
  EXPECT_TRUE(row->is_group);
  EXPECT_EQ(row->service, Service::Sms);
  EXPECT_EQ(row->deleted_count, 3);
  EXPECT_EQ(row->date_text, "");  // no last message date
  // The subline is the message count, two blanks and the service's name. For Service::Other the
  // name is empty and the two blanks stay at the end, as the last check here expects.
  EXPECT_EQ(conversation_subline(*row), "12 msgs  SMS");
  ConversationRow other = *row;
  other.service = Service::Other;
  EXPECT_EQ(conversation_subline(other), "12 msgs  ");
}

TEST(CutTitle, At26CharactersNeverInsideOne) {
  const std::string e = "\xC3\xA9";              // é, two bytes
  const std::string face = "\xF0\x9F\x98\x80";   // an emoji, four bytes
  // Repeats whole characters, so that lengths in the table are counted in characters while the
  // strings differ in bytes: 26 of é are 52 bytes and must still be left whole.
  auto times = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // A title of up to 26 characters stays as it is. A longer one keeps 25 and gets an ellipsis,
  // which makes 26 again: 27 times é (54 bytes) becomes 25 times é (50 bytes) and the three bytes
  // of the ellipsis. A cut by bytes could end inside a character and leave invalid UTF-8.
  const struct {
    std::string title;
    std::string shown;
  } cases[] = {
      {"", ""},
      {times("a", 26), times("a", 26)},
      {times("a", 27), times("a", 25) + "\xE2\x80\xA6"},
      {times(e, 26), times(e, 26)},
      {times(e, 27), times(e, 25) + "\xE2\x80\xA6"},
      {times(face, 30), times(face, 25) + "\xE2\x80\xA6"},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_title(c.title), c.shown) << c.title;
}

// ---- The pane's rules ----------------------------------------------------------

Message text_message(int64_t rowid, std::optional<std::string> text, bool from_me = false,
                     std::optional<Handle> sender = std::nullopt) {
  // The date stays unset unless a test gives one, so such a received message has an empty footer.
  // Without a sender, a received message goes by the label "Unknown".
  Message m;
  m.rowid = rowid;
  m.text = std::move(text);
  m.is_from_me = from_me;
  m.sender = std::move(sender);
  return m;
}

TEST(FilterMessage, TextSenderLabelOrAddressHoldsTheQuery) {
  const Message own = text_message(1, "See you at 8", true);
  const Message ann = text_message(2, "Hello there", false, handle(1, "+15550100101", "Ann Lee"));
  const Message bare = text_message(3, "nospace", false, handle(2, "bob@example.com"));
  const Message unknown = text_message(4, std::nullopt);
  const std::vector<const Message*> all = {&own, &ann, &bare, &unknown};
  // The function lower-cases the message's side but takes the query as it comes, blanks included.
  // That is why "hello " finds "Hello there", whereas "8 " misses "See you at 8", where nothing
  // follows the 8.
  const struct {
    const char* query;  // already lower-cased, not trimmed
    std::vector<int64_t> shown;
  } cases[] = {
      {"", {1, 2, 3, 4}},
      {" ", {1, 2}},           // "Ann Lee" and the two texts with blanks
      {"you", {1}},            // own messages' sender label is "you" here
      {"ann", {2}},
      {"5550100", {2}},        // the address
      {"bob@", {3}},
      {"unknown", {4}},
      {"hello ", {2}},         // the trailing blank must match too
      {"8 ", {}},
  };
  for (const auto& c : cases) {
    std::vector<int64_t> shown;
    for (const Message* m : all) {
      if (filter_message(*m, c.query)) shown.push_back(m->rowid);
    }
    EXPECT_EQ(shown, c.shown) << "query: '" << c.query << "'";
  }
}

TEST(ReactionGlyphs, OneGlyphPerReactionThatStands) {
  using R = std::vector<Reaction>;
  // The reactions are in the order they happened, and a removal cancels an earlier reaction of the
  // same kind by the same sender. So like, removal, like leaves one glyph, and a removal of "love"
  // by Ann or of "like" by Bob leaves Ann's "like" alone. A kind without a glyph of its own shows
  // its name, as does "emoji" when no emoji is stored; a stored empty emoji stays an empty glyph.
  const struct {
    R reactions;
    std::vector<std::string> glyphs;
  } cases[] = {
      {{}, {}},
      {{reaction("love", "Me"), reaction("like", "Ann")}, {"\xE2\x9D\xA4", "\xF0\x9F\x91\x8D"}},
      {{reaction("dislike", "A"), reaction("laugh", "A"), reaction("emphasize", "A"), reaction("question", "A")},
       {"\xF0\x9F\x91\x8E", "\xF0\x9F\x98\x82", "\xE2\x80\xBC", "?"}},
      {{reaction("emoji", "A", false, "\xF0\x9F\x94\xA5")}, {"\xF0\x9F\x94\xA5"}},
      {{reaction("emoji", "A", false, "")}, {""}},
      {{reaction("emoji", "A")}, {"emoji"}},
      {{reaction("sticker", "A"), reaction("reaction", "A")}, {"sticker", "reaction"}},
      // A removal row is never shown.
      {{reaction("love", "Ann", true)}, {}},
      // A reaction the same sender took back later is not shown either; one
      // of another kind or by another sender stays.
      {{reaction("like", "Ann"), reaction("like", "Ann", true)}, {}},
      {{reaction("like", "Ann"), reaction("love", "Ann", true), reaction("like", "Bob", true)}, {"\xF0\x9F\x91\x8D"}},
      {{reaction("like", "Ann"), reaction("like", "Ann", true), reaction("like", "Ann")}, {"\xF0\x9F\x91\x8D"}},
  };
  for (const auto& c : cases) EXPECT_EQ(format_reactions(c.reactions), c.glyphs);
}

class PaneRules : public ::testing::Test {
 protected:
  // The expected clock times are written in UTC, so the zone has to be fixed before a test body
  // formats its first date.
  PaneRules() { env_.set("TZ", "UTC"); }
  // Open to the test bodies, since one of them switches the zone halfway through.
  fixture::ScopedEnv env_;
};

TEST_F(PaneRules, FooterHasReactionsStatusTimeAndMarks) {
  // Makes an own message of 3:04 PM and lets each table row change just what it is about. The
  // change runs last, so it can also undo the defaults, as the rows do that clear the date or turn
  // the message into a received one.
  auto own = [](auto change) {
    Message m = text_message(1, "x", true);
    m.date = utc(2024, 3, 3, 15, 4);
    change(m);
    return m;
  };
  // The status word goes by the strongest state: an error beats read, read beats delivered,
  // delivered beats sent. A received message gets no status even with its flags set. Without a
  // date the word keeps its trailing blank, as in "Sent ".
  const struct {
    Message message;
    const char* footer;
  } cases[] = {
      {own([](Message&) {}), "3:04 PM"},
      {own([](Message& m) { m.is_sent = true; }), "Sent 3:04 PM"},
      {own([](Message& m) { m.is_sent = m.is_delivered = true; }), "Delivered 3:04 PM"},
      {own([](Message& m) { m.is_sent = m.is_delivered = m.is_read = true; }), "Read 3:04 PM"},
      {own([](Message& m) { m.error = 2; m.is_read = true; }), "Failed 3:04 PM"},
      {own([](Message& m) {
         // Retraction outranks the read flag, so the word is "Unsent" and not "Read". The edit
         // date does not change the word; it only adds its mark, and the edited mark comes before
         // the unsent one.
         m.date_edited = utc(2024, 3, 3, 15, 5);
         m.date_retracted = utc(2024, 3, 3, 15, 5);
         m.is_read = true;
       }),
       "Unsent 3:04 PM  (edited)  (unsent)"},
      {own([](Message& m) {
         // Reactions lead the footer, joined by one blank and set off from the status by three.
         // The marks at the end are set off by two each.
         m.date_edited = utc(2024, 3, 3, 15, 5);
         m.date_retracted = utc(2024, 3, 3, 15, 5);
         m.reactions = {reaction("love", "Ann"), reaction("like", "Ben")};
       }),
       "\xE2\x9D\xA4 \xF0\x9F\x91\x8D   Unsent 3:04 PM  (edited)  (unsent)"},
      {own([](Message& m) { m.is_from_me = false; m.is_sent = true; m.is_read = true; }), "3:04 PM"},
      {own([](Message& m) { m.date.reset(); m.is_from_me = false; }), ""},
      {own([](Message& m) { m.date.reset(); m.is_sent = true; }), "Sent "},
      {own([](Message& m) { m.reactions = {reaction("love", "Ann"), reaction("love", "Ann", true)}; }), "3:04 PM"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_footer(c.message), c.footer);
}

TEST_F(PaneRules, DayTextInLocalTime) {
  // One instant gives two days: 23:59 UTC on March 14 is 8:59 in the morning of March 15 in Tokyo,
  // nine hours ahead. The zone is changed within the process, so day_text must take notice of a
  // new TZ value between two calls.
  EXPECT_EQ(day_text(utc(2023, 3, 14, 23, 59)), "Tuesday, March 14, 2023");
  EXPECT_EQ(day_text(std::nullopt), "");
  env_.set("TZ", "Asia/Tokyo");
  EXPECT_EQ(day_text(utc(2023, 3, 14, 23, 59)), "Wednesday, March 15, 2023");
}

TEST(BubbleFill, OwnSmsGreenOtherOwnBlueReceivedGrey) {
  Message m;
  // Green needs both an own message and the SMS service. For a received message the service makes
  // no difference, and RCS or an unknown service on an own message falls to the blue of iMessage.
  const struct {
    bool from_me;
    Service service;
    ImU32 fill;
  } cases[] = {
      {true, Service::Sms, widgets::rgb(52, 199, 89)},       {true, Service::IMessage, widgets::rgb(11, 132, 255)},
      {true, Service::Rcs, widgets::rgb(11, 132, 255)},      {true, Service::Other, widgets::rgb(11, 132, 255)},
      {false, Service::Sms, widgets::rgb(58, 58, 60)},       {false, Service::IMessage, widgets::rgb(58, 58, 60)},
  };
  for (const auto& c : cases) {
    m.is_from_me = c.from_me;
    m.service = c.service;
    EXPECT_EQ(bubble_fill(m), c.fill);
  }
}

TEST(FormatSize, OneDecimalIn1024Steps) {
  // The unit is chosen before the number is rounded: 1048575 bytes are just under 1 MB, so they
  // stay in KB, and 1023.999 rounds to "1024.0 KB". Plain bytes have no decimal. TB is the last
  // unit, so 2 to the power of 50 shows as 1024.0 TB.
  const struct {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {1ull << 50, "1024.0 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(backups::format_size(c.bytes), c.text) << c.bytes;
}

// ---- The layout of a message column --------------------------------------------

// Notes every item the layout hands out.
class Recorder : public ColumnSink {
 public:
  // Copies the text into a string of its own, so that a recorded item can be read after the layout
  // has returned, whatever the handed-out text pointed to.
  void item(const ColumnItem& it) override {
    items.push_back(Item{it.kind, it.min, it.size, std::string(it.text), it.attachment});
  }
  struct Item {
    ColumnItem::Kind kind;
    ImVec2 min, size;
    std::string text;
    size_t attachment;
  };
  std::vector<Item> items;
  // The kinds in the order in which the layout handed the items out. Comparing this list checks at
  // once which items there are, how many, and in what order.
  std::vector<ColumnItem::Kind> kinds() const {
    std::vector<ColumnItem::Kind> k;
    for (const Item& i : items) k.push_back(i.kind);
    return k;
  }
  // The first item of a kind, in hand-out order. The column must hold one, since the search result
  // is dereferenced without a check for the end.
  const Item& first(ColumnItem::Kind kind) const {
    return *std::find_if(items.begin(), items.end(), [&](const Item& i) { return i.kind == kind; });
  }
};

// The program's fonts without a frame: the layout measures text with them.
class ColumnLayout : public app::GuiTest {
 protected:
  // Fixed numbers from which the expected positions below follow: text wraps at 0.62 of the pane
  // width, here 434 points, and 6 points of spacing separate the stacked items.
  PaneMetrics metrics() const {
    PaneMetrics m;
    m.pane_width = 700;
    m.content_width = 686;
    m.spacing = 6;
    return m;
  }
  // Width and height are the size to draw at, not the pixels of the stored thumbnail; the layout
  // takes them over unchanged.
  static Thumbnail picture(float w, float h) { return Thumbnail{Thumbnail::State::Picture, w, h}; }
};

using K = ColumnItem::Kind;

TEST_F(ColumnLayout, PictureAtItsThumbnailSizeBelowTheText) {
  Message m = text_message(1, "Look at this sunset");
  m.attachments = {fixture::attachment(7, "IMG_1.JPG"), fixture::attachment(8, "notes.pdf")};
  // 1536 bytes are exactly one and a half KB, the size that the file row's text has to end with.
  m.attachments[1].total_bytes = 1536;
  // The 390 x 520 thumbnail of the worked example is drawn at 195 x 260.
  const ImVec2 drawn = images::thumbnail_draw_size(390, 520);
  // The layout learns about pictures only through this function, so no image is decoded here.
  // Attachment 7 comes back as a picture ready to draw, the other one as something that can only
  // be listed as a file.
  const ThumbnailOf thumbs = [&](const Attachment& a) {
    return a.rowid == 7 ? picture(drawn.x, drawn.y) : Thumbnail{Thumbnail::State::FileRow};
  };
  Recorder r;
  const ColumnSize size = lay_out_column(m, false, metrics(), thumbs, ImVec2(100, 50), &r);
  // The bubble comes before its contents although its size depends on them, so the column has to
  // be measured before the first item is handed out. The click area follows the contents, and the
  // footer stands below the bubble.
  EXPECT_EQ(r.kinds(), (std::vector<K>{K::Bubble, K::Text, K::Picture, K::FileRow, K::BubbleClick, K::Footer}));
  const auto& text = r.first(K::Text);
  const auto& pic = r.first(K::Picture);
  const auto& row = r.first(K::FileRow);
  EXPECT_EQ(text.min.x, 112.0f);  // 12 points of margin
  EXPECT_EQ(text.min.y, 58.0f);   // 8 points of margin
  EXPECT_EQ(pic.min.y, text.min.y + text.size.y + 6);
  EXPECT_EQ(pic.size.x, 195.0f);
  EXPECT_EQ(pic.size.y, 260.0f);
  EXPECT_EQ(pic.attachment, 0u);
  EXPECT_EQ(row.text, "[file] notes.pdf  (1.5 KB)");
  const auto& bubble = r.first(K::Bubble);
  // From top to bottom: 8 points of margin, the text, a gap of 6, the picture's 260, a gap of 6,
  // the file row, 8 points of margin. The width is that of the widest item and 12 points on either
  // side.
  EXPECT_EQ(bubble.size.y, 8 + text.size.y + 6 + 260 + 6 + row.size.y + 8);
  EXPECT_EQ(bubble.size.x, std::max({text.size.x, 195.0f, row.size.x}) + 24);
  EXPECT_EQ(r.first(K::Footer).min.y, 50 + bubble.size.y + 6);
  // This message is received and has no date, so its footer text is empty. The footer keeps one
  // line of 12 points all the same, below a gap of 6.
  EXPECT_EQ(size.height, bubble.size.y + 6 + 12);
  // Measured without a sink the height is the same.
  EXPECT_EQ(message_row_height(m, false, metrics(), thumbs), size.height + 6 + 2);
}

TEST_F(ColumnLayout, UnknownPictureStandsInAsA260By195Thumbnail) {
  Message m = text_message(1, std::nullopt);
  m.attachments = {fixture::attachment(7, "IMG_1.JPG")};
  Recorder r;
  lay_out_column(m, false, metrics(), [](const Attachment&) { return Thumbnail{Thumbnail::State::Unknown}; },
                 ImVec2(0, 0), &r);
  EXPECT_EQ(r.first(K::Picture).size.x, 260.0f);
  EXPECT_EQ(r.first(K::Picture).size.y, 195.0f);
}

TEST_F(ColumnLayout, HiddenAttachmentsLeaveAnEmptyBubbleAndNoTextShowsAsSuch) {
  Message hidden = text_message(1, std::nullopt);
  hidden.attachments = {fixture::attachment(7, "x.pluginPayloadAttachment")};
  Recorder r;
  const ThumbnailOf file_rows = [](const Attachment&) { return Thumbnail{Thumbnail::State::FileRow}; };
  // The attachment is not shown, but it still counts as content: the bubble is left with nothing
  // but its margins, twice 12 by twice 8 points, and does not say "(no text)".
  lay_out_column(hidden, false, metrics(), file_rows, ImVec2(0, 0), &r);
  EXPECT_EQ(r.kinds(), (std::vector<K>{K::Bubble, K::BubbleClick, K::Footer}));
  EXPECT_EQ(r.first(K::Bubble).size.x, 24.0f);
  EXPECT_EQ(r.first(K::Bubble).size.y, 16.0f);

  Message empty = text_message(2, std::nullopt);
  // A subject does not count as text. With no text and no attachment, the placeholder line appears
  // below the subject.
  empty.subject = "Saturday";
  Recorder e;
  lay_out_column(empty, false, metrics(), file_rows, ImVec2(0, 0), &e);
  EXPECT_EQ(e.kinds(), (std::vector<K>{K::Bubble, K::Subject, K::NoText, K::BubbleClick, K::Footer}));
  EXPECT_EQ(e.first(K::NoText).text, "(no text)");

  Message negative = text_message(3, std::nullopt);
  negative.attachments = {fixture::attachment(9, "IMG_1.HEIC")};
  // A stored size can be negative; it has to be shown as 0 B rather than be turned into a huge
  // unsigned number.
  negative.attachments[0].total_bytes = -5;
  Recorder n;
  lay_out_column(negative, false, metrics(), file_rows, ImVec2(0, 0), &n);
  EXPECT_EQ(n.first(K::FileRow).text, "[file] IMG_1.HEIC  (0 B)");
}

TEST_F(ColumnLayout, SenderLineOnlyForReceivedMessagesOfGroups) {
  const ThumbnailOf none = [](const Attachment&) { return Thumbnail{}; };
  const Message received = text_message(1, "hi", false, handle(1, "+15550100101", "Ann Lee"));
  const Message unknown = text_message(2, "hi");
  const Message own = text_message(3, "hi", true);
  // Both conditions have to hold: the message is received and the chat is a group. A received
  // message without a sender still gets a line in a group, with the label "Unknown".
  const struct {
    const Message* message;
    bool group;
    std::optional<std::string> sender;
  } cases[] = {
      {&received, true, "Ann Lee"}, {&unknown, true, "Unknown"}, {&received, false, std::nullopt},
      {&own, true, std::nullopt},   {&own, false, std::nullopt},
  };
  for (const auto& c : cases) {
    Recorder r;
    lay_out_column(*c.message, c.group, metrics(), none, ImVec2(0, 0), &r);
    // The sender line stands above the bubble, so if there is one, it is the first item handed
    // out. Otherwise the first item is the bubble.
    const bool has = r.items.front().kind == K::Sender;
    EXPECT_EQ(has, c.sender.has_value());
    if (has) {
      EXPECT_EQ(r.items.front().text, *c.sender);
    }
  }
}

TEST_F(ColumnLayout, EditBoxDeletedLineAndWrapping) {
  env_.set("TZ", "UTC");
  // A single word of 400 letters offers no blank to break at, so the layout has to break inside
  // the word to keep to the width limit.
  Message m = text_message(1, std::string(400, 'w') + " end", true);
  // The second version has neither date nor text. It keeps its number and its two lines, "2. " and
  // "(text not recoverable)", so the numbering shows that a version is missing its contents.
  m.edit_history = {EditEntry{utc(2024, 2, 10, 19, 5, 0), "See you at 7"}, EditEntry{std::nullopt, std::nullopt}};
  m.has_unsent_part = true;
  m.deleted_date = utc(2024, 5, 25, 8, 30);
  Recorder r;
  const PaneMetrics pm = metrics();
  lay_out_column(m, false, pm, [](const Attachment&) { return Thumbnail{}; }, ImVec2(0, 0), &r);
  // The edit box and the deleted line come after the click area: they lie between bubble and
  // footer and are not part of the bubble.
  EXPECT_EQ(r.kinds(), (std::vector<K>{K::Bubble, K::Text, K::BubbleClick, K::EditBox, K::EditTitle, K::EditDate,
                                       K::EditText, K::EditDate, K::EditText, K::UnsentNote, K::Deleted, K::Footer}));
  // Gathers the texts of the box and of the deleted line in hand-out order, leaving out the
  // bubble's own text and the footer, so that the wording can be compared in one go.
  std::vector<std::string> texts;
  for (const auto& i : r.items) {
    if (i.kind == K::EditTitle || i.kind == K::EditDate || i.kind == K::EditText || i.kind == K::UnsentNote ||
        i.kind == K::Deleted) {
      texts.push_back(i.text);
    }
  }
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "Earlier versions (recovered from edit history)", "1. Feb 10, 2024 7:05:00 PM", "See you at 7",
                       "2. ", "(text not recoverable)", "Part of this message was unsent; iOS removed that text.",
                       "RECOVERED  deleted May 25, 2024 8:30 AM  (was in Recently Deleted when the backup was made)"}));
  // The long text wraps inside 0.62 of the pane width.
  const auto& text = r.first(K::Text);
  // 0.62 of 700 is 434 points, and half a point is allowed for rounding. The bubble may be wider
  // by its two margins of 12. The height check makes sure that the text really took more than two
  // lines.
  EXPECT_LE(text.size.x, pm.pane_width * 0.62f + 0.5f);
  EXPECT_GT(text.size.y, 15.0f * 2);
  EXPECT_LE(r.first(K::Bubble).size.x, pm.pane_width * 0.62f + 24.5f);
  // The box: its items stacked inside 6 and 10 points of margin.
  const auto& box = r.first(K::EditBox);
  EXPECT_EQ(r.first(K::EditTitle).min.x, box.min.x + 10);
  EXPECT_EQ(r.first(K::EditTitle).min.y, box.min.y + 6);
}

TEST_F(ColumnLayout, HeightWithoutTheFooterTextIsTheHeightWithIt) {
  const ThumbnailOf none = [](const Attachment&) { return Thumbnail{}; };
  Message m = text_message(1, "hi", true);
  m.date = utc(2024, 3, 3, 15, 4);
  m.is_read = true;
  m.date_edited = utc(2024, 3, 3, 15, 5);
  // Each case changes the number of lines in the footer, and so the height of the row. A reaction
  // with line breaks makes three lines; once it is taken back, its breaks must not count any more.
  const std::vector<std::vector<Reaction>> cases = {
      {},
      {reaction("love", "Ann"), reaction("like", "Ben")},
      // A reaction's emoji as stored may break the line.
      {reaction("emoji", "Ann", false, "a\nb\nc")},
      {reaction("emoji", "Ann", false, "a\nb"), reaction("emoji", "Ann", true)},  // taken back: one line
  };
  for (const auto& reactions : cases) {
    m.reactions = reactions;
    Recorder r;
    const ColumnSize drawn = lay_out_column(m, false, metrics(), none, ImVec2(0, 0), &r);
    // A row is the column with 8 points more, 6 of spacing and 2 besides. If the height measured
    // without a sink differed from the drawn one, all rows below would be placed wrongly in the
    // scrolled conversation.
    EXPECT_EQ(message_row_height(m, false, metrics(), none), drawn.height + 6 + 2) << reactions.size();
    EXPECT_EQ(r.first(K::Footer).size.y, widgets::text_size(message_footer(m), 12).y);
  }
}

TEST_F(ColumnLayout, UnsentPartWithoutVersionsShowsTitleAndSentenceOnly) {
  // There is no edit history here, so the unsent part alone is the reason for the box, which then
  // has no numbered versions.
  Message m = text_message(1, "Sorry", true);
  m.has_unsent_part = true;
  Recorder r;
  lay_out_column(m, false, metrics(), [](const Attachment&) { return Thumbnail{}; }, ImVec2(0, 0), &r);
  EXPECT_EQ(r.kinds(),
            (std::vector<K>{K::Bubble, K::Text, K::BubbleClick, K::EditBox, K::EditTitle, K::UnsentNote, K::Footer}));
}

// ---- The page, used ---------------------------------------------------------------

int64_t apple(int64_t y, unsigned mo, unsigned d, unsigned h = 12, unsigned mi = 0) {
  // Seconds since the start of 2001 in UTC, the epoch of Apple's dates: apple(2001, 1, 1) is
  // 43200, as the hour defaults to noon. Callers add plain seconds to the result to space messages
  // out.
  return utc(y, mo, d, h, mi).unix_seconds() - Timestamp::kAppleEpochUnixSeconds;
}

class MessagesPage : public app::GuiTest {
 protected:
  // One backup: Ann (one-to-one, by phone), a named group with events,
  // "Trip 2024", a chat without messages, and a long conversation.
  void write_backup(int long_messages = 600) {
    // With the default 600 messages, the long conversation ends in March 2023 and is the oldest of
    // the listed chats. With 3000 it runs into January 2024 and moves above Ann's, so tests find a
    // chat by its rowid through select() and not by a fixed row.
    fixture::SmsDb sms;
    const int64_t ann = sms.add_handle("+14155550100");
    const int64_t veva = sms.add_handle("veva@example.com");
    const int64_t zoe = sms.add_handle("+4915123456789");
    const int64_t trip = sms.add_handle("trip@example.com");
    const int64_t lena = sms.add_handle("+15550109999");

    ann_ = sms.add_chat({.identifier = "+14155550100", .participants = {ann}});
    sms.add_message(ann_, {.text = "Morning!", .date = apple(2024, 1, 5, 9), .handle_id = ann});
    sms.add_message(ann_, {.text = "Hi Ann", .date = apple(2024, 1, 5, 10), .is_from_me = true, .is_sent = true});
    const int64_t liked = sms.add_message(
        ann_, {.guid = "LIKED", .text = "Lunch?", .date = apple(2024, 1, 5, 11), .handle_id = ann});
    (void)liked;
    // This row refers to the message with the guid LIKED. Loading folds it into that message as a
    // reaction, so the five rows stored for this chat become four messages.
    sms.add_message(ann_, {.date = apple(2024, 1, 5, 11, 5), .handle_id = ann,
                           .associated_message_guid = "p:0/LIKED", .associated_message_type = 2001});
    sms.add_message(ann_, {.text = "Next day", .date = apple(2024, 1, 6, 8), .is_from_me = true});

    group_ = sms.add_chat({.identifier = "chat555", .display_name = "Veva Riro", .style = 43,
                           .participants = {veva, zoe}});
    // The first and the last row of the group have an item type and no text. They are loaded as
    // events, drawn as lines of their own rather than as bubbles.
    sms.add_message(group_, {.date = apple(2024, 2, 1, 9), .is_from_me = true, .item_type = 2});
    sms.add_message(group_, {.text = "Hallo", .date = apple(2024, 2, 1, 9, 1), .handle_id = zoe});
    sms.add_message(group_, {.date = apple(2024, 2, 1, 9, 2), .handle_id = veva, .item_type = 3});

    trip_ = sms.add_chat({.identifier = "chat77", .display_name = "Trip 2024", .participants = {trip}});
    sms.add_message(trip_, {.text = "Tickets booked", .date = apple(2023, 12, 1), .handle_id = trip});

    // A chat without a single message, there to show that the list leaves it out.
    empty_ = sms.add_chat({.identifier = "+15550100000"});

    long_ = sms.add_chat({.identifier = "+15550109999", .participants = {lena}});
    for (int i = 0; i < long_messages; ++i) {
      // Every third message is an own one, and the number of words runs through all values from 0
      // to 39. The rows thus differ in height, and a layout that guessed a common height would put
      // bubbles in the wrong place.
      const bool mine = i % 3 == 0;
      std::string text = fmt::format("Message {} ", i);
      for (int w = 0; w < (i * 7) % 40; ++w) text += "word ";
      // One message every three hours makes eight a day, so that the conversation has many day
      // lines too.
      sms.add_message(long_, {.text = text, .date = apple(2023, 1, 1) + i * 3 * 3600,
                              .is_from_me = mine, .handle_id = mine ? 0 : lena, .is_sent = mine});
    }
    fixture::BackupSpec spec;
    spec.device_name = "Test iPhone";
    fixture::write_sms_backup(root(), "backup", sms, spec);
  }

  // Each frame measures this many units out of view, so what a test sees
  // never depends on how fast the machine runs.
  static constexpr size_t kUnitsPerFrame = 100;

  // One long conversation with a small photo in every `every`-th message:
  // upright and across in turn, each stored in the backup.
  void write_photo_backup(int messages, int every) {
    fixture::SmsDb sms;
    const int64_t ann = sms.add_handle("+15550107777");
    long_ = sms.add_chat({.identifier = "+15550107777", .participants = {ann}});
    // Both pictures have the same number of pixels, 64 by 40 one way and 40 by 64 the other, so
    // one loop can fill the two buffers with a pattern.
    std::vector<uint8_t> across(64 * 40 * 3), upright(40 * 64 * 3);
    for (size_t i = 0; i < across.size(); ++i) across[i] = upright[i] = static_cast<uint8_t>(i * 7);
    for (int i = 0; i < messages; ++i) {
      const int64_t m = sms.add_message(long_, {.text = fmt::format("Look {}", i), .date = apple(2024, 1, 1) + i * 600,
                                                .is_from_me = i % 2 == 0, .handle_id = i % 2 == 0 ? 0 : ann});
      if (i % every != 0) continue;
      // Counts the photos, not the messages: with a photo in every third message, message 0 is
      // across, message 3 upright and message 6 across again.
      const bool tall = (i / every) % 2 == 1;
      // The number in the path keeps the files apart, and the two folders come from its low and
      // high part: message 300 is stored as 2c/01/IMG_300.JPG.
      sms.add_attachment(m, {.filename = fmt::format("~/Library/SMS/Attachments/{:02x}/{:02x}/IMG_{}.JPG", i % 256,
                                                     i / 256, i),
                             .contents = tall ? fixture::encode_jpeg(upright, 40, 64)
                                              : fixture::encode_jpeg(across, 64, 40)});
    }
    fixture::write_sms_backup(root(), "photos", sms);
  }

  // The backup has to be written before this is called, since creating the app is expected to load
  // one. The measuring budget is set before the first frame, so that no frame runs with another
  // one.
  App open() {
    App app = App::create();
    EXPECT_TRUE(app.loaded_backup.has_value());
    app.messages_view.pane.settings.measure_units = kUnitsPerFrame;
    screen_.frame(app, 2);
    return app;
  }

  // Looks for a part of the name because ImGui puts the parent's name before a child window's and
  // an id after it. ImGui also keeps windows that are no longer drawn; checking Active leaves
  // those out, so a null result means that the window was not drawn.
  static ImGuiWindow* window_named(const char* part) {
    for (ImGuiWindow* w : GImGui->Windows) {
      if (w->Active && std::string_view(w->Name).find(part) != std::string_view::npos) return w;
    }
    return nullptr;
  }

  // Moves the pointer to `at`, presses and releases there.
  void click_at(App& app, ImVec2 at) { screen_.click_at(app, at); }

  // Clicks the `position`-th listed row (from 0, as scrolled now).
  void click_row(App& app, size_t position) {
    // Rows are 62 points apart, and 28 points down is inside a row: row 2 is clicked 152 points
    // below the top of the list, less what is scrolled away. The list is not scrolled here, so the
    // row has to be in view.
    ImGuiWindow* rows = window_named("/conversation-rows_");
    ASSERT_NE(rows, nullptr);
    click_at(app, ImVec2(rows->Pos.x + 120, rows->Pos.y + position * 62.0f + 28 - rows->Scroll.y));
  }

  // Clicks the chat's row as a person would, so selecting goes through the list's own code. The
  // list holds positions in the backup's chats, not rowids, hence the lookup. A failure in here
  // leaves only this helper; the calling test runs on.
  void select(App& app, int64_t chat) {
    const auto& listed = app.messages_view.list.listed;
    const auto& chats = app.loaded_backup->chats;
    for (size_t i = 0; i < listed.size(); ++i) {
      if (chats[listed[i]].rowid == chat) {
        click_row(app, i);
        return;
      }
    }
    FAIL() << "chat " << chat << " is not listed";
  }

  // The ROWIDs of the listed chats.
  static std::vector<int64_t> listed(const App& app) {
    std::vector<int64_t> ids;
    for (size_t i : app.messages_view.list.listed) ids.push_back(app.loaded_backup->chats[i].rowid);
    return ids;
  }

  // Types into the list's search field, after clicking it.
  void search_list(App& app, const char* text) {
    ImGuiWindow* panel = window_named("/messages-list_");
    ASSERT_NE(panel, nullptr);
    click_at(app, ImVec2(panel->Pos.x + 100, panel->Pos.y + 18));
    ImGuiIO& io = ImGui::GetIO();
    // Select what is there and type over it.
    io.KeyCtrl = true;
    io.AddInputCharacter(0);
    io.KeyCtrl = false;
    // The former query is taken out of the app's string, and a frame is drawn before the new one
    // is typed, so that two searches in a row do not run together.
    app.list_query.clear();
    screen_.frame(app);
    screen_.type(app, text);
    screen_.frame(app);
  }

  // Draws frames until the pane has measured every unit.
  void settle(App& app) {
    // The limit of 1000 frames keeps a count that does not go down from hanging the test; the
    // check after the loop then reports it.
    for (int i = 0; i < 1000 && app.messages_view.pane.stale_units > 0; ++i) screen_.frame(app);
    EXPECT_EQ(app.messages_view.pane.stale_units, 0u);
  }

  std::vector<PaneUnit::Kind> unit_kinds(const App& app) {
    std::vector<PaneUnit::Kind> kinds;
    for (const PaneUnit& u : app.messages_view.pane.units) kinds.push_back(u.kind);
    return kinds;
  }

  // The bubbles drawn in the last frame that the view shows.
  static std::vector<ConversationPane::Drawn> visible_bubbles(const App& app) {
    // The pane also notes bubbles outside the view when it is told to draw every unit. Only those
    // that overlap the view's height are kept, so both ways of drawing can be compared. Without a
    // conversation window the result is empty.
    ImGuiWindow* view = window_named("/conversation-scroll_");
    std::vector<ConversationPane::Drawn> out;
    for (const auto& d : app.messages_view.pane.drawn) {
      if (view != nullptr && d.max.y > view->Pos.y && d.min.y < view->Pos.y + view->Size.y) out.push_back(d);
    }
    return out;
  }

  // Rowids as given by the database, 0 until a backup is written. The photo backup sets long_
  // alone.
  int64_t ann_ = 0, group_ = 0, trip_ = 0, empty_ = 0, long_ = 0;
};

TEST_F(MessagesPage, ListsChatsWithMessagesNewestFirstAndFiltersAsTyped) {
  write_backup();
  App app = open();
  // Newest last message first; the chat without messages is not listed.
  EXPECT_EQ(listed(app), (std::vector<int64_t>{group_, ann_, trip_, long_}));

  search_list(app, "riro");
  EXPECT_EQ(app.list_query, "riro");
  EXPECT_EQ(listed(app), std::vector<int64_t>{group_});

  // Reduced to 415555, which occurs in the digits of Ann's address, 14155550100.
  search_list(app, "(415) 555");
  EXPECT_EQ(listed(app), std::vector<int64_t>{ann_});

  // Phone-like: the title "Trip 2024" is not searched.
  search_list(app, "2024");
  EXPECT_EQ(listed(app), std::vector<int64_t>{});

  search_list(app, "trip 2024");
  EXPECT_EQ(listed(app), std::vector<int64_t>{trip_});
}

TEST_F(MessagesPage, ClickingARowSelectsAndLoadsItOnce) {
  write_backup();
  App app = open();
  EXPECT_FALSE(app.selected_chat);
  select(app, ann_);
  ASSERT_EQ(app.selected_chat, ann_);
  EXPECT_EQ(app.loaded_chat, ann_);
  ASSERT_EQ(app.messages.size(), 4u);  // the tapback is folded into "Lunch?"
  // The address of the messages' storage serves as a sign of loading: if the second click read the
  // chat again, the messages would be put into storage anew, and the scroll position and measured
  // heights would be at stake.
  const Message* loaded = app.messages.data();
  select(app, ann_);
  EXPECT_EQ(app.messages.data(), loaded);  // not loaded again

  select(app, group_);
  EXPECT_EQ(app.selected_chat, group_);
  EXPECT_EQ(app.messages.size(), 3u);
}

TEST_F(MessagesPage, DayLinesAndEventsBetweenTheBubbles) {
  write_backup();
  App app = open();
  select(app, ann_);
  using U = PaneUnit::Kind;
  // Three messages on one day and one on the next.
  EXPECT_EQ(unit_kinds(app), (std::vector<U>{U::Day, U::Message, U::Message, U::Message, U::Day, U::Message}));
  const auto& pane = app.messages_view.pane;
  // A unit's index means two things: for a day line it is a position in day_texts, for a message
  // or an event a position in the app's messages. The kind has to be looked at before the index is
  // used.
  EXPECT_EQ(pane.day_texts[pane.units[0].index], "Friday, January 5, 2024");
  // A conversation shorter than the view has no scroll bar.
  EXPECT_FALSE(pane.scrollbar);
  EXPECT_EQ(pane.day_texts[pane.units[4].index], "Saturday, January 6, 2024");

  select(app, group_);
  EXPECT_EQ(unit_kinds(app), (std::vector<U>{U::Day, U::Event, U::Message, U::Event}));
}

TEST_F(MessagesPage, DayLinesFollowLocalDaysThroughClockChanges) {
  // A message every three hours through 2023: the clocks change in spring
  // and autumn, at 2 AM in New York and at midnight in Santiago, by half
  // an hour on Lord Howe Island.
  write_backup(2920);
  for (const char* zone : {"America/New_York", "America/Santiago", "Australia/Lord_Howe", "UTC"}) {
    // The zone is set before the app is opened and the chat selected, so that the day lines are
    // worked out in it. Counting on by 24 hours would not do: the days of the changes last 23,
    // 23.5, 24.5 or 25 hours.
    env_.set("TZ", zone);
    App app = open();
    select(app, long_);
    const auto& pane = app.messages_view.pane;
    std::string previous;
    size_t u = 0;
    // Walks the messages and the units side by side. Whenever the day's text differs from that of
    // the message before, a day line must come first, then the message itself. The first message
    // differs from the empty text, so the column has to begin with a day line.
    for (size_t i = 0; i < app.messages.size(); ++i) {
      const std::string text = day_text(app.messages[i].date);
      ASSERT_EQ(pane.day_texts[pane.message_day[i]], text) << zone << ", message " << i;
      if (text != previous) {
        ASSERT_EQ(pane.units[u].kind, PaneUnit::Kind::Day) << zone << ", message " << i;
        ++u;
        previous = text;
      }
      ASSERT_EQ(pane.units[u].index, i);
      ++u;
    }
  }
}

TEST_F(MessagesPage, InConversationSearchShowsMatchingMessages) {
  write_backup();
  App app = open();
  select(app, ann_);
  app.message_query = "you";  // what the toolbar's field holds
  screen_.frame(app);
  using U = PaneUnit::Kind;
  // Neither "Hi Ann" nor "Next day" contains "you"; they match because the label of own messages
  // does. Each keeps a day line above it, since the units are built anew from the matches.
  EXPECT_EQ(unit_kinds(app), (std::vector<U>{U::Day, U::Message, U::Day, U::Message}));
  app.message_query = "LUNCH";  // lower-cased by the pane
  screen_.frame(app);
  EXPECT_EQ(unit_kinds(app), (std::vector<U>{U::Day, U::Message}));
  app.message_query = "";
  screen_.frame(app);
  EXPECT_EQ(app.messages_view.pane.units.size(), 6u);
}

TEST_F(MessagesPage, ClickingBubblesOpensSwitchesAndClosesTheDetails) {
  write_backup();
  App app = open();
  select(app, ann_);
  // The middle of a bubble as drawn in the last frame. It has to be asked for again before each
  // click, as positions from before a change of width no longer hold. If the message was not
  // drawn, the test fails and the point lies outside the window.
  auto bubble_of = [&](int64_t rowid) {
    for (const auto& d : app.messages_view.pane.drawn) {
      if (d.rowid == rowid) return ImVec2((d.min.x + d.max.x) / 2, (d.min.y + d.max.y) / 2);
    }
    ADD_FAILURE() << "no bubble of message " << rowid;
    return ImVec2(-1, -1);
  };
  const int64_t first = app.messages[0].rowid;
  const int64_t second = app.messages[1].rowid;
  click_at(app, bubble_of(first));
  EXPECT_EQ(app.details_message, first);
  click_at(app, bubble_of(second));  // the panel narrows the pane: positions are taken again
  EXPECT_EQ(app.details_message, second);
  // A second click on the message whose details are open closes them; a click on another one
  // switched them over.
  click_at(app, bubble_of(second));
  EXPECT_FALSE(app.details_message);
}

TEST_F(MessagesPage, LongConversationOpensAtItsEndAndLaysOutOnlyWhatIsInView) {
  write_backup(3000);
  App app = open();
  select(app, long_);
  settle(app);
  const auto& pane = app.messages_view.pane;
  ASSERT_EQ(app.messages.size(), 3000u);
  // Only the bubbles in view are drawn, the newest at the bottom.
  EXPECT_LT(pane.drawn.size(), 30u);
  ASSERT_FALSE(pane.drawn.empty());
  EXPECT_EQ(pane.drawn.back().rowid, app.messages.back().rowid);
  ImGuiWindow* view = window_named("/conversation-scroll_");
  ASSERT_NE(view, nullptr);
  // The end: the column's height (and 8 points) less the view's.
  auto end = [&] { return pane.tops.back() + 8 - view->Size.y; };
  // The pane keeps its own position in double precision, while ImGui's scroll offset is a float. A
  // column of 3000 messages is tall enough for the two to differ, so the offset is compared with
  // the end converted to float.
  EXPECT_EQ(pane.view_top, end());
  EXPECT_EQ(view->Scroll.y, static_cast<float>(end()));
  EXPECT_TRUE(pane.stuck);
  EXPECT_TRUE(pane.scrollbar);

  // Scrolling up leaves the end; the view stays where it was put.
  ImGuiIO& io = ImGui::GetIO();
  // The pointer has to be over the conversation, or the wheel would not scroll it.
  io.MousePos = ImVec2(view->Pos.x + 200, view->Pos.y + 200);
  io.MouseWheel = 3;
  screen_.frame(app);
  io.MouseWheel = 0;
  screen_.frame(app, 3);
  EXPECT_FALSE(pane.stuck);
  const double away = pane.view_top;
  EXPECT_LT(away, end() - 100);
  // More frames without input must not move the view: only a view that stands at the end follows
  // it.
  screen_.frame(app, 3);
  EXPECT_EQ(pane.view_top, away);
  EXPECT_NE(pane.drawn.back().rowid, app.messages.back().rowid);

  // Back at the end it sticks again.
  io.MouseWheel = -50;
  screen_.frame(app);
  io.MouseWheel = 0;
  screen_.frame(app, 2);
  EXPECT_TRUE(pane.stuck);
  // Takes the pointer off the window, so that hovering has no part in the checks that follow.
  io.MousePos = ImVec2(-1, -1);

  // Opening the details panel narrows the pane; the view stays at the end.
  const int64_t last = app.messages.back().rowid;
  app.details_message = last;
  // The narrower pane wraps the texts anew and changes the column's height. A view at the end has
  // to follow at once, which is checked before settle(), and also while the rows out of view get
  // their new heights, which is checked after it.
  screen_.frame(app, 2);
  EXPECT_EQ(pane.drawn.back().rowid, last);
  EXPECT_EQ(pane.view_top, end());
  settle(app);
  EXPECT_EQ(pane.view_top, end());
  EXPECT_EQ(pane.drawn.back().rowid, last);
}

TEST_F(MessagesPage, KeptLayoutPutsEveryBubbleWhereLayingOutAllWouldPutIt) {
  write_backup(800);
  App app = open();
  select(app, long_);
  auto& pane = app.messages_view.pane;
  ImGuiWindow* view = window_named("/conversation-scroll_");
  ASSERT_NE(view, nullptr);
  // At the end, in the middle, at the top, and with the details panel open.
  for (double fraction : {1.0, 0.5, 0.0, -1.0}) {
    // A negative fraction is no position; it stands for the round with the details panel open. It
    // comes last, since the panel stays open and the total below is measured at the narrower
    // width.
    if (fraction < 0) {
      app.details_message = app.messages[700].rowid;
    } else {
      view->Scroll.y = static_cast<float>(fraction * view->ScrollMax.y);
    }
    screen_.frame(app, 2);
    settle(app);
    // The same scroll position is drawn twice, once from the kept layout and once with every unit
    // laid out. A kept height that was wrong would shift all bubbles below it and show up as a
    // difference.
    pane.settings.draw_every_unit = false;
    screen_.frame(app);
    const auto kept = visible_bubbles(app);
    pane.settings.draw_every_unit = true;
    screen_.frame(app);
    const auto all = visible_bubbles(app);
    pane.settings.draw_every_unit = false;
    ASSERT_FALSE(kept.empty());
    ASSERT_EQ(kept.size(), all.size()) << fraction;
    for (size_t i = 0; i < kept.size(); ++i) {
      EXPECT_EQ(kept[i].rowid, all[i].rowid);
      EXPECT_NEAR(kept[i].min.y, all[i].min.y, 0.01) << "bubble " << kept[i].rowid << " at " << fraction;
      EXPECT_NEAR(kept[i].min.x, all[i].min.x, 0.01);
      EXPECT_NEAR(kept[i].max.x, all[i].max.x, 0.01);
      EXPECT_NEAR(kept[i].max.y, all[i].max.y, 0.01);
    }
  }
  // And the total is what the units add up to, measured afresh.
  double total = 0;
  // Measures each unit from nothing, at the widths the pane has now. No thumbnails are needed
  // because this backup has no attachments, and the conversation has two sides, so no sender lines
  // are counted.
  for (const PaneUnit& u : pane.units) {
    if (u.kind == PaneUnit::Kind::Day) {
      total += day_line_height(pane.day_texts[u.index], PaneMetrics{pane.pane_width, pane.content_width, 6});
    } else {
      total += message_row_height(app.messages[u.index], false, PaneMetrics{pane.pane_width, pane.content_width, 6},
                                  [](const Attachment&) { return Thumbnail{}; });
    }
  }
  EXPECT_NEAR(pane.tops.back(), total, 0.01);
}

TEST_F(MessagesPage, WhileMeasuringOutOfViewWhatIsSeenStaysPut) {
  write_backup(3000);
  App app = open();
  select(app, long_);
  settle(app);
  ImGuiWindow* view = window_named("/conversation-scroll_");
  ASSERT_NE(view, nullptr);
  // Well away from the end, so that the view does not stick there; it has to be held by what is in
  // it.
  view->Scroll.y = view->ScrollMax.y * 0.6f;
  screen_.frame(app, 2);
  // The details panel narrows the pane: every message is measured again,
  // those in view at once, the others a few at a time.
  const auto& pane = app.messages_view.pane;
  app.details_message = visible_bubbles(app).front().rowid;
  screen_.frame(app);
  ASSERT_GT(pane.stale_units, 1000u);
  // Taken after the frame that narrowed the pane, since that frame wraps the visible bubbles anew.
  // From here on, only rows out of view change their heights.
  const auto first = visible_bubbles(app);
  ASSERT_FALSE(first.empty());
  int frames = 0;
  while (pane.stale_units > 0 && frames++ < 1000) {
    screen_.frame(app);
    const auto now = visible_bubbles(app);
    ASSERT_FALSE(now.empty());
    EXPECT_EQ(now.front().rowid, first.front().rowid);
    // Compared exactly, without tolerance: rows above the view change their heights while they are
    // measured, and the scroll offset has to make up for it to the last bit or the text would
    // tremble.
    EXPECT_EQ(now.front().min.y, first.front().min.y);
  }
  // Makes sure the measuring really was spread out: at 100 units a frame, more than 1000 of them
  // take over ten frames.
  EXPECT_GT(frames, 1);
  EXPECT_EQ(pane.stale_units, 0u);
}

TEST_F(MessagesPage, AWheelTurnDecodesWhatComesIntoViewAndRestsWithItsLastNotch) {
  write_photo_backup(400, 3);
  // Once everything is measured, and while the rows out of view are still
  // measured (a few a frame, from the load on).
  for (const size_t units_per_frame : {kUnitsPerFrame, size_t{4}}) {
    App app = open();
    auto& pane = app.messages_view.pane;
    pane.settings.measure_units = units_per_frame;
    select(app, long_);
    // The first round begins at rest, with every height known and no picture still waiting. The
    // second goes straight on to the wheel, so it scrolls over rows whose heights are not known
    // yet.
    if (units_per_frame == kUnitsPerFrame) {
      settle(app);
      for (int i = 0; i < 100 && pane.pictures_ahead; ++i) screen_.frame(app);
      ASSERT_FALSE(pane.pictures_ahead);
    }
    std::unordered_map<int64_t, int64_t> message_of;  // attachment ROWID -> message ROWID
    // The pane's thumbnails are kept by attachment, its drawn bubbles by message; this map leads
    // from one to the other.
    for (const Message& m : app.messages) {
      for (const Attachment& a : m.attachments) message_of[a.rowid] = m.rowid;
    }
    ImGuiWindow* view = window_named("/conversation-scroll_");
    ASSERT_NE(view, nullptr);
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2(view->Pos.x + 200, view->Pos.y + 200);
    screen_.frame(app);

    // Twelve notches up, one a frame: each frame decodes only pictures it
    // draws, none of those it passes by half a view away.
    for (int notch = 0; notch < 12; ++notch) {
      // A copy, not a reference: comparing with it afterwards tells which pictures this one frame
      // looked up.
      const auto looked_up = pane.thumbnails;
      const auto before = visible_bubbles(app);
      io.MouseWheel = 1;
      screen_.frame(app);
      io.MouseWheel = 0;
      const auto now = visible_bubbles(app);
      ASSERT_FALSE(now.empty());
      // The view must have moved: either another bubble is the first one, or the same one stands
      // elsewhere. Without this, a wheel that did nothing would pass the checks on pictures.
      EXPECT_TRUE(before.front().rowid != now.front().rowid || before.front().min.y != now.front().min.y);
      for (const auto& [attachment, thumbnail] : pane.thumbnails) {
        if (looked_up.contains(attachment)) continue;
        EXPECT_TRUE(std::any_of(pane.drawn.begin(), pane.drawn.end(),
                                [&](const auto& d) { return d.rowid == message_of[attachment]; }))
            << "notch " << notch << ": the picture of message " << message_of[attachment] << " is not in view";
      }
    }
    EXPECT_FALSE(pane.stuck);
    // Meanwhile the pictures above, where the wheel was going, were started.
    EXPECT_GT(app.thumbnails.textures() + app.thumbnails.started(), pane.thumbnails.size());

    // After the last notch nothing seen moves, while the pictures next to
    // the view are decoded once it stands still and the rest is measured.
    const auto rest = visible_bubbles(app);
    const size_t decoded = pane.thumbnails.size();
    // Work must be left over when the wheel stops, or the loop below would have nothing to show.
    // The app also has to ask for further frames by itself, as no input comes that would cause
    // them.
    ASSERT_TRUE(pane.pictures_ahead);
    EXPECT_TRUE(app.repaint_within().has_value());
    int frames = 0;
    // Runs until both the pictures and the heights are done, with a limit in case one of them does
    // not end. Positions are compared exactly in every frame, so a picture that changed its row's
    // height once decoded would fail here.
    for (; frames < 2000 && (pane.pictures_ahead || pane.stale_units > 0); ++frames) {
      screen_.frame(app);
      const auto now = visible_bubbles(app);
      ASSERT_EQ(now.size(), rest.size()) << "frame " << frames << " after the last notch";
      for (size_t i = 0; i < now.size(); ++i) {
        ASSERT_EQ(now[i].rowid, rest[i].rowid) << "frame " << frames << " after the last notch";
        ASSERT_EQ(now[i].min.y, rest[i].min.y) << "frame " << frames << " after the last notch";
      }
    }
    EXPECT_GT(pane.thumbnails.size(), decoded);
    EXPECT_FALSE(pane.pictures_ahead);
    EXPECT_EQ(pane.stale_units, 0u);
    // With nothing left to do, the app must stop asking for frames, or it would go on drawing
    // while idle.
    screen_.frame(app);
    EXPECT_FALSE(app.repaint_within());
    io.MousePos = ImVec2(-1, -1);
  }
}

TEST_F(MessagesPage, FramesFollowWithoutInputOnlyWhileMeasuringOnThePage) {
  write_backup(3000);
  App app = open();
  // No conversation is selected yet, so there is nothing to measure and no reason for a frame
  // without input.
  EXPECT_FALSE(app.repaint_within());
  select(app, long_);
  app.details_message = app.messages.back().rowid;  // every row measured again
  screen_.frame(app);
  ASSERT_GT(app.messages_view.pane.stale_units, 0u);
  // 0 means that the next frame is wanted at once, as opposed to no value, which means none is
  // wanted.
  EXPECT_EQ(app.repaint_within(), 0.0);
  // On another page the pane is not drawn, and nothing is measured.
  app.section = app::Section::Contacts;
  screen_.frame(app);
  EXPECT_FALSE(app.repaint_within());
  // The work was left where it stood while the other page was shown. Back on this page, it goes on
  // to the end and the requests stop.
  app.section = app::Section::Messages;
  settle(app);
  screen_.frame(app);
  EXPECT_FALSE(app.repaint_within());
}

TEST_F(MessagesPage, SearchShowsWhatFilterMessageShows) {
  write_backup(300);
  App app = open();
  select(app, long_);
  for (const char* query : {"you", " ", "MESSAGE 1", "word w", "+1555", "unknown", "zzz"}) {
    app.message_query = query;
    screen_.frame(app);
    // filter_message expects a lower-cased query, whereas the pane lower-cases what is typed by
    // itself. The plain loop over all messages is the measure for the pane's search.
    const std::string lowered = unicode::to_lower(query);
    std::vector<uint32_t> expected, shown;
    for (size_t i = 0; i < app.messages.size(); ++i) {
      if (filter_message(app.messages[i], lowered)) expected.push_back(static_cast<uint32_t>(i));
    }
    for (const PaneUnit& u : app.messages_view.pane.units) {
      // Everything but a day line points into the messages, events included, so the two lists of
      // positions can be compared directly.
      if (u.kind != PaneUnit::Kind::Day) shown.push_back(u.index);
    }
    EXPECT_EQ(shown, expected) << query;
  }
}

TEST_F(MessagesPage, TheHeaderHintIsDrawnOnlyWhereItFitsBesideTheTitle) {
  fixture::SmsDb sms;
  std::vector<int64_t> many;
  // Six addresses make a title long enough to leave no room for the hint at some widths; the other
  // chat has a single short one.
  for (int i = 0; i < 6; ++i) many.push_back(sms.add_handle(fmt::format("participant.{}@example.com", i)));
  const int64_t bo = sms.add_handle("bo@example.com");
  const int64_t crowd = sms.add_chat({.identifier = "chat900", .style = 43, .participants = many});
  sms.add_message(crowd, {.text = "Hello all", .date = apple(2024, 3, 1), .handle_id = many[0]});
  const int64_t short_title = sms.add_chat({.identifier = "bo@example.com", .participants = {bo}});
  sms.add_message(short_title, {.text = "Hi", .date = apple(2024, 3, 2), .handle_id = bo});
  fixture::write_sms_backup(root(), "header", sms);

  const float hint_width = widgets::text_size("Click a message for details, click a photo to enlarge", 12.0f).x;
  ImGuiIO& io = ImGui::GetIO();
  // The window size belongs to the ImGui context shared by the frames, so it is kept here and put
  // back after the loop.
  const ImVec2 display = io.DisplaySize;
  App app = open();
  int shown = 0, left_out = 0;
  for (const int64_t chat : {short_title, crowd}) {
    select(app, chat);
    const auto& pane = app.messages_view.pane;
    for (const bool details : {false, true}) {
      if (details) app.details_message = app.messages.front().rowid;
      else app.details_message.reset();
      // 13 widths for each of two chats, with and without the details panel: 52 cases, in which
      // the room beside the title changes step by step.
      for (float width = 960; width <= 1920; width += 80) {
        io.DisplaySize = ImVec2(width, 820);
        screen_.frame(app, 2);
        ImGuiWindow* view = window_named("/conversation-scroll_");
        ASSERT_NE(view, nullptr);
        // The right edge of the conversation's scroll window is taken as the edge of the pane that
        // the hint must not cross.
        const float right = view->Pos.x + view->Size.x;
        const auto& texts = pane.header_texts;
        const std::string where = fmt::format("chat {}, window {}, details {}", chat, width, details);
        if (pane.header_hint) {
          ++shown;
          const auto& hint = *pane.header_hint;
          // Beside the texts with a gap, never over them, inside the pane.
          EXPECT_GE(hint.min.x, texts.max.x + 8) << where;
          EXPECT_LE(hint.max.x, right + 0.5f) << where;
          EXPECT_NEAR(hint.max.x - hint.min.x, hint_width, 0.5f) << where;
          EXPECT_GE(hint.min.y, texts.min.y) << where;
          EXPECT_LE(hint.max.y, texts.max.y) << where;
        } else {
          ++left_out;
          // Left out only where it would not have fitted.
          EXPECT_GT(texts.max.x + 8 + hint_width, right) << where;
        }
      }
    }
  }
  io.DisplaySize = display;
  // Both happen: the test covers the rule, not one of its sides.
  EXPECT_GT(shown, 0);
  EXPECT_GT(left_out, 0);
}

TEST_F(MessagesPage, SearchInEverySampleConversationShowsWhatFilterMessageShows) {
  // Texts in many scripts, contact names, own messages naming the other
  // side, messages without text.
  fixture::write_sample_backups(root(), {.sha1_iterations = 10, .sha256_iterations = 10});
  App app = open();
  ASSERT_TRUE(app.loaded_backup);
  // Besides several scripts and mixed case, the queries include a blank, a piece of an address and
  // the labels "you" and "unknown", so that each thing a message can be found by gets searched.
  const char* queries[] = {"you", " ", "e", "LUNCH", "Ã" /* ß */, "Ã" /* É */,
                           "ÐÐ Ð" /* ПРИ */, "Î£" /* Σ */, "@example", "+1", "unknown",
                           "ð" /* 😂 */, "ann ", "zzz"};
  auto shown = [&] {
    std::vector<uint32_t> out;
    for (const PaneUnit& u : app.messages_view.pane.units) {
      if (u.kind != PaneUnit::Kind::Day) out.push_back(u.index);
    }
    return out;
  };
  auto expected = [&](const char* query) {
    const std::string lowered = unicode::to_lower(query);
    std::vector<uint32_t> out;
    for (size_t i = 0; i < app.messages.size(); ++i) {
      if (filter_message(app.messages[i], lowered)) out.push_back(static_cast<uint32_t>(i));
    }
    return out;
  };
  size_t matched = 0;
  for (const Chat& chat : app.loaded_backup->chats) {
    app.message_query.clear();
    // Selects in code rather than by a click, since the sample's rows may lie outside the visible
    // part of the list.
    app.selected_chat = chat.rowid;
    app.select_conversation(chat.rowid);
    // A query typed before the conversation's first frame is searched with
    // the texts still being lower-cased.
    app.message_query = queries[chat.rowid % std::size(queries)];
    // Just one frame after loading: the result has to be complete in the very first frame, not
    // once the texts have been prepared.
    screen_.frame(app);
    EXPECT_EQ(shown(), expected(app.message_query.c_str())) << chat.rowid << " " << app.message_query;
    for (const char* query : queries) {
      app.message_query = query;
      screen_.frame(app);
      const auto want = expected(query);
      EXPECT_EQ(shown(), want) << chat.rowid << " " << query;
      // Counts the expected matches over all conversations. Two empty lists are equal too, so
      // without the check at the end the test could pass although nothing was ever found.
      matched += want.size();
    }
  }
  EXPECT_GT(matched, 100u);
}

TEST_F(MessagesPage, WithoutASelectionThePaneDrawsNoColumn) {
  write_backup();
  App app = open();
  // The window is looked for among those drawn in the last frames, so finding none means that the
  // pane did not open its column, not merely that it was empty.
  EXPECT_EQ(window_named("/conversation-scroll_"), nullptr);
  EXPECT_TRUE(app.messages_view.pane.drawn.empty());
}

}  // namespace
}  // namespace qv::views::messages
