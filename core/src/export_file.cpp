// The buffered output file of the writers, and the thread that writes the
// buffers of some of them behind the writer's back.
//
// The C stream runs unbuffered: our own buffer is the only one, so a write
// that fails (a full disk) fails in write() or flush(), where the writer
// can report it, and never later inside fclose with nobody listening.
//
// Written behind: each full buffer goes, in the order handed over, to one
// thread that makes the write call the writer would have made itself.  The
// writer meanwhile makes the next text; it learns of a failure at a later
// commit, throws away what it made since, and reports the failure.  The
// file holds what the failing call left, exactly as when the writer wrote
// itself.  The thread sleeps until a few buffers wait, so it is woken once
// per several writes, and the writer waits when many wait.
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "export_internal.h"
#include "platform/platform.h"
#include "platform/safe_write.h"

namespace qv::export_::detail {

namespace {
thread_local WriteBehind* t_write_behind = nullptr;
}  // namespace

class WriteBehind {
 public:
  WriteBehind() {
    try {
      thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    } catch (const std::system_error&) {
      // Without a thread of its own, files are written by their writers.
    }
  }
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  bool running() const { return thread_.joinable(); }

  // Takes the file's buffer to be written and gives it an empty one.
  void hand_over(OutFile& file) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return queue_.size() < kMostWaiting; });
    queue_.push_back(Item{&file, std::move(file.buffer_)});
    ++file.pending_;
    if (!spare_.empty()) {
      file.buffer_ = std::move(spare_.back());
      spare_.pop_back();
    } else {
      file.buffer_ = std::string();
      file.buffer_.reserve(2 * OutFile::kBufferSize);
    }
    if (queue_.size() >= kWakeAt) work_.notify_one();
  }

  // Returns once every buffer of `file` handed over is written.
  void settle(OutFile& file) {
    std::unique_lock lock(mutex_);
    if (file.pending_ == 0) return;
    work_.notify_one();
    done_.wait(lock, [&] { return file.pending_ == 0; });
  }

 private:
  static constexpr size_t kWakeAt = 8;
  static constexpr size_t kMostWaiting = 64;

  struct Item {
    OutFile* file;
    std::string data;
  };

  void run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!work_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
      Item item = std::move(queue_.front());
      queue_.pop_front();
      room_.notify_one();
      lock.unlock();
      OutFile& file = *item.file;
      // After a failure nothing more of that file is written, as its writer
      // would have stopped there.
      if (!file.failed_.load(std::memory_order_relaxed) && !file.write_raw(item.data)) {
        file.failed_.store(true, std::memory_order_release);
      }
      item.data.clear();
      lock.lock();
      if (spare_.size() < kMostWaiting) spare_.push_back(std::move(item.data));
      if (--file.pending_ == 0) done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable_any work_;  // buffers wait, or stop
  std::condition_variable room_;      // the queue shrank
  std::condition_variable done_;      // a file's last buffer was written
  std::deque<Item> queue_;
  std::vector<std::string> spare_;    // written buffers, kept for reuse
  std::jthread thread_;               // declared last: stopped and joined first
};

WriteBehindScope::WriteBehindScope() : behind_(std::make_unique<WriteBehind>()), previous_(t_write_behind) {
  t_write_behind = behind_.get();
}

WriteBehindScope::~WriteBehindScope() { t_write_behind = previous_; }

std::string os_message(int code) { return std::error_code(code, std::system_category()).message(); }

Result<void> create_parent_folder(const std::filesystem::path& path) {
  const auto parent = path.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return fail(CoreError::io(platform::path_to_text(parent), ec.message()));
  return {};
}

std::expected<OutFile, std::string> OutFile::create(const std::filesystem::path& path, bool behind) {
  // A link at the name, planted or left by an earlier export, is refused:
  // the file is written where it was asked for or not at all.
  auto fd = platform::open_for_writing(path);
  // The caller names the path itself.
  if (!fd) return std::unexpected(platform::reason_without_path(path, std::move(fd.error())));
  errno = 0;
  std::FILE* f = ::fdopen(*fd, "wb");
  if (f == nullptr) {
    const int err = errno != 0 ? errno : EIO;
    ::close(*fd);
    return std::unexpected(os_message(err));
  }
  std::setvbuf(f, nullptr, _IONBF, 0);
  WriteBehind* thread = behind && t_write_behind != nullptr && t_write_behind->running() ? t_write_behind : nullptr;
  return OutFile(f, thread);
}

OutFile::OutFile(std::FILE* file, WriteBehind* behind) : file_(file), behind_(behind) {
  buffer_.reserve(kBufferSize);
}

OutFile::OutFile(OutFile&& other) noexcept : file_(nullptr), behind_(other.behind_) {
  other.settle();
  file_ = other.file_;
  buffer_ = std::move(other.buffer_);
  error_ = std::move(other.error_);
  failed_.store(other.failed_.load());
  other.file_ = nullptr;
}

OutFile::~OutFile() {
  if (file_ == nullptr) return;
  if (settle() && error_.empty()) (void)flush();
  std::fclose(file_);
}

bool OutFile::settle() {
  if (behind_ != nullptr) behind_->settle(*this);
  return !failed_.load(std::memory_order_acquire);
}

bool OutFile::write_raw(std::string_view data) {
  while (!data.empty()) {
    errno = 0;
    const size_t n = std::fwrite(data.data(), 1, data.size(), file_);
    if (n == 0) {
      error_ = os_message(errno != 0 ? errno : EIO);
      return false;
    }
    data.remove_prefix(n);
  }
  return true;
}

bool OutFile::write(std::string_view data) {
  if (!settle() || !error_.empty() || file_ == nullptr) return false;
  if (buffer_.size() + data.size() <= kBufferSize) {
    buffer_.append(data);
    return true;
  }
  if (!flush()) return false;
  if (data.size() >= kBufferSize) return write_raw(data);
  buffer_.append(data);
  return true;
}

bool OutFile::commit() {
  if (file_ == nullptr) return false;
  if (behind_ != nullptr) {
    // What failed meanwhile shows here; the text made since is not written.
    if (failed_.load(std::memory_order_acquire)) return settle();
    if (buffer_.size() >= kBufferSize) behind_->hand_over(*this);
    return true;
  }
  if (!error_.empty()) return false;
  if (buffer_.size() < kBufferSize) return true;
  const bool ok = write_raw(buffer_);
  buffer_.clear();
  return ok;
}

bool OutFile::flush() {
  if (!settle() || !error_.empty() || file_ == nullptr) return false;
  const bool ok = write_raw(buffer_);
  buffer_.clear();
  if (ok && std::fflush(file_) != 0) {
    error_ = os_message(errno != 0 ? errno : EIO);
    return false;
  }
  return ok;
}

bool OutFile::close() {
  if (file_ == nullptr) return error_.empty();
  const bool flushed = flush();
  errno = 0;
  const int rc = std::fclose(file_);
  file_ = nullptr;
  if (flushed && rc != 0) {
    error_ = os_message(errno != 0 ? errno : EIO);
    return false;
  }
  return flushed;
}

}  // namespace qv::export_::detail
