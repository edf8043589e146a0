// qv/export_.h: exporting conversations of a backup into a folder.
//
// The driver opens the backup itself (folder and password), so it can run on
// a worker thread apart from the GUI's loaded backup.  Below the destination
// it writes:
//   all-messages.csv                 CSV chosen: every written message
//   index.html                       HTML chosen: links every written chat
//   {title} [{rowid}]/               per written conversation
//     messages.html .txt .csv .json  one file per chosen format
//     attachments/                   copies, made on the first copy
// Existing files of those names are overwritten; nothing is removed.  An
// error ends the export at once and leaves what was written.
//
// Every writer creates its file (and, where said, its parent folder) and
// writes through a buffer; a buffered write that fails at the end is an
// error of that file, never a success.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "qv/error.h"
#include "qv/messages.h"
#include "qv/timestamp.h"

namespace qv {

// "iMessage", "SMS", "RCS" or "Other": how every export and page shows a
// service.
std::string_view label(Service service);

namespace export_ {

// The output formats; the value is the format's code.
enum class ExportFormat { Html = 0, Text = 1, Csv = 2, Json = 3 };

// "html", "txt", "csv", "json".  The per-conversation file is
// "messages." followed by it.
std::string_view format_extension(ExportFormat format);

// How the search text picks messages.
enum class SearchRule {
  // The Export window's search: the text trimmed and lower-cased; own
  // messages go by ExportOptions::me_label.
  Export,
  // The conversation pane's search (pane_search_matches): the text as
  // typed, lower-cased and not trimmed.  Printing uses it, so that the
  // printout holds what the pane shows.
  Pane,
};

// What the driver reads.
struct ExportOptions {
  std::filesystem::path destination;  // created with missing parents
  std::vector<ExportFormat> formats;  // the writers of a conversation run in this order
  std::vector<int64_t> chat_ids;      // chat ROWIDs; empty: every conversation
  std::string me_label = "Me";        // the device owner as sender
  std::optional<std::string> query;   // as typed; prepared by the driver as search_rule says
  std::optional<Timestamp> date_from;  // inclusive bounds; either one drops undated messages
  std::optional<Timestamp> date_to;
  bool include_attachments = true;    // copy attachment files and link them
  bool skip_empty_chats = true;       // no folder for a chat left without messages
  SearchRule search_rule = SearchRule::Export;
};

// What a finished export wrote.
struct ExportSummary {
  // Documents in writing order: all-messages.csv, each chat's files in
  // format order, index.html.  Attachment copies are not listed.
  std::vector<std::filesystem::path> files;
  uint64_t chats = 0;                // conversations written
  uint64_t messages = 0;             // messages written (after filtering)
  uint64_t attachments = 0;          // attachments that got a link
  uint64_t missing_attachments = 0;  // attachments that did not
};

// Attachment ROWID -> "attachments/{copied file name}".
using AttachmentLinks = std::unordered_map<int64_t, std::string>;

// One conversation as handed to each writer: a read-only view, valid for
// the call.
struct ChatExport {
  const Chat& chat;
  std::span<const Message> messages;       // after filtering, by date then ROWID
  const AttachmentLinks& attachment_links;  // no entry: no copied file
  std::string_view me_label;
  std::string_view device_name;
  Timestamp exported_at;  // taken once per export: every file shows the same time
};

// Receives (chat title, 1-based position, total) before each conversation.
using ProgressFn = std::function<void(std::string_view chat, uint64_t current, uint64_t total)>;

// ---- The driver -----------------------------------------------------------

// Exports the chosen conversations of the backup in `backup_folder` (opened
// with `password` when encrypted) into options.destination.  Progress is
// reported once per conversation of the filtered list, skipped ones
// included.  An unreadable address book only loses contact names; an
// attachment without a file counts as missing.  Errors: those of opening
// the backup and the message database, listing chats and messages, the
// catalogue lookup, Io on a folder that cannot be created, and the writers'
// errors; the first one ends the export.
[[nodiscard]] Result<ExportSummary> export_conversations(const std::filesystem::path& backup_folder,
                                                         std::optional<std::string_view> password,
                                                         const ExportOptions& options,
                                                         const ProgressFn& progress = {});

// "{title} [{rowid}]": the chat title made a safe file name and cut to at
// most 80 bytes without splitting a character.
std::string chat_folder_name(const Chat& chat);

// Whether the message text, its sender label or its sender's address,
// lower-cased, contains `query`.  REQUIRES: query lower-cased
// (qv::unicode::to_lower) and not empty; the export trims it first, the
// conversation pane's search does not.
bool message_matches(std::string_view query, std::string_view me_label, const Message& message);

// The conversation pane's search, which printing shares: every message for
// "", else those where message_matches finds `lowered_query` (lower-cased,
// not trimmed, so blanks around it must match too) with own messages
// labelled "you", so "you" finds them whatever the export's own label.
bool pane_search_matches(std::string_view lowered_query, const Message& message);

// ---- Printing -------------------------------------------------------------

// Where printable pages go: "quorvel-print-{process id}" in the program's
// private temporary folder.  The same folder serves every print of one run;
// it is created when missing (only this user can enter it) and never
// removed.  Error: Io when it cannot be had.
[[nodiscard]] Result<std::filesystem::path> print_folder();

// Exports conversation `chat_rowid` of the backup as HTML, with its
// attachments, into print_folder(), overwriting an earlier print, and gives
// the path of its messages.html.  It holds the messages the conversation
// pane shows for the search text `query` (pane_search_matches; every one for
// ""), and is written even when none is left.
// Errors: those of print_folder and export_conversations; Other "no html
// produced" when no conversation page was written (no such conversation).
[[nodiscard]] Result<std::filesystem::path> print_conversation(const std::filesystem::path& backup_folder,
                                                               std::optional<std::string_view> password,
                                                               int64_t chat_rowid, std::string_view me_label,
                                                               std::string_view query);

// ---- Labels and dates -----------------------------------------------------

// "Failed", "Unsent", "Read", "Delivered", "Sent", "Received" or "".
std::string_view status_label(const Message& message);

// "{actor} added a participant", "... removed a participant", "... named the
// conversation", "... left the conversation", "... shared a location", or
// nothing when the message is not a group event.
std::optional<std::string> describe_group_event(const Message& message, std::string_view me_label);

// Whether reactions[index] still stands: it is not a removal, and no later
// removal of the same kind by the same sender takes it back.  Every view of
// a message's reactions (the exports, the conversation pane) follows this.
// REQUIRES: index < reactions.size().
bool reaction_stands(std::span<const Reaction> reactions, size_t index);

// "{sender} {kind}" of each reaction that stands (reaction_stands), joined
// by "; "; an emoji reaction shows its emoji.  "" when none is left.
std::string format_reactions(std::span<const Reaction> reactions);

// "%Y-%m-%d %H:%M:%S" in the computer's time zone at that instant; "" when
// absent.  During an export the UTC offsets are cached per hour.
std::string format_local_time(const std::optional<Timestamp>& date);
// "%Y-%m-%dT%H:%M:%SZ"; "" when absent.
std::string format_utc_time(const std::optional<Timestamp>& date);

// 72 "=" characters.
std::string_view text_rule();

// ---- Format writers -------------------------------------------------------

namespace detail {
class CsvRows;  // writes one conversation's rows, and makes writers
}

// A CSV file: UTF-8, comma separated, each record ending in LF, a field
// quoted only when it holds a comma, quote, CR or LF (quotes doubled).
// Written through an 8192-byte buffer into a new file beside its name,
// which replaces the name only when the writer is closed: a file that is
// not finished (a failed write, an export that failed, a writer dropped)
// never stands at the name, and the file that was there keeps its bytes
// (its other names keep them for good).
class CsvWriter {
 public:
  // Begins the file at `path` (its folder is not created).  A link, or
  // anything but a regular file, at the name is refused.  Error: Io on the
  // path.
  [[nodiscard]] static Result<CsvWriter> create(const std::filesystem::path& path);
  CsvWriter(CsvWriter&&) noexcept;
  CsvWriter& operator=(CsvWriter&&) noexcept;
  ~CsvWriter();

