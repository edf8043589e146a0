// The Recovered page without a window (gui_test_support.h): the scan over
// every conversation, the kind and order of the finds, the filter, the
// cards, the click that opens a find's conversation and
// recovered-messages.csv read back by Python's csv module.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <memory>

#include "fixture_addressbook.h"
#include "fixture_blobs.h"
#include "fixture_sms.h"
#include "page_test_support.h"
#include "platform/dialogs.h"
#include "platform/platform.h"
#include "qv/unicode.h"
#include "views/recovered.h"
#include "widgets/widgets.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using fixture::TempDir;
using views::recovered::RecoveredMessage;

// Message dates in the fixtures count nanoseconds, so offsets are written as `n * kSecond`. Being
// an int64_t, it keeps those sums exact.
constexpr int64_t kSecond = 1'000'000'000;

// Apple time in nanoseconds of a UTC date-time.
int64_t at(int64_t y, unsigned mo, unsigned d, unsigned h = 0, unsigned mi = 0, unsigned s = 0) {
  // Shifts Unix seconds to the Apple epoch, then scales: 2024-03-01 10:00 is 1709287200 -
  // 978307200 = 730980000 s, times 10^9. The result of from_civil is dereferenced unchecked, so
  // pass only real date-times.
  return (Timestamp::from_civil(y, mo, d, h, mi, s)->unix_seconds() - Timestamp::kAppleEpochUnixSeconds) * kSecond;
}
// Edit versions carry their time as floating-point seconds, while the date fields of a message
// take nanoseconds. Mixing up the two units would put versions far from their message.
double apple_seconds(int64_t ns) { return static_cast<double>(ns) / kSecond; }

// Builds the message_summary_info blob of one message from its edit history, its unsent parts, or
// both. A version is a text and a time, and either may be missing.
Bytes summary(const std::vector<fixture::EditVersionSpec>& versions,
                       std::optional<std::vector<int64_t>> unsent = std::nullopt) {
  fixture::SummaryInfoSpec info;
  // The whole history belongs to part "0". With no versions the part is left out altogether
  // instead of being written with an empty history.
  if (!versions.empty()) info.edited_parts.push_back({"0", versions});
  // nullopt means that no unsent parts are given, which is different from a list holding part 0.
  info.unsent_parts = std::move(unsent);
  return fixture::message_summary_info(info);
}

// Ann (in the address book) writes in "Ann Lee"; Ann and Bob in the group
// "Book Club", whose last message is the newest, so it comes first in the
// chat list.  The finds, newest first:
//
//   text                          chat       sender        kind     why
//   (none)                        Ann Lee    Ann Lee       Deleted  deleted attachment-only message   Mar 4
//   (none)                        Ann Lee    Me            Unsent   unsent, part marked unsent        Mar 3
//   Wrong chat "oops"\nsorry      Ann Lee    Ann Lee       Deleted  edited twice, then deleted        Mar 2
//   Chapter 3 by Friday           Book Club  +15550100102  Edited   same time as the next one         Mar 1 10:00
//   See you at 7:30 at the north  Ann Lee    Me            Edited                                     Mar 1 10:00
//   spam                          Book Club  +15550100102  Deleted  undated                           -
//   undated own                   Ann Lee    Me            Deleted  undated                           -
class RecoveredPageTest : public PageTest {
 protected:
  // Row ids as the fixture handed them out. Tests compare against these, so messages can be added
  // to write_backup without renumbering the expectations.
  struct Rows {
    int64_t ann_chat = 0, club_chat = 0;
    int64_t unsent = 0, edited_deleted = 0, edited = 0, club_edited = 0, attachment_only = 0;
    int64_t undated_club = 0, undated_own = 0;
  };

