// The message details panel (gui_test_support.h): its rows by the rules of
// each field, the panel as drawn, closing it, and "Save".
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <fmt/format.h>

#include <memory>

#include "app/app.h"
#include "attachments_fixture.h"
#include "fixture_export.h"
#include "gui_test_support.h"
#include "platform/dialogs.h"
#include "views/backups.h"
#include "views/message_details.h"
#include "views/messages.h"
#include "widgets/widgets.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
using fixture::AttachmentsBackup;
using fixture::TempDir;
using fixture::utc;
using views::messages::detail_rows;
using views::messages::DetailRow;
using Rows = std::vector<DetailRow>;

// Passed to open(), it encrypts the written backup and then unlocks it, so the tests that use it
// go through decryption.
constexpr char kPassword[] = "details-pw";

// ---- Rows ---------------------------------------------------------------------------

Message bare(int64_t rowid = 7, std::string guid = "G-7") {
  // Sets only the two ids, so all other fields keep Message's defaults. The tables below rely on
  // that: a bare message gives "From Unknown", "Service Other", "Status Received", "Edited No" and
  // "Message id 7  G-7".
  Message m;
  m.rowid = rowid;
  m.guid = std::move(guid);
  return m;
}

// Either part may be missing, since a version can lack its date or its text and each gap has its
// own wording in the rows.
EditEntry version(std::optional<Timestamp> date, std::optional<std::string> text) {
  EditEntry e;
  e.date = date;
  e.text = std::move(text);
  return e;
}

// Times are read in UTC (GuiTest).
TEST(DetailRows, EveryFieldPresent) {
  Message m = bare(42, "4A1F-GUID");
  m.sender = fixture::handle(3, "+15550100001", "Ann Lee");
  // "Sent" is the one date row written with its weekday; the other date rows start at the month.
  m.date = utc(2024, 3, 9, 17, 5, 0);
  m.date_delivered = utc(2024, 3, 9, 17, 5, 2);
  m.date_read = utc(2024, 3, 9, 18, 0, 0);
  m.service = Service::Sms;
  m.date_edited = utc(2024, 3, 9, 17, 7, 0);
  // Version rows are numbered from 1 and show just the time of day, taken from the version's own
  // date and not from date_edited: 21:06:30 becomes "9:06:30 PM" although the edit is dated 17:07.
  m.edit_history = {version(utc(2024, 3, 9, 17, 5, 0), "first"), version(utc(2024, 3, 9, 21, 6, 30), "second")};
  // A retraction date does two things: it turns the status into "Unsent" and adds a dated "Unsent"
  // row after the versions.
  m.date_retracted = utc(2024, 3, 10, 8, 0, 0);
  m.deleted_date = utc(2024, 3, 11, 9, 30, 0);
  m.text = "the words now";
  m.thread_originator_guid = "ORIGIN-GUID";
  const Rows want = {
      {"From", "Ann Lee"},
      {"Number / address", "+15550100001"},
      {"Sent", "Saturday Mar 9, 2024 5:05:00 PM"},
      {"Delivered", "Mar 9, 2024 5:05:02 PM"},
      {"Read", "Mar 9, 2024 6:00:00 PM"},
      {"Service", "SMS"},
      {"Status", "Unsent"},
      {"Edited", "Mar 9, 2024 5:07:00 PM"},
      {"Version 1 (5:05:00 PM)", "first"},
      {"Version 2 (9:06:30 PM)", "second"},
      {"Unsent", "Mar 10, 2024 8:00:00 AM"},
      {"Deleted", "Mar 11, 2024 9:30:00 AM"},
      {"Current text", "the words now"},
      {"Reply to", "ORIGIN-GUID"},
      {"Message id", "42  4A1F-GUID"},
  };
  // Comparing whole vectors checks the order of the rows as well as their labels and values.
  EXPECT_EQ(detail_rows(m), want);
}

