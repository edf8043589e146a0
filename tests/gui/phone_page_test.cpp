// The Phone page without a window (gui_test_support.h): the call history
// read once per opened backup, the notice of a backup without one, the
// error of one that cannot be read, the search, the rows and
// call-history.csv read back by Python's csv module.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <memory>

#include "fixture_addressbook.h"
#include "fixture_sms.h"
#include "page_test_support.h"
#include "platform/dialogs.h"
#include "qv/unicode.h"
#include "views/phone.h"
#include "widgets/widgets.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
using fixture::CallSpec;
using fixture::SqlNull;
using fixture::TempDir;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Row = std::vector<std::string>;
using namespace views::phone;

// The notice is written out here instead of being taken from the page's code, so a change to the
// page's wording fails the test until this copy is changed too.
constexpr const char* kNotice =
    "Apple only includes call history, Safari history, Health data and saved passwords in encrypted backups. Turn on "
    "\"Encrypt local backup\" in the Apple Devices app (Windows) or Finder (Mac), back up again, then open that "
    "backup here.";

// Seconds since 2001 of a UTC date-time.
double apple(int64_t y, unsigned mo, unsigned d, unsigned h = 0, unsigned mi = 0, unsigned s = 0) {
  // from_civil's result is dereferenced unchecked, so the arguments must form a real date. The
  // result is in whole seconds; a caller that wants a fraction adds it, as write_calls does with
  // 0.25.
  return static_cast<double>(Timestamp::from_civil(y, mo, d, h, mi, s)->unix_seconds() -
                             Timestamp::kAppleEpochUnixSeconds);
}

// Everything but the address and name keeps CallRecord's defaults. The label test relies on this:
// a record with neither originated nor answered set counts as missed.
CallRecord call(std::string address, std::optional<std::string> name = std::nullopt) {
  CallRecord c;
  c.address = std::move(address);
  c.contact_name = std::move(name);
  return c;
}

// A test first puts a backup on disk with write_backup or write_calls, then calls open_page, and
// checks either app.phone or the texts of a drawn frame. The root, the screen, the dialogs and the
// temporary folder come from PageTest.
class PhonePageTest : public PageTest {
 protected:
  // A backup with Ann and "John Smith, Jr." in its address book and
  // `call_history` (nothing: no call history at all).
  void write_backup(std::optional<Bytes> call_history) {
    fixture::SmsDb sms;
    sms.add_chat({.identifier = "+15550100101"});
    fixture::BackupSpec spec;
    // Ann's number is stored with spaces and brackets while the calls carry +15550100101, so her
    // name appears on a row only if the lookup ignores the notation. John can be found only by
    // e-mail.
    spec.files.push_back(fixture::address_book_file(fixture::address_book_bytes({
        {.first = std::string("Ann"), .last = std::string("Lee"), .phones = {"+1 (555) 010-0101"}},
        {.first = std::string("John"), .last = std::string("Smith, Jr."), .emails = {"john@example.com"}},
    })));
    // With nullopt the file is left out altogether. That is a different case from
    // call_history_bytes({}), which adds a history that has no calls in it.
    if (call_history) spec.files.push_back(fixture::call_history_file(std::move(*call_history)));
    fixture::write_sms_backup(root(), "phone", sms, spec);
  }

