// The desktop program's App without a window (gui_test_support.h): start-up,
// opening backups, the password and export windows, the sidebar, the status
// bar and the shared widgets.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <fmt/format.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <functional>
#include <thread>

#include "app/app.h"
#include "app/dialogs.h"
#include "app/export_worker.h"
#include "app/fonts.h"
#include "app/section.h"
#include "app/sidebar.h"
#include "app/status_bar.h"
#include "app/window.h"
#include "assets/icon_png.h"
#include "fixture.h"
#include "fixture_gui.h"
#include "gui_test_support.h"
#include "platform/dialogs.h"
#include "qv/export_.h"
#include "qv/unicode.h"
#include "test_env.h"
#include "views/page_files.h"
#include "views/placeholder.h"
#include "widgets/widgets.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
using fixture::GuiBackupSpec;
using fixture::ScopedEnv;
using fixture::ScopedTempRoot;
using fixture::TempDir;

// Both write_two_backups and the tests that unlock the first backup use this constant. The text
// typed or passed must match the one the backup was written with, or the open ends in "Wrong
// password".
constexpr char kPassword[] = "quorvel-e2e";

// Two backups in the home folder's standard root.
class AppTest : public GuiTest {
 protected:
  // "Ann's iPhone" (encrypted, 2024) and "Work iPhone" (plain, 2023).
  void write_two_backups() {
    // Everything but the password keeps its default here, and the tests lean on those defaults:
    // the name "Ann's iPhone", six conversations, and a date later than the second backup's, which
    // puts this one at index 0.
    GuiBackupSpec ann;
    ann.password = kPassword;
    ann_ = fixture::write_gui_backup(root(), "ann", ann);
    GuiBackupSpec work;
    work.device_name = "Work iPhone";
    work.unique_id = "00008030-000B2C3D4E5F6071";
    // The 2023 date sorts this backup behind Ann's, so start-up picks the encrypted one. Its three
    // conversations, against Ann's six, let the status text tell which of the two was loaded.
    work.date = Timestamp::from_civil(2023, 11, 2, 9, 30);
    work.conversations = 3;
    work_ = fixture::write_gui_backup(root(), "work", work);
  }

  // Looks a backup up by its folder, because positions shift when a rescan finds a newer one. An
  // unknown folder records a failure and gives the list's size. The helper returns a value, so it
  // cannot stop the test with an ASSERT, and open_backup ignores an index past the list.
  size_t index_of(const App& app, const fs::path& folder) {
    for (size_t i = 0; i < app.backups.size(); ++i) {
      if (app.backups[i].path == folder) return i;
    }
    ADD_FAILURE() << "no backup at " << folder;
    return app.backups.size();
  }

  // Both stay empty until write_two_backups has run, so index_of finds nothing for them in a test
  // that skips it.
  fs::path ann_, work_;
};

// ---- Start-up ----------------------------------------------------------------

TEST_F(AppTest, WithoutBackupsNothingOpensAndTheMessagesPageSaysSo) {
  // App::create() goes through the whole start-up: it searches the root for backups and opens the
  // newest. Tests that need nothing but the state build a plain App instead and fill in its fields
  // by hand.
  App app = App::create();
  screen_.frame(app, 2);
  EXPECT_TRUE(app.backups.empty());
  EXPECT_FALSE(app.selected_backup);
  EXPECT_FALSE(app.loaded_backup);
  EXPECT_FALSE(app.password_prompt);
  EXPECT_EQ(app.status, "");
  EXPECT_EQ(app.section, Section::Messages);
  EXPECT_EQ(sidebar::chooser_text(app), "No backup found");
  EXPECT_FALSE(Screen::shows("Backup password"));
}

TEST_F(AppTest, OpensTheNewestBackupAndAsksForThePasswordOfAnEncryptedOne) {
  write_two_backups();
  App app = App::create();
  ASSERT_EQ(app.backups.size(), 2u);
  EXPECT_EQ(app.backups[0].device_name, "Ann's iPhone");
  // selected_backup is an optional, and an empty one compares unequal to 0, so this checks both
  // that something is selected and that it is the first entry. Selected does not mean loaded: an
  // encrypted backup stays selected while its password is asked for.
  EXPECT_EQ(app.selected_backup, 0u);
  EXPECT_FALSE(app.loaded_backup);
  ASSERT_TRUE(app.password_prompt);
  // The prompt remembers the folder, not an index. That is what lets unlock() and rescan_backups()
  // find the right backup after another one was opened or the list changed its order.
  EXPECT_EQ(app.password_prompt->backup_path, ann_);
  EXPECT_EQ(app.password_prompt->input, "");
  EXPECT_FALSE(app.password_prompt->error);
  EXPECT_EQ(sidebar::chooser_text(app), "Ann's iPhone  (encrypted)");
  screen_.frame(app);
  EXPECT_TRUE(Screen::shows("Backup password"));
}

// The spec sets no password, so create() can load the backup straight away. No frame is drawn in
// this test: the conversations and the status text must already be there when create() returns.
TEST_F(AppTest, APlainNewestBackupIsLoadedBeforeTheFirstFrame) {
  GuiBackupSpec spec;
  spec.device_name = "Work iPhone";
  fixture::write_gui_backup(root(), "work", spec);
  App app = App::create();
  ASSERT_TRUE(app.loaded_backup);
  EXPECT_EQ(app.loaded_backup->chats.size(), 6u);
  EXPECT_EQ(app.status, "Work iPhone: 6 conversations");
  EXPECT_FALSE(app.password);
  EXPECT_EQ(sidebar::chooser_text(app), "Work iPhone  (unencrypted)");
}

// ---- The password window, typed into ------------------------------------------

TEST_F(AppTest, AWrongPasswordAsksAgainAndTheRightOneLoadsTheBackup) {
  write_two_backups();
  {
    // The inner block ends App's life before the leftovers are checked again. While App lives, its
    // decrypted temporary files must exist; once it is destroyed they must be gone, and the last
    // line of the test could not see that with App still in scope.
    App app = App::create();
    screen_.frame(app, 2);  // the field takes the keyboard
    screen_.type(app, "not it");
    EXPECT_EQ(app.password_prompt->input, "not it");
    screen_.press_enter(app);
    ASSERT_TRUE(app.password_prompt);
    EXPECT_EQ(app.password_prompt->error, "Wrong password");
    // A rejected password must be wiped from the field. The next typing is added to what the field
    // holds, so without this the second try would send "not it" followed by the right password,
    // and fail too.
    EXPECT_EQ(app.password_prompt->input, "");
    EXPECT_FALSE(app.loaded_backup);
    // A wrong password is reported inside the prompt alone. open_error belongs to backups that
    // cannot be opened, and the Messages page shows it, so it has to stay empty while the user can
    // still try again.
    EXPECT_FALSE(app.open_error);
    EXPECT_FALSE(app.password);
    EXPECT_EQ(app.selected_backup, 0u);

    screen_.frame(app);
    screen_.type(app, kPassword);
    screen_.press_enter(app);
    EXPECT_FALSE(app.password_prompt);
    ASSERT_TRUE(app.loaded_backup);
    EXPECT_EQ(app.status, "Ann's iPhone: 6 conversations");
    EXPECT_EQ(app.password, kPassword);
    EXPECT_FALSE(Screen::shows("Backup password"));
    EXPECT_FALSE(temp_.leftovers().empty());  // the decrypted catalogue and messages
  }
  EXPECT_EQ(temp_.leftovers(), std::vector<std::string>{});  // dropping App removes them
}

// Enter in an untouched field sends an empty string, which takes the same path as any other wrong
// password: the prompt stays open and shows the error.
TEST_F(AppTest, AnEmptyPasswordIsTriedAndRejected) {
  write_two_backups();
  App app = App::create();
  screen_.frame(app, 2);
  screen_.press_enter(app);
  ASSERT_TRUE(app.password_prompt);
  EXPECT_EQ(app.password_prompt->error, "Wrong password");
}

