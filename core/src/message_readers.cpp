#include "message_readers.h"

#include <sqlite3.h>

#include <algorithm>
#include <system_error>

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
  size_t next = 0;      // next task to claim
  size_t finished = 0;
};

Readers::Readers(std::filesystem::path file, unsigned helpers, const MessageDatabase& db, bool has_recoverable)
    : file_(std::move(file)), helpers_(helpers), handles_(db.handles), reading_(chat_reading(db, has_recoverable)) {
  reading_.handles = &handles_;
  reading_.attachments = &attachments_;
}

Readers::~Readers() {
  std::lock_guard lock(mutex_);
  drop_ahead();
  // The helpers are stopped and joined as threads_ goes; one still reading
  // ahead finds its conversation dropped.
}

void Readers::start_helpers() {
  started_ = true;
  for (unsigned i = 0; i < helpers_; ++i) {
    try {
      threads_.emplace_back([this](std::stop_token stop) { helper(stop); });
    } catch (const std::system_error&) {
      break;  // no more threads: the caller and the helpers started do the work
    }
  }
}

void Readers::helper(std::stop_token stop) {
  auto connection = backup::open_read_only(file_);
  if (!connection) return;  // this helper takes no work; the caller reads what it would have
  // Speed only: a refused setting changes no result.
  sqlite3_exec(connection->handle(), kHelperSettings, nullptr, nullptr, nullptr);
  std::unique_lock lock(mutex_);
  for (;;) {
    const bool woken = wake_.wait(lock, stop, [&] {
      return (request_ != nullptr && request_->next < request_->count) || !queued_.empty();
    });
    if (!woken) return;
    // A part of a direct read comes before any reading ahead: its caller waits.
    if (request_ != nullptr && request_->next < request_->count) {
      Request& request = *request_;
      const size_t index = request.next++;
      lock.unlock();
      (*request.task)(index, *connection);
      lock.lock();
      if (++request.finished == request.count) done_.notify_all();
      continue;
    }
    read_one_ahead(lock, *connection);
  }
}

bool Readers::read_one_ahead(std::unique_lock<std::mutex>& lock, backup::Connection& connection) {
  while (!queued_.empty()) {
    const size_t place = queued_.front();
    queued_.pop_front();
    auto slot = ahead_.find(place);
    if (slot == ahead_.end() || slot->second.started || slot->second.result) continue;
    slot->second.started = true;
    const int64_t chat = slot->second.chat;
    lock.unlock();
    auto listed = read_chat(reading_, chat, {RowidRange{}}, connection, nullptr);
    lock.lock();
    // Dropped meanwhile: the list goes with it.
    slot = ahead_.find(place);
    if (slot != ahead_.end() && slot->second.chat == chat && !slot->second.result) {
      slot->second.result.emplace(std::move(listed));
      done_.notify_all();
    }
    return true;
  }
  return false;
}

void Readers::run(size_t count, const Task& task, backup::Connection& own) {
  if (count == 0) return;
  Request request{&task, count};
  std::unique_lock lock(mutex_);
  if (!started_) start_helpers();
  request_ = &request;
  wake_.notify_all();
  while (request.next < request.count) {
    const size_t index = request.next++;
    lock.unlock();
    task(index, own);
    lock.lock();
    ++request.finished;
  }
  // Every task is claimed; wait for those the helpers still run.  Helpers
  // claim only under the lock and while tasks are left, so none touches
  // this request once it is done.
  done_.wait(lock, [&] { return request.finished == request.count; });
  request_ = nullptr;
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
  if (!slot->second.started && !slot->second.result) {
    // No helper has begun it: the caller reads it at once instead.
    messages_ahead_ -= slot->second.size;
    ahead_.erase(slot);
    std::erase(queued_, place);
    return std::nullopt;
  }
  const auto ready = [&] {
    slot = ahead_.find(place);
    return slot == ahead_.end() || slot->second.result.has_value();
  };
  while (!ready()) {
    if (!read_one_ahead(lock, own)) done_.wait(lock, ready);
  }
  if (slot == ahead_.end()) return std::nullopt;
  std::optional<Result<std::vector<Message>>> listed = std::move(slot->second.result);
  messages_ahead_ -= slot->second.size;
  ahead_.erase(slot);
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
  if (queued_.empty()) return;
  if (!started_) start_helpers();
  wake_.notify_all();
}

void Readers::drop_ahead() {
  ahead_.clear();
  queued_.clear();
  messages_ahead_ = 0;
  next_ahead_ = 0;
}

}  // namespace qv::messages::detail
