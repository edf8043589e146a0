// The buffered output file of the writers, and the helper that writes the
// buffers of some of them behind the writer's back.
//
// Our own buffer is the only one: a write that fails (a full disk) fails in
// write() or flush(), where the writer can report it.  The file is a
// platform::Document: written whole beside its name and put in its place
// by close(), so a writer that fails, or a program that ends, half-way
// leaves the document that was there as it was.
//
// Written behind: each full buffer goes, in the order handed over, to one
// helper (on the program's workers, qv/work.h) that makes the write call
// the writer would have made itself.  The writer meanwhile makes the next
// text; it learns of a failure at a later commit, throws away what it made
// since, and reports the failure.  The file holds what the failing call
// left, exactly as when the writer wrote itself.  The helper is called when
// a few buffers wait and writes until none does, so it runs once per
// several writes; the writer waits when many wait, and writes them itself
// when no worker took them.
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>

#include "export_internal.h"
#include "platform/platform.h"
#include "io_error.h"
#include "platform/folder.h"

namespace qv::export_::detail {

namespace {
thread_local WriteBehind* t_write_behind = nullptr;
}  // namespace

class WriteBehind {
 public:
  WriteBehind() = default;
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;
  // Whatever was handed over is written before this goes.
  ~WriteBehind() { writer_.wait(); }

  // Takes the file's buffer to be written and gives it an empty one.
  void hand_over(OutFile& file) {
    std::unique_lock lock(mutex_);
    if (queue_.size() >= kMostWaiting) {
      // Too much waits: this thread writes it out or waits until it is.
      call_writer();
      const work::Handle writing = writing_;
      lock.unlock();
      writing.wait();
      lock.lock();
    }
    queue_.push_back(Item{&file, std::move(file.buffer_)});
    ++file.pending_;
    if (!spare_.empty()) {
      file.buffer_ = std::move(spare_.back());
      spare_.pop_back();
    } else {
      file.buffer_ = std::string();
      file.buffer_.reserve(2 * OutFile::kBufferSize);
    }
    if (queue_.size() >= kWakeAt) call_writer();
  }

  // Returns once every buffer of `file` handed over is written.
  void settle(OutFile& file) {
    std::unique_lock lock(mutex_);
    if (file.pending_ == 0) return;
    call_writer();
    const work::Handle writing = writing_;
    lock.unlock();
    // Runs the writing here when no worker has begun it.
    writing.wait();
    lock.lock();
    done_.wait(lock, [&] { return file.pending_ == 0; });
  }

 private:
  static constexpr size_t kWakeAt = 8;
  static constexpr size_t kMostWaiting = 64;

  struct Item {
    OutFile* file;
    std::string data;
  };

  // With the mutex held: a writer is queued or running.
  void call_writer() {
    if (calling_) return;
    calling_ = true;
    writing_ = writer_.run([this] { write_out(); });
  }

  // Writes what waits, in order, until nothing does.
  void write_out() {
    std::unique_lock lock(mutex_);
    while (!queue_.empty()) {
      Item item = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      OutFile& file = *item.file;
      // After a failure nothing more of that file is written, as its writer
      // would have stopped there.
      if (!file.failed_.load(std::memory_order_relaxed) && !file.write_raw(item.data)) {
        file.failed_.store(true, std::memory_order_release);
      }
      item.data.clear();
      lock.lock();
      try {
        if (spare_.size() < kMostWaiting) spare_.push_back(std::move(item.data));
      } catch (const std::bad_alloc&) {
        // Kept for reuse only; its memory goes instead.
      }
      if (--file.pending_ == 0) done_.notify_all();
    }
    calling_ = false;
  }

  std::mutex mutex_;
  std::condition_variable done_;  // a file's last buffer was written
  std::deque<Item> queue_;
  std::vector<std::string> spare_;  // written buffers, kept for reuse
  bool calling_ = false;            // a writer is queued or running
  work::Handle writing_;            // the last writer called
  work::Group writer_{1};           // declared last: waited for before the rest goes
};

WriteBehindScope::WriteBehindScope() : behind_(std::make_unique<WriteBehind>()), previous_(t_write_behind) {
  t_write_behind = behind_.get();
}

WriteBehindScope::~WriteBehindScope() { t_write_behind = previous_; }

std::string os_message(int code) { return std::error_code(code, std::system_category()).message(); }

Result<FileTarget> file_target(const std::filesystem::path& path, bool create_parent) {
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  auto folder = platform::Folder::open(parent, create_parent);
  if (!folder) {
    // Without creating it, a missing folder is the file's failure.
    if (!create_parent) return fail(CoreError::io(platform::path_to_text(path), platform::reason_without_path(parent, folder.error())));
    return fail(qv::detail::platform_io_error(folder.error(), platform::path_to_text(parent)));
  }
  return FileTarget{std::move(*folder), path.filename().string()};
}

std::expected<OutFile, std::string> OutFile::create(const FileTarget& target, bool behind) {
  // A link at the name, planted or left by an earlier export, is refused:
  // the file is written where it was asked for or not at all.
  auto doc = platform::Document::create(target.folder, target.name);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return OutFile(std::move(*doc), behind ? t_write_behind : nullptr);
}

OutFile::OutFile(platform::Document doc, WriteBehind* behind) : doc_(std::move(doc)), behind_(behind) {
  buffer_.reserve(kBufferSize);
}

OutFile::OutFile(OutFile&& other) noexcept : behind_(other.behind_) {
  other.settle();
  doc_ = std::move(other.doc_);
  buffer_ = std::move(other.buffer_);
  error_ = std::move(other.error_);
  failed_.store(other.failed_.load());
  other.doc_.reset();
}

OutFile::~OutFile() {
  // What was handed over is written before the new file goes with doc_.
  if (doc_) settle();
}

bool OutFile::settle() {
  if (behind_ != nullptr) behind_->settle(*this);
  return !failed_.load(std::memory_order_acquire);
}

bool OutFile::write_raw(std::string_view data) {
  if (const int err = platform::write_all(doc_->fd(), data.data(), data.size()); err != 0) {
    error_ = os_message(err);
    return false;
  }
  return true;
}

bool OutFile::write(std::string_view data) {
  if (!settle() || !error_.empty() || !doc_) return false;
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
  if (!doc_) return false;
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
  if (!settle() || !error_.empty() || !doc_) return false;
  const bool ok = write_raw(buffer_);
  buffer_.clear();
  return ok;
}

bool OutFile::close() {
  if (!doc_) return error_.empty();
  bool ok = flush();
  if (ok) {
    if (auto put = doc_->commit(); !put) {
      error_ = std::move(put.error());
      ok = false;
    }
  }
  doc_.reset();
  return ok;
}

}  // namespace qv::export_::detail