TEST_F(AppTest, CancelLeavesNoBackupSelectedAndExportThenDoesNothing) {
  write_two_backups();
  App app = App::create();
  // Cancelling clears the selection as well as the prompt. Both backups are still in the list, yet
  // the chooser then shows the same text as with no backups, because that text depends on the
  // selection.
  app.cancel_password();
  EXPECT_FALSE(app.password_prompt);
  EXPECT_FALSE(app.selected_backup);
  EXPECT_EQ(sidebar::chooser_text(app), "No backup found");

  TempDir out;
  app.export_destination = out.path();
  // Set by hand so that the last check means something: a start that succeeds closes this window,
  // so finding it still open shows that start_export() went back before doing anything, even
  // though a destination was given.
  app.show_export_dialog = true;
  app.start_export();
  EXPECT_FALSE(app.export_state);
  EXPECT_TRUE(app.show_export_dialog);
}

TEST_F(AppTest, UnlockOpensTheBackupThePasswordWindowNames) {
  write_two_backups();
  App app = App::create();
  ASSERT_TRUE(app.password_prompt);
  // Another backup opened meanwhile leaves the window open for Ann's.
  app.open_backup(index_of(app, work_), std::nullopt);
  // At this point the plain backup is loaded and selected while the prompt still names Ann's. An
  // unlock() that went by the selection would open the wrong backup, which the three checks after
  // it would catch by folder, index and status.
  ASSERT_TRUE(app.loaded_backup);
  ASSERT_TRUE(app.password_prompt);
  app.password_prompt->input = kPassword;
  app.unlock();
  ASSERT_TRUE(app.loaded_backup);
  EXPECT_EQ(app.loaded_backup->backup.info.path, ann_);
  EXPECT_EQ(app.selected_backup, index_of(app, ann_));
  EXPECT_EQ(app.status, "Ann's iPhone: 6 conversations");
}

TEST_F(AppTest, PickingTheLoadedEncryptedBackupAgainAsksForItsPasswordAgain) {
  write_two_backups();
  App app = App::create();
  app.open_backup(0, kPassword);
  ASSERT_TRUE(app.loaded_backup);
  // Passing no password must not fall back on the one remembered from the open just before. The
  // loaded backup is dropped first and the prompt comes back without an error, since nothing has
  // been tried yet.
  app.open_backup(0, std::nullopt);
  EXPECT_FALSE(app.loaded_backup);
  ASSERT_TRUE(app.password_prompt);
  EXPECT_FALSE(app.password_prompt->error);
  EXPECT_EQ(app.password, kPassword);  // only a successful open changes it
}

// ---- Opening backups ------------------------------------------------------------

TEST_F(AppTest, AnIndexPastTheListChangesNothing) {
  write_two_backups();
  App app = App::create();
  // Start-up left Ann's backup selected with its prompt open. Cancelling empties both, so the
  // checks below can tell that the call set nothing. With two backups the valid indexes are 0 and
  // 1, which makes 2 the first one past the list.
  app.cancel_password();
  app.open_backup(2, std::nullopt);
  EXPECT_FALSE(app.selected_backup);
  EXPECT_FALSE(app.password_prompt);
  EXPECT_FALSE(app.loaded_backup);
}

TEST_F(AppTest, OpeningResetsThePerBackupStateAndKeepsTheRest) {
  write_two_backups();
  App app = App::create();
  const size_t work = index_of(app, work_);
  app.open_backup(work, std::nullopt);
  ASSERT_TRUE(app.loaded_backup);
  const int64_t chat = app.loaded_backup->chats.front().rowid;
  // Set by hand because select_conversation() loads the messages but leaves selected_chat to its
  // callers.
  app.selected_chat = chat;
  app.select_conversation(chat);
  // This has to follow select_conversation(), which clears the details when it loads another
  // conversation. Set earlier, the value would be lost before the reopening below is tested.
  app.details_message = 7;
  app.list_query = "ben";
  app.message_query = "cake";
  app.section = Section::Contacts;
  app.export_csv = true;
  app.contacts.query = "x";
  app.contacts.selected_contact = 1;
  app.phone.query = "y";
  app.recovered.filter = "z";
  app.extractor.domain_filter = "Home";
  app.extractor.selected_domain = "HomeDomain";
  // An empty list inside the optional means the domains were counted and none was found. Reopening
  // must turn it back into no value at all, so that counts of the earlier backup are not taken for
  // the new one's.
  app.extractor.domains = std::vector<DomainCount>{};

  // The same backup is opened again on purpose: the per-backup state must be reset by the opening
  // itself, not by a comparison that notices a different folder.
  app.open_backup(work, std::nullopt);
  EXPECT_FALSE(app.selected_chat);
  EXPECT_FALSE(app.loaded_chat);
  EXPECT_TRUE(app.messages.empty());
  EXPECT_EQ(app.contacts.query, "");
  EXPECT_FALSE(app.contacts.selected_contact);
  EXPECT_EQ(app.phone.query, "");
  EXPECT_EQ(app.recovered.filter, "");
  EXPECT_FALSE(app.recovered.items);
  EXPECT_EQ(app.extractor.domain_filter, "");
  EXPECT_FALSE(app.extractor.selected_domain);
  EXPECT_FALSE(app.extractor.domains);
  // Kept: the searches, the section, the export settings, the details panel.
  EXPECT_EQ(app.details_message, 7);
  EXPECT_EQ(app.list_query, "ben");
  EXPECT_EQ(app.message_query, "cake");
  EXPECT_EQ(app.section, Section::Contacts);
  EXPECT_TRUE(app.export_csv);
  EXPECT_EQ(app.status, "Work iPhone: 3 conversations");
}

TEST_F(AppTest, ABackupWithoutMessagesDatabaseIsSelectedButNotLoaded) {
  // BackupSpec, unlike GuiBackupSpec, writes a backup without a messages database here. The backup
  // itself opens and the messages step then fails, which tests the path where the work done so far
  // has to be given up again.
  fixture::BackupSpec spec;
  spec.device_name = "Empty";
  const fs::path folder = fixture::write_backup(root(), "empty", spec);
  App app = App::create();
  EXPECT_EQ(app.selected_backup, 0u);
  EXPECT_FALSE(app.loaded_backup);
  EXPECT_EQ(app.open_error, "Could not open messages database: file not found in backup: HomeDomain Library/SMS/sms.db");
  EXPECT_EQ(app.status, "");
  screen_.frame(app);  // the Messages page shows the error
  // Checked while App is still alive: a failed open must remove its temporary files at once and
  // not leave them for App's destructor.
  EXPECT_EQ(temp_.leftovers(), std::vector<std::string>{});
}

TEST_F(AppTest, ABackupThatDoesNotOpenShowsWhy) {
  GuiBackupSpec spec;
  const fs::path folder = fixture::write_gui_backup(root(), "broken", spec);
  App app = App::create();
  ASSERT_TRUE(app.loaded_backup);
  // The successful open at start-up wrote a status text. It is cleared here because a failed open
  // writes none, so the empty status at the end shows that the failure left it alone.
  app.status = "";
  // The file goes after the search for backups, so the list still holds the entry and index 0 is
  // valid. The failure then comes from opening the folder, not from the index check.
  fs::remove(folder / "Manifest.db");
  app.open_backup(0, std::nullopt);
  EXPECT_EQ(app.open_error, "Could not open backup: not a backup folder: " + folder.string());
  EXPECT_FALSE(app.loaded_backup);
  EXPECT_EQ(app.selected_backup, 0u);
  EXPECT_EQ(app.status, "");
  screen_.frame(app);  // the Messages page shows the error
}

TEST_F(AppTest, SelectingAConversationLoadsItsMessagesOnce) {
  write_two_backups();
  App app = App::create();
  app.open_backup(index_of(app, work_), std::nullopt);
  ASSERT_TRUE(app.loaded_backup);
  const int64_t chat = app.loaded_backup->chats.back().rowid;
  app.select_conversation(chat);
  EXPECT_EQ(app.loaded_chat, chat);
  EXPECT_EQ(app.messages.size(), 12u);
  EXPECT_FALSE(app.selected_chat);  // the callers set it
  // Serves as a marker: loading a conversation clears this field, so if the 3 survives the next
  // call, the messages were kept and not read again. The call after that, with another
  // conversation, must clear it.
  app.details_message = 3;
  app.select_conversation(chat);  // the same one: kept as it is
  EXPECT_EQ(app.details_message, 3);
  app.select_conversation(app.loaded_backup->chats.front().rowid);
  EXPECT_FALSE(app.details_message);
}

TEST_F(AppTest, SelectingWithoutABackupDoesNothing) {
  App app;
  app.select_conversation(1);
  EXPECT_FALSE(app.loaded_chat);
}

// ---- Rescanning -------------------------------------------------------------------

