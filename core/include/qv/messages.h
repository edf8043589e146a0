// qv/messages.h: the device's message database (HomeDomain
// Library/SMS/sms.db) read strictly read-only: conversations, their
// messages with attachments and folded tapbacks, and the rules that tie
// messages to files on disk.
//
// Device timestamps ("Apple time") are signed 64-bit counts since
// 2001-01-01 00:00:00 UTC, in seconds or, when their magnitude exceeds
// 100000000000, in nanoseconds; 0 means no date.  Every date-time here is
// UTC and optional.  Database text is read strictly: invalid UTF-8 makes a
// row unreadable.  Record fields stand in the order the JSON export writes
// them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/folder.h"
#include "qv/addressbook.h"
#include "qv/backup.h"
#include "qv/error.h"
#include "qv/timestamp.h"
#include "qv/typedstream.h"

struct sqlite3_stmt;

namespace qv {

namespace messages::detail {
class Readers;
}

// The messaging service of a chat, handle or message.
enum class Service { IMessage, Sms, Rcs, Other };

// One participant address.
struct Handle {
  int64_t rowid = 0;
  std::string id;  // phone number or e-mail address as stored
  Service service = Service::Other;
  std::optional<std::string> contact_name;  // from the address book at open time
};

// One conversation.
struct Chat {
  int64_t rowid = 0;
  std::string guid;
  std::string identifier;                   // chat_identifier; "" when NULL
  std::optional<std::string> display_name;  // as stored, blanks included
  bool is_group = false;                    // style 43, or two or more participants
  Service service = Service::Other;
  std::vector<Handle> participants;         // known handles only, in join-row order
  int64_t message_count = 0;                // live plus recently deleted
  int64_t deleted_count = 0;                // recently deleted
  std::optional<Timestamp> last_message_date;
};

// One attachment of a message.
struct Attachment {
  int64_t rowid = 0;
  std::string guid;
  std::optional<std::string> device_path;  // attachment.filename as stored
  std::string filename;                    // display name
  std::optional<std::string> mime_type;
  std::optional<std::string> uti;
  int64_t total_bytes = 0;
  bool is_sticker = false;
  std::optional<std::string> file_id;  // never filled
};

// One tapback or emoji reaction, folded into the message it targets.
struct Reaction {
  std::string kind;  // "love", "like", ..., "emoji", "sticker", "reaction"
  bool removed = false;
  std::string sender;  // sender label, own tapbacks "Me"
  std::optional<Timestamp> date;
  std::optional<std::string> emoji;
};

// One message.
struct Message {
  int64_t rowid = 0;
  std::string guid;
  int64_t chat_rowid = 0;
  std::optional<Timestamp> date;
  std::optional<Timestamp> date_read;
  std::optional<Timestamp> date_delivered;
  bool is_from_me = false;
  std::optional<Handle> sender;  // absent for own messages and unknown ids
  Service service = Service::Other;
  std::optional<std::string> subject;  // an empty subject is absent
  std::optional<std::string> text;     // cleaned; absent when nothing is left
  bool text_from_attributed_body = false;
  bool is_delivered = false;
  bool is_read = false;
  bool is_sent = false;
  bool was_data_detected = false;
  int64_t item_type = 0;
  int64_t group_action_type = 0;
  int64_t associated_message_type = 0;
  std::optional<std::string> associated_message_guid;
  std::optional<std::string> thread_originator_guid;
  std::optional<Timestamp> date_edited;
  std::optional<Timestamp> date_retracted;
  std::vector<Attachment> attachments;  // attachment ROWID order
  std::vector<Reaction> reactions;      // tapback row order
  bool is_audio_message = false;
  std::optional<std::string> expressive_send_style_id;
  std::optional<std::string> balloon_bundle_id;
  int64_t error = 0;
  std::vector<EditEntry> edit_history;
  bool has_unsent_part = false;
  std::optional<Timestamp> deleted_date;  // recently deleted messages only
};

// The opened message database.  Move-only.  Destroying it closes the
// connection, then deletes the temporary copy (if one was made), ignoring
// failures.  While it exists the file its connection reads is not changed.
class MessageDatabase {
 public:
  MessageDatabase(AddressBook address_book, std::optional<std::filesystem::path> temp_copy,
                  backup::Connection connection, std::set<std::string> message_columns,
                  std::unordered_map<int64_t, Handle> handles);
  MessageDatabase(MessageDatabase&& other) noexcept;
  MessageDatabase& operator=(MessageDatabase&& other) noexcept;
  MessageDatabase(const MessageDatabase&) = delete;
  MessageDatabase& operator=(const MessageDatabase&) = delete;
  ~MessageDatabase();