  // Newest first: Ann outgoing (unanswered), John by FaceTime Audio,
  // a missed call from an unknown number, an e-mail address with capitals,
  // an incoming call of 4,503 s and an undated one.
  void write_calls() {
    // The values are picked for their edges. 312.6 s is cut to 5:12 on the page but rounded to 313
    // in the CSV, the 0.25 s of the first date must vanish from the written time, and the
    // lower-case com.apple.facetime must not be taken for FaceTime.
    write_backup(fixture::call_history_bytes({
        {.address = std::string("+15550100101"), .date = apple(2024, 5, 27, 18, 2, 11) + 0.25, .duration = 312.6,
         .originated = int64_t{1}, .answered = int64_t{0}},
        {.address = std::string("john@example.com"), .date = apple(2024, 5, 26, 9, 30), .duration = 59.9,
         .originated = int64_t{0}, .answered = int64_t{1},
         .service_provider = std::string("com.apple.FaceTimeAudio")},
        {.address = std::string("+1 (555) 010-9999"), .date = apple(2024, 5, 25, 23, 59), .duration = 0.0,
         .originated = int64_t{0}, .answered = int64_t{0}, .service_provider = SqlNull{}},
        {.address = std::string("Bob@Example.COM"), .date = apple(2024, 5, 24, 12, 0), .duration = 0.4,
         .service_provider = std::string("com.apple.facetime")},
        {.address = std::string("+15550100101"), .date = apple(2024, 5, 23, 7, 5), .duration = 4503.0},
        {.address = std::string("+15550100555"), .date = SqlNull{}, .duration = SqlNull{}},
    }));
  }

  // The reference points into app, so it is good only until the history is replaced, for example
  // by open_backup. In any state other than Loaded the check fails and an empty list comes back,
  // so the test can go on without a null dereference.
  static const std::vector<CallRecord>& loaded(const App& app) {
    static const std::vector<CallRecord> kNone;
    const auto* l = std::get_if<CallHistory::Loaded>(&app.phone.calls.value);
    EXPECT_NE(l, nullptr);
    return l != nullptr ? l->calls : kNone;
  }

};

TEST(PhoneLabels, TypeServiceTagAndDurations) {
  CallRecord out = call("1");
  out.originated = true;
  CallRecord in = call("2");
  in.answered = true;
  CallRecord missed = call("3");
  // A call made from the phone stays Outgoing whether or not it was answered; answered only
  // separates Incoming from Missed.
  CallRecord out_answered = out;
  out_answered.answered = true;
  EXPECT_EQ(call_type_label(out), "Outgoing");
  EXPECT_EQ(call_type_label(out_answered), "Outgoing");
  EXPECT_EQ(call_type_label(in), "Incoming");
  EXPECT_EQ(call_type_label(missed), "Missed");
  EXPECT_EQ(call_tag(out), "OUT");
  // The space at the end belongs to the tag, and the page tests search for it in this form.
  EXPECT_EQ(call_tag(in), "IN ");
  EXPECT_EQ(call_tag(missed), "MISS");

  // Providers match exactly, with letter case and spaces counting. An empty one means Phone, and
  // an unknown one is shown unchanged.
  const std::pair<const char*, const char*> services[] = {
      {"", "Phone"},
      {"com.apple.Telephony", "Phone"},
      {"com.apple.FaceTime", "FaceTime"},
      {"com.apple.FaceTimeAudio", "FaceTime Audio"},
      {"com.apple.facetime", "com.apple.facetime"},
      {" com.apple.FaceTime", " com.apple.FaceTime"},
      {"com.example.voip", "com.example.voip"},
  };
  for (const auto& [provider, shown] : services) EXPECT_EQ(service_label(provider), shown) << provider;

  const double inf = std::numeric_limits<double>::infinity();
  // The page cuts fractions off and never carries minutes into hours: 4503 s is 75 * 60 + 3, so
  // 75:03. Zero, negative and NaN give a dash, but 0.4 is above zero and gives 0:00. Infinity is
  // held at the largest int64, 9223372036854775807 s, which is 153722867280912930 minutes and 7
  // seconds.
  const std::pair<double, const char*> shown_durations[] = {
      {0.0, "-"}, {-5.0, "-"}, {59.9, "0:59"}, {4503.0, "75:03"}, {0.4, "0:00"}, {60.0, "1:00"},
      {std::nan(""), "-"}, {inf, "153722867280912930:07"},
  };
  for (const auto& [seconds, text] : shown_durations) EXPECT_EQ(duration_text(seconds), text) << seconds;
  // The CSV rounds to the nearest second instead, and 0.5 goes up to 1, not to the even 0.
  // Negative values and infinity are written out, not replaced by a dash.
  const std::pair<double, const char*> written_durations[] = {
      {59.9, "60"}, {0.0, "0"}, {0.4, "0"}, {0.5, "1"}, {-2.6, "-3"}, {4503.0, "4503"}, {inf, "inf"},
  };
  for (const auto& [seconds, text] : written_durations) EXPECT_EQ(duration_secs(seconds), text) << seconds;
}