TEST_F(AppTest, RescanKeepsTheSelectionOnTheLoadedBackupWhenTheListReorders) {
  write_two_backups();
  App app = App::create();
  app.open_backup(index_of(app, work_), std::nullopt);
  ASSERT_EQ(app.selected_backup, 1u);

  GuiBackupSpec newer;
  newer.device_name = "New iPad";
  newer.unique_id = "00008027-000C3D4E5F607182";
  // The 2025 date puts this backup ahead of the other two, so the loaded one moves from index 1 to
  // index 2. Were the old index kept, the selection would silently point at Ann's backup.
  newer.date = Timestamp::from_civil(2025, 1, 1);
  fixture::write_gui_backup(root(), "newer", newer);
  // Ann's password prompt is still open from start-up while the plain backup is loaded. The rescan
  // must follow the loaded backup here; the prompt decides when nothing is loaded, as the next
  // test shows.
  app.rescan_backups();
  ASSERT_EQ(app.backups.size(), 3u);
  EXPECT_EQ(app.backups[0].device_name, "New iPad");
  EXPECT_EQ(app.selected_backup, 2u);
  EXPECT_EQ(app.selected_backup_info()->path, work_);
  EXPECT_TRUE(app.loaded_backup);
  EXPECT_EQ(app.status, "3 backups found");

  // An export now works on the backup that is loaded and chosen.
  TempDir out;
  app.export_destination = out.path();
  app.start_export();
  ASSERT_TRUE(app.export_state);
  // No frames are drawn here, so the loop has to drain the events itself. running() turns false
  // when the final event has been taken from the channel, not at the moment the worker ends;
  // without the drain the loop would never finish.
  while (app.export_state->running()) {
    app.drain_export_events();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(app.export_state->result->has_value());
  // No conversation is selected, so the job covers all three of the plain backup. A job that ran
  // on Ann's backup would count six.
  EXPECT_EQ((*app.export_state->result)->chats, 3u);
}

TEST_F(AppTest, RescanFollowsThePasswordWindowsBackup) {
  write_two_backups();
  App app = App::create();
  ASSERT_TRUE(app.password_prompt);
  GuiBackupSpec newer;
  newer.device_name = "New iPad";
  newer.unique_id = "00008027-000C3D4E5F607182";
  newer.date = Timestamp::from_civil(2025, 1, 1);
  fixture::write_gui_backup(root(), "newer", newer);
  // Nothing is loaded while the prompt waits, so the rescan takes the prompt's folder to find the
  // selection again. Ann's backup has moved from index 0 to index 1, and the chooser must still
  // name it.
  app.rescan_backups();
  EXPECT_EQ(app.selected_backup, index_of(app, ann_));
  EXPECT_EQ(sidebar::chooser_text(app), "Ann's iPhone  (encrypted)");
}

TEST_F(AppTest, RescanClearsTheSelectionWhenItsFolderIsGone) {
  write_two_backups();
  App app = App::create();
  // The prompt has to go first. A rescan follows an open prompt's backup, and Ann's folder still
  // exists, so the selection would land there instead of being cleared.
  app.cancel_password();
  app.open_backup(index_of(app, work_), std::nullopt);
  app.loaded_backup.reset();  // as after a failed open: selected, not loaded
  fs::remove_all(work_);
  app.rescan_backups();
  EXPECT_FALSE(app.selected_backup);
  EXPECT_EQ(app.status, "1 backups found");
}

TEST_F(AppTest, AddedFoldersAreSearchedToo) {
  TempDir elsewhere;
  GuiBackupSpec spec;
  spec.device_name = "Old iPhone";
  fixture::write_gui_backup(elsewhere.path(), "old", spec);
  App app = App::create();
  EXPECT_TRUE(app.backups.empty());
  // The folder lies outside the standard root, which is why start-up found nothing. Unlike
  // start-up, the rescan just lists the backup it finds: the selection stays empty and nothing is
  // opened.
  app.extra_backup_folders.push_back(elsewhere.path());
  app.rescan_backups();
  ASSERT_EQ(app.backups.size(), 1u);
  EXPECT_EQ(app.backups[0].device_name, "Old iPhone");
  EXPECT_FALSE(app.selected_backup);
  EXPECT_EQ(app.status, "1 backups found");
}

// ---- Export -------------------------------------------------------------------------

TEST_F(AppTest, TheJobTakesTheWindowsSettings) {
  App app;
  // With no format ticked the job falls back to HTML instead of exporting nothing. The checks that
  // follow also fix the order of the formats as HTML, text, CSV, JSON, whichever was ticked first.
  app.export_html = false;
  EXPECT_EQ(app.export_job_options().formats, std::vector{export_::ExportFormat::Html});  // none ticked
  app.export_json = app.export_text = true;
  EXPECT_EQ(app.export_job_options().formats,
            (std::vector{export_::ExportFormat::Text, export_::ExportFormat::Json}));
  app.export_html = app.export_csv = true;
  EXPECT_EQ(app.export_job_options().formats,
            (std::vector{export_::ExportFormat::Html, export_::ExportFormat::Text, export_::ExportFormat::Csv,
                         export_::ExportFormat::Json}));

  // An empty chat_ids list stands for all conversations. It comes out both when none is selected
  // and when "all" is ticked, and the tick wins over a selected conversation.
  EXPECT_TRUE(app.export_job_options().chat_ids.empty());  // no conversation selected
  app.selected_chat = 42;
  EXPECT_EQ(app.export_job_options().chat_ids, std::vector<int64_t>{42});
  app.export_all_chats = true;
  EXPECT_TRUE(app.export_job_options().chat_ids.empty());

  app.message_query = "  Cake ";
  EXPECT_FALSE(app.export_job_options().query);  // not ticked
  app.export_only_matching = true;
  EXPECT_EQ(app.export_job_options().query, "  Cake ");  // as typed; the driver trims
  // The label shows the query trimmed while the job carries it untouched, so the two differ on
  // purpose: "  Cake " in the job is "Cake" on screen.
  EXPECT_EQ(dialogs::only_matching_text(app), "Only messages matching \"Cake\"");
  app.message_query = " \t ";
  EXPECT_FALSE(app.export_job_options().query);  // ticked but blank: no effect

  app.me_label = "Ann";
  app.export_include_attachments = false;
  const auto o = app.export_job_options();
  EXPECT_EQ(o.me_label, "Ann");
  EXPECT_FALSE(o.include_attachments);
  EXPECT_TRUE(o.skip_empty_chats);
}

TEST_F(AppTest, TheSameDayInFromAndToCoversThatWholeDay) {
  App app;
  app.export_date_from = "2024-03-09";
  app.export_date_to = " 2024-03-09 ";
  const auto o = app.export_job_options();
  // The expected times are in UTC, so they match where the local zone is UTC. The upper bound is
  // the last nanosecond of the day, not the next midnight, so a bound taken as inclusive keeps the
  // whole day and nothing of the next.
  EXPECT_EQ(o.date_from, Timestamp::from_civil(2024, 3, 9));
  EXPECT_EQ(o.date_to, Timestamp::from_civil(2024, 3, 9, 23, 59, 59, 999'999'999));
  app.export_date_from = "2024/03/09";
  // Text that is not a date gives no bound, so the job would run without a lower limit; it is not
  // treated as an error here.
  EXPECT_FALSE(app.export_job_options().date_from);
}

TEST_F(AppTest, AnExportRunsOnTheWorkerAndTheStatusBarFollowsIt) {
  write_two_backups();
  App app = App::create();
  app.open_backup(index_of(app, ann_), kPassword);
  ASSERT_TRUE(app.loaded_backup);
  screen_.frame(app);
  // repaint_within() is an optional number of seconds. It is empty until an export exists, so an
  // idle program asks for no timed redraws. Once export_state is set it stays at 0.1, after the
  // export has finished too.
  EXPECT_FALSE(app.repaint_within());  // no periodic redraw before any export
  EXPECT_FALSE(export_status(app));

  TempDir out;
  app.export_destination = out.path() / "export";
  app.export_csv = true;
  // The oldest conversation, which holds the photo.
  app.selected_chat = app.loaded_backup->chats.back().rowid;
  app.show_export_dialog = true;
  screen_.frame(app);
  EXPECT_TRUE(Screen::shows("Export conversation"));
  app.start_export();
  EXPECT_FALSE(app.show_export_dialog);
  ASSERT_TRUE(app.export_state);
  // Before the first event: an empty bar and zeros.
  {
    // A second App sits on a channel on which nothing was sent. Its total is 0, and the fraction
    // must come out as 0 and not as the result of dividing by zero. It counts as running because
    // no final event has been read.
    App snapshot;
    snapshot.export_state.emplace(export_::make_export_channel().second);
    const auto s = export_status(snapshot);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->running);
    EXPECT_EQ(s->fraction, 0.0f);
    EXPECT_EQ(s->text, "Exporting 0/0: ");
  }
  // Drawing a frame also drains the worker's events, so the frames are what moves export_state on
  // until the final event clears running().
  ASSERT_TRUE(screen_.frames_while(app, [&] { return app.export_state->running(); }));
  ASSERT_FALSE(app.export_state->running());
  EXPECT_EQ(app.repaint_within(), 0.1);
  EXPECT_EQ(app.export_state->current, 1u);
  EXPECT_EQ(app.export_state->total, 1u);
  const auto s = export_status(app);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->running);
  EXPECT_EQ(s->text, "Export done: 1 chats, 12 messages, 1 attachments");
  EXPECT_EQ(s->colour, widgets::kSuccessColour);
  EXPECT_TRUE(fs::exists(out.path() / "export" / "index.html"));
  EXPECT_TRUE(fs::exists(out.path() / "export" / "all-messages.csv"));
  EXPECT_EQ(app.status, "Ann's iPhone: 6 conversations");  // both are shown, the status first
  screen_.frame(app);
  EXPECT_EQ(app.repaint_within(), 0.1);  // from the first export on, for the rest of the run
}

