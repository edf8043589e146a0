// app/app.h: the whole state of the desktop program, and its frame.
//
// App is created once (App::create) before the first frame and changed
// only on the UI thread.  The window calls App::update once per frame; it
// draws everything anew from App:
//
//   update():  export events -> sidebar (left, 220 wide) -> status bar
//              (bottom, right of the sidebar) -> central panel (the page of
//              `section`) -> password window -> export window -> image
//              viewer
//
// Each window's action (Unlock, Cancel, Export, Save as, Open, Close) runs
// right after the window is drawn, in the same frame.  Opening a backup, unlocking it and loading
// a conversation run inside the frame that asked for them; only the
// conversation export runs on a worker thread (app/export_worker.h), which
// shares nothing with App but its channel of events.
//
// App states around opening a backup (open_backup, the password window):
//
//   nothing loaded --open_backup(i) plain--------------------> loaded
//        |   ^      --open_backup(i) encrypted, no password---> prompt shown
//        |   |                                                   |  |
//        |   +---------------- Cancel (selection cleared) -------+  |
//        |                      Unlock, wrong password: prompt again|
//        +-- a failed open: open_error set, selection kept           |
//   loaded <----------------------- Unlock, right password ---------+
//
// Every open first drops the loaded backup and resets the per-backup state
// of the pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/section.h"
#include "qv/addressbook.h"
#include "qv/backup.h"
#include "qv/export_.h"
#include "qv/messages.h"
#include "views/contacts.h"
#include "views/extractor.h"
#include "views/images.h"
#include "views/messages.h"
#include "views/phone.h"
#include "views/recovered.h"

namespace qv::app {

// The backup the program has open.  The three parts are made together and
// dropped together: the backup first (its temporary folder is removed),
// then the message database (its temporary copy is deleted), then the chat
// list; members are destroyed in reverse order, hence the order below.
struct LoadedBackup {
  std::vector<Chat> chats;  // as messages::list_chats gave them
  MessageDatabase db;       // holds the loaded AddressBook
  backup::Backup backup;
  // The catalogue's rows, once counted: the catalogue is opened immutable,
  // so the count cannot change while it is open.
  std::optional<int64_t> file_count = std::nullopt;
};

// The password window's state.
struct PasswordPrompt {
  std::filesystem::path backup_path;  // the backup that asked; Unlock opens this one
  std::string input;                  // as typed
  std::optional<std::string> error;   // "Wrong password" after a rejected one
};

// The running or last export.  It runs while `result` is absent.
struct ExportState {
  explicit ExportState(export_::ExportEventReceiver receiver) : events(std::move(receiver)) {}
  export_::ExportEventReceiver events;
  uint64_t current = 0;  // of the last progress event
  uint64_t total = 0;
  std::string chat;
  std::optional<std::expected<export_::ExportSummary, std::string>> result;  // summary or error text
  bool running() const { return !result.has_value(); }
};

class App {
 public:
  // The initial state: no backups, nothing open, section Messages, HTML
  // with attachments, own messages labelled "Me".
  App() = default;

  // Sets the program's style on the current ImGui context, finds the
  // backups in the standard folders and opens the newest one without a
  // password (an encrypted one leaves the password window to show).
  // REQUIRES: a current ImGui context.  Never fails.
  static App create();

  App(App&&) = default;
  App& operator=(App&&) = default;

  // Draws one frame and carries out the windows' actions.
  // REQUIRES: between ImGui::NewFrame and ImGui::Render.
  void update();

  // Opens the backup at `index` of `backups` (nothing happens past the end
  // of the list).  Drops the loaded backup and the per-backup page state
  // first.  Without a password an encrypted backup only shows the password
  // window; a wrong password shows it again with "Wrong password"; any
  // other failure sets open_error.  On success the status reads
  // "{device}: {n} conversations".
  void open_backup(size_t index, std::optional<std::string> password);

  // Loads the messages of a conversation of the loaded backup (an empty
  // list when they cannot be read).  Nothing happens when it is already the
  // loaded one or no backup is loaded.  Does not change selected_chat.
  void select_conversation(int64_t chat_rowid);

  // Reads, decodes and shows an attachment's picture in the image viewer
  // window, replacing the one shown; on failure the status line says why
  // ("{} is not in the backup", "Could not decode {}") and an open viewer
  // stays as it was.
  void open_image_viewer(const Attachment& attachment);