// Each case changes a bare message and lists the complete rows it must give, so a row that appears
// without reason fails just like one that is missing.
TEST(DetailRows, ByTheRulesOfEachField) {
  struct Case {
    const char* what;
    std::function<void(Message&)> make;
    Rows want;
  };
  // With no sender there is no address either, so the "Number / address" row goes and "From" falls
  // back to "Unknown".
  const auto unknown = [](Message& m) { m.sender.reset(); };
  const Case cases[] = {
      {"nothing known: an undated own message", [](Message& m) { m.is_from_me = true; },
       {{"From", "You"}, {"Service", "Other"}, {"Edited", "No"}, {"Message id", "7  G-7"}}},
      {"a received message without a sender", unknown,
       {{"From", "Unknown"}, {"Service", "Other"}, {"Status", "Received"}, {"Edited", "No"}, {"Message id", "7  G-7"}}},
      {"an address without a contact shows twice",
       [](Message& m) { m.sender = fixture::handle(1, "bob@example.com"); },
       {{"From", "bob@example.com"},
        {"Number / address", "bob@example.com"},
        {"Service", "Other"},
        {"Status", "Received"},
        {"Edited", "No"},
        {"Message id", "7  G-7"}}},
      {"an own message has no address row even with a handle",
       [](Message& m) {
         m.is_from_me = true;
         m.service = Service::IMessage;
         // This flag is what gives an own message its "Sent" status. Without it, and without an
         // error, an own message has no status row at all, as in the first case.
         m.is_sent = true;
       },
       {{"From", "You"}, {"Service", "iMessage"}, {"Status", "Sent"}, {"Edited", "No"}, {"Message id", "7  G-7"}}},
      {"a received message marked sent shows Sent",
       [](Message& m) {
         m.service = Service::Rcs;
         // The sent flag is looked at before the direction, so "Sent" wins over the "Received"
         // that a message from someone else gets otherwise.
         m.is_sent = true;
       },
       {{"From", "Unknown"}, {"Service", "RCS"}, {"Status", "Sent"}, {"Edited", "No"}, {"Message id", "7  G-7"}}},
      {"an edit without versions and without unsent part",
       [](Message& m) {
         m.is_from_me = true;
         // An edit date with an empty history still needs an explanation, so one "Edit history"
         // row takes the place of the version rows.
         m.date_edited = utc(2024, 1, 2, 3, 4, 5);
       },
       {{"From", "You"},
        {"Service", "Other"},
        {"Edited", "Jan 2, 2024 3:04:05 AM"},
        {"Edit history", "iOS recorded an edit but kept no earlier version for this message"},
        {"Message id", "7  G-7"}}},
      {"an edit with an unsent part, a version without text and one without date",
       [](Message& m) {
         m.is_from_me = true;
         m.date_edited = utc(2024, 1, 2, 3, 4, 5);
         m.has_unsent_part = true;
         // A missing date leaves the parentheses empty, and a missing text and an empty one both
         // read "(text not recoverable)". The versions keep their numbers whatever they lack.
         m.edit_history = {version(std::nullopt, "was"), version(utc(2024, 1, 2, 15, 0, 0), std::nullopt),
                           version(utc(2024, 1, 2, 15, 0, 1), "")};
       },
       {{"From", "You"},
        {"Service", "Other"},
        {"Edited", "Jan 2, 2024 3:04:05 AM"},
        {"Version 1 ()", "was"},
        {"Version 2 (3:00:00 PM)", "(text not recoverable)"},
        {"Version 3 (3:00:01 PM)", "(text not recoverable)"},
        {"Unsent part", "iOS removed that text"},
        {"Message id", "7  G-7"}}},
      {"never edited: versions and unsent part are not shown",
       [](Message& m) {
         m.is_from_me = true;
         m.has_unsent_part = true;
         // date_edited decides alone: while it is unset, the history and the unsent part are
         // ignored and the row says "No".
         m.edit_history = {version(std::nullopt, "stray")};
       },
       {{"From", "You"}, {"Service", "Other"}, {"Edited", "No"}, {"Message id", "7  G-7"}}},
      {"empty texts leave their rows out",
       [](Message& m) {
         m.is_from_me = true;
         // An empty string counts as absent for the text and the reply target. The id row always
         // stays, so an empty guid leaves "7" and its two separating spaces.
         m.text = "";
         m.thread_originator_guid = "";
         m.guid = "";
       },
       {{"From", "You"}, {"Service", "Other"}, {"Edited", "No"}, {"Message id", "7  "}}},
      {"a failed message", [](Message& m) {
         m.is_from_me = true;
         // A nonzero error code gives "Failed", here on an own message that would otherwise have
         // no status.
         m.error = 4;
         m.date = utc(2023, 12, 31, 23, 59, 59);
       },
       {{"From", "You"},
        {"Sent", "Sunday Dec 31, 2023 11:59:59 PM"},
        {"Service", "Other"},
        {"Status", "Failed"},
        {"Edited", "No"},
        {"Message id", "7  G-7"}}},
  };
  for (const Case& c : cases) {
    // A fresh message for every case keeps the fields set by one case out of the next.
    Message m = bare();
    c.make(m);
    EXPECT_EQ(detail_rows(m), c.want) << c.what;
  }
}

