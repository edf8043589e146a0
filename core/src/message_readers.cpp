#include "message_readers.h"

#include <sqlite3.h>

#include <algorithm>

namespace qv::messages::detail {
namespace {

// Each helper reads its pages once: a small page cache does.
constexpr const char* kHelperSettings = "PRAGMA temp_store = MEMORY; PRAGMA cache_size = -4096;";

// Reading ahead starts at the third read in a row that follows the order:
// two may be a person opening neighbouring conversations.
constexpr size_t kReadsBeforeFollowing = 2;
// How far reading ahead may run: conversations, and messages (by the chat
// list's counts) read or being read and not yet taken.
constexpr size_t kMostChatsAhead = 64;
constexpr int64_t kMostMessagesAhead = 25'000;

}  // namespace

struct Readers::Request {
  const Task* task = nullptr;
  size_t count = 0;
  size_t claimed = 0;   // tasks begun
  size_t finished = 0;  // tasks ended
  bool stopped = false;  // a task threw: no more are begun
  std::exception_ptr thrown;
  bool has_work() const { return !stopped && claimed < count; }
};

Readers::Readers(std::filesystem::path file, unsigned helpers, const MessageDatabase& db, bool has_recoverable)
    : file_(std::move(file)),
      helpers_(helpers),
      handles_(db.handles),
      reading_(chat_reading(db, has_recoverable)),
      helpers_group_(std::max(helpers, 1u)) {
  reading_.handles = &handles_;
  reading_.attachments = &attachments_;
}

Readers::~Readers() {
  {
    std::lock_guard lock(mutex_);
    drop_ahead();
  }
  // A helper still reading ahead finds its conversation dropped and ends.
  helpers_group_.cancel();
  helpers_group_.wait();
}

void Readers::call_helpers() {
  size_t work = queued_.size();
  if (request_ != nullptr && request_->has_work()) work += request_->count - request_->claimed;
  while (called_ < helpers_ && called_ < work) {
    helpers_group_.run([this] { helper(); });
    ++called_;
  }
}

void Readers::helper() {
  std::unique_lock lock(mutex_);
  // However this turn ends, it is over: a later call may start another.
  struct Over {
    size_t& called;
    ~Over() { --called; }
  } over{called_};
  std::unique_ptr<backup::Connection> connection;
  if (!idle_.empty()) {
    connection = std::move(idle_.back());
    idle_.pop_back();
  } else {
    lock.unlock();
    try {
      if (auto opened = backup::open_read_only(file_)) {
        connection = std::make_unique<backup::Connection>(std::move(*opened));
        // Speed only: a refused setting changes no result.
        sqlite3_exec(connection->handle(), kHelperSettings, nullptr, nullptr, nullptr);
      }
    } catch (...) {
      connection.reset();  // no memory for it: as a connection refused
    }
    lock.lock();
    if (!connection) return;  // this helper takes no work; the caller reads what it would have
  }
  for (;;) {
    // A part of a direct read comes before any reading ahead: its caller waits.
    if (request_ != nullptr && request_->has_work()) {
      Request& request = *request_;
      const size_t index = request.claimed++;
      lock.unlock();
      std::exception_ptr thrown;
      try {
        (*request.task)(index, *connection);
      } catch (...) {
        thrown = std::current_exception();
      }
      lock.lock();
      if (thrown) {
        request.stopped = true;
        if (!request.thrown) request.thrown = std::move(thrown);
      }
      ++request.finished;
      done_.notify_all();
      continue;
    }
    if (!read_one_ahead(lock, *connection)) break;
  }
  idle_.push_back(std::move(connection));
}

bool Readers::read_one_ahead(std::unique_lock<std::mutex>& lock, backup::Connection& connection) {
  while (!queued_.empty()) {
    const size_t place = queued_.front();
    queued_.pop_front();
    auto slot = ahead_.find(place);
    if (slot == ahead_.end() || slot->second.started || slot->second.ended()) continue;
    slot->second.started = true;
    const int64_t chat = slot->second.chat;
    lock.unlock();
    std::optional<Result<std::vector<Message>>> listed;
    std::exception_ptr thrown;
    try {
      listed.emplace(read_chat(reading_, chat, {RowidRange{}}, connection, nullptr));
    } catch (...) {
      thrown = std::current_exception();
    }
    lock.lock();
    // Dropped meanwhile: the list goes with it.
    slot = ahead_.find(place);
    if (slot != ahead_.end() && slot->second.chat == chat && !slot->second.ended()) {
      slot->second.result = std::move(listed);
      slot->second.thrown = std::move(thrown);
      done_.notify_all();
    }
    return true;
  }
  return false;
}

void Readers::run(size_t count, const Task& task, backup::Connection& own) {
  if (count == 0) return;
  Request request;
  request.task = &task;
  request.count = count;
  std::unique_lock lock(mutex_);
  // However this ends, no helper touches the request once it returns:
  // helpers begin tasks only under the lock and while it has work, and
  // those begun are waited for.
  struct Close {
    Readers& readers;
    Request& request;
    std::unique_lock<std::mutex>& lock;
    ~Close() {
      request.stopped = true;
      readers.done_.wait(lock, [&] { return request.finished == request.claimed; });
      readers.request_ = nullptr;
    }
  } close{*this, request, lock};
  request_ = &request;
  call_helpers();
  while (request.has_work()) {
    const size_t index = request.claimed++;
    lock.unlock();
    try {
      task(index, own);
    } catch (...) {
      lock.lock();
      ++request.finished;
      throw;
    }
    lock.lock();
    ++request.finished;
  }
  done_.wait(lock, [&] { return request.finished == request.claimed; });
  if (request.thrown) std::rethrow_exception(request.thrown);
}

void Readers::expect(const std::vector<std::pair<int64_t, int64_t>>& chats, bool now) {
  std::lock_guard lock(mutex_);
  drop_ahead();
  order_ = chats;
  position_.clear();
  for (size_t i = 0; i < order_.size(); ++i) position_.emplace(order_[i].first, i);
  last_read_.reset();
  reads_in_order_ = 0;
  following_ = now;
  if (following_) schedule();
}

std::optional<int64_t> Readers::size_of(int64_t chat) const {
  std::lock_guard lock(mutex_);
  const auto at = position_.find(chat);
  if (at == position_.end()) return std::nullopt;
  return order_[at->second].second;
}

std::optional<Result<std::vector<Message>>> Readers::take(int64_t chat, backup::Connection& own) {
  std::unique_lock lock(mutex_);
  const auto at = position_.find(chat);
  if (at == position_.end()) return std::nullopt;
  const size_t place = at->second;
  auto slot = ahead_.find(place);
  if (slot == ahead_.end()) return std::nullopt;
  if (!slot->second.started && !slot->second.ended()) {
    // No helper has begun it: the caller reads it at once instead.
    messages_ahead_ -= slot->second.size;
    ahead_.erase(slot);
    std::erase(queued_, place);
    return std::nullopt;
  }
  const auto ready = [&] {
    slot = ahead_.find(place);
    return slot == ahead_.end() || slot->second.ended();
  };
  while (!ready()) {
    if (!read_one_ahead(lock, own)) done_.wait(lock, ready);
  }
  if (slot == ahead_.end()) return std::nullopt;
  std::optional<Result<std::vector<Message>>> listed = std::move(slot->second.result);
  const std::exception_ptr thrown = std::move(slot->second.thrown);
  messages_ahead_ -= slot->second.size;
  ahead_.erase(slot);
  if (thrown) std::rethrow_exception(thrown);
  return listed;
}

void Readers::read(int64_t chat) {
  std::lock_guard lock(mutex_);
  const auto at = position_.find(chat);
  const std::optional<size_t> place = at == position_.end() ? std::nullopt : std::optional<size_t>(at->second);
  // The next in order, passing over conversations without join rows (the
  // Recovered scan does not read those).
  bool in_order = false;
  if (place && (last_read_ ? *place > *last_read_ : following_)) {
    in_order = true;
    for (size_t i = last_read_ ? *last_read_ + 1 : 0; i < *place; ++i) in_order = in_order && order_[i].second == 0;
  }
  if (!in_order) {
    drop_ahead();
    following_ = false;
    reads_in_order_ = 0;
  } else {
    ++reads_in_order_;
    // Those passed over are not wanted.
    while (!ahead_.empty() && ahead_.begin()->first < *place) {
      messages_ahead_ -= ahead_.begin()->second.size;
      std::erase(queued_, ahead_.begin()->first);
      ahead_.erase(ahead_.begin());
    }
  }
  last_read_ = place;
  if (!place) return;
  if (reads_in_order_ >= kReadsBeforeFollowing) following_ = true;
  if (following_) schedule();
}

void Readers::schedule() {
  next_ahead_ = std::max(next_ahead_, last_read_ ? *last_read_ + 1 : 0);
  while (next_ahead_ < order_.size() && ahead_.size() < kMostChatsAhead) {
    const auto [chat, count] = order_[next_ahead_];
    if (count > kLongConversation) {
      ++next_ahead_;  // left to the caller
      continue;
    }
    const int64_t size = std::max<int64_t>(count, 1);
    if (!ahead_.empty() && messages_ahead_ + size > kMostMessagesAhead) break;
    Slot slot;
    slot.chat = chat;
    slot.size = size;
    ahead_.emplace(next_ahead_, std::move(slot));
    queued_.push_back(next_ahead_);
    messages_ahead_ += size;
    ++next_ahead_;
  }
  call_helpers();
}

void Readers::drop_ahead() {
  ahead_.clear();
  queued_.clear();
  messages_ahead_ = 0;
  next_ahead_ = 0;
}

}  // namespace qv::messages::detail
