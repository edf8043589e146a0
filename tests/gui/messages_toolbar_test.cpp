// The conversation toolbar (gui_test_support.h): its buttons, the
// attachment export, printing and the search field, driven through App.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <fmt/format.h>

#include <map>
#include <memory>

#include "app/app.h"
#include "attachments_fixture.h"
#include "fixture_addressbook.h"
#include "gui_test_support.h"
#include "page_test_support.h"
#include "platform/dialogs.h"
#include "platform/platform.h"
#include "views/conversation.h"
#include "views/messages_toolbar.h"
#include "widgets/widgets.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
using fixture::AttachmentsBackup;
using fixture::TempDir;

constexpr char kPassword[] = "toolbar-pw";

// The files of a folder by name, with their contents.
std::map<std::string, std::string> files_in(const fs::path& folder) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    files[e.path().filename().string()] = fixture::read_text(e.path());
  }
  return files;
}

class Toolbar : public GuiTest {
 protected:
  // The plain backup loaded, "Photos" chosen.
  App open_plain() {
    plain_ = fixture::write_attachments_backup(root(), "plain");
    App app = App::create();
    choose(app, plain_.photos);
    return app;
  }
  // The encrypted copy, unlocked with `password`, "Photos" chosen.
  App open_encrypted(const std::string& password) {
    encrypted_ = fixture::write_attachments_backup(root(), "encrypted", kPassword);
    App app = App::create();
    app.open_backup(0, password);
    choose(app, encrypted_.photos);
    return app;
  }
  static void choose(App& app, int64_t chat) {
    app.selected_chat = chat;
    app.select_conversation(chat);
  }

  // Clicks a toolbar button through the pointer.
  bool click(App& app, const char* label) {
    screen_.frame(app);
    const ImGuiWindow* toolbar = Screen::window_named_like("messages-toolbar");
    return toolbar != nullptr && screen_.click_in_child(app, toolbar->Name, label);
  }

  std::string exported(uint64_t copied, const AttachmentsBackup& b, uint64_t missing, const fs::path& to) {
    return fmt::format("Exported {} attachments from chat {} ({} missing from backup) to {}", copied, b.photos,
                       missing, to.string());
  }

  ScopedFakeDialogs dialogs_;
  AttachmentsBackup plain_;
  AttachmentsBackup encrypted_;
  TempDir out_;
};

// The copies a first export of "Photos" leaves.
std::map<std::string, std::string> first_copies() {
  return {{"IMG_1.JPG", fixture::kPhotoBytes},
          {"IMG_1-" + AttachmentsBackup::tag("bb/02", "IMG_1.JPG") + ".JPG", fixture::kOtherBytes},
          {"9F2A.pluginPayloadAttachment", fixture::kPayloadBytes}};
}

TEST_F(Toolbar, ExportAttachmentsCopiesEveryFileOnceAndCountsWhatIsMissing) {
  App app = open_plain();
  const std::string before = fixture::folder_digest(plain_.folder);
  dialogs_->folder_answers = {out_.path()};
  ASSERT_TRUE(click(app, "Export attachments"));

  EXPECT_EQ(dialogs_->calls, std::vector<std::string>{"pick_folder:Choose a folder for the attachments"});
  // photo, again, other and payload copied; nopath, gone, folder and lost missing.
  EXPECT_EQ(app.status, exported(4, plain_, 4, out_.path()));
  EXPECT_EQ(files_in(out_.path()), first_copies());
  EXPECT_EQ(fixture::folder_digest(plain_.folder), before);
}

TEST_F(Toolbar, ExportingTwiceIntoOneFolderCountsTheSameAndKeepsTheFirstCopies) {
  App app = open_plain();
  dialogs_->folder_answers = {out_.path(), out_.path()};
  views::messages::export_chat_attachments(app);
  const std::string first = app.status;
  views::messages::export_chat_attachments(app);
  EXPECT_EQ(app.status, first);
  EXPECT_EQ(app.status, exported(4, plain_, 4, out_.path()));

  // The names of the first run are taken, so the second run's copies get
  // the fileID part; the other IMG_1 already had it, and nothing is
  // replaced, so it counts on to "-2".
  std::map<std::string, std::string> want = first_copies();
  const std::string other = AttachmentsBackup::tag("bb/02", "IMG_1.JPG");
  want["IMG_1-" + AttachmentsBackup::tag("aa/01", "IMG_1.JPG") + ".JPG"] = fixture::kPhotoBytes;
  want["IMG_1-" + other + "-2.JPG"] = fixture::kOtherBytes;
  want["9F2A-" + AttachmentsBackup::tag("ee/05", "9F2A.pluginPayloadAttachment") + ".pluginPayloadAttachment"] =
      fixture::kPayloadBytes;
  EXPECT_EQ(files_in(out_.path()), want);
}