TEST_F(AppTest, AFailedExportShowsItsErrorInTheStatusBar) {
  write_two_backups();
  App app = App::create();
  app.open_backup(index_of(app, work_), std::nullopt);
  TempDir out;
  // A regular file stands where the export needs a folder, so creating "export" below it fails for
  // any user. Taking away write permission would not do: root could still write there, and the
  // test would then depend on who runs it.
  fixture::write_bytes(out.path() / "a-file", fixture::to_bytes("x"));
  app.export_destination = out.path() / "a-file" / "export";
  app.start_export();
  ASSERT_TRUE(screen_.frames_while(app, [&] { return app.export_state->running(); }));
  const auto s = export_status(app);
  ASSERT_TRUE(s);
  // Just the beginning is compared, because the rest holds the path of a temporary folder that
  // differs from run to run.
  EXPECT_TRUE(s->text.starts_with("Export failed: io error at ")) << s->text;
  EXPECT_EQ(s->colour, widgets::kErrorColour);
}

TEST_F(AppTest, ProgressEventsFillTheBar) {
  App app;
  auto [sender, receiver] = export_::make_export_channel();
  app.export_state.emplace(std::move(receiver));
  sender.send({export_::ExportEvent::Progress{"Ben", 1, 3}});
  // Both events are queued before the frame, which must drain the whole queue: the bar shows the
  // latest state, 2 of 3, and the first event is not seen on screen.
  sender.send({export_::ExportEvent::Progress{"Family", 2, 3}});
  screen_.frame(app);
  auto s = export_status(app);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->running);
  EXPECT_FLOAT_EQ(s->fraction, 2.0f / 3.0f);
  EXPECT_EQ(s->text, "Exporting 2/3: Family");

  sender.send({export_::ExportEvent::Finished{export_::ExportSummary{}}});
  screen_.frame(app);
  s = export_status(app);
  EXPECT_EQ(s->text, "Export done: 0 chats, 0 messages, 0 attachments");

  // The next export replaces the shown result.
  auto [sender2, receiver2] = export_::make_export_channel();
  app.export_state.emplace(std::move(receiver2));
  sender2.send({export_::ExportEvent::Finished{std::unexpected<std::string>("wrong backup password")}});
  { auto gone = std::move(sender2); }
  // The second sender is already gone when this frame drains the channel. The final event it had
  // queued must still be delivered, or the status bar would miss the reason for the failure.
  screen_.frame(app);
  EXPECT_EQ(export_status(app)->text, "Export failed: wrong backup password");
}

TEST_F(AppTest, ABarNeverOverflows) {
  App app;
  auto [sender, receiver] = export_::make_export_channel();
  app.export_state.emplace(std::move(receiver));
  // Five of three would give a fraction of about 1.67; the bar must stop at 1. Draining directly
  // is enough here, since no drawing is tested.
  sender.send({export_::ExportEvent::Progress{"x", 5, 3}});
  app.drain_export_events();
  EXPECT_EQ(export_status(app)->fraction, 1.0f);
}

// ---- The status bar's long texts ---------------------------------------------------------

// The glyphs one window drew in one colour in the last frame: how many
// (a quad each; blanks draw none), the box around them, and whether an
// ellipsis is among them.
struct Glyphs {
  size_t count = 0;
  // The box starts inside out, with its minimum above its maximum, so the first point added
  // becomes both corners. With no glyphs it stays that way, and its centre and edges mean nothing;
  // check count before using it.
  ImRect box{FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX};
  bool ellipsis = false;
};

// Reads the text back from the vertices of the window's draw list. Shapes filled with a plain
// colour sample the font texture's white pixel, so skipping that coordinate and all other colours
// leaves the glyphs of one text. Tests can therefore tell two texts in one window apart by their
// colour alone.
Glyphs glyphs_of(const char* window, ImU32 colour) {
  Glyphs g;
  const ImGuiWindow* w = ImGui::FindWindowByName(window);
  // ImGui keeps windows it has seen before, so finding one by name does not mean it was drawn. An
  // inactive window counts as having no glyphs; otherwise a closed tooltip would still be read
  // from its old vertices.
  if (w == nullptr || !w->Active) return g;
  const ImVec2 white = GImGui->DrawListSharedData.TexUvWhitePixel;
  const ImFontGlyph* dots = widgets::font(widgets::TextStyle::Small)->FindGlyphNoFallback(0x2026);
  size_t vertices = 0;
  for (const ImDrawVert& v : w->DrawList->VtxBuffer) {
    if ((v.uv.x == white.x && v.uv.y == white.y) || v.col != colour) continue;
    ++vertices;
    g.box.Add(v.pos);
    // A glyph is recognised by the texture coordinate of its upper left corner, which one of its
    // four vertices carries. The lookup has no fallback, so a font without an ellipsis gives null
    // and cannot match the glyph drawn in place of missing ones.
    if (dots != nullptr && v.uv.x == dots->U0 && v.uv.y == dots->V0) g.ellipsis = true;
  }
  g.count = vertices / 4;
  return g;
}

// Counts what glyphs_of() would count for the same text drawn whole: one quad for each character
// except the blanks. It goes byte by byte, so it holds for ASCII alone; a letter of two bytes
// would count twice.
size_t visible_characters(std::string_view ascii) {
  return static_cast<size_t>(std::count_if(ascii.begin(), ascii.end(), [](char c) { return c != ' '; }));
}