// Units step by 1024 and the unit is chosen before rounding, so 1048575 bytes, just under 1 MB,
// shows as "1024.0 KB". TB is the largest unit: 2^50 bytes stays "1024.0 TB", and UINT64_MAX,
// about 2^64, divided by 2^40 gives 16777216.0.
TEST(FormatSize, ByTheTable) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 B"},          {1023, "1023 B"},        {1024, "1.0 KB"},
      {1536, "1.5 KB"},    {1048575, "1024.0 KB"},  {1048576, "1.0 MB"},
      {1ull << 50, "1024.0 TB"}, {UINT64_MAX, "16777216.0 TB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(views::backups::format_size(bytes), text) << bytes;
}

// ---- The panel --------------------------------------------------------------------

class Details : public GuiTest {
 protected:
  // The backup must be on disk before App::create(), which looks for backups at start and opens a
  // plain one itself. An encrypted one needs the explicit open_backup call. Selecting the
  // conversation then fills app.messages, which attachment_of() searches.
  App open(std::optional<std::string> password = std::nullopt) {
    backup_ = fixture::write_attachments_backup(root(), "b", password);
    App app = App::create();
    if (password) app.open_backup(0, password);
    app.selected_chat = backup_.photos;
    app.select_conversation(backup_.photos);
    return app;
  }
  // Finds messages of the selected conversation only, and throws rather than returning a dangling
  // result. The reference points into app.messages, so it must not be kept once another
  // conversation is loaded.
  const Attachment& attachment_of(const App& app, int64_t message) {
    for (const Message& m : app.messages) {
      if (m.rowid == message) return m.attachments.at(0);
    }
    throw std::runtime_error("no such message");
  }
  // Draws the panel function alone and returns the text it logs, so tests can compare wording
  // without the rest of the window.
  std::string panel_text(App& app) {
    return screen_.text_of([&] { views::messages::show_message_details(app); });
  }

  // Stands in for the system's file dialogs: it records each call and answers from save_answers.
  // With no answer queued, the dialog counts as cancelled.
  ScopedFakeDialogs dialogs_;
  AttachmentsBackup backup_;
  // Kept apart from the backup, so a test can require that this folder stays empty when nothing
  // may be saved.
  TempDir out_;
};

TEST_F(Details, ThePanelListsTheRowsWithTheAttachmentsBeforeTheMessageId) {
  App app;
  Message m = bare(9, "G-9");
  m.is_from_me = true;
  m.text = "three files";
  // Of the three types only the jpg gets a "View" button; the HEIC and the PDF offer "Save" alone.
  m.attachments = {fixture::attachment(1, "IMG_0001.jpg"), fixture::attachment(2, "IMG_0002.HEIC"),
                   fixture::attachment(3, "Boarding pass.pdf")};
  m.attachments[0].mime_type = "image/jpeg";
  m.attachments[0].total_bytes = 1536;
  // A negative size is shown as "0 B". The missing MIME type leaves just the two separating spaces
  // in front of it.
  m.attachments[1].total_bytes = -5;
  // The wanted message comes second, so the panel has to find it by rowid and not by position.
  app.messages = {bare(8), m};
  app.details_message = 9;
  // (The strong title is painted, not logged; buttons log as "[ text ]".)
  const std::string want =
      "[ close ]\n"
      "From\nYou\nService\nOther\nEdited\nNo\nCurrent text\nthree files\n"
      "Attachments\n"
      "IMG_0001.jpg [ Save ] [ View ]\nimage/jpeg  1.5 KB\n"
      "IMG_0002.HEIC [ Save ]\n  0 B\n"
      "Boarding pass.pdf [ Save ]\n  0 B\n"
      "Message id\n9  G-9";
  EXPECT_EQ(panel_text(app), want);
}

