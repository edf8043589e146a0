// The Backups page, drawn in real frames of the headless screen: the cards,
// the chosen card's highlight, the dashboard row under the list, the
// actions, and the size and card texts.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/app.h"
#include "fixture.h"
#include "fixture_gui.h"
#include "gui_test_support.h"
#include "page_test_support.h"
#include "platform/dialogs.h"
#include "views/backups.h"
#include "widgets/widgets.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
using fixture::TempDir;
using views::backups::format_size;

// The unit is chosen before rounding, so the rows sit on both sides of each step. 1536 / 1024
// gives 1.5 KB, and 1181116006 / 1024^3 gives about 1.1 GB. Bytes carry no decimal. UINT64_MAX
// rounds to 2^64, which divided by 2^40 is 2^24, or 16777216.0 TB.
TEST(FormatSize, BytesThenOneDecimalOfTheLargestUnitBelow1024) {
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},  // 1023.999… stays in KB and rounds up in the text
      {1048576, "1.0 MB"},
      {1181116006, "1.1 GB"},
      {1099511627776ull, "1.0 TB"},
      {1125899906842624ull, "1024.0 TB"},  // 1024^5: TB is the largest unit
      {UINT64_MAX, "16777216.0 TB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_size(bytes), text) << bytes;
}

TEST(BackupCard, TextLines) {
  fixture::ScopedEnv env;
  // Pins the time zone so the expected 5:05 PM, the 17:05 given below, does not depend on the zone
  // of the machine that runs the test.
  env.set("TZ", "UTC");
  BackupInfo info;
  info.device_name = "Ann's iPhone";
  info.product_type = "iPhone14,2";
  info.product_version = "17.2";
  info.size = 1536;
  info.date = Timestamp::from_civil(2024, 3, 9, 17, 5, 0);
  info.path = "/home/ann/Backup/00008030-001A";
  const auto lines = views::backups::backup_info_lines(info);
  EXPECT_EQ(lines.title, "Ann's iPhone  (iPhone14,2)");
  EXPECT_EQ(lines.details, "iOS 17.2  •  Not encrypted  •  1.5 KB");
  EXPECT_EQ(lines.date, "Last backup Saturday Mar 9, 2024 at 5:05 PM");
  EXPECT_EQ(lines.folder, "/home/ann/Backup/00008030-001A");

  // The same info is reused, so title and size stay as they were while the encryption word, the
  // date and the folder change.
  info.is_encrypted = true;
  // Without a date the line keeps its prefix, trailing blank included, as the expected "Last
  // backup " shows.
  info.date.reset();
  // The byte FF cannot occur in UTF-8, so the folder text must show U+FFFD (EF BF BD) in its
  // place. The literal is split before the c because c is a hex digit and would otherwise become
  // part of the \xff escape.
  info.path = fs::path(std::string("/home/ann/Backup/b\xff" "c"));
  const auto other = views::backups::backup_info_lines(info);
  EXPECT_EQ(other.details, "iOS 17.2  •  Encrypted  •  1.5 KB");
  EXPECT_EQ(other.date, "Last backup ");
  EXPECT_EQ(other.folder, "/home/ann/Backup/b\xEF\xBF\xBD" "c");
}

// Backups in the home folder's standard root, shown on the Backups page.
class BackupsPageTest : public GuiTest {
 protected:
  // "Ann's iPhone" (plain, newest, 6 conversations) and "Locked iPhone"
  // (encrypted, older).
  void write_two() {
    fixture::GuiBackupSpec ann;
    plain_ = fixture::write_gui_backup(root(), "ann", ann);
    fixture::GuiBackupSpec locked;
    locked.device_name = "Locked iPhone";
    locked.unique_id = "00008030-000B2C3D4E5F6071";
    // Earlier than the March 2024 date of the plain backup. The tests rely on that order: the
    // plain backup comes first in the list and is the one opened at the start.
    locked.date = Timestamp::from_civil(2023, 11, 2, 9, 30);
    locked.password = "pw";
    locked_ = fixture::write_gui_backup(root(), "locked", locked);
  }