  // `break_club`: one message row of the group cannot be read.
  Rows write_backup(bool break_club = false) {
    fixture::SmsDb sms;
    const int64_t ann = sms.add_handle("+15550100101");
    const int64_t bob = sms.add_handle("+15550100102");
    Rows r;
    r.ann_chat = sms.add_chat({.identifier = "+15550100101", .participants = {ann}});
    r.club_chat = sms.add_chat({.identifier = "chat1", .display_name = "Book Club", .style = 43,
                                .participants = {ann, bob}});
    sms.add_chat({.identifier = "+15550100199"});  // no messages: not scanned

    // Shared by `edited` and `club_edited`, so that their order on the page can only come from the
    // tie rule.
    const int64_t d1 = at(2024, 3, 1, 10, 0);
    // The last version repeats the current text. Three stored versions therefore give two earlier
    // ones on the card and in the CSV, at 10:00:00 and 10:00:40.
    r.edited = sms.add_message(
        r.ann_chat, {.text = "See you at 7:30 at the north entrance", .date = d1, .is_from_me = true,
                     .message_summary_info = summary({{"See you at 7", apple_seconds(d1)},
                                                      {"See you at 7:30", apple_seconds(d1 + 40 * kSecond)},
                                                      {"See you at 7:30 at the north entrance",
                                                       apple_seconds(d1 + 95 * kSecond)}}),
                     .date_edited = d1 + 95 * kSecond});
    // No date_edited is given here, unlike the message above, yet the find is expected as Edited:
    // the version history has to be enough.
    r.club_edited = sms.add_message(
        r.club_chat, {.text = "Chapter 3 by Friday", .date = d1, .handle_id = bob,
                      .message_summary_info = summary({{"Chapter 2 by Friday", apple_seconds(d1)},
                                                       {"Chapter 3 by Friday", apple_seconds(d1 + kSecond)}})});
    const int64_t d2 = at(2024, 3, 2, 9, 15);
    // The history covers both gaps a version can have: "first" has no time, and the second has a
    // time but no text. The last argument is the time of deletion, which the card shows as
    // "Deleted Mar 5, 2024 9:00 AM".
    r.edited_deleted = sms.add_deleted_message(
        r.ann_chat,
        {.text = "Wrong chat \"oops\"\nsorry", .date = d2, .handle_id = ann,
         .message_summary_info = summary({{"first", std::nullopt},
                                          {std::nullopt, apple_seconds(d2 + 30 * kSecond)},
                                          {"Wrong chat \"oops\"\nsorry", apple_seconds(d2 + 60 * kSecond)}})},
        at(2024, 3, 5, 9, 0));
    const int64_t d3 = at(2024, 3, 3, 12, 10);
    // There is no text, only part 0 marked as unsent. The retraction comes 58 seconds after
    // sending.
    r.unsent = sms.add_message(r.ann_chat, {.date = d3, .is_from_me = true,
                                            .message_summary_info = summary({}, std::vector<int64_t>{0}),
                                            .date_edited = d3 + 58 * kSecond, .date_retracted = d3 + 58 * kSecond});
    // Has the latest message date of all the finds, which makes it the first card.
    // ClickingACardOpensItsConversation relies on that.
    r.attachment_only = sms.add_deleted_message(r.ann_chat, {.date = at(2024, 3, 4, 8, 0), .handle_id = ann},
                                                at(2024, 3, 5, 9, 1));
    // A plain message that must stay out of the finds, though it counts among the six messages of
    // Ann's conversation.
    sms.add_message(r.ann_chat, {.text = "nothing to recover", .date = at(2024, 3, 5), .handle_id = ann});
    // The two undated finds do have deletion times, 9:02 here and 9:03 for Ann's. Sorting by those
    // would put Ann's first, so the expected order also shows that the deletion time does not
    // stand in for the date.
    r.undated_club = sms.add_deleted_message(r.club_chat, {.text = "spam", .handle_id = bob}, at(2024, 3, 5, 9, 2));
    r.undated_own = sms.add_deleted_message(r.ann_chat, {.text = "undated own", .is_from_me = true},
                                            at(2024, 3, 5, 9, 3));
    // One day later than the last message in Ann's chat, which puts the group ahead of it in the
    // chat list and so decides ties between finds.
    const int64_t newest =
        sms.add_message(r.club_chat, {.text = "see you all", .date = at(2024, 3, 6), .handle_id = ann});
    // SQLite cannot turn 1.5 into an integer without loss, so it stores a REAL where the reader
    // needs a whole number. The row itself is no find, so only reading the conversation can trip
    // over it.
    if (break_club) sms.exec(fmt::format("UPDATE message SET date = 1.5 WHERE ROWID = {}", newest));

    fixture::BackupSpec spec;
    // Only Ann gets a name, and her number is punctuated differently from her handle, so "Ann Lee"
    // appears only if the two are matched as phone numbers. Bob keeps his bare number as label.
    spec.files.push_back(fixture::address_book_file(
        fixture::address_book_bytes({{.first = std::string("Ann"), .last = std::string("Lee"),
                                      .phones = {"+1 (555) 010-0101"}}})));
    fixture::write_sms_backup(root(), "backup", sms, spec);
    return r;
  }

