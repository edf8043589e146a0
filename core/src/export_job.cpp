// The export job and its event channel.
//
// The worker and the UI share nothing but the channel: a queue behind a
// mutex, with a flag per end saying whether that end still exists.
//
//   sender alive, receiver alive    send queues, receive takes
//   receiver gone                   send drops the event, returns false
//   sender gone                     receive drains the queue, then "closed"
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <optional>

#include "qv/export_.h"

namespace qv::export_ {

namespace detail {
struct ExportChannel {
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<ExportEvent> queue;
  bool sender_alive = true;
  bool receiver_alive = true;

  // The oldest event, or nothing; the caller holds `mutex`.
  std::optional<ExportEvent> take_locked() {
    if (queue.empty()) return std::nullopt;
    ExportEvent event = std::move(queue.front());
    queue.pop_front();
    return event;
  }
};
}  // namespace detail

std::pair<ExportEventSender, ExportEventReceiver> make_export_channel() {
  auto shared = std::make_shared<detail::ExportChannel>();
  return {ExportEventSender(shared), ExportEventReceiver(shared)};
}

void ExportEventSender::close() {
  if (!shared_) return;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->sender_alive = false;
  }
  shared_->arrived.notify_all();
  shared_.reset();
}

ExportEventSender& ExportEventSender::operator=(ExportEventSender&& other) noexcept {
  if (this != &other) {
    close();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

ExportEventSender::~ExportEventSender() { close(); }

bool ExportEventSender::send(ExportEvent event) {
  if (!shared_) return false;
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->receiver_alive) return false;
    shared_->queue.push_back(std::move(event));
  }
  shared_->arrived.notify_one();
  return true;
}

void ExportEventReceiver::close() {
  if (!shared_) return;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->receiver_alive = false;
    shared_->queue.clear();
  }
  shared_.reset();
}

ExportEventReceiver& ExportEventReceiver::operator=(ExportEventReceiver&& other) noexcept {
  if (this != &other) {
    close();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

ExportEventReceiver::~ExportEventReceiver() { close(); }

std::optional<ExportEvent> ExportEventReceiver::try_receive() {
  if (!shared_) return std::nullopt;
  std::lock_guard lock(shared_->mutex);
  return shared_->take_locked();
}

std::optional<ExportEvent> ExportEventReceiver::receive() {
  if (!shared_) return std::nullopt;
  std::unique_lock lock(shared_->mutex);
  shared_->arrived.wait(lock, [&] { return !shared_->queue.empty() || !shared_->sender_alive; });
  return shared_->take_locked();
}

bool ExportEventReceiver::is_closed() const {
  if (!shared_) return true;
  std::lock_guard lock(shared_->mutex);
  return !shared_->sender_alive && shared_->queue.empty();
}

void ExportJob::run() && {
  // Everything moves into locals, so the job (and with it the sending end)
  // is gone when this returns.
  ExportEventSender sender = std::move(events);
  const std::filesystem::path folder = std::move(backup_path);
  const ExportOptions opts = std::move(options);
  const std::optional<std::string> pass = std::move(password);
  password.reset();

  const auto report = [&](std::string_view chat, uint64_t current, uint64_t total) {
    (void)sender.send(ExportEvent{ExportEvent::Progress{std::string(chat), current, total}});
  };
  // Nothing thrown here leaves the worker, which would end the program; a
  // finish that cannot even be sent leaves the channel closed without it.
  try {
    auto result = export_conversations(folder, pass ? std::optional<std::string_view>(*pass) : std::nullopt, opts,
                                       report);
    ExportEvent::Finished finished{result ? std::expected<ExportSummary, std::string>(std::move(*result))
                                          : std::unexpected(result.error().describe())};
    (void)sender.send(ExportEvent{std::move(finished)});
  } catch (const std::exception& e) {
    try {
      const bool memory = dynamic_cast<const std::bad_alloc*>(&e) != nullptr;
      (void)sender.send(ExportEvent{ExportEvent::Finished{std::unexpected(memory ? "out of memory" : e.what())}});
    } catch (const std::exception&) {
    }
  }
}

}  // namespace qv::export_