  // A backup that opens but has no message database, so opening it fails.
  fs::path write_broken(const std::string& folder, const std::string& name, int year) {
    // A plain BackupSpec with no message database among its files. The folder name goes into the
    // unique id, so several broken backups stay distinct, and the year decides where the card
    // stands in the list.
    fixture::BackupSpec spec;
    spec.device_name = name;
    spec.unique_id = "00008030-" + folder;
    spec.date = Timestamp::from_civil(year, 1, 1);
    return fixture::write_backup(root(), folder, spec);
  }

  // Backups must be written before this call, because App::create finds them and tries to open the
  // newest. The frames drawn here give the page and its card list their windows, which the helpers
  // below look up by name.
  App shown_app() {
    App app = App::create();
    app.section = Section::Backups;
    screen_.frame(app, 2);
    return app;
  }

  // Finds a card by its folder, so tests need not hard-code the list order. ASSERT macros cannot
  // be used in a function that returns a value, so a missing backup is recorded as a failure and 0
  // is returned to let the caller go on.
  size_t index_of(const App& app, const fs::path& folder) {
    for (size_t i = 0; i < app.backups.size(); ++i) {
      if (app.backups[i].path == folder) return i;
    }
    ADD_FAILURE() << "no backup at " << folder;
    return 0;
  }

  // The highlighted cards, counted from the top of the list (0 for the
  // first card); the list's cards are the shapes at its left edge.
  std::vector<size_t> highlighted() {
    // Reads the shapes of the last drawn frame, so a frame must be drawn after a change before
    // this is called. Without a card list the result is empty, just as when no card is chosen.
    const ImGuiWindow* list = Screen::window_named_like("/backup-cards_");
    if (list == nullptr) return {};
    auto at_list = [&](ImVec2 p) { return std::abs(p.x - list->DC.CursorStartPos.x) <= 1.0f; };
    std::vector<float> cards;
    std::vector<float> chosen;
    for (ImVec2 p : fills_of(widgets::kPanelFill)) {
      if (at_list(p)) cards.push_back(p.y);
    }
    // A chosen card is filled in the selection colour instead of the panel colour, so it goes into
    // both lists. Left out of cards, it would have no position of its own and the cards below it
    // would count one too low.
    for (ImVec2 p : fills_of(widgets::kSelectionCard)) {
      if (at_list(p)) {
        cards.push_back(p.y);
        chosen.push_back(p.y);
      }
    }
    // The positions were gathered colour by colour, so they are sorted before counting. With panel
    // cards at 100 and 260 and the chosen one at 180, cards becomes 100, 180, 260 and the result
    // is 1. Exact float comparison works because both lists hold copies of the same value.
    std::sort(cards.begin(), cards.end());
    std::vector<size_t> out;
    for (float y : chosen) out.push_back(static_cast<size_t>(std::find(cards.begin(), cards.end(), y) - cards.begin()));
    return out;
  }

  // Draws a frame first, so that the list window and its ids match the current state. The result
  // is false when there is no list or the click does not succeed, so callers assert on it.
  bool click_card(App& app, int index) {
    screen_.frame(app);
    const ImGuiWindow* list = Screen::window_named_like("/backup-cards_");
    return list != nullptr && click_large(screen_, app, "/backup-cards_", id_in(list, index, "card"));
  }
  bool click_page_button(App& app, const char* label) {
    screen_.frame(app);
    const ImGuiWindow* page = Screen::window_named_like("/backups-page_");
    // A button's id is the hash of its label seeded with the id of its window, so the label must
    // match the drawn text exactly, ellipsis included.
    return page != nullptr && click_large(screen_, app, "/backups-page_", ImHashStr(label, 0, page->ID));
  }

  fs::path plain_, locked_;
  ShownTexts shown_;
};

TEST_F(BackupsPageTest, WithoutBackupsItSaysWhereItLooked) {
  App app = shown_app();
  const auto& texts = shown_.of_frame(screen_, app);
  for (const char* text : {"Backups", "Local iPhone and iPad backups found on this computer", "Rescan",
                           "Add backup folder…", "Back up this device now", "No backups found",
                           "Looked in the standard Apple Devices, iTunes and Finder backup folders."}) {
    EXPECT_NE(std::find(texts.begin(), texts.end(), text), texts.end()) << text;
  }
  shown_.of_frame(screen_, app);
  // The button belongs to the dashboard row, which needs a chosen backup.
  EXPECT_FALSE(shown_.has("Open backup folder"));
}