  // Keeps the order of the finds, so comparing the result with ElementsAre checks both which
  // messages were found and how they are sorted.
  static std::vector<int64_t> rowids(const std::vector<RecoveredMessage>& finds) {
    std::vector<int64_t> out;
    for (const RecoveredMessage& f : finds) out.push_back(f.message.rowid);
    return out;
  }
};

TEST_F(RecoveredPageTest, TheScanListsEveryFindNewestFirstUndatedLast) {
  const Rows r = write_backup();
  App app = open_page(Section::Recovered);
  // Stops the test here because the next line dereferences `items`. It is unset before a scan,
  // whereas a scan without finds leaves an empty list.
  ASSERT_TRUE(app.recovered.items);
  const auto& finds = *app.recovered.items;
  // Equal date-times and undated finds keep the chat list's order: the
  // group (newest message) before Ann's chat.
  EXPECT_THAT(rowids(finds), ElementsAre(r.attachment_only, r.unsent, r.edited_deleted, r.club_edited, r.edited,
                                         r.undated_club, r.undated_own));
  // Counts messages, not kinds: the counts by kind further down add up to 4 + 3 + 1 = 8 for these
  // seven finds.
  EXPECT_EQ(app.status, "Scanned all conversations: 7 edited, unsent or deleted messages found");

  // Each find gets a single kind word even if several apply. The message that was edited and then
  // deleted reads "Deleted", so deletion wins over editing.
  std::vector<std::string> described;
  for (const RecoveredMessage& f : finds) {
    described.push_back(fmt::format("{} [{}] {}", f.chat_title, f.chat_id,
                                    views::recovered::kind_word(views::recovered::recovered_kind(f.message))));
  }
  EXPECT_THAT(described, ElementsAre(fmt::format("Ann Lee [{}] Deleted", r.ann_chat),
                                     fmt::format("Ann Lee [{}] Unsent", r.ann_chat),
                                     fmt::format("Ann Lee [{}] Deleted", r.ann_chat),
                                     fmt::format("Book Club [{}] Edited", r.club_chat),
                                     fmt::format("Ann Lee [{}] Edited", r.ann_chat),
                                     fmt::format("Book Club [{}] Deleted", r.club_chat),
                                     fmt::format("Ann Lee [{}] Deleted", r.ann_chat)));
  // The edited-then-deleted message counts as both.
  EXPECT_EQ(views::recovered::counts_text(views::recovered::count_finds(finds)),
            "4 deleted  \u2022  3 edited  \u2022  1 unsent");
}

TEST_F(RecoveredPageTest, SortingIsStableNewestFirstAndUndatedLast) {
  // Sets only the row id and the date; everything else keeps its default.
  auto find = [](int64_t rowid, std::optional<Timestamp> date) {
    RecoveredMessage f;
    f.message.rowid = rowid;
    f.message.date = date;
    return f;
  };
  const auto t = [](int64_t s) { return Timestamp::from_unix(s); };
  // Find 3 is newest. Find 6 lies just past 100, so it precedes 2 and 5, which tie and keep their
  // input order. The undated 1 and 4 start among the dated ones and must move to the end, still in
  // order.
  std::vector<RecoveredMessage> finds = {find(1, std::nullopt), find(2, t(100)), find(3, t(300)),
                                         find(4, std::nullopt), find(5, t(100)), find(6, Timestamp::from_unix(100, 1))};
  views::recovered::sort_by_date(finds);
  EXPECT_THAT(rowids(finds), ElementsAre(3, 6, 2, 5, 1, 4));
}