// The user's own files at the names the copies would take are never
// replaced, nor those at the names beside them.
TEST_F(Toolbar, TheUsersFilesInTheFolderAreNeverReplaced) {
  App app = open_plain();
  const std::string other = "IMG_1-" + AttachmentsBackup::tag("bb/02", "IMG_1.JPG") + ".JPG";
  fixture::write_bytes(out_ / other, fixture::to_bytes("the user's own"));
  fixture::write_bytes(out_ / "IMG_1.JPG", fixture::to_bytes("the user's first"));
  dialogs_->folder_answers = {out_.path()};
  views::messages::export_chat_attachments(app);
  EXPECT_EQ(app.status, exported(4, plain_, 4, out_.path()));
  const auto files = files_in(out_.path());
  EXPECT_EQ(files.at(other), "the user's own");
  EXPECT_EQ(files.at("IMG_1.JPG"), "the user's first");
  EXPECT_EQ(files.at("IMG_1-" + AttachmentsBackup::tag("aa/01", "IMG_1.JPG") + ".JPG"), fixture::kPhotoBytes);
  EXPECT_EQ(files.at("IMG_1-" + AttachmentsBackup::tag("bb/02", "IMG_1.JPG") + "-2.JPG"), fixture::kOtherBytes);
  EXPECT_EQ(files.size(), 5u);
}

// A folder the copies cannot be written into is no missing attachment:
// the export stops with the system's error, in red, and reads as done
// nowhere.  The next status line is grey again.
TEST_F(Toolbar, AFolderThatCannotBeWrittenIsAFailureInRed) {
  App app = open_plain();
  const auto red_shown = [&] {
    screen_.frame(app);
    return !fills_of(widgets::kErrorColour).empty();
  };
  ASSERT_FALSE(red_shown());
  // A file where the folder should be: nothing can be created below it
  // (also for root, whom permissions would not stop).
  const fs::path blocked = out_ / "a file";
  fixture::write_bytes(blocked, fixture::to_bytes("x"));
  dialogs_->folder_answers = {blocked, out_.path()};
  views::messages::export_chat_attachments(app);
  EXPECT_EQ(app.status, fmt::format("Export failed: io error at {}: Not a directory", blocked.string()));
  EXPECT_EQ(fixture::read_text(blocked), "x");
  EXPECT_TRUE(red_shown());

  views::messages::export_chat_attachments(app);
  EXPECT_EQ(app.status, exported(4, plain_, 4, out_.path()));
  EXPECT_FALSE(red_shown());
}

// A full disk: the copy that does not fit stops the export with the
// system's error naming it.
TEST_F(Toolbar, AFullDiskIsAFailureNamingTheFile) {
  App app = open_plain();
  dialogs_->folder_answers = {out_.path()};
  {
    const fixture::ScopedFileSizeLimit full_disk(0);
    views::messages::export_chat_attachments(app);
  }
  EXPECT_EQ(app.status, fmt::format("Export failed: io error at {}: File too large", (out_ / "IMG_1.JPG").string()));
  EXPECT_EQ(app.failed_status, app.status);
  EXPECT_TRUE(files_in(out_.path()).empty());
}

TEST_F(Toolbar, AnEncryptedBackupsAttachmentsAreCopiedDecrypted) {
  App app = open_encrypted(kPassword);
  ASSERT_TRUE(app.loaded_backup);
  dialogs_->folder_answers = {out_.path()};
  views::messages::export_chat_attachments(app);
  EXPECT_EQ(app.status, exported(4, encrypted_, 4, out_.path()));
  EXPECT_EQ(files_in(out_.path()), first_copies());
}

TEST_F(Toolbar, CancellingThePickerChangesNothing) {
  App app = open_plain();
  app.status = "before";
  views::messages::export_chat_attachments(app);
  EXPECT_EQ(app.status, "before");
  EXPECT_EQ(dialogs_->calls.size(), 1u);
  EXPECT_TRUE(files_in(out_.path()).empty());
}

TEST_F(Toolbar, AConversationWithoutAttachmentsExportsNone) {
  App app = open_plain();
  choose(app, plain_.texts);
  dialogs_->folder_answers = {out_.path()};
  views::messages::export_chat_attachments(app);
  EXPECT_EQ(app.status, fmt::format("Exported 0 attachments from chat {} (0 missing from backup) to {}",
                                    plain_.texts, out_.path().string()));
}