  AddressBook address_book;                           // owned; the views read contacts here
  std::optional<std::filesystem::path> temp_copy;     // decrypted copy, encrypted backups only
  backup::Connection connection;                      // read-only
  std::set<std::string> message_columns;              // PRAGMA table_info(message) at open time
  std::unordered_map<int64_t, Handle> handles;        // by handle.ROWID, read once
  // Helpers (qv/work.h), each with a read-only connection of its own to the
  // same file, that share list_messages' reading of a long conversation and
  // read the next ones ahead when conversations are listed in the chat
  // list's order; they run when there is work.  Absent: list_messages reads
  // alone.
  std::unique_ptr<messages::detail::Readers> readers;

 private:
  void release();
};

namespace messages {

// The names a series of copies gave or found taken, so that a copy never
// tries a name twice and goes straight to the first counted name not yet
// tried: each copy is named in a few steps, however many files share its
// name.  By path ("{folder}/{name}").
struct TakenNames {
  std::unordered_set<std::string> taken;  // names given or found taken
  // By the name with the fileID part ("{folder}/{stem}-{tag}{.ext}"): the n
  // of the next "-n" to try.
  std::unordered_map<std::string, int> next_count;
};

// What a series of attachment copies into one folder remembers.  The
// caller owns it and keeps it as long as repeated attachments should share
// one copy.
struct CopyMemory {
  std::unordered_map<std::string, std::string> names;  // by fileID: the name its copy got in the folder
  TakenNames taken;
};

// Opens sms.db of `backup`: in place for a plain backup (or an entry without
// a key), else as a decrypted copy "quorvel-sms-{pid}{mark}.db" in the
// program's temporary folder.  Reads the message columns and every readable
// handle.  On failure nothing stays open and no copy is left.
// Errors: FileNotFound ("HomeDomain", "Library/SMS/sms.db") when the
// catalogue has no entry; those of find_file, extract_file, Io, Sqlite.
[[nodiscard]] Result<MessageDatabase> open_message_database(backup::Backup& backup, AddressBook address_book);

// Whether the database has the table chat_recoverable_message_join (and no
// other).  Any failure answers false.
bool table_exists(MessageDatabase& db);

// Every readable chat, newest last message first, undated last, otherwise in
// statement order.  Unreadable chat and participant rows are skipped.
// Error: Sqlite when a statement cannot be prepared or bound, or the
// message dates cannot be read to the end.
[[nodiscard]] Result<std::vector<Chat>> list_chats(MessageDatabase& db);

// The next known participant of the participants statement (bound to one
// chat's ROWID); nothing when the rows end or stepping fails.
std::optional<Handle> next_participant(sqlite3_stmt* participants, const MessageDatabase& db);

// Apple time (seconds, or nanoseconds beyond 100000000000 in magnitude) as
// UTC; absent for 0, for negative nanoseconds that are not whole seconds,
// and outside the Timestamp range.  Defined for every 64-bit value.
std::optional<Timestamp> apple_time_to_utc(int64_t value);

// The display name when it is not blank (as stored), else the participants'
// contact names or ids joined by ", ", else the identifier.
std::string chat_title(const Chat& chat);

// "imessage", "sms", "rcs" in any ASCII case; anything else (absent, empty,
// surrounding blanks) is Other.
Service parse_service(std::optional<std::string_view> text);

// Every message of the chat, live and recently deleted, by date then ROWID,
// with attachments, edit history and tapbacks folded into their targets.
// One unreadable message row fails the whole list.  Error: Sqlite.
[[nodiscard]] Result<std::vector<Message>> list_messages(MessageDatabase& db, int64_t chat_rowid);

// Whether a message holds earlier or lost content that the database still
// keeps: earlier versions, an unsent part, a delete date (it is in Recently
// Deleted) or a retraction date.
bool is_recovered(const Message& message);

// The chat list, and beside each conversation its messages that
// is_recovered.
struct RecoveredByChat {
  std::vector<Chat> chats;                     // as list_chats gives them
  std::vector<std::vector<Message>> messages;  // beside `chats`
};

// list_chats, and for each conversation with a message count of 1 or more
// the messages of list_messages(db, chat) that is_recovered, in that list's
// order and as it gives them (reactions, attachments, delete date of that
// conversation).  Where the database allows it only those messages and the
// tapbacks on them are built, else every conversation is listed.  Error:
// that of list_chats, or of the first conversation list_messages cannot
// list.
[[nodiscard]] Result<RecoveredByChat> list_recovered_messages(MessageDatabase& db);

// The select-list expression of an optional message column: "m.{name}" when
// the table has it, else "{fallback} AS {name}".
std::string column_expr(const MessageDatabase& db, std::string_view column, std::string_view fallback);

// The attachments of one message through the attachment statement
// (rebound to `message_rowid`); unreadable rows are skipped and a stepping
// failure ends the list.  Error: Sqlite when binding fails.
[[nodiscard]] Result<std::vector<Attachment>> read_attachments(sqlite3_stmt* attachments, int64_t message_rowid);

// Removes the tapback rows (associated_message_type 2000 to 3999) and adds
// each as a Reaction to the non-tapback message of this list it targets;
// tapbacks whose target is not in the list are dropped.  Each row comes
// with its associated_message_emoji.
std::vector<Message> fold_reactions(std::vector<std::pair<Message, std::optional<std::string>>> rows);

// `own_label` for own messages, "Unknown" without a sender, else the
// sender's contact name or id.
std::string sender_label(const Message& message, std::string_view own_label);

// A name that can be created inside a folder: control characters and
// <>:"/\|?* become "_", White_Space trimmed, trailing dots removed, "file"
// when empty, cut to at most 150 bytes on a character boundary.
std::string sanitize_file_name(std::string_view name);

// The name a file takes beside another of the name `name` in one folder:
// "{stem}-{tag}{.ext}", the tag being the first 8 bytes of `file_id` (never
// splitting a character) made one safe name, with "-{n}" after it when n is
// above 1.  Stem and extension part at the last "."; a name whose only "."
// is its first character, and "..", have no extension.
std::string name_beside(const std::string& name, std::string_view file_id, int n = 1);

// The MediaDomain relativePath of an attachment's device path: a leading
// "~/" or "/var/mobile/" removed, anything else unchanged.
std::string attachment_relative_path(std::string_view device_path);

// The catalogue entry of an attachment's file: the MediaDomain row at
// attachment_relative_path of its device path, provided it is a regular
// file (flags 1).  Nothing when the attachment has no device path, the
// catalogue has no such row or the row is not a file.  Error: those of
// backup::find_file.
[[nodiscard]] Result<std::optional<ManifestFile>> find_attachment_file(backup::Backup& backup,
                                                                       const Attachment& attachment);

// Copies the backup file of `entry` (decrypted when needed) into the folder
// `destination` under sanitize_file_name(wanted_name), or, when anything
// is there, name_beside(wanted name, fileID), then with "-2", "-3" and so
// on: never replacing anything, also what appears at a name while the copy
// is given it.  The copy is written whole without a name (or, where the
// file system cannot make such a file, under a temporary name of its own)
// and then given its name, so a failed copy leaves nothing.  Copying is
// begun only when the folder's file system has room for it beside the
// other copies in flight.  A fileID already in `copy_memory` gives its
// earlier path and copies nothing.  Never writes outside `destination`,
// nor through a link.
// Gives the path written; nothing when the backup does not hold the file
// readably (it is missing, not a regular file, unreadable, or its key does
// not unwrap), which callers count as missing.  Error: Io naming the file
// (the name it was to have) or the folder when writing the copy fails (no
// room, an I/O error, a name refused), or when the program ran out of its
// own resources (open files, memory) reading the stored file, which says
// nothing about the backup.
[[nodiscard]] Result<std::optional<std::filesystem::path>> export_attachment_file(
    const backup::Backup& backup, const ManifestFile& entry, const platform::Folder& destination,
    std::string_view wanted_name, CopyMemory& copy_memory);
// The same into the folder at the path `destination`, created with its
// missing parents first (Io naming it when it cannot be).
[[nodiscard]] Result<std::optional<std::filesystem::path>> export_attachment_file(
    const backup::Backup& backup, const ManifestFile& entry, const std::filesystem::path& destination,
    std::string_view wanted_name, CopyMemory& copy_memory);

// Where an extracted file went, and its size.
struct ExtractedFile {
  std::filesystem::path path;
  uint64_t bytes = 0;
};

// Copies (decrypting when needed) the stored file of `entry` to
// relative below `base`, the name being one that comes from the backup:
// the folders of `relative` are made or entered one at a time below
// `base`, each through the one that holds it (never through a link: a link
// or anything but a folder on the way is an Io error), and the file gets
// the last name of `relative` or, when anything is there, name_beside of
// it as export_attachment_file names a copy, never replacing anything.
// `relative` must be relative, without "." or ".." parts or NUL bytes, and
// end in a name (else Io).  Nothing is created when the stored file is
// missing or its key does not unwrap.  Errors: FileNotFound (stored file
// missing), Io, Keybag, WrongPassword.
[[nodiscard]] Result<ExtractedFile> extract_new_file(const backup::Backup& backup, const ManifestFile& entry,
                                                     const platform::Folder& base,
                                                     const std::filesystem::path& relative, TakenNames& taken);

}  // namespace messages
}  // namespace qv