// A status text too long for the bar is cut where the bar ends, and the
// pointer on it shows the whole of it in a tooltip inside the window; a
// short one is whole and shows none.  Beside a running export, both texts
// give way and each shows itself whole under the pointer.
TEST_F(AppTest, ACutStatusShowsItsWholeTextUnderThePointer) {
  const std::string long_failure =
      "Extract failed: io error at /home/ann/Documents/Exports from the phone/2024/Holidays and trips/Spain and "
      "the United Kingdom/Before the flight home/Library/Preferences/com.apple.preferences.plist: Permission denied";
  const std::string short_failure = "Extract failed: io error at /tmp/x: Permission denied";
  const std::string long_chat = "Wednesday Wanderers Mountain Club and the friends of the valley walking group";
  const struct {
    float width, height;
  } sizes[] = {{960, 600}, {1280, 820}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(fmt::format("{}x{}", size.width, size.height));
    ImGui::GetIO().DisplaySize = ImVec2(size.width, size.height);
    ImGuiIO& io = ImGui::GetIO();
    // The pointer on the middle of one text for two frames (a tooltip is
    // measured in its first); the tooltip's glyphs, none without one.
    const auto hover = [&](App& app, const Glyphs& text) {
      io.MousePos = text.box.GetCenter();
      screen_.frame(app, 2);
      Glyphs tip = glyphs_of("##Tooltip_00", widgets::kTextColour);
      // Moving the pointer off the window keeps the tooltip from showing up in later frames, where
      // its glyphs would be taken for those of the next text.
      io.MousePos = ImVec2(-1, -1);
      if (tip.count > 0) {
        EXPECT_GE(tip.box.Min.x, 0.0f);
        EXPECT_LE(tip.box.Max.x, size.width);
        EXPECT_GE(tip.box.Min.y, 0.0f);
        EXPECT_LE(tip.box.Max.y, size.height);
      }
      return tip.count;
    };

    App app;
    app.report_failure(long_failure);
    screen_.frame(app, 2);
    const ImGuiWindow* bar = ImGui::FindWindowByName("##status");
    ASSERT_NE(bar, nullptr);
    Glyphs shown = glyphs_of("##status", widgets::kErrorColour);
    EXPECT_TRUE(shown.ellipsis);
    // The cut text gains an ellipsis, which is a glyph too, yet it must still have fewer glyphs
    // than the whole text. The tooltip check below asks for exactly as many as the whole text has.
    EXPECT_LT(shown.count, visible_characters(long_failure));
    EXPECT_LE(shown.box.Max.x, bar->InnerClipRect.Max.x);
    EXPECT_EQ(hover(app, shown), visible_characters(long_failure));

    app.report_failure(short_failure);
    screen_.frame(app);
    shown = glyphs_of("##status", widgets::kErrorColour);
    EXPECT_FALSE(shown.ellipsis);
    EXPECT_EQ(shown.count, visible_characters(short_failure));
    EXPECT_EQ(hover(app, shown), 0u);

    // A running export beside the long failure.
    app.report_failure(long_failure);
    auto [sender, receiver] = export_::make_export_channel();
    app.export_state.emplace(std::move(receiver));
    sender.send({export_::ExportEvent::Progress{long_chat, 2, 3}});
    screen_.frame(app, 2);
    const std::string exporting = "Exporting 2/3: " + long_chat;
    // The failure is drawn in the error colour and the export's progress in the text colour, so
    // the two calls separate the texts although both are in one window. The failure must end left
    // of where the progress begins.
    shown = glyphs_of("##status", widgets::kErrorColour);
    const Glyphs beside = glyphs_of("##status", widgets::kTextColour);
    EXPECT_TRUE(shown.ellipsis);
    EXPECT_TRUE(beside.ellipsis);
    EXPECT_LT(shown.box.Max.x, beside.box.Min.x);
    EXPECT_LE(beside.box.Max.x, bar->InnerClipRect.Max.x);
    EXPECT_EQ(hover(app, shown), visible_characters(long_failure));
    EXPECT_EQ(hover(app, beside), visible_characters(exporting));
  }
}

TEST_F(AppTest, PasswordAndExportWindowsCanShowTogether) {
  write_two_backups();
  App app = App::create();
  app.show_export_dialog = true;
  app.export_all_chats = true;
  screen_.frame(app);
  EXPECT_TRUE(Screen::shows("Backup password"));
  EXPECT_TRUE(Screen::shows("Export all conversations"));
  app.cancel_password();
  screen_.frame(app);
  EXPECT_FALSE(Screen::shows("Backup password"));
}

// ---- The date bounds of the export window ---------------------------------------------

struct BoundCase {
  const char* tz;
  const char* text;
  bool end;
  std::optional<Timestamp> expected;
};

// Berlin is two hours ahead in July, so 1 July starts at 22:00 UTC on 30 June. The last Santiago
// case rules out working out a day's end as the next midnight less one nanosecond: 7 September
// ends normally at 03:59:59 UTC, although the midnight after it does not exist.
TEST(ParseDateBound, ReadsALocalDay) {
  const BoundCase cases[] = {
      {"UTC", "2024-03-09", false, Timestamp::from_civil(2024, 3, 9)},
      {"UTC", "2024-03-09", true, Timestamp::from_civil(2024, 3, 9, 23, 59, 59, 999'999'999)},
      {"UTC", " \t2024-03-09 ", false, Timestamp::from_civil(2024, 3, 9)},
      {"Europe/Berlin", "2024-07-01", false, Timestamp::from_civil(2024, 6, 30, 22)},
      {"Europe/Berlin", "2024-07-01", true, Timestamp::from_civil(2024, 7, 1, 21, 59, 59, 999'999'999)},
      {"UTC", "2024/03/09", false, std::nullopt},
      {"UTC", "2024-02-30", false, std::nullopt},
      {"UTC", "2024-03-09x", false, std::nullopt},
      {"UTC", "2024-03-", false, std::nullopt},
      {"UTC", "2024-3-9", false, Timestamp::from_civil(2024, 3, 9)},
      {"UTC", "20245-03-09", false, std::nullopt},
      {"UTC", "", true, std::nullopt},
      // Santiago moves its clocks at midnight: 2024-09-08 00:00 never
      // happens, and 2024-04-06 23:59:59 happens twice.
      {"America/Santiago", "2024-09-08", false, std::nullopt},
      {"America/Santiago", "2024-04-06", true, std::nullopt},
      {"America/Santiago", "2024-09-07", true, Timestamp::from_civil(2024, 9, 8, 3, 59, 59, 999'999'999)},
  };
  for (const BoundCase& c : cases) {
    ScopedEnv env;
    env.set("TZ", c.tz);
    EXPECT_EQ(parse_date_bound(c.text, c.end), c.expected) << c.tz << " \"" << c.text << "\" end=" << c.end;
  }
}

TEST(ParseDateBound, TheEndOfADayTakesAMessageInItsLastSecond) {
  ScopedEnv env;
  env.set("TZ", "UTC");
  const auto end = parse_date_bound("2024-03-09", true);
  ASSERT_TRUE(end);
  // A message sent 0.4 seconds into the last second still belongs to the day. An end bound of
  // 23:59:59 exactly would leave it out.
  EXPECT_LE(*Timestamp::from_civil(2024, 3, 9, 23, 59, 59, 400'000'000), *end);
  EXPECT_LT(*end, *Timestamp::from_civil(2024, 3, 10));
}

// ---- Sidebar, sections, pages -----------------------------------------------------------

TEST(Sections, LabelsLettersColoursAndGroups) {
  std::string backup_data, device;
  // Builds one string for each group in the order of all_sections(), so the two comparisons fix
  // the letters, the grouping and the order together. A new or moved section changes one of the
  // strings.
  for (Section s : all_sections()) (needs_device(s) ? device : backup_data) += std::string(letter(s));
  EXPECT_EQ(backup_data, "BMRWPCDNVSIX");
  EXPECT_EQ(device, "FAQG");
  EXPECT_EQ(label(Section::BackupExtractor), "Backup Extractor");
  EXPECT_EQ(label(Section::IosManagement), "iOS Management");
  EXPECT_EQ(label(Section::VoiceMemos), "Voice Memos");
  EXPECT_EQ(colour(Section::Safari), colour(Section::Apps));
  EXPECT_EQ(colour(Section::Backups), colour(Section::IosManagement));
  EXPECT_EQ(colour(Section::Contacts), (Rgb{162, 132, 94}));
}

TEST(Sidebar, ABackupWithoutDateEndsItsRowInADash) {
  BackupInfo info;
  info.device_name = "Ann's iPhone";
  EXPECT_EQ(sidebar::backup_row_text(info), "Ann's iPhone - ");
  ScopedEnv env;
  env.set("TZ", "UTC");
  info.date = Timestamp::from_civil(2024, 3, 9, 17, 5, 42);
  EXPECT_EQ(sidebar::backup_row_text(info), "Ann's iPhone - 2024-03-09 17:05");
}

TEST(Sidebar, AStaleSelectionReadsNoBackupFound) {
  App app;
  app.backups.resize(1);
  // With one backup, index 1 is the first past the end. Both functions must check the index
  // against the list and not merely whether a selection exists.
  app.selected_backup = 1;
  EXPECT_EQ(sidebar::chooser_text(app), "No backup found");
  EXPECT_EQ(app.selected_backup_info(), nullptr);
}

// A navigation row's ImGui ID inside the sidebar.
std::function<ImGuiID()> nav_row(Section s) {
  return [s] {
    ImGui::PushID(static_cast<int>(s));
    const ImGuiID id = ImGui::GetID("nav");
    ImGui::PopID();
    return id;
  };
}