TEST_F(Toolbar, TheSearchTextNarrowsNeitherTheExportNorTheCount) {
  App app = open_plain();
  ASSERT_EQ(app.messages.size(), 8u);
  app.message_query = "photo";
  const std::string row = screen_.text_of([&] { views::messages::show_conversation_toolbar(app); }, ImVec2(1060, 60));
  EXPECT_NE(row.find("8 messages"), std::string::npos) << row;
  dialogs_->folder_answers = {out_.path()};
  views::messages::export_chat_attachments(app);
  EXPECT_EQ(app.status, exported(4, plain_, 4, out_.path()));
}

TEST_F(Toolbar, TheRowFitsBesideTheDetailsPanel) {
  App app = open_plain();
  app.details_message = plain_.photo_message;
  screen_.frame(app, 2);
  const ImGuiWindow* toolbar = Screen::window_named_like("messages-toolbar");
  ASSERT_NE(toolbar, nullptr);
  // The search field gives way, so the count at the end stays in sight.
  EXPECT_LE(toolbar->ContentSize.x, toolbar->Size.x - 2.0f * toolbar->WindowPadding.x);
}

TEST_F(Toolbar, TheSearchFieldEditsTheConversationsQuery) {
  App app = open_plain();
  screen_.frame(app);
  const ImGuiWindow* toolbar = Screen::window_named_like("messages-toolbar");
  ASSERT_NE(toolbar, nullptr);
  const ImGuiID field = ImHashStr("##message-query", 0, toolbar->ID);
  ASSERT_TRUE(screen_.press_in(app, toolbar, field));
  screen_.type(app, "lunch");
  EXPECT_EQ(app.message_query, "lunch");
  // Another conversation keeps it.
  choose(app, plain_.texts);
  screen_.frame(app);
  EXPECT_EQ(app.message_query, "lunch");
}

TEST_F(Toolbar, WithoutAChosenConversationOnlyExportAllWorks) {
  App app = open_plain();
  app.selected_chat.reset();
  app.status = "before";
  dialogs_->folder_answers = {out_.path()};
  EXPECT_TRUE(click(app, "Export attachments"));
  EXPECT_TRUE(click(app, "Print / PDF"));
  EXPECT_TRUE(click(app, "Export\u2026"));
  EXPECT_TRUE(dialogs_->calls.empty());
  EXPECT_EQ(app.status, "before");
  EXPECT_FALSE(app.show_export_dialog);
  EXPECT_TRUE(click(app, "Export all conversations\u2026"));
  EXPECT_TRUE(app.show_export_dialog);
  EXPECT_TRUE(app.export_all_chats);
  // Printing straight away does nothing either.
  app.print_conversation();
  EXPECT_EQ(app.status, "before");
}

// ---- Printing ------------------------------------------------------------------------

fs::path printed_page(const std::vector<std::string>& calls) {
  for (const auto& c : calls) {
    if (c.starts_with("open:")) return c.substr(5);
  }
  return {};
}

// At the window's smallest size the row breaks, and every control stays in
// the toolbar and can be clicked.
TEST_F(Toolbar, AtTheSmallestWindowEveryControlStaysInReach) {
  ImGui::GetIO().DisplaySize = ImVec2(960, 600);
  App app = open_plain();
  screen_.frame(app, 2);
  const ImGuiWindow* toolbar = Screen::window_named_like("messages-toolbar");
  ASSERT_NE(toolbar, nullptr);
  EXPECT_LE(toolbar->ContentSize.x, toolbar->Size.x - 2.0f * toolbar->WindowPadding.x);
  ASSERT_TRUE(click(app, "Print / PDF"));
  EXPECT_FALSE(printed_page(dialogs_->calls).empty());
  ASSERT_TRUE(click(app, "##message-query"));
  screen_.type(app, "again");
  EXPECT_EQ(app.message_query, "again");
}

TEST_F(Toolbar, PrintOpensTheConversationsPageInTheBrowser) {
  App app = open_plain();
  ASSERT_TRUE(click(app, "Print / PDF"));
  const fs::path page = printed_page(dialogs_->calls);
  ASSERT_FALSE(page.empty());
  EXPECT_EQ(app.status, "Opened in your browser: use the browser's Print to make a PDF or paper copy.");
  const fs::path folder = temp_.program_temp() / fmt::format("quorvel-print-{}", platform::process_id());
  EXPECT_EQ(page, folder / fmt::format("Photos [{}]", plain_.photos) / "messages.html");
  const std::string html = fixture::read_text(page);
  EXPECT_NE(html.find("payload"), std::string::npos);

  // A search typed in the conversation narrows the printout; a second print
  // writes the same page again.
  app.message_query = "PAYLOAD";
  app.print_conversation();
  EXPECT_EQ(printed_page({dialogs_->calls.back()}), page);
  const std::string narrowed = fixture::read_text(page);
  EXPECT_NE(narrowed.find("payload"), std::string::npos);
  EXPECT_EQ(narrowed.find("again"), std::string::npos);
  app.message_query.clear();
  app.print_conversation();
  EXPECT_NE(fixture::read_text(page).find("again"), std::string::npos);
  EXPECT_EQ(dialogs_->calls.size(), 3u);
}

