#include "export_read_ahead.h"

#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "qv/backup.h"

namespace qv::export_::detail {
namespace {

// Helper threads: one core stays with the writers.  More than six gain
// little, since the helpers then wait on the file system's cache.
constexpr unsigned kMostHelpers = 6;
// How far the helpers may run ahead of the writers: conversations, and
// messages (estimated from the chat list's counts) read but not yet taken.
// The conversation being taken is always read, however large.
constexpr size_t kMostChatsAhead = 64;
constexpr int64_t kMostMessagesAhead = 100'000;
// Each helper's connection reads its own pages; a small cache each keeps
// the helpers' memory small, and a larger one gains nothing, since the rows
// of the conversations read in turn lie on different pages.
constexpr const char* kHelperSettings = "PRAGMA temp_store = MEMORY; PRAGMA cache_size = -8192;";

unsigned helper_count(size_t chats) {
  if (chats < 2) return 0;
  const unsigned cores = std::max(std::thread::hardware_concurrency(), 2u);
  return static_cast<unsigned>(std::min<size_t>({cores - 1, kMostHelpers, chats}));
}

// A second reader of the file `db` reads: its own connection, the same
// columns and senders.  It never owns the temporary copy a decrypted
// database reads, so it must be dropped before `db`.
std::optional<MessageDatabase> open_helper(const MessageDatabase& db) {
  const char* file = sqlite3_db_filename(db.connection.handle(), "main");
  if (file == nullptr || *file == '\0') return std::nullopt;
  auto connection = backup::open_read_only(std::filesystem::path(file));
  if (!connection) return std::nullopt;
  // Speed only: a refused setting changes no result.
  sqlite3_exec(connection->handle(), kHelperSettings, nullptr, nullptr, nullptr);
  return MessageDatabase(AddressBook{}, std::nullopt, std::move(*connection), db.message_columns, db.handles);
}

int64_t estimate(const Chat& chat) { return std::max<int64_t>(chat.message_count, 1); }

}  // namespace

struct ReadAhead::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::optional<Result<std::vector<Message>>>> done;  // by conversation
  size_t next_to_read = 0;
  size_t next_to_take = 0;
  int64_t messages_ahead = 0;  // estimated, read or being read, not taken
  bool stopping = false;
  std::vector<MessageDatabase> readers;
  std::vector<std::thread> threads;

  // Whether a helper may start on conversation next_to_read now.
  bool may_start(std::span<const Chat> chats) const {
    if (next_to_read == next_to_take) return true;
    return next_to_read < next_to_take + kMostChatsAhead &&
           messages_ahead + estimate(chats[next_to_read]) <= kMostMessagesAhead;
  }
};

ReadAhead::ReadAhead(MessageDatabase& db, std::span<const Chat> chats, Filter filter)
    : db_(db), chats_(chats), filter_(std::move(filter)) {
  const unsigned wanted = helper_count(chats.size());
  if (wanted == 0) return;
  auto shared = std::make_unique<Shared>();
  for (unsigned i = 0; i < wanted; ++i) {
    auto reader = open_helper(db);
    if (!reader) break;
    shared->readers.push_back(std::move(*reader));
  }
  if (shared->readers.empty()) return;
  shared->done.resize(chats.size());
  shared_ = std::move(shared);

  for (MessageDatabase& reader : shared_->readers) {
    try {
      start_helper(reader);
    } catch (const std::system_error&) {
      break;  // the system gives no more threads: the ones started do the work
    }
  }
  // With no helper at all, take() reads on the caller's thread.
  if (shared_->threads.empty()) shared_.reset();
}

void ReadAhead::start_helper(MessageDatabase& reader) {
  shared_->threads.emplace_back([this, &reader] {
    Shared& s = *shared_;
    std::unique_lock lock(s.mutex);
    for (;;) {
      s.changed.wait(lock, [&] { return s.stopping || s.next_to_read >= chats_.size() || s.may_start(chats_); });
      if (s.stopping || s.next_to_read >= chats_.size()) return;
      const size_t i = s.next_to_read++;
      s.messages_ahead += estimate(chats_[i]);
      lock.unlock();
      auto listed = read(reader, i);
      lock.lock();
      s.done[i].emplace(std::move(listed));
      s.changed.notify_all();
    }
  });
}

Result<std::vector<Message>> ReadAhead::read(MessageDatabase& reader, size_t i) const {
  auto listed = messages::list_messages(reader, chats_[i].rowid);
  if (listed && filter_) filter_(*listed);
  return listed;
}

ReadAhead::~ReadAhead() {
  if (!shared_) return;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->changed.notify_all();
  for (MessageDatabase& reader : shared_->readers) sqlite3_interrupt(reader.connection.handle());
  for (std::thread& t : shared_->threads) t.join();
}

Result<std::vector<Message>> ReadAhead::take(size_t i) {
  if (!shared_) return read(db_, i);
  Shared& s = *shared_;
  std::unique_lock lock(s.mutex);
  s.changed.wait(lock, [&] { return s.done[i].has_value(); });
  Result<std::vector<Message>> result = std::move(*s.done[i]);
  s.done[i].reset();
  s.next_to_take = i + 1;
  s.messages_ahead -= estimate(chats_[i]);
  s.changed.notify_all();
  return result;
}

}  // namespace qv::export_::detail