TEST_F(BackupsPageTest, ACardPerBackupTheOpenOneChosenWithItsCounts) {
  write_two();
  App app = shown_app();
  ASSERT_TRUE(app.loaded_backup);
  const auto& texts = shown_.of_frame(screen_, app);
  for (const std::string& text :
       {std::string("Ann's iPhone  (iPhone14,2)"), std::string("Locked iPhone  (iPhone14,2)"),
        std::string("Last backup Saturday Mar 9, 2024 at 5:05 PM"), std::string("Last backup Thursday Nov 2, 2023 at 9:30 AM"),
        plain_.string(), locked_.string(), std::string("Open backup folder")}) {
    EXPECT_NE(std::find(texts.begin(), texts.end(), text), texts.end()) << text;
  }
  // The file count is read from the open backup instead of being written here, so the test still
  // holds when the fixture gains files. The check for more than 2 rules out an empty or nearly
  // empty manifest.
  const int64_t files = *backup::count_files(app.loaded_backup->backup);
  EXPECT_GT(files, 2);
  EXPECT_NE(std::find(texts.begin(), texts.end(), views::backups::dashboard_counts(files, 6)), texts.end());
  // The check above uses dashboard_counts on both sides and would pass with any wording, so the
  // wording is compared here.
  EXPECT_EQ(views::backups::dashboard_counts(files, 6), fmt::format("{} files in manifest  •  6 conversations", files));
  EXPECT_EQ(highlighted(), std::vector<size_t>{0});
}

TEST_F(BackupsPageTest, ClickingTheEncryptedCardAsksForItsPasswordAndLeavesTheButtonAlone) {
  write_two();
  App app = shown_app();
  const size_t locked = index_of(app, locked_);
  ASSERT_TRUE(click_card(app, static_cast<int>(locked)));
  EXPECT_EQ(app.selected_backup, locked);
  EXPECT_FALSE(app.loaded_backup);
  ASSERT_TRUE(app.password_prompt);
  EXPECT_EQ(app.password_prompt->backup_path, locked_);

  const auto& texts = shown_.of_frame(screen_, app);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Open backup folder"), texts.end());
  // Waiting for a password is neither open nor failed: the card is chosen and the folder button is
  // there, but neither counts nor an error may be shown.
  for (const std::string& t : texts) {
    EXPECT_EQ(t.find("files in manifest"), std::string::npos) << t;
    EXPECT_EQ(t.find("Could not open"), std::string::npos) << t;
  }
  EXPECT_EQ(highlighted(), std::vector<size_t>{locked});
}

TEST_F(BackupsPageTest, WithNoneChosenNoCardIsHighlightedAndThereIsNoDashboard) {
  write_two();
  App app = shown_app();  // the plain one is newest, so open; then the locked one is picked and cancelled
  // Opening the encrypted backup without a password raises the prompt, and cancelling it leaves no
  // backup chosen, not even the one that was open before.
  app.open_backup(index_of(app, locked_), std::nullopt);
  app.cancel_password();
  shown_.of_frame(screen_, app);
  EXPECT_FALSE(shown_.has("Open backup folder"));
  EXPECT_TRUE(highlighted().empty());
  // highlighted() is also empty when the list is missing or the shape is not at its left edge, so
  // the colour is looked for in the whole frame too.
  EXPECT_EQ(fills_of(widgets::kSelectionCard).size(), 0u);
}

TEST_F(BackupsPageTest, AFailedOpenShowsItsErrorInTheDashboardWithoutCounts) {
  // 2025 is later than both dates in write_two, which puts this backup at index 0 and makes it the
  // one tried at the start.
  write_broken("broken", "Broken iPhone", 2025);
  write_two();
  App app = shown_app();  // the broken one is newest and fails to open
  ASSERT_EQ(app.selected_backup, 0u);
  ASSERT_FALSE(app.loaded_backup);
  ASSERT_TRUE(app.open_error);
  const auto& texts = shown_.of_frame(screen_, app);
  EXPECT_NE(std::find(texts.begin(), texts.end(), *app.open_error), texts.end());
  // rfind from position 0 can match at the very start and nowhere else, so this tests the prefix
  // and leaves the database's own message free.
  EXPECT_EQ(app.open_error->rfind("Could not open messages database: ", 0), 0u) << *app.open_error;
  for (const std::string& t : texts) EXPECT_EQ(t.find("files in manifest"), std::string::npos) << t;
  EXPECT_EQ(highlighted(), std::vector<size_t>{0});
  EXPECT_FALSE(fills_of(widgets::kErrorColour).empty());

  // A click on a card that opens clears the error; the counts follow.
  ASSERT_TRUE(click_card(app, static_cast<int>(index_of(app, plain_))));
  ASSERT_TRUE(app.loaded_backup);
  EXPECT_FALSE(app.open_error);
  EXPECT_EQ(highlighted(), std::vector<size_t>{index_of(app, plain_)});
}