  // "Print / PDF": exports the selected conversation (only the messages the
  // in-conversation search matches, when one is typed) as an HTML page into
  // the print folder and opens it in the browser, whose print command makes
  // the paper copy or PDF.  The backup is opened afresh with `password`.  The
  // status line tells how it went, with the page's path when the browser
  // could not be started.  Nothing without a selected backup and
  // conversation.  Runs inside the frame of the click (app/print.cpp).
  void print_conversation();

  // The image viewer's actions; each does nothing while no picture is shown.
  // "Save as…": asks for a path (suggesting the attachment's plain file
  // name, views::saved_file_name) and writes the file's bytes there;
  // "Saved {}" or "Save failed: {}".
  void save_viewed_image();
  // "Open in default viewer": writes the bytes into the private temporary
  // folder's "quorvel-view" (views::images::viewer_file_name) and hands that
  // file to the launcher; "Could not write temp file: {}" when writing fails.
  void open_viewed_image_externally();
  // "Close" and Escape.
  void close_image_viewer();

  // Finds the backups again (standard folders and extra_backup_folders)
  // and reports "{} backups found".  The selection follows the folder of the
  // loaded backup (else of the password window, else of the entry chosen
  // before) into the new list, and is cleared when that folder is gone.
  void rescan_backups();

  // The action of the password window's "Unlock": opens the backup the
  // window names with the typed password.  Nothing when no window is shown.
  void unlock();
  // The action of the password window's "Cancel".
  void cancel_password();

  // The action of the export window's "Export": builds the job from the
  // window's settings and starts the worker, provided a backup is selected
  // and a destination chosen; then closes the window.
  void start_export();
  // The options the export job gets from the window's settings.
  export_::ExportOptions export_job_options() const;

  // Takes every export event waiting on the channel, without waiting.
  void drain_export_events();

  // The selected entry of `backups`, or nothing (also for a stale index).
  const BackupInfo* selected_backup_info() const;

  // Whether the window should draw again within this many seconds even
  // without input: set by update() while an export state exists.
  std::optional<double> repaint_within() const { return repaint_within_; }

  // ---- Backups and the open backup ----
  std::vector<BackupInfo> backups;
  std::vector<std::filesystem::path> extra_backup_folders;
  std::optional<size_t> selected_backup;  // an index at or past the end counts as none
  std::optional<LoadedBackup> loaded_backup;
  std::optional<std::string> open_error;
  std::optional<PasswordPrompt> password_prompt;
  std::optional<std::string> password;  // the bytes that opened the loaded backup

  // ---- Navigation and status ----
  Section section = Section::Messages;
  std::string status;
  // The last status text that reported a failure: the status line is red
  // while it still shows that text, and grey again once anything else
  // replaces it.  Whatever the user asked for and did not get is reported
  // this way; every other status text is set straight into `status`.
  std::string failed_status;
  void report_failure(std::string text) {
    status = std::move(text);
    failed_status = status;
  }
  bool status_is_failure() const { return !failed_status.empty() && status == failed_status; }

  // ---- Conversations ----
  std::string list_query;
  std::optional<int64_t> selected_chat;
  std::optional<int64_t> loaded_chat;
  std::vector<Message> messages;  // of loaded_chat
  std::string message_query;
  views::images::ThumbnailCache thumbnails;
  std::optional<int64_t> details_message;
  std::optional<views::images::ImageViewer> image_viewer;
  views::messages::MessagesState messages_view;  // what the list and the conversation pane keep

  // ---- Export settings and the running export ----
  bool show_export_dialog = false;
  bool export_all_chats = false;
  bool export_html = true;
  bool export_text = false;
  bool export_csv = false;
  bool export_json = false;
  bool export_include_attachments = true;
  bool export_only_matching = false;
  std::string export_date_from;
  std::string export_date_to;
  std::string me_label = "Me";
  std::optional<std::filesystem::path> export_destination;
  std::optional<ExportState> export_state;

  // ---- Page state ----
  views::extractor::ExtractorState extractor;
  views::contacts::ContactsState contacts;
  views::phone::PhoneState phone;
  views::recovered::RecoveredState recovered;

  // Counts the password windows opened, so each new one starts with a
  // fresh text field even while the previous one had the keyboard.
  uint64_t password_prompt_serial = 0;

 private:
  void show_password_prompt(const std::filesystem::path& folder, std::optional<std::string> error);

  std::optional<double> repaint_within_;
  float status_height_ = 0.0f;  // the status bar's height in the last frame
};

}  // namespace qv::app