TEST(PhoneFilter, NamesInSmallLettersAddressesAsStored) {
  const CallRecord named = call("+1 (555) 010-0101", "Ann Lee");
  const CallRecord named_mail = call("Ann@Example.com", "Ann Lee");
  const CallRecord unnamed_mail = call("Bob@Example.COM");
  struct Case {
    const char* typed;
    bool named, named_mail, unnamed_mail;
  };
  const Case cases[] = {
      {"", true, true, true},
      {"ANN", true, true, false},
      {"(555) 010", true, false, false},
      // The same digits in another notation.
      {"5550100101", false, false, false},
      // With a name, the address counts only as stored.
      {"ann@", false, false, false},
      {"xample.com", false, true, true},
      // Without one, the address is lower-cased like a name.
      {"BOB@EXAMPLE.COM", false, false, true},
      // Not trimmed.
      {"ann ", true, true, false},
      {" ann", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    // filter_call expects a query that is already in small letters, so the test lowers it first,
    // as any caller must.
    const std::string q = unicode::to_lower(c.typed);
    EXPECT_EQ(filter_call(named, q), c.named);
    EXPECT_EQ(filter_call(named_mail, q), c.named_mail);
    EXPECT_EQ(filter_call(unnamed_mail, q), c.unnamed_mail);
  }
}

TEST_F(PhonePageTest, TheRowsOfTheHistory) {
  write_calls();
  App app = open_page(Section::Phone);
  ASSERT_EQ(loaded(app).size(), 6u);
  ShownTexts shown;
  shown.of_frame(screen_, app);
  // 18:02:11 UTC is expected as 6:02 PM, so these texts hold only where the local time zone is
  // UTC.
  for (const char* text :
       {"Phone", "Call history from the backup. Voicemail arrives in a later build.", "Export CSV\u2026", "6 calls",
        // Ann, outgoing, not answered.
        "OUT", "Ann Lee", "+15550100101", "2024-05-27 6:02 PM", "5:12",
        // A name from the address book, FaceTime Audio, 59.9 s.
        "IN ", "John Smith, Jr.", "john@example.com", "0:59", "FaceTime Audio",
        // Missed, no name, no provider.
        "MISS", "+1 (555) 010-9999", "-",
        // A provider in other letters is shown as stored.
        "Bob@Example.COM", "0:00", "com.apple.facetime", "75:03"}) {
    EXPECT_TRUE(shown.has(text)) << text;
  }
  EXPECT_FALSE(shown.has("Export list as CSV\u2026"));
}

TEST_F(PhonePageTest, TypingASearchHidesRowsButNotTheCount) {
  write_calls();
  App app = open_page(Section::Phone);
  ASSERT_TRUE(type_into(screen_, app, "phone-page", "##calls-search", "ANN"));
  // The field keeps the capitals as typed. Lower-casing for the match must not write back into it,
  // or the user's text would change while typing.
  EXPECT_EQ(app.phone.query, "ANN");
  ShownTexts shown;
  shown.of_frame(screen_, app);
  EXPECT_TRUE(shown.has("6 calls"));
  // Two of the six calls are Ann's, those of 27 and 23 May.
  EXPECT_EQ(shown.count_starting("Ann Lee"), 2u);
  EXPECT_FALSE(shown.has("MISS"));
  EXPECT_FALSE(shown.has("Bob@Example.COM"));
}

TEST_F(PhonePageTest, ABackupWithoutCallHistoryExplainsWhy) {
  write_backup(std::nullopt);
  App app = open_page(Section::Phone);
  // This also checks the state: a backup without the file counts as Loaded with no calls, not as
  // Failed.
  EXPECT_TRUE(loaded(app).empty());
  ShownTexts shown;
  shown.of_frame(screen_, app);
  EXPECT_TRUE(shown.has("Phone"));
  EXPECT_TRUE(shown.has("This backup does not contain call history."));
  EXPECT_TRUE(shown.has(kNotice));
  EXPECT_EQ(std::string_view(kNotice).size(), 229u);
  EXPECT_FALSE(shown.has("Export CSV\u2026"));
  EXPECT_FALSE(shown.has("0 calls"));
}

TEST_F(PhonePageTest, AHistoryWithoutItsTableSaysWhyItCannotBeRead) {
  TempDir tmp;
  // The file is a valid SQLite database, so the failure comes from the query for the missing table
  // and not from opening it.
  write_backup(fixture::sqlite_file(tmp / "calls.storedata", "CREATE TABLE ZOTHER (Z_PK INTEGER PRIMARY KEY);"));
  App app = open_page(Section::Phone);
  const auto* failed = std::get_if<CallHistory::Failed>(&app.phone.calls.value);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->error, "sqlite error: no such table: ZCALLRECORD");
  ShownTexts shown;
  shown.of_frame(screen_, app);
  EXPECT_TRUE(shown.has("Could not read call history: sqlite error: no such table: ZCALLRECORD"));
  EXPECT_FALSE(shown.has("Export CSV\u2026"));
  // Read once per opened backup: no temporary copy is left, and none is
  // made again.
  EXPECT_EQ(temp_.leftovers(), std::vector<std::string>{});
}