TEST_F(BackupsPageTest, TheDashboardStaysInViewBelowManyCards) {
  // The years 2000 to 2013 give each backup its own date. None of them opens, yet the newest stays
  // chosen, so the dashboard row is still drawn.
  for (int i = 0; i < 14; ++i) write_broken(fmt::format("b{:02}", i), fmt::format("Phone {}", i), 2000 + i);
  App app = shown_app();
  ASSERT_EQ(app.backups.size(), 14u);
  const ImGuiWindow* list = Screen::window_named_like("/backup-cards_");
  const ImGuiWindow* page = Screen::window_named_like("/backups-page_");
  ASSERT_TRUE(list && page);
  EXPECT_GT(list->ScrollMax.y, 0.0f);  // the cards do not fit
  // The list ends above the lower edge of the page's visible area, which leaves room for the
  // dashboard row. The click below shows that the button can really be reached.
  EXPECT_LT(list->Pos.y + list->Size.y, page->InnerClipRect.Max.y);

  ScopedFakeDialogs dialogs;
  ASSERT_TRUE(click_page_button(app, "Open backup folder"));
}

TEST_F(BackupsPageTest, Actions) {
  write_two();
  TempDir extra;
  fixture::GuiBackupSpec third;
  third.device_name = "Extra iPad";
  third.unique_id = "00008030-000C";
  third.date = Timestamp::from_civil(2022, 1, 1);
  fixture::write_gui_backup(extra.path(), "extra", third);

  ScopedFakeDialogs fake;
  // The answers are used in order: the first folder dialog is cancelled, the second returns the
  // extra folder. That folder lies outside root(), so the first scan finds two backups and not
  // three.
  fake->folder_answers = {std::nullopt, extra.path()};
  App app = shown_app();

  ASSERT_TRUE(click_page_button(app, "Back up this device now"));
  const std::string phase2 =
      "Creating backups from a connected device arrives with device support (Phase 2). Use the Apple Devices app or "
      "Finder for now.";
  EXPECT_EQ(app.status, phase2);
  ASSERT_TRUE(click_page_button(app, "Back up this device now"));
  EXPECT_EQ(app.status, phase2);

  ASSERT_TRUE(click_page_button(app, "Add backup folder…"));  // cancelled
  EXPECT_TRUE(app.extra_backup_folders.empty());
  EXPECT_EQ(app.backups.size(), 2u);
  ASSERT_TRUE(click_page_button(app, "Add backup folder…"));
  EXPECT_EQ(app.extra_backup_folders, std::vector<fs::path>{extra.path()});
  EXPECT_EQ(app.backups.size(), 3u);
  EXPECT_EQ(app.status, "3 backups found");

  // Cleared because the expected text is the one already there; otherwise a Rescan that did
  // nothing would pass.
  app.status.clear();
  ASSERT_TRUE(click_page_button(app, "Rescan"));
  EXPECT_EQ(app.status, "3 backups found");

  ASSERT_TRUE(click_page_button(app, "Open backup folder"));
  // The plain backup is still the chosen one after a folder was added and the list scanned again,
  // so its folder is the one opened.
  EXPECT_EQ(fake->calls.back(), "open:" + plain_.string());
  // The cancelled dialog counts as well, hence two calls for one added folder.
  EXPECT_EQ(std::count(fake->calls.begin(), fake->calls.end(),
                       "pick_folder:Choose a folder that contains iPhone backups"),
            2);
}

}  // namespace
}  // namespace qv::app
