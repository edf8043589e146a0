// message_readers.h: helpers that read a message database beside its
// owner, each through a read-only connection of its own to the same file,
// and never change what list_messages gives.
//
// A conversation's rows lie scattered over the message table, so reading
// it means fetching its rows one by one, and that is what listing costs.
// The helpers share that work in two ways:
//   - a long conversation read directly is cut into ranges of ROWIDs that
//     the caller and the helpers read at once (run);
//   - when the conversations are read one after the other in the order the
//     database expects (the chat list's, or the export's), the next short
//     ones are read ahead, so that the caller finds them read (take).  A
//     read out of that order drops what was read ahead.
// The helpers run on the program's workers (qv/work.h) while there is
// something to read, at most `helpers` at once; their connections are
// opened when first needed and kept, idle, as long as the database.
// Reading ahead is bounded in conversations and messages, so the memory it
// holds stays small.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "message_reading.h"
#include "qv/work.h"

namespace qv::messages::detail {

class Readers {
 public:
  using Task = std::function<void(size_t index, backup::Connection& connection)>;

  // Helpers for the database `db` reading `file`; copies the senders, so
  // that reading ahead never depends on where `db` lives.  Starts nothing.
  Readers(std::filesystem::path file, unsigned helpers, const MessageDatabase& db, bool has_recoverable);
  // Drops what was read ahead, waits for the helpers still reading and
  // closes their connections.
  ~Readers();
  Readers(const Readers&) = delete;
  Readers& operator=(const Readers&) = delete;

  const ChatReading& reading() const { return reading_; }
  // The most threads a read is shared by, the caller's included.
  size_t threads() const { return helpers_ + 1; }

  // Runs task(i, connection) once for every i below `count`, on the calling
  // thread with `own` and on the helpers with theirs (before any reading
  // ahead), and returns when every one has run.  When a task throws, no
  // other is begun, and the first exception is thrown here once those
  // begun have ended.
  void run(size_t count, const Task& task, backup::Connection& own);

  // The conversations in the order they will probably be read, with their
  // sizes (Chat::message_count).  With `now`, reading ahead starts at once;
  // otherwise when a few reads in a row have followed the order.
  void expect(const std::vector<std::pair<int64_t, int64_t>>& chats, bool now);
  // The size the expected order gives `chat`, if it names it.
  std::optional<int64_t> size_of(int64_t chat) const;

  // The list of `chat` when it is being or was read ahead, else nothing.
  // While it is being read, the caller reads the next conversations waiting
  // to be read ahead, through `own`, rather than wait idle.  What reading
  // it threw is thrown here.
  std::optional<Result<std::vector<Message>>> take(int64_t chat, backup::Connection& own);
  // `chat` was just read: reading ahead goes on when the reads follow the
  // expected order, and what it read is dropped when they do not.
  void read(int64_t chat);

  // Conversations read ahead are short ones; a longer one is left to the
  // caller, which reads it in parts on every thread.
  static constexpr int64_t kLongConversation = 4096;
  // A part of a conversation read directly holds at least this many rows.
  static constexpr size_t kFewestRowsPerPart = 1024;

 private:
  struct Request;  // one run()
  struct Slot {    // one conversation read ahead, until taken
    int64_t chat = 0;
    int64_t size = 0;
    bool started = false;
    std::optional<Result<std::vector<Message>>> result;
    std::exception_ptr thrown;  // what reading it threw instead
    bool ended() const { return result.has_value() || thrown != nullptr; }
  };

  // With the mutex held: as many helpers queued or running as there is work
  // for, up to `helpers_`.
  void call_helpers();
  // One helper's turn on a worker: takes parts of a direct read, then
  // conversations to read ahead, until none is left.
  void helper();
  void schedule();       // with the mutex held
  void drop_ahead();     // with the mutex held
  // Reads the next conversation waiting to be read ahead through
  // `connection`; false when none waits.  Called with `lock` held, which it
  // lets go while reading.
  bool read_one_ahead(std::unique_lock<std::mutex>& lock, backup::Connection& connection);

  std::filesystem::path file_;
  unsigned helpers_;
  std::unordered_map<int64_t, Handle> handles_;
  AttachmentIndex attachments_;
  ChatReading reading_;

  mutable std::mutex mutex_;
  std::condition_variable done_;  // a task or a conversation read ahead finished
  size_t called_ = 0;             // helpers queued or running
  std::vector<std::unique_ptr<backup::Connection>> idle_;  // helpers' connections between turns

  Request* request_ = nullptr;  // the run() in progress

  std::vector<std::pair<int64_t, int64_t>> order_;  // (chat, size)
  std::unordered_map<int64_t, size_t> position_;    // chat -> place in order_
  std::optional<size_t> last_read_;                 // place of the last read
  size_t reads_in_order_ = 0;                       // reads in a row that followed the order
  bool following_ = false;                          // reading ahead
  size_t next_ahead_ = 0;                           // next place to consider
  std::map<size_t, Slot> ahead_;                    // by place
  std::deque<size_t> queued_;                       // places not yet started
  int64_t messages_ahead_ = 0;                      // sizes of the slots

  work::Group helpers_group_;  // declared last: waited for before the rest goes
};

}  // namespace qv::messages::detail