  // Error: Other "csv: {path}: {reason}"; after one failure every call
  // fails.
  [[nodiscard]] Result<void> write_record(std::span<const std::string_view> fields);
  // Writes out the buffer.  Error: Io on the file's path.
  [[nodiscard]] Result<void> flush();
  // Writes out the buffer and puts the file in place of its name.  Error:
  // Io on the file's path (the name then keeps what it had).
  [[nodiscard]] Result<void> close();

 private:
  friend class detail::CsvRows;
  struct File;
  explicit CsvWriter(std::unique_ptr<File> file);
  Result<void> write_line(std::string_view line);
  // The error of the first failed write.
  std::unexpected<CoreError> failed() const;
  std::unique_ptr<File> file_;
  std::string line_;
};

// The 19 column names of both CSV files.
std::span<const std::string_view> csv_header();

// messages.csv: header and one row per message.  Errors: Io on the parent
// folder or the path (creating, final flush), Other "csv: {path}: {}" on a
// record.
[[nodiscard]] Result<void> write_csv(const ChatExport& chat, const std::filesystem::path& path);
// Appends the chat's rows to the open all-messages.csv; no header, no flush.
// Error: Other "csv: {path of all-messages.csv}: {}".
[[nodiscard]] Result<void> append_all_messages_csv(CsvWriter& writer, const ChatExport& chat);

// messages.txt.  Error: Io on the parent folder or the path (creating,
// any write, final flush).
[[nodiscard]] Result<void> write_text(const ChatExport& chat, const std::filesystem::path& path);

// index.html listing `chats`; the parent folder is not created.
[[nodiscard]] Result<void> write_index_html(const std::filesystem::path& path, std::span<const Chat> chats,
                                            std::string_view device_name);
// messages.html of one conversation, parent folder created.
[[nodiscard]] Result<void> write_chat_html(const std::filesystem::path& path, const ChatExport& chat);
// Appends one message's markup to `page`.
void render_message_html(std::string& page, const Message& message, const ChatExport& chat);
// & < > " ' as entities and U+0000 left out; everything else unchanged.
std::string escape_html(std::string_view text);

// messages.json.  Errors: Io on the parent folder or the path, Other
// "json: {path}: {}" while writing.
[[nodiscard]] Result<void> write_json(const ChatExport& chat, const std::filesystem::path& path);

// ---- The export job -------------------------------------------------------

struct ExportEvent {
  struct Progress {
    std::string chat;  // chat title
    uint64_t current = 0;  // 1-based
    uint64_t total = 0;
  };
  struct Finished {
    std::expected<ExportSummary, std::string> outcome;  // or the error's display text
  };
  std::variant<Progress, Finished> value;
};

// An unbounded channel of ExportEvent between one sender (the worker) and
// one receiver (the UI).  Either end may go first; a send to a dropped
// receiver is refused, a receive after the sender dropped drains what is
// left and then reports the channel closed.
class ExportEventSender;
class ExportEventReceiver;
std::pair<ExportEventSender, ExportEventReceiver> make_export_channel();

namespace detail {
struct ExportChannel;  // the queue both ends share
}

class ExportEventSender {
 public:
  ExportEventSender(ExportEventSender&&) noexcept = default;
  ExportEventSender& operator=(ExportEventSender&&) noexcept;
  ~ExportEventSender();
  // False when the receiver is gone (the event is dropped).
  bool send(ExportEvent event);

