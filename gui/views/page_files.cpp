#include "views/page_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qv::views {
namespace {

std::unexpected<std::string> os_error(int error) { return std::unexpected(std::string(std::strerror(error))); }

}  // namespace

std::expected<void, std::string> write_whole_file(const std::filesystem::path& path, std::string_view text) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return os_error(errno);
  errno = 0;
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size() && std::fflush(file) == 0;
  const int write_error = errno;
  // A file system may report a failed write only when the file is closed.
  errno = 0;
  const bool closed = std::fclose(file) == 0;
  if (!written) return os_error(write_error != 0 ? write_error : EIO);
  if (!closed) return os_error(errno != 0 ? errno : EIO);
  return {};
}

}  // namespace qv::views