// For every search text the printout holds exactly the messages the
// conversation pane shows: the text as typed, blanks and all, with own
// messages found as "you" although the page calls them "Me".
TEST_F(Toolbar, ThePrintoutHoldsWhatThePaneShows) {
  fixture::SmsDb sms;
  const int64_t ann = sms.add_handle("+15550100001");
  const int64_t chat = sms.add_chat({.identifier = "+15550100001", .participants = {ann}});
  const struct {
    const char* text;
    bool own;
  } messages[] = {{"Lunch at noon?", false}, {"Sure, see you there", true}, {"Beach today", false}, {"OK", true}};
  int64_t date = 700000000;
  for (const auto& m : messages) {
    sms.add_message(chat, {.text = m.text, .date = date += 60, .is_from_me = m.own, .handle_id = m.own ? 0 : ann});
  }
  fixture::BackupSpec spec;
  spec.files = {fixture::address_book_file(
      fixture::address_book_bytes({{.first = "Ann", .last = "Lee", .phones = {"+1 (555) 010-0001"}}}))};
  fixture::write_sms_backup(root(), "search", sms, spec);
  App app = App::create();
  choose(app, chat);
  ASSERT_EQ(app.messages.size(), 4u);
  EXPECT_EQ(app.me_label, "Me");

  using Texts = std::vector<std::string>;
  const struct {
    const char* query;
    Texts shown;
  } cases[] = {
      {"", {"Lunch at noon?", "Sure, see you there", "Beach today", "OK"}},
      {"you", {"Sure, see you there", "OK"}},
      {"Me", {}},
      {"Ann Lee", {"Lunch at noon?", "Beach today"}},
      {"5550100001", {"Lunch at noon?", "Beach today"}},
      {"  lunch ", {}},
      {" noon", {"Lunch at noon?"}},
      {" ", {"Lunch at noon?", "Sure, see you there", "Beach today"}},
      {"   ", {}},
  };
  for (const auto& c : cases) {
    app.message_query = c.query;
    screen_.frame(app);
    Texts pane;
    for (const views::messages::PaneUnit& u : app.messages_view.pane.units) {
      if (u.kind == views::messages::PaneUnit::Kind::Message) pane.push_back(*app.messages[u.index].text);
    }
    EXPECT_EQ(pane, c.shown) << "query '" << c.query << "'";

    app.print_conversation();
    const std::string html = fixture::read_text(printed_page({dialogs_->calls.back()}));
    Texts printed;
    for (const Message& m : app.messages) {
      if (html.find("<div class=\"bubble\">" + *m.text) != std::string::npos) printed.push_back(*m.text);
    }
    EXPECT_EQ(printed, pane) << "query '" << c.query << "'";
  }
}

TEST_F(Toolbar, WhenTheBrowserCannotBeStartedTheStatusGivesThePagesPath) {
  App app = open_plain();
  dialogs_->open_succeeds = false;
  app.print_conversation();
  const fs::path page = printed_page(dialogs_->calls);
  ASSERT_TRUE(fs::exists(page));
  EXPECT_EQ(app.status, fmt::format("Could not open your browser: open {} to print it or make a PDF.", page.string()));
  EXPECT_EQ(screen_.status_colour(app), widgets::kErrorColour);  // the page was not opened as asked
}

TEST_F(Toolbar, PrintingUsesTheStoredPassword) {
  App app = open_encrypted(kPassword);
  ASSERT_TRUE(app.loaded_backup);
  app.print_conversation();
  EXPECT_EQ(app.status, "Opened in your browser: use the browser's Print to make a PDF or paper copy.");
  EXPECT_EQ(screen_.status_colour(app), widgets::kGrey);

  // A stored password that no longer opens the backup.
  app.password = "wrong";
  app.status.clear();
  app.print_conversation();
  EXPECT_EQ(app.status, "Print failed: wrong backup password");
  EXPECT_EQ(screen_.status_colour(app), widgets::kErrorColour);
  app.password.reset();
  app.print_conversation();
  EXPECT_EQ(app.status, "Print failed: backup is encrypted and no password was supplied");
  EXPECT_EQ(dialogs_->calls.size(), 1u);
}

}  // namespace
}  // namespace qv::app