TEST_F(PhonePageTest, TheCsvHoldsEveryCallWhateverTheSearch) {
  write_calls();
  App app = open_page(Section::Phone);
  // No call matches this query, so an export that followed the filter would write no rows.
  app.phone.query = "nobody";
  TempDir out;
  dialogs_->folder_answers = {out.path()};
  ASSERT_TRUE(click_button(screen_, app, "phone-page", "Export CSV\u2026"));
  EXPECT_EQ(dialogs_->calls, std::vector<std::string>{"pick_folder:Export call history to"});
  const fs::path file = out.path() / "call-history.csv";
  EXPECT_EQ(app.status, fmt::format("Wrote 6 calls to {}", file.string()));
  // Durations are rounded here: 312.6 becomes 313, 59.9 becomes 60 and 0.4 becomes 0. The undated
  // call comes last with both dates empty, and its null duration is written as 0.
  EXPECT_THAT(csv_cells(file),
              ElementsAre(Row{"date_local", "date_utc", "type", "name", "number", "duration_secs", "service"},
                          Row{"2024-05-27 18:02:11", "2024-05-27T18:02:11Z", "Outgoing", "Ann Lee", "+15550100101",
                              "313", "Phone"},
                          Row{"2024-05-26 09:30:00", "2024-05-26T09:30:00Z", "Incoming", "John Smith, Jr.",
                              "john@example.com", "60", "FaceTime Audio"},
                          Row{"2024-05-25 23:59:00", "2024-05-25T23:59:00Z", "Missed", "", "+1 (555) 010-9999", "0",
                              "Phone"},
                          Row{"2024-05-24 12:00:00", "2024-05-24T12:00:00Z", "Incoming", "", "Bob@Example.COM", "0",
                              "com.apple.facetime"},
                          Row{"2024-05-23 07:05:00", "2024-05-23T07:05:00Z", "Incoming", "Ann Lee", "+15550100101",
                              "4503", "Phone"},
                          Row{"", "", "Incoming", "", "+15550100555", "0", "Phone"}));
  // Quoted only where a comma (or quote or line break) asks for it.
  const auto bytes = fixture::read_bytes(file);
  // csv_cells has already undone the quoting, so the raw text is needed to see where quotes were
  // written.
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_NE(text.find(",Incoming,\"John Smith, Jr.\",john@example.com,60,FaceTime Audio\n"), std::string::npos);
  EXPECT_NE(text.find("\n,,Incoming,,+15550100555,0,Phone\n"), std::string::npos);
}