 private:
  friend std::pair<ExportEventSender, ExportEventReceiver> make_export_channel();
  explicit ExportEventSender(std::shared_ptr<detail::ExportChannel> shared) : shared_(std::move(shared)) {}
  void close();
  std::shared_ptr<detail::ExportChannel> shared_;
};

class ExportEventReceiver {
 public:
  ExportEventReceiver(ExportEventReceiver&&) noexcept = default;
  ExportEventReceiver& operator=(ExportEventReceiver&&) noexcept;
  ~ExportEventReceiver();
  // The oldest waiting event, without waiting; nothing when none is waiting.
  std::optional<ExportEvent> try_receive();
  // The oldest event, waiting for one; nothing once the sender is gone and
  // every event has been taken.
  std::optional<ExportEvent> receive();
  // True once the sender is gone and nothing is waiting.
  bool is_closed() const;

 private:
  friend std::pair<ExportEventSender, ExportEventReceiver> make_export_channel();
  explicit ExportEventReceiver(std::shared_ptr<detail::ExportChannel> shared) : shared_(std::move(shared)) {}
  void close();
  std::shared_ptr<detail::ExportChannel> shared_;
};

// The request moved to the export worker.
struct ExportJob {
  ExportEventSender events;
  std::filesystem::path backup_path;
  ExportOptions options;
  std::optional<std::string> password;  // bytes, exactly as typed

  // Runs the driver, sending one Progress per conversation and then exactly
  // one Finished; then drops the job, which closes the channel.  Sends to a
  // receiver that is gone are ignored and the export goes on.
  void run() &&;
};

}  // namespace export_
}  // namespace qv