TEST_F(AppTest, ClickingANavigationRowShowsThatSection) {
  App app;
  screen_.frame(app);
  ASSERT_TRUE(screen_.click(app, "##sidebar", nav_row(Section::WhatsApp)));
  EXPECT_EQ(app.section, Section::WhatsApp);
  // A second click on the section already shown must leave it shown: the rows choose and do not
  // toggle.
  ASSERT_TRUE(screen_.click(app, "##sidebar", nav_row(Section::WhatsApp)));
  EXPECT_EQ(app.section, Section::WhatsApp);
  ASSERT_TRUE(screen_.click(app, "##sidebar", nav_row(Section::IosManagement)));
  EXPECT_EQ(app.section, Section::IosManagement);
}

TEST_F(AppTest, AtTheSmallestWindowTheSidebarScrollsToEveryRowAndTheVersion) {
  App app;
  screen_.frame(app, 2);
  const ImGuiWindow* sidebar = ImGui::FindWindowByName("##sidebar");
  ASSERT_NE(sidebar, nullptr);
  EXPECT_EQ(sidebar->ScrollMax.y, 0.0f);  // the start size shows it whole

  ImGui::GetIO().DisplaySize = ImVec2(960, 600);
  // ImGui works out the scroll range from the content size measured in the frame before, so the
  // new window height shows in ScrollMax after a second frame.
  screen_.frame(app, 2);
  ASSERT_GT(sidebar->ScrollMax.y, 0.0f);
  // The last rows are out of view, so no pointer reaches them ...
  EXPECT_FALSE(screen_.click(app, "##sidebar", nav_row(Section::IosManagement)));
  // ... until the wheel scrolls the sidebar to its end.
  ImGuiIO& io = ImGui::GetIO();
  // The wheel scrolls the window under the pointer, so the pointer has to rest on the sidebar
  // first. The wheel value is set anew in each round because ImGui clears it at the end of a
  // frame.
  io.MousePos = ImVec2(100, 300);
  for (int i = 0; i < 10; ++i) {
    io.MouseWheel = -1.0f;
    screen_.frame(app);
  }
  io.MousePos = ImVec2(-1, -1);
  screen_.frame(app);
  EXPECT_EQ(sidebar->Scroll.y, sidebar->ScrollMax.y);
  ASSERT_TRUE(screen_.click(app, "##sidebar", nav_row(Section::BackupExtractor)));
  EXPECT_EQ(app.section, Section::BackupExtractor);
  ASSERT_TRUE(screen_.click(app, "##sidebar", nav_row(Section::IosManagement)));
  EXPECT_EQ(app.section, Section::IosManagement);
  // The version label ends inside the view, 4 points above the margin.
  EXPECT_LE(sidebar->ContentSize.y + sidebar->WindowPadding.y * 2.0f - sidebar->Scroll.y, 600.0f);
}

// One unit per character.
float characters(std::string_view t) {
  float n = 0;
  for (size_t i = 0; i < t.size();) {
    unicode::next_code_point(t, i);
    ++n;
  }
  return n;
}

TEST(Sidebar, AChooserTextTooLongLosesTheEndOfTheNameNotTheMark) {
  App app;
  app.backups.resize(1);
  app.backups[0].device_name = "Sample iPhone (encrypted)";
  app.backups[0].is_encrypted = true;
  app.selected_backup = 0;
  const std::string full = "Sample iPhone (encrypted)  (encrypted)";
  EXPECT_EQ(sidebar::fitted_chooser_text(app, 100, characters), full);
  EXPECT_EQ(sidebar::fitted_chooser_text(app, characters(full), characters), full);
  // The full text is 38 wide. At 37, the ellipsis, two blanks and the mark take 14, which leaves
  // 23 for the name: "Sample iPhone (encrypte". The name itself ends in "(encrypted)" to show that
  // the cut falls on the name and leaves the real mark whole.
  EXPECT_EQ(sidebar::fitted_chooser_text(app, characters(full) - 1, characters), "Sample iPhone (encrypte…  (encrypted)");
  // Blanks before the ellipsis go; a name too long for anything keeps the mark.
  EXPECT_EQ(sidebar::fitted_chooser_text(app, 21, characters), "Sample…  (encrypted)");
  // Of 22, the name gets 8 characters, "Sample i". One less gives "Sample " with a trailing blank,
  // which is dropped, so the result at 21 is one narrower than it could be.
  EXPECT_EQ(sidebar::fitted_chooser_text(app, 22, characters), "Sample i…  (encrypted)");
  EXPECT_EQ(sidebar::fitted_chooser_text(app, 5, characters), "…  (encrypted)");
  // Characters are kept whole.
  app.backups[0].device_name = "Ünïcödé 📱 phone";
  app.backups[0].is_encrypted = false;
  // The ellipsis, two blanks and "(unencrypted)" take 16, which leaves 9 characters here and 8
  // below. The emoji counts as one and is kept or dropped as a whole, never split between its
  // bytes.
  EXPECT_EQ(sidebar::fitted_chooser_text(app, 25, characters), "Ünïcödé 📱…  (unencrypted)");
  EXPECT_EQ(sidebar::fitted_chooser_text(app, 24, characters), "Ünïcödé…  (unencrypted)");
  app.selected_backup.reset();
  EXPECT_EQ(sidebar::fitted_chooser_text(app, 3, characters), "No backup found");
}

// Row `i` of the backup chooser's popup.
std::function<ImGuiID()> chooser_row(int i) {
  return [i] {
    ImGui::PushID(i);
    ImGui::PushID("row");
    const ImGuiID id = ImGui::GetID("##row");
    ImGui::PopID();
    ImGui::PopID();
    return id;
  };
}

TEST_F(AppTest, PickingABackupInTheChooserOpensIt) {
  write_two_backups();
  App app = App::create();
  screen_.frame(app);
  const size_t work = index_of(app, work_);
  // The password window of the newest backup is open and keeps the
  // keyboard, yet the chooser's popup stays open to be used.
  ASSERT_TRUE(app.password_prompt);
  ASSERT_TRUE(screen_.click(app, "##sidebar", Screen::label("##backup")));
  screen_.frame(app, 3);
  // ImGui names a combo's popup by its nesting depth, so the first level is "##Combo_00" whichever
  // combo opened it.
  EXPECT_TRUE(Screen::shows("##Combo_00"));
  ASSERT_TRUE(screen_.click(app, "##Combo_00", chooser_row(static_cast<int>(work))));
  ASSERT_TRUE(app.loaded_backup);
  EXPECT_EQ(app.selected_backup, work);
  EXPECT_EQ(app.status, "Work iPhone: 3 conversations");
  EXPECT_EQ(sidebar::chooser_text(app), "Work iPhone  (unencrypted)");
  EXPECT_FALSE(Screen::shows("##Combo_00"));  // the click closed the popup

  // The encrypted one asks for its password, every time it is picked.
  ASSERT_TRUE(screen_.click(app, "##sidebar", Screen::label("##backup")));
  ASSERT_TRUE(screen_.click(app, "##Combo_00", chooser_row(static_cast<int>(index_of(app, ann_)))));
  EXPECT_FALSE(app.loaded_backup);
  ASSERT_TRUE(app.password_prompt);
  EXPECT_EQ(app.password_prompt->backup_path, ann_);
}

TEST_F(AppTest, AddFolderAppendsTheChosenFolderAndRescans) {
  TempDir elsewhere;
  GuiBackupSpec spec;
  spec.device_name = "Old iPhone";
  fixture::write_gui_backup(elsewhere.path(), "old", spec);
  auto fake = std::make_unique<platform::FakeDialogs>();
  // The backend takes over the fake when it is set, so the plain pointer is taken before the move.
  // It can be used until the backend is replaced at the end of the test.
  platform::FakeDialogs* dialogs = fake.get();
  // One answer for each click below, used in order: a folder, a cancelled dialog, and the same
  // folder again. The empty answer must add nothing and start no rescan, which is why the status
  // stays empty after the second click.
  dialogs->folder_answers = {elsewhere.path(), std::nullopt, elsewhere.path()};
  platform::set_dialog_backend(std::move(fake));

  App app;
  screen_.frame(app);
  ASSERT_TRUE(screen_.click(app, "##sidebar", Screen::label("Add folder")));
  EXPECT_EQ(app.extra_backup_folders, std::vector<fs::path>{elsewhere.path()});
  ASSERT_EQ(app.backups.size(), 1u);
  EXPECT_EQ(app.status, "1 backups found");
  app.status = "";
  ASSERT_TRUE(screen_.click(app, "##sidebar", Screen::label("Add folder")));  // cancelled
  EXPECT_EQ(app.extra_backup_folders.size(), 1u);
  EXPECT_EQ(app.status, "");
  ASSERT_TRUE(screen_.click(app, "##sidebar", Screen::label("Add folder")));  // the same folder again
  EXPECT_EQ(app.extra_backup_folders.size(), 2u);
  EXPECT_EQ(app.status, "2 backups found");  // a folder searched twice lists its backups twice
  EXPECT_EQ(dialogs->calls, std::vector<std::string>(3, "pick_folder:Choose a folder that contains iPhone backups"));
  platform::set_dialog_backend(nullptr);
}