TEST_F(Details, ALongFileNameLeavesTheButtonsInThePanel) {
  App app = open();
  Message m = bare();
  m.attachments = {fixture::attachment(1, std::string(200, 'x') + ".jpg")};
  app.messages = {m};
  app.details_message = 7;
  // Two frames are needed because ImGui works out a window's ContentSize from what the previous
  // frame drew.
  screen_.frame(app, 2);
  const ImGuiWindow* rows = Screen::window_named_like("details-rows");
  ASSERT_NE(rows, nullptr);
  // The name is cut to the room the buttons leave: nothing is wider than
  // the panel, and "View", the last button, is there to be pointed at.
  EXPECT_LE(rows->ContentSize.x, rows->Size.x);
  const int first = 0;
  // Rebuilds the button's ImGui id: the attachment's index, pushed as an int, is hashed with the
  // window's id as seed, and the label is hashed on top. If the panel pushes a different kind of
  // id, this lookup has to change with it.
  const ImGuiID view = ImHashStr("View", 0, ImHashData(&first, sizeof first, rows->ID));
  EXPECT_TRUE(screen_.press_in(app, rows, view));
}

TEST_F(Details, NothingIsDrawnForAMessageThatIsNotLoaded) {
  App app;
  app.messages = {bare(8)};
  // The chosen rowid can name a message that is not in the list. The panel then draws nothing, the
  // same as with no choice.
  app.details_message = 9;
  EXPECT_EQ(panel_text(app), "");
  app.details_message.reset();
  EXPECT_EQ(panel_text(app), "");
}

TEST_F(Details, CloseClosesThePanel) {
  App app = open();
  app.details_message = backup_.photo_message;
  // The panel's window exists only after a frame has drawn it, so this must come before the
  // lookup.
  screen_.frame(app);
  const ImGuiWindow* panel = Screen::window_named_like("messages-details");
  ASSERT_NE(panel, nullptr);
  ASSERT_TRUE(screen_.click_in_child(app, panel->Name, "close"));
  EXPECT_FALSE(app.details_message);
  // The click only clears details_message; the window is gone from the following frame on.
  screen_.frame(app);
  EXPECT_EQ(Screen::window_named_like("messages-details"), nullptr);
}

TEST_F(Details, SaveWritesTheFileWhereTheUserChose) {
  App app = open();
  // The digest taken before and after shows that saving reads the backup without changing it.
  const std::string before = fixture::folder_digest(backup_.folder);
  const fs::path target = out_ / "saved.jpg";
  dialogs_->save_answers = {target};
  views::messages::save_attachment(app, attachment_of(app, backup_.photo_message));
  EXPECT_EQ(dialogs_->calls, std::vector<std::string>{"save_file:IMG_1.JPG"});
  EXPECT_EQ(app.status, "Saved " + target.string());
  EXPECT_EQ(fixture::read_text(target), fixture::kPhotoBytes);
  EXPECT_EQ(fixture::folder_digest(backup_.folder), before);
}

TEST_F(Details, TheProposedNameStaysAPlainName) {
  App app = open();
  Attachment hostile = attachment_of(app, backup_.photo_message);
  // Path separators become underscores and the dots stay, so the dialog is offered
  // ".._.._.profile", one name without folders.
  hostile.filename = "../../.profile";
  views::messages::save_attachment(app, hostile);
  EXPECT_EQ(dialogs_->calls, std::vector<std::string>{"save_file:.._.._.profile"});
}

TEST_F(Details, SaveReplacesAnExistingFile) {
  App app = open();
  const fs::path target = out_ / "saved.jpg";
  // The old file is long, so if it were overwritten in place, its tail could remain after the
  // photo's bytes and fail the comparison.
  fixture::write_bytes(target, fixture::to_bytes(std::string(5000, 'o')));
  dialogs_->save_answers = {target};
  views::messages::save_attachment(app, attachment_of(app, backup_.photo_message));
  EXPECT_EQ(fixture::read_text(target), fixture::kPhotoBytes);
}