TEST_F(PhonePageTest, AnEmptyHistoryWritesTheHeaderOnly) {
  write_backup(fixture::call_history_bytes({}));
  App app = open_page(Section::Phone);
  TempDir out;
  dialogs_->folder_answers = {out.path()};
  // Called directly instead of through the button, so the result does not depend on what the page
  // draws for an empty history.
  export_calls_csv(app);
  const fs::path file = out.path() / "call-history.csv";
  EXPECT_EQ(app.status, fmt::format("Wrote 0 calls to {}", file.string()));
  EXPECT_THAT(csv_cells(file),
              ElementsAre(Row{"date_local", "date_utc", "type", "name", "number", "duration_secs", "service"}));
}

TEST_F(PhonePageTest, AFailedOrCancelledExportIsReportedAndChangesNothing) {
  write_calls();
  App app = open_page(Section::Phone);
  // A marker value, so that a cancelled dialog can be told from one that clears or rewrites the
  // status.
  app.status = "before";
  dialogs_->folder_answers = {std::nullopt};
  export_calls_csv(app);
  EXPECT_EQ(app.status, "before");
  TempDir out;
  // This folder is never created. The export must not create it either, and the error names the
  // full path of the file, not just the folder.
  const fs::path gone = out.path() / "gone";
  dialogs_->folder_answers = {gone};
  export_calls_csv(app);
  EXPECT_EQ(app.status,
            fmt::format("Export failed: io error at {}: No such file or directory", (gone / "call-history.csv").string()));
  EXPECT_EQ(screen_.status_colour(app), widgets::kErrorColour);
  EXPECT_EQ(loaded(app).size(), 6u);
}

TEST_F(PhonePageTest, OnlyTheRowsInViewAreLaidOut) {
  std::vector<CallSpec> calls;
  for (int i = 0; i < 5000; ++i) {
    // Calls are one minute apart, so the highest number is the newest. The padding to seven digits
    // makes i = 4999 into +15550004999.
    calls.push_back({.address = fmt::format("+1555{:07}", i), .date = apple(2024, 1, 1) + i * 60.0});
  }
  write_backup(fixture::call_history_bytes(calls));
  App app = open_page(Section::Phone);
  ASSERT_EQ(loaded(app).size(), 5000u);
  ShownTexts shown;
  shown.of_frame(screen_, app);
  const size_t rows = shown.count_starting("IN ") / 2;  // each tag is measured, then drawn
  // The bounds are loose because the number of rows depends on the window's height; what matters
  // is that it stays far below 5000.
  EXPECT_GT(rows, 5u);
  EXPECT_LT(rows, 40u);
  ImGuiWindow* w = Screen::window_named_like("call-rows");
  ASSERT_NE(w, nullptr);
  // The scroll area must still be as tall as all the rows, at least 5000 * 26 = 130000 pixels, or
  // the later calls could not be reached.
  EXPECT_GE(w->ContentSize.y, 5000 * 26.0f);
  EXPECT_TRUE(shown.has("+15550004999"));  // the newest first
}

TEST_F(PhonePageTest, OpeningTheBackupAgainReadsTheHistoryAgain) {
  write_calls();
  App app = open_page(Section::Phone);
  app.phone.query = "ann";
  app.open_backup(0, std::nullopt);
  // Checked before any frame is drawn: open_backup only drops the old history and the search, and
  // the next frame reads the calls again.
  EXPECT_TRUE(std::holds_alternative<CallHistory::NotLoaded>(app.phone.calls.value));
  EXPECT_EQ(app.phone.query, "");
  screen_.frame(app);
  EXPECT_EQ(loaded(app).size(), 6u);
}

}  // namespace
}  // namespace qv::app