TEST_F(RecoveredPageTest, CardsShowTheirLines) {
  const Rows r = write_backup();
  App app = open_page(Section::Recovered);
  // Keyed by row id, so a message listed twice would collect its lines twice and fail the exact
  // comparisons below.
  std::map<int64_t, std::vector<std::string>> lines;
  for (const RecoveredMessage& f : *app.recovered.items) {
    for (const auto& line : views::recovered::card_lines(f)) lines[f.message.rowid].push_back(line.text);
  }
  EXPECT_THAT(lines[r.edited],
              ElementsAre("Current: See you at 7:30 at the north entrance", "Version 1 (10:00:00 AM): See you at 7",
                          "Version 2 (10:00:40 AM): See you at 7:30"));
  // Edited, then deleted: its versions and the deletion; an undated version
  // has empty parentheses.
  EXPECT_THAT(lines[r.edited_deleted],
              ElementsAre("Current: Wrong chat \"oops\"\nsorry", "Version 1 (): first",
                          "Version 2 (9:15:30 AM): (not recoverable)", "Deleted Mar 5, 2024 9:00 AM"));
  // Unsent without text and not deleted: no current line.
  EXPECT_THAT(lines[r.unsent], ElementsAre("Part of this message was unsent; the text is gone from the database."));
  // A deleted message without text gets a placeholder where the "Current:" line would be, while
  // the unsent one above has no such line.
  EXPECT_THAT(lines[r.attachment_only],
              ElementsAre("(no text, attachment-only or app message)", "Deleted Mar 5, 2024 9:01 AM"));

  // The headers and lines of the cards in view are what the frame draws.
  ShownTexts shown;
  shown.of_frame(screen_, app);
  // Only cards in view are drawn, so the texts asked for stop at the fifth card, "See you at 7". A
  // smaller test screen or taller cards could push that one out of view.
  for (const char* text : {"Deleted", "Unsent", "Edited", "Mar 4, 2024 8:00 AM", "Ann Lee  \u2022  Ann Lee",
                           "Ann Lee  \u2022  Me", "Book Club  \u2022  +15550100102",
                           "Version 1 (10:00:00 AM): See you at 7", "Deleted Mar 5, 2024 9:01 AM",
                           "4 deleted  \u2022  3 edited  \u2022  1 unsent", "Export list as CSV\u2026",
                           "Recovered"}) {
    EXPECT_TRUE(shown.has(text)) << text;
  }
}

