// The buffered output file of the CSV and text writers.
//
// The C stream runs unbuffered: our own buffer is the only one, so a write
// that fails (a full disk) fails in write() or flush(), where the writer
// can report it, and never later inside fclose with nobody listening.
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "export_internal.h"
#include "platform/platform.h"
#include "platform/safe_write.h"

namespace qv::export_::detail {

std::string os_message(int code) { return std::error_code(code, std::system_category()).message(); }

Result<void> create_parent_folder(const std::filesystem::path& path) {
  const auto parent = path.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return fail(CoreError::io(platform::path_to_text(parent), ec.message()));
  return {};
}

std::expected<OutFile, std::string> OutFile::create(const std::filesystem::path& path) {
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
  return OutFile(f);
}

OutFile::OutFile(std::FILE* file) : file_(file) { buffer_.reserve(kBufferSize); }

OutFile::OutFile(OutFile&& other) noexcept
    : file_(other.file_), buffer_(std::move(other.buffer_)), error_(std::move(other.error_)) {
  other.file_ = nullptr;
}

OutFile::~OutFile() {
  if (file_ == nullptr) return;
  if (error_.empty()) (void)flush();
  std::fclose(file_);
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
  if (!error_.empty() || file_ == nullptr) return false;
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
  if (!error_.empty() || file_ == nullptr) return false;
  if (buffer_.size() < kBufferSize) return true;
  const bool ok = write_raw(buffer_);
  buffer_.clear();
  return ok;
}

bool OutFile::flush() {
  if (!error_.empty() || file_ == nullptr) return false;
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