TEST_F(AppTest, TheExportWindowIsUsedWithThePointer) {
  write_two_backups();
  auto fake = std::make_unique<platform::FakeDialogs>();
  platform::FakeDialogs* dialogs = fake.get();
  TempDir out;
  dialogs->folder_answers = {out.path()};
  platform::set_dialog_backend(std::move(fake));

  App app = App::create();
  app.cancel_password();
  app.open_backup(index_of(app, work_), std::nullopt);
  app.show_export_dialog = true;
  screen_.frame(app);
  const char* window = "Export conversation";

  // "Export" stays disabled until a destination is chosen.
  screen_.click(app, window, Screen::label("Export"));
  EXPECT_FALSE(app.export_state);
  EXPECT_TRUE(app.show_export_dialog);
  // The format boxes share the item name "##box" and are told apart by an ID pushed around them,
  // here "json", so a plain label would not find this one.
  ASSERT_TRUE(screen_.click(app, window, [] {
    ImGui::PushID("json");
    const ImGuiID id = ImGui::GetID("##box");
    ImGui::PopID();
    return id;
  }));
  EXPECT_TRUE(app.export_json);
  ASSERT_TRUE(screen_.click(app, window, Screen::label("Choose destination folder\u2026")));
  EXPECT_EQ(app.export_destination, out.path());
  EXPECT_EQ(dialogs->calls, std::vector<std::string>{"pick_folder:Choose the export destination"});
  ASSERT_TRUE(screen_.click(app, window, Screen::label("Export")));
  ASSERT_TRUE(app.export_state);
  EXPECT_FALSE(app.show_export_dialog);
  ASSERT_TRUE(screen_.frames_while(app, [&] { return app.export_state->running(); }));
  // Three conversations of twelve, one recently deleted message, one photo.
  EXPECT_EQ(export_status(app)->text, "Export done: 3 chats, 37 messages, 1 attachments");
  EXPECT_TRUE(fs::exists(out.path() / "index.html"));
  platform::set_dialog_backend(nullptr);
}

TEST_F(AppTest, ThePasswordWindowsButtons) {
  write_two_backups();
  App app = App::create();
  screen_.frame(app);
  ASSERT_TRUE(screen_.click(app, "Backup password", Screen::label("Unlock")));
  ASSERT_TRUE(app.password_prompt);
  EXPECT_EQ(app.password_prompt->error, "Wrong password");  // the empty field was tried
  ASSERT_TRUE(screen_.click(app, "Backup password", Screen::label("Cancel")));
  EXPECT_FALSE(app.password_prompt);
  EXPECT_FALSE(app.selected_backup);
}

TEST(Placeholder, StatusAndDescriptionPerSection) {
  EXPECT_EQ(views::placeholder_status(Section::WhatsApp), "Not available in this build yet");
  EXPECT_EQ(views::placeholder_status(Section::FileSystem), "Needs a connected device");
  EXPECT_EQ(views::placeholder_description(Section::Calendars),
            "Reads Calendar.sqlitedb from the backup. Export to ICS and CSV.");
  EXPECT_EQ(views::placeholder_description(Section::QuickTransfer),
            "Drop music, photos, movies and documents onto the device. Arrives with device support.");
  // Sections without a description give an empty text and are not counted. Adding or removing a
  // description means changing the total below.
  int described = 0;
  for (Section s : all_sections()) described += views::placeholder_description(s).empty() ? 0 : 1;
  EXPECT_EQ(described, 10);
}

TEST_F(AppTest, EveryPageDrawsWithAndWithoutABackup) {
  write_two_backups();
  App app = App::create();
  app.cancel_password();
  for (Section s : all_sections()) {
    app.section = s;
    screen_.frame(app);
  }
  app.open_backup(index_of(app, work_), std::nullopt);
  app.details_message = 1;
  for (Section s : all_sections()) {
    app.section = s;
    screen_.frame(app);
  }
  // The test has nothing to compare: it passes when each page can be drawn both without a backup
  // and with one loaded, without a crash or an ImGui assertion.
  SUCCEED();
}

// ---- Widgets ---------------------------------------------------------------------------

TEST(Widgets, AvatarInitials) {
  const std::pair<const char*, const char*> cases[] = {
      {"John Smith", "JS"},    {" john,smith ", "JS"}, {"Ann Marie Lee", "AM"}, {"3 Doors Down", "D"},
      {"+1 555 0100", "#"},    {"", "#"},              {"élodie", "É"},         {"straße", "S"},
      {"ß x", "SSX"},          {"Zoë\tÅberg", "ZÅ"},
  };
  for (const auto& [name, initials] : cases) EXPECT_EQ(widgets::avatar_initials(name), initials) << name;
}

TEST(Widgets, AvatarColourDependsOnlyOnTheNamesBytes) {
  EXPECT_EQ(widgets::avatar_colour_index(""), 0u);
  // "a" is 97: 97 mod 7 = 6.  "ab": 97 * 31 + 98 = 3105, mod 7 = 4.
  EXPECT_EQ(widgets::avatar_colour_index("a"), 6u);
  EXPECT_EQ(widgets::avatar_colour_index("ab"), 4u);
  EXPECT_EQ(widgets::avatar_colour(0), widgets::rgb(255, 107, 107));
}

TEST(PageFiles, CsvQuotesAreDoubled) {
  // The function doubles the quotes inside a field but does not put quotes around it; that remains
  // for the code that writes the row.
  EXPECT_EQ(views::escape_csv_quotes(R"(say "hi" "x")"), R"(say ""hi"" ""x"")");
  EXPECT_EQ(views::escape_csv_quotes("plain"), "plain");
  EXPECT_EQ(views::escape_csv_quotes(""), "");
}

TEST(Widgets, AnAbsentDateIsEmpty) {
  EXPECT_EQ(widgets::format_timestamp(std::nullopt, "%Y"), "");
  ScopedEnv env;
  env.set("TZ", "Europe/Berlin");
  // Berlin is two hours ahead in July, so 22:30 UTC falls on the next local day. This catches a
  // format that converts the time but keeps the UTC date.
  EXPECT_EQ(widgets::format_timestamp(Timestamp::from_civil(2024, 7, 1, 22, 30), "%Y-%m-%d %H:%M"),
            "2024-07-02 00:30");
}

TEST(Widgets, APathTooLongLosesItsMiddleAndKeepsItsLastPart) {
  const std::string path = "Documents/Index118/Preferences52474/apple.plist";  // 47 characters
  const struct {
    float width;
    std::string shown;
  } cases[] = {
      {47, path},
      {100, path},
      {46, "Documents/Index118/\u2026/apple.plist"},  // 32
      {32, "Documents/Index118/\u2026/apple.plist"},
      {31, "Documents/\u2026/apple.plist"},  // leading parts go whole, never cut
      {23, "Documents/\u2026/apple.plist"},
      {22, "\u2026/apple.plist"},
      {13, "\u2026/apple.plist"},
      {12, "\u2026/apple.plist"},  // too wide still: fit_text cuts it at its end
  };
  // The whole path comes back if it fits. Otherwise as many whole leading parts are kept as fit
  // beside the ellipsis and the last part: with two parts 10 + 9 + 2 + 11 = 32, with one 23, with
  // none 13. So a width of 31 drops straight to 23.
  for (const auto& c : cases) {
    EXPECT_EQ(widgets::middle_cut_path(path, c.width, characters), c.shown) << c.width;
  }
  // The last part is what follows the last separator; an absolute path
  // keeps its root.
  EXPECT_EQ(widgets::middle_cut_path("/home/ann/Exports/Quorvel 2024", 24, characters), "/home/ann/\u2026/Quorvel 2024");
  // The leading slash counts as a part of its own. At 15 it is all that fits before the ellipsis,
  // since "/home/" would bring the text to 20, and it still shows that the path is absolute.
  EXPECT_EQ(widgets::middle_cut_path("/home/ann/Exports/Quorvel 2024", 15, characters), "/\u2026/Quorvel 2024");
  EXPECT_EQ(widgets::middle_cut_path("C:\\Users\\Ann\\Exports", 14, characters, '\\'), "C:\\\u2026\\Exports");
  EXPECT_EQ(widgets::middle_cut_path("Ünïcödé/📱📱📱/ß.txt", 15, characters), "Ünïcödé/\u2026/ß.txt");
  // Without a last part nothing is kept whole: the path comes back as it is.
  for (const char* whole : {"a-file-name-without-folders.txt", "Library/Caches/"}) {
    // The first text has no separator and the second ends in one, so neither has a last part with
    // something before it to shorten. Both come back far wider than the 5 asked for, and the
    // caller has to cut them.
    EXPECT_EQ(widgets::middle_cut_path(whole, 5, characters), whole);
  }
}