TEST_F(RecoveredPageTest, TheFilterLooksInTitlesSendersAndTextsInSmallLetters) {
  const Rows r = write_backup();
  App app = open_page(Section::Recovered);
  const auto& finds = *app.recovered.items;
  struct Case {
    const char* typed;
    std::vector<int64_t> shown;
  };
  // "+1555010010" finds only Bob's messages, because Ann's number is hidden behind her name.
  // "nothing" finds none, since "nothing to recover" stands in a message that is not a find.
  const Case cases[] = {
      {"", {r.attachment_only, r.unsent, r.edited_deleted, r.club_edited, r.edited, r.undated_club, r.undated_own}},
      // Capitals are lower-cased: the title and the sender label.
      {"ANN LEE", {r.attachment_only, r.unsent, r.edited_deleted, r.edited, r.undated_own}},
      // Own messages are found as "me".
      {"me", {r.unsent, r.edited, r.undated_own}},
      // Earlier versions count, texts of versions without text do not exist.
      {"chapter 2", {r.club_edited}},
      {"first", {r.edited_deleted}},
      // Not trimmed: the trailing blank must stand in the text.
      {"entrance", {r.edited}},
      {"entrance ", {}},
      {"+1555010010", {r.club_edited, r.undated_club}},
      {"nothing", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    std::vector<int64_t> shown;
    // filter_recovered is given text that is already in small letters: "ANN LEE" goes in as "ann
    // lee".
    const std::string lowered = unicode::to_lower(c.typed);
    for (const RecoveredMessage& f : finds) {
      if (views::recovered::filter_recovered(f, lowered)) shown.push_back(f.message.rowid);
    }
    // Also checks the order: filtering leaves out finds but does not rearrange the rest.
    EXPECT_THAT(shown, ElementsAreArray(c.shown));
  }
}

TEST_F(RecoveredPageTest, TypingInTheFilterFieldHidesCardsButNotTheCounts) {
  write_backup();
  App app = open_page(Section::Recovered);
  ShownTexts shown;
  // ImGui hides a label from "##" on but still uses it as the field's id, so the name here must
  // match the page's exactly.
  ASSERT_TRUE(type_into(screen_, app, "recovered-page", "##recovered-filter", "Book"));
  // The field keeps what was typed, capital included; the lower-casing must not be written back to
  // it.
  EXPECT_EQ(app.recovered.filter, "Book");
  shown.of_frame(screen_, app);
  // The group's two cards, counted by the title and sender of their headers.
  EXPECT_EQ(shown.count_starting("Book Club  \u2022  "), 2u);
  // Without the filter Ann's cards fill the top of the list, so a zero here means they were hidden
  // and not merely scrolled out of view.
  EXPECT_EQ(shown.count_starting("Ann Lee  \u2022  "), 0u);
  EXPECT_TRUE(shown.has("4 deleted  \u2022  3 edited  \u2022  1 unsent"));
}

TEST_F(RecoveredPageTest, TheCsvHoldsEveryFindWhateverTheFilter) {
  write_backup();
  App app = open_page(Section::Recovered);
  // Would leave the page without a single card, yet the export must still write all seven rows.
  app.recovered.filter = "matches nothing";
  TempDir out;
  // The scripted answer of the folder dialog, which has to be in place before the click that opens
  // it.
  dialogs_->folder_answers = {out.path()};
  ASSERT_TRUE(click_button(screen_, app, "recovered-page", "Export list as CSV\u2026"));
  EXPECT_EQ(dialogs_->calls, std::vector<std::string>{"pick_folder:Export recovered messages to"});
  const fs::path file = out.path() / "recovered-messages.csv";
  EXPECT_EQ(app.status, fmt::format("Wrote 7 recovered messages to {}", file.string()));
  const auto cells = csv_cells(file);
  using Row = std::vector<std::string>;
  // Rows follow the order on the page. Earlier versions are joined by " || ", each with its time
  // in brackets: "[]" for no time, "(not recoverable)" for no text. An undated find has an empty
  // first cell.
  EXPECT_THAT(cells,
              ElementsAre(Row{"date", "chat", "sender", "kind", "current_text", "earlier_versions", "deleted_on"},
                          Row{"2024-03-04 08:00:00", "Ann Lee", "Ann Lee", "Deleted", "", "", "2024-03-05 09:01:00"},
                          Row{"2024-03-03 12:10:00", "Ann Lee", "Me", "Unsent", "", "", ""},
                          Row{"2024-03-02 09:15:00", "Ann Lee", "Ann Lee", "Deleted", "Wrong chat \"oops\"\nsorry",
                              "[] first || [2024-03-02 09:15:30] (not recoverable)", "2024-03-05 09:00:00"},
                          Row{"2024-03-01 10:00:00", "Book Club", "+15550100102", "Edited", "Chapter 3 by Friday",
                              "[2024-03-01 10:00:00] Chapter 2 by Friday", ""},
                          Row{"2024-03-01 10:00:00", "Ann Lee", "Me", "Edited", "See you at 7:30 at the north entrance",
                              "[2024-03-01 10:00:00] See you at 7 || [2024-03-01 10:00:40] See you at 7:30", ""},
                          Row{"", "Book Club", "+15550100102", "Deleted", "spam", "", "2024-03-05 09:02:00"},
                          Row{"", "Ann Lee", "Me", "Deleted", "undated own", "", "2024-03-05 09:03:00"}));
  // Every field quoted, quotes doubled, the line break kept inside them.
  const std::string bytes = [&] {
    const auto b = fixture::read_bytes(file);
    return std::string(b.begin(), b.end());
  }();
  // Checked on the raw bytes, because a CSV reader gives back the same cells for other ways of
  // quoting.
  EXPECT_NE(bytes.find("\"Wrong chat \"\"oops\"\"\nsorry\""), std::string::npos);
  // The heading is written without quotes and is the very start of the file, with no byte-order
  // mark before it. Lines end in a bare line feed.
  EXPECT_TRUE(bytes.starts_with("date,chat,sender,kind,current_text,earlier_versions,deleted_on\n\"2024-03-04"));
}

TEST_F(RecoveredPageTest, AFailedOrCancelledExportLeavesTheListAsItWas) {
  write_backup();
  App app = open_page(Section::Recovered);
  TempDir out;
  // No answer stands for a cancelled dialog. The marker text in `status` then shows that
  // cancelling reports nothing, neither success nor failure.
  dialogs_->folder_answers = {std::nullopt};
  app.status = "before";
  views::recovered::export_recovered_csv(app);
  EXPECT_EQ(app.status, "before");

  // A folder that was never created: the export must report the system's error and not create the
  // folder itself.
  dialogs_->folder_answers = {out.path() / "gone"};
  views::recovered::export_recovered_csv(app);
  EXPECT_EQ(app.status, "Export failed: No such file or directory");
  EXPECT_EQ(screen_.status_colour(app), widgets::kErrorColour);
  EXPECT_EQ(app.recovered.items->size(), 7u);

  if (::geteuid() != 0) {  // the superuser writes anywhere
    // Mode 0500 lets the owner list and enter the folder but not create files in it. The check for
    // the file afterwards still works, as looking up a name needs only the right to enter.
    const fs::path locked = out.path() / "locked";
    fs::create_directory(locked);
    ::chmod(locked.c_str(), 0500);
    dialogs_->folder_answers = {locked};
    views::recovered::export_recovered_csv(app);
    EXPECT_EQ(app.status, "Export failed: Permission denied");
    EXPECT_FALSE(fs::exists(locked / "recovered-messages.csv"));
  }
}

TEST_F(RecoveredPageTest, ClickingACardOpensItsConversation) {
  const Rows r = write_backup();
  App app = open_page(Section::Recovered);
  // The first card: the deleted attachment-only message of Ann's chat.
  ASSERT_TRUE(click_item(screen_, app, "recovered-cards", 0, "card"));
  EXPECT_EQ(app.section, Section::Messages);
  EXPECT_EQ(app.selected_chat, r.ann_chat);
  // `selected_chat` alone would only mark the conversation in the list; `loaded_chat` and the
  // message count show that its messages were read too.
  EXPECT_EQ(app.loaded_chat, r.ann_chat);
  // Ann's five finds and the one plain message, so the conversation view includes the deleted
  // ones.
  EXPECT_EQ(app.messages.size(), 6u);
  // The list stays for the next visit.
  EXPECT_EQ(app.recovered.items->size(), 7u);
}

TEST_F(RecoveredPageTest, AConversationThatCannotBeReadEmptiesTheWholeList) {
  write_backup(/*break_club=*/true);
  App app = open_page(Section::Recovered);
  ASSERT_TRUE(app.recovered.items);
  // Only a row of the group is broken, but Ann's five finds are gone as well: one failure discards
  // the whole scan. The list is set and empty, which is what marks the scan as done.
  EXPECT_TRUE(app.recovered.items->empty());
  EXPECT_EQ(app.status, "Scanned all conversations: 0 edited, unsent or deleted messages found");
  // Not tried again until the backup is opened again.
  app.status = "";
  // Leaves the page and comes back with a frame drawn each time. A new scan would write its status
  // line again, so the empty status shows that none ran.
  app.section = Section::Messages;
  screen_.frame(app);
  app.section = Section::Recovered;
  screen_.frame(app);
  EXPECT_EQ(app.status, "");
  // Put there only to show that opening a backup clears it.
  app.recovered.filter = "x";
  app.open_backup(0, std::nullopt);
  EXPECT_EQ(app.recovered.filter, "");
  EXPECT_FALSE(app.recovered.items);
  // Opening the backup only dropped the list; drawing the page is what starts the new scan.
  screen_.frame(app);
  EXPECT_EQ(app.status, "Scanned all conversations: 0 edited, unsent or deleted messages found");
}

TEST_F(RecoveredPageTest, OnlyTheCardsInViewAreLaidOutAndTheAreaIsAsTallAsAllOfThem) {
  fixture::SmsDb sms;
  const int64_t ann = sms.add_handle("+15550100101");
  const int64_t chat = sms.add_chat({.identifier = "+15550100101", .participants = {ann}});
  // Every third text is long and ends in 0 to 39 extra letters, so cards can differ in height, and
  // multiplying one height by 400 would not give the right total.
  for (int i = 0; i < 400; ++i) {
    const std::string text = i % 3 == 0 ? fmt::format("deleted message {} with a text long enough to wrap over "
                                                      "more than one line when the page is narrow, which it is "
                                                      "not, so let it go on and on for a while longer still {}",
                                                      i, std::string(static_cast<size_t>(i % 40), 'x'))
                                        : fmt::format("deleted message {}", i);
    // Each message is one second newer than the one before, so 399 is at the top of the page and 0
    // at the bottom.
    sms.add_deleted_message(chat, {.text = text, .date = at(2024, 1, 1) + i * kSecond, .handle_id = ann},
                            at(2024, 2, 1));
  }
  fixture::write_sms_backup(root(), "many", sms);
  App app = open_page(Section::Recovered);
  ASSERT_EQ(app.recovered.items->size(), 400u);
  ShownTexts shown;
  shown.of_frame(screen_, app);
  // Each card has one header, starting with the chat title. No address book was written, so the
  // title is the bare number, and counting these headers counts the cards drawn.
  const size_t drawn = shown.count_starting("+15550100101  \u2022  ");
  EXPECT_GT(drawn, 3u);
  EXPECT_LT(drawn, 20u);

  ImGuiWindow* cards = Screen::window_named_like("recovered-cards");
  ASSERT_NE(cards, nullptr);
  float total = 0.0f;
  // The height of a card depends on where its text wraps, so it has to be measured at the width
  // the page itself uses.
  const float width = cards->ContentRegionRect.GetWidth();
  // Adds the gap once per card, the last one included. It must equal the page's own spacing: being
  // off by one pixel would add up to 400 here.
  for (const RecoveredMessage& f : *app.recovered.items) total += views::recovered::card_height(f, width) + 4.0f;
  EXPECT_NEAR(cards->ContentSize.y, total, 0.5f);

  // Scrolled to the end, the oldest find is drawn.
  ImGuiIO& io = ImGui::GetIO();
  // ImGui sends the wheel to the window under the mouse, so the pointer has to be inside the card
  // area first.
  io.MousePos = ImVec2(cards->Pos.x + 50, cards->Pos.y + 50);
  // Far more than the list is tall; ImGui stops at the end of the scroll range.
  io.MouseWheel = -100000.0f;
  screen_.frame(app);
  // Reset so that the next frame does not scroll again. That second frame is the one that draws
  // the cards at the new position.
  io.MouseWheel = 0.0f;
  shown.of_frame(screen_, app);
  // Messages 1 and 398 are the ones nearest to either end with a short text: 0 and 399 are
  // multiples of 3 and have the long one.
  EXPECT_TRUE(shown.has("Current: deleted message 1")) << cards->Scroll.y;
  EXPECT_FALSE(shown.has("Current: deleted message 398"));
}

}  // namespace
}  // namespace qv::app