TEST_F(Details, SaveFromAnEncryptedBackupWritesThePlainBytes) {
  App app = open(kPassword);
  ASSERT_TRUE(app.loaded_backup);
  const fs::path target = out_ / "saved.jpg";
  dialogs_->save_answers = {target};
  views::messages::save_attachment(app, attachment_of(app, backup_.photo_message));
  EXPECT_EQ(app.status, "Saved " + target.string());
  // The saved file must equal the same plain bytes as in the unencrypted test, not the stored
  // encrypted ones.
  EXPECT_EQ(fixture::read_text(target), fixture::kPhotoBytes);
}

TEST_F(Details, ACancelledDialogChangesNothing) {
  App app = open();
  // A marker value: a cancelled save must leave the status line as it was, with neither a success
  // nor an error.
  app.status = "before";
  views::messages::save_attachment(app, attachment_of(app, backup_.photo_message));
  EXPECT_EQ(dialogs_->calls.size(), 1u);
  EXPECT_EQ(app.status, "before");
  EXPECT_TRUE(fs::is_empty(out_.path()));
}

TEST_F(Details, AnAttachmentNotInTheBackupAsksNothing) {
  App app = open();
  // Not in the catalogue; in the catalogue without its stored file; no
  // device path at all.
  for (const Message& m : app.messages) {
    // Picks the three messages that stand for the three cases above and skips the others.
    if (m.text != "gone" && m.text != "nopath" && m.rowid != backup_.lost_message) continue;
    views::messages::save_attachment(app, m.attachments.at(0));
    EXPECT_EQ(app.status, m.attachments[0].filename + " is not in the backup");
    EXPECT_EQ(screen_.status_colour(app), widgets::kErrorColour);
  }
  // The stored file is looked up before the dialog opens, so the user is never asked for a place
  // for something that cannot be saved.
  EXPECT_TRUE(dialogs_->calls.empty());
  // Without a loaded backup nothing is.
  App none;
  views::messages::save_attachment(none, attachment_of(app, backup_.photo_message));
  EXPECT_EQ(none.status, "IMG_1.JPG is not in the backup");
  EXPECT_TRUE(dialogs_->calls.empty());
}

// The backup itself opens with the password, but this one file does not decrypt. It is reported
// like a missing file, before any dialog.
TEST_F(Details, AStoredFileThatCannotBeDecryptedAsksNothing) {
  App app = open(kPassword);
  ASSERT_TRUE(app.loaded_backup);
  app.selected_chat = backup_.locked;
  app.select_conversation(backup_.locked);
  // An answer is queued although none should be used: if the dialog did open, it would show in the
  // calls and a written file would show in out_.
  dialogs_->save_answers = {out_ / "locked.jpg"};
  views::messages::save_attachment(app, attachment_of(app, backup_.locked_message));
  EXPECT_EQ(app.status, "locked.jpg is not in the backup");
  EXPECT_TRUE(dialogs_->calls.empty());
  EXPECT_TRUE(fs::is_empty(out_.path()));
}

TEST_F(Details, AFailedWriteSaysWhy) {
  App app = open();
  const fs::path blocked = out_ / "a file";
  fixture::write_bytes(blocked, fixture::to_bytes("x"));
  // The target's parent is a regular file, so the folder for it cannot exist and the write has to
  // fail.
  dialogs_->save_answers = {blocked / "saved.jpg"};
  views::messages::save_attachment(app, attachment_of(app, backup_.photo_message));
  // Only the start is compared; the reason that follows it may differ between systems.
  EXPECT_TRUE(app.status.starts_with("Save failed: io error at " + blocked.string())) << app.status;
  EXPECT_EQ(screen_.status_colour(app), widgets::kErrorColour);
}

// Covers the way from the drawn button to the written file, where the tests above call
// save_attachment directly.
TEST_F(Details, SaveIsClickedInThePanel) {
  App app = open();
  app.details_message = backup_.photo_message;
  const fs::path target = out_ / "clicked.jpg";
  dialogs_->save_answers = {target};
  screen_.frame(app);
  const ImGuiWindow* rows = Screen::window_named_like("details-rows");
  ASSERT_NE(rows, nullptr);
  const int first = 0;
  // Built like the id of "View" above: index 0 for the first attachment, then the label.
  const ImGuiID save = ImHashStr("Save", 0, ImHashData(&first, sizeof first, rows->ID));
  ASSERT_TRUE(screen_.press_in(app, rows, save));
  EXPECT_EQ(fixture::read_text(target), fixture::kPhotoBytes);
}

}  // namespace
}  // namespace qv::app
