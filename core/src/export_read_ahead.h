// Reading conversations ahead of the export's writers.
//
// Listing a conversation costs the export more than writing it: its rows lie
// scattered over the message table.  The reader below lists the next
// conversations on helper threads, each with a read-only connection of its
// own to the file the message database reads, while the caller writes the
// current one.  The caller still sees one conversation at a time, in order,
// with the same result or error a direct list_messages would give; nothing
// is written by the helpers, so an error still ends the export before
// anything of a later conversation is written.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "qv/error.h"
#include "qv/messages.h"

namespace qv::export_::detail {

class ReadAhead {
 public:
  // Applied to each list on the thread that read it (the export's date and
  // search filters); must be safe to run on several threads at once.
  using Filter = std::function<void(std::vector<Message>&)>;

  // Reads the messages of `chats` for take().  `db` and `chats` must outlive
  // the reader.  When no helper connection can be opened, or there is one
  // conversation only, take() reads on the caller's thread through `db`.
  ReadAhead(MessageDatabase& db, std::span<const Chat> chats, Filter filter);
  ~ReadAhead();  // stops the helpers; a list being read is cut short
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The filtered messages of chats[i], or list_messages' error.  Called
  // with i = 0, 1, 2, ... in order, each once.
  [[nodiscard]] Result<std::vector<Message>> take(size_t i);

 private:
  struct Shared;
  // Starts a thread reading through `reader`; throws std::system_error when
  // the system gives no thread.
  void start_helper(MessageDatabase& reader);
  // The filtered messages of chats[i], read through `reader`.
  Result<std::vector<Message>> read(MessageDatabase& reader, size_t i) const;

  MessageDatabase& db_;
  std::span<const Chat> chats_;
  Filter filter_;
  std::unique_ptr<Shared> shared_;
};

}  // namespace qv::export_::detail