// ---- Windows inside the program's window ----------------------------------------------

TEST(Windows, AWindowIsMovedAndShrunkIntoTheArea) {
  using dialogs::WindowRect;
  const WindowRect area{ImVec2(0, 0), ImVec2(960, 600)};
  const struct {
    WindowRect window, kept;
  } cases[] = {
      {{{100, 50}, {400, 300}}, {{100, 50}, {400, 300}}},     // inside: unchanged
      {{{128, 60}, {1024, 697}}, {{0, 0}, {960, 600}}},       // opened at 1280 x 820, then 960 x 600
      {{{700, 400}, {400, 300}}, {{560, 300}, {400, 300}}},   // past the right and bottom edges
      {{{-50, -20}, {400, 300}}, {{0, 0}, {400, 300}}},       // past the left and top edges
      {{{300, 100}, {1400, 200}}, {{0, 100}, {960, 200}}},    // too wide only
  };
  for (const auto& c : cases) {
    // The size is limited first and the position after it. A window at 700 that is 400 wide would
    // end at 1100, so it moves back to 960 - 400 = 560. One as large as the area can only sit at
    // the area's corner.
    const WindowRect kept = dialogs::inside(c.window, area);
    EXPECT_EQ(kept.pos.x, c.kept.pos.x);
    EXPECT_EQ(kept.pos.y, c.kept.pos.y);
    EXPECT_EQ(kept.size.x, c.kept.size.x);
    EXPECT_EQ(kept.size.y, c.kept.size.y);
  }
}

TEST(Windows, AResizeStopsAtTheAreasSides) {
  using dialogs::MovingEdges;
  const dialogs::WindowRect area{ImVec2(0, 0), ImVec2(960, 600)};
  // Its right edge is at 500 and its lower edge at 350, and these give the limits: dragging the
  // right side allows 960 - 100 = 860, the left side 500, the bottom 600 - 50 = 550 and the top
  // 350. The edge that is not dragged has to stay where it is.
  const dialogs::WindowRect window{ImVec2(100, 50), ImVec2(400, 300)};
  //                           left   right  top    bottom
  const MovingEdges none{false, false, false, false};
  const MovingEdges lower_right{false, true, false, true};
  const MovingEdges lower_left{true, false, false, true};
  const MovingEdges left{true, false, false, false};
  const MovingEdges top{false, false, true, false};
  const struct {
    MovingEdges moving;
    ImVec2 desired, size;
  } cases[] = {
      {none, {500, 350}, {500, 350}},           // no drag: as asked within the area
      {none, {2000, 2000}, {960, 600}},         // no drag: never larger than the area
      {lower_right, {900, 600}, {860, 550}},    // to the right and bottom sides
      {lower_right, {450, 320}, {450, 320}},
      {lower_left, {900, 600}, {500, 550}},     // to the left side, its right edge staying
      {left, {900, 300}, {500, 300}},
      {top, {400, 900}, {400, 350}},
  };
  for (const auto& c : cases) {
    const ImVec2 size = dialogs::resized_inside(window, c.desired, c.moving, area);
    EXPECT_EQ(size.x, c.size.x);
    EXPECT_EQ(size.y, c.size.y);
  }
}

// ---- The window's pieces that need no window ------------------------------------------------

// The program ends with the status asked for and its buffered output
// written, but without the exit handlers, which would free library state
// under an export still running.
TEST(Window, TheProgramEndsWithoutItsExitHandlers) {
  TempDir tmp;
  const fs::path out = tmp.path() / "out.txt";
  const fs::path handler = tmp.path() / "handler.txt";
  static std::string handler_path;  // for the handler, which takes nothing
  handler_path = handler.string();
  EXPECT_EXIT(
      {
        std::atexit([] {
          if (std::FILE* f = std::fopen(handler_path.c_str(), "w")) std::fclose(f);
        });
        std::FILE* f = std::fopen(out.c_str(), "w");
        std::setvbuf(f, nullptr, _IOFBF, 1 << 16);
        std::fputs("written", f);
        end_program(3);
      },
      testing::ExitedWithCode(3), "");
  // The file was given a 64 KiB buffer and was not closed in the child, so its seven bytes reach
  // the disk only if end_program() writes out open streams before ending. The missing handler file
  // shows that it did so without a normal exit().
  EXPECT_EQ(fixture::read_bytes(out), fixture::to_bytes("written"));
  EXPECT_FALSE(fs::exists(handler));
}

TEST(Window, TheEmbeddedIconDecodesTo256Square) {
  const auto icon = decode_png_rgba(assets::kIconPng);
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, 256);
  EXPECT_EQ(icon->height, 256);
  EXPECT_EQ(icon->pixels.size(), 256u * 256u * 4u);
  // Bytes that are no PNG must give no image and not fail the program.
  const unsigned char junk[] = {1, 2, 3};
  EXPECT_FALSE(decode_png_rgba(junk));
}

TEST(Window, UiStateGoesToTheConfigFolder) {
  ScopedEnv env;
  env.set("XDG_CONFIG_HOME", "/x/config");
  env.set("HOME", "/home/ann");
  EXPECT_EQ(ui_state_path(), fs::path("/x/config/Quorvel/imgui.ini"));
  // Taking the variables away one by one shows the order: XDG_CONFIG_HOME first, then .config
  // below HOME, and no path at all when neither is set, a result the callers must be ready for.
  env.set("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(ui_state_path(), fs::path("/home/ann/.config/Quorvel/imgui.ini"));
  env.set("HOME", std::nullopt);
  EXPECT_FALSE(ui_state_path());
}

// The name of the (child) window whose name holds `part`, as drawn last frame.
std::string window_named_like(const char* part) {
  for (ImGuiWindow* w : GImGui->Windows) {
    if (w->Active && std::string_view(w->Name).find(part) != std::string_view::npos) return w->Name;
  }
  return {};
}

TEST_F(AppTest, TheToolbarOpensTheExportWindowForAllConversationsOrTheChosenOne) {
  write_two_backups();
  App app = App::create();
  app.open_backup(index_of(app, work_), std::nullopt);
  ASSERT_TRUE(app.loaded_backup);
  screen_.frame(app);
  const std::string toolbar = window_named_like("messages-toolbar");
  ASSERT_FALSE(toolbar.empty());

  // Without a chosen conversation only "Export all conversations…" works.
  ASSERT_TRUE(screen_.click_in_child(app, toolbar, "Export\u2026"));
  EXPECT_FALSE(app.show_export_dialog);
  ASSERT_TRUE(screen_.click_in_child(app, toolbar, "Export all conversations\u2026"));
  EXPECT_TRUE(app.show_export_dialog);
  EXPECT_TRUE(app.export_all_chats);
  EXPECT_TRUE(Screen::shows("Export all conversations"));

  app.show_export_dialog = false;
  app.selected_chat = app.loaded_backup->chats.front().rowid;
  // The toolbar has to be drawn once with the conversation chosen before its button accepts a
  // click.
  screen_.frame(app);
  ASSERT_TRUE(screen_.click_in_child(app, toolbar, "Export\u2026"));
  EXPECT_TRUE(app.show_export_dialog);
  // The click before set this to true. The button for a single conversation must set it back, or
  // the export would cover all of them under the wrong title.
  EXPECT_FALSE(app.export_all_chats);
  EXPECT_TRUE(Screen::shows("Export conversation"));
}

}  // namespace
}  // namespace qv::app
