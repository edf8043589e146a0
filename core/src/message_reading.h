// message_reading.h: reading one conversation as list_messages does, on any
// connection to the message database, so that the database's helper
// threads (message_readers.h) read exactly what the caller would.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "qv/backup.h"
#include "qv/error.h"
#include "qv/messages.h"

namespace qv::messages::detail {

class Readers;

// Which attachments each message has, by the join rows of the whole
// database (message_attachment_join), read once: a conversation then looks
// its messages' attachments up here rather than asking the database once per
// message.  Only whole-number ids are kept, as only they join a message and
// an attachment row.
class AttachmentIndex {
 public:
  // Reads the join rows the first time it is called (through `connection`);
  // false when they could not be read to the end, and the attachments are
  // then read message by message.  Safe to call from several threads.
  bool load(backup::Connection& connection);
  // The attachment ROWIDs of `message`, smallest first, once per join row.
  // REQUIRES: load() gave true.
  std::span<const int64_t> of(int64_t message) const;

 private:
  std::once_flag once_;
  bool loaded_ = false;
  std::vector<int64_t> messages_;     // sorted
  std::vector<int64_t> attachments_;  // beside messages_, sorted within each message
};

// The ROWIDs the message table holds, read once (through the smallest of
// its indexes) when a long conversation is first cut into parts: the
// places set aside for its list are counted from the join rows that name
// one of them, so join rows that name no message get none.  Kept as a bit
// per ROWID between the least and the greatest when that is the smaller.
class MessageRowids {
 public:
  // Reads the ROWIDs the first time it is called (through `connection`);
  // false when they could not be read to the end.  Safe to call from
  // several threads.
  bool load(backup::Connection& connection);
  // Whether a message row has `rowid`.  REQUIRES: load() gave true.
  bool contains(int64_t rowid) const;

 private:
  std::once_flag once_;
  bool loaded_ = false;
  uint64_t least_ = 0;           // as unsigned, so that spans never overflow
  std::vector<uint64_t> bits_;   // bit i: least_ + i, when kept as bits
  std::vector<int64_t> sorted_;  // otherwise
};

// What reading a conversation needs besides a connection; the same for
// every conversation of one database.
struct ChatReading {
  const std::unordered_map<int64_t, Handle>* handles = nullptr;  // MessageDatabase::handles or a copy
  // ?1 the chat, ?2 and ?3 a range of message ROWIDs:
  std::string live_sql;     // the live join rows with their messages (result columns 0 to 28)
  std::string deleted_sql;  // the Recently Deleted rows' ids, dates and whether a message has the id,
                            // in id order; empty without that table
  std::string message_by_rowid_sql;  // one message by its ROWID (?1), result columns 0 to 28
  std::string ids_sql;      // the message ids of a conversation's join rows (?1 the chat)
  AttachmentIndex* attachments = nullptr;  // absent: the attachment statement, message by message
  // Shared by the copies of a reading, so that it is read once for the
  // database's helpers.
  std::shared_ptr<MessageRowids> rowids = std::make_shared<MessageRowids>();
};

// The statements for `db` (with or without chat_recoverable_message_join),
// reading senders from `db.handles`, without an attachment index.
ChatReading chat_reading(const MessageDatabase& db, bool has_recoverable);

// A range of message ROWIDs, both ends included, and the number of message
// rows the conversation's join rows name in it when that is known (0: not
// known).
struct RowidRange {
  int64_t first = std::numeric_limits<int64_t>::min();
  int64_t last = std::numeric_limits<int64_t>::max();
  size_t rows = 0;
};

// The ranges that cut `chat` into at most `most_parts` parts of about as
// many join rows each, none much under Readers::kFewestRowsPerPart; one
// range of every ROWID when that makes a single part or the ids cannot be
// read.  Places the cuts by a bounded sample of the ids, and counts each
// range's messages by reading.rowids.
std::vector<RowidRange> split_chat(const ChatReading& reading, backup::Connection& connection, int64_t chat,
                                   size_t most_parts);

// The messages of `chat`, read in `ranges` (together every ROWID), by
// `readers` and the calling thread with `own` when `readers` is given, else
// on `own` alone; then its attachments, the sort by date and ROWID and the
// folding of tapbacks.  The result and error of list_messages.
Result<std::vector<Message>> read_chat(const ChatReading& reading, int64_t chat, const std::vector<RowidRange>& ranges,
                                       backup::Connection& own, Readers* readers);

// A message date as stepped: its kind and value.
struct MessageDate {
  int64_t rowid = 0;
  int type = SQLITE_NULL;
  int64_t whole = 0;
  double real = 0;
};

// A message's date as a whole number, or kNoDate for NULL.  The smallest
// whole number stands for NULL: no date that reads as a date is that one.
struct RowDate {
  static constexpr int64_t kNoDate = std::numeric_limits<int64_t>::min();
  int64_t rowid = 0;
  int64_t date = kNoDate;
};

// A live join row whose chat and message ids are whole numbers.
struct JoinRow {
  int64_t chat = 0;
  int64_t message = 0;
};
// The live join rows of chats named by whole numbers.
struct LiveJoinRows {
  std::vector<JoinRow> rows;
  std::vector<int64_t> unnamed;  // the chats of rows whose message id is not a whole number
  bool all_whole = true;         // no row was left out, and `unnamed` is empty
};

// A chat row that reads, with its participants: its Chat without the live
// messages' count and date, and the newest date of its Recently Deleted
// messages.
struct ChatRead {
  Chat chat;
  std::optional<int64_t> deleted_newest;
};
struct ChatRowsRead {
  std::vector<ChatRead> chats;               // in statement order
  std::optional<CoreError> prepare_error;    // a statement did not prepare: list_chats' error
  std::optional<CoreError> bind_error;       // the participants' did not bind: the error after the join rows'
};

// What list_chats reads, on any connections, as kTasks tasks that may run
// at once: every message's date (task 0), the live join rows (task 1) and
// the chat rows (task 2).  A caller that reads every message row anyway,
// and finds every date a whole number or NULL, may give the dates itself in
// `row_dates` (each part in ROWID order and above the one before), set
// `dates_read` and run tasks 1 and 2 alone.
class ChatListReads {
 public:
  static constexpr size_t kTasks = 3;
  explicit ChatListReads(MessageDatabase& db);
  void read(size_t task, backup::Connection& connection);

  std::optional<Result<std::vector<MessageDate>>> dates;
  std::optional<Result<LiveJoinRows>> rows;
  std::optional<ChatRowsRead> chat_rows;
  std::vector<std::span<const RowDate>> row_dates;
  bool dates_read = false;

 private:
  const MessageDatabase& db_;
  bool has_recoverable_;
};

// The rest of list_chats, from what `reads` read (its message dates are
// put in ROWID order).
Result<std::vector<Chat>> list_chats_after(MessageDatabase& db, ChatListReads& reads);

// list_recovered_messages read from the message table as a whole (on the
// database's helpers when it has them) rather than conversation by
// conversation: nothing when the database holds anything that reading could
// take differently from list_messages (a row that does not read, an id or
// delete date that is not a whole number, ROWIDs that do not rise as the
// table is read, a guid that a recovered message shares, a statement that
// fails) or the chat list fails, and list_recovered_messages then lists
// every conversation.
std::optional<RecoveredByChat> scan_recovered(MessageDatabase& db);

// The conversations list_messages will probably be asked for next, in
// order; with `now`, the next ones are read ahead from the start.  Nothing
// without helpers.
void expect_reads(MessageDatabase& db, std::span<const Chat> chats, bool now);

}  // namespace qv::messages::detail
