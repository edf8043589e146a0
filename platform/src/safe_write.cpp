#include "platform/safe_write.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/platform.h"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;

std::string failure(const fs::path& path, std::string_view why) {
  return fmt::format("{}: {}", path_to_text(path), why);
}
std::string failure(const fs::path& path, int err) { return failure(path, std::strerror(err)); }

}  // namespace

std::expected<fs::path, std::string> create_folders_below(const fs::path& base, const fs::path& relative) {
  if (relative.has_root_path()) return std::unexpected(failure(relative, "not a relative path"));
  std::error_code ec;
  fs::create_directories(base, ec);
  if (ec) return std::unexpected(failure(base, ec.message()));

  // Each folder is entered through the descriptor of its parent with
  // O_NOFOLLOW, so a link anywhere on the way stops the walk.
  UniqueFd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(failure(base, errno));
  fs::path reached = base;
  for (const fs::path& part : relative) {
    const std::string name = part.native();
    if (name.empty()) continue;  // a trailing separator
    if (name == "." || name == "..") return std::unexpected(failure(relative, "holds \".\" or \"..\""));
    // The system would read a name only up to a NUL: "..\0x" is "..".
    if (name.find('\0') != std::string::npos) return std::unexpected(failure(relative, "holds a NUL character"));
    reached /= part;
    if (::mkdirat(dir.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
      return std::unexpected(failure(reached, errno));
    }
    const int next = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      const int err = errno;
      struct stat st {};
      if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) return std::unexpected(failure(reached, "is a symbolic link"));
        if (!S_ISDIR(st.st_mode)) return std::unexpected(failure(reached, "is not a folder"));
      }
      return std::unexpected(failure(reached, err));
    }
    dir.reset(next);
  }
  return base / relative;
}

namespace {

std::expected<int, std::string> open_checked(const fs::path& path, bool exclusive, mode_t mode) {
  if (path.native().find('\0') != std::string::npos) return std::unexpected(failure(path, "holds a NUL character"));
  // No O_TRUNC yet: the entry is checked first.  O_NONBLOCK keeps a pipe
  // planted at the name from blocking the open.
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  if (exclusive) flags |= O_EXCL;
  UniqueFd fd(::open(path.c_str(), flags, mode));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == ELOOP) return std::unexpected(failure(path, "is a symbolic link"));
    if (err == ENXIO) return std::unexpected(failure(path, "is not a regular file"));
    return std::unexpected(failure(path, err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(failure(path, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(failure(path, "is not a regular file"));
  // Only a file that holds something is cut: ext4 starts writing back, on
  // close, any file truncated to zero, which made every fresh copy wait.
  if (st.st_size != 0 && ::ftruncate(fd.get(), 0) != 0) return std::unexpected(failure(path, errno));
  // A file left at the name keeps its own mode otherwise.
  if ((st.st_mode & 07777) != mode && (mode & 077) == 0 && ::fchmod(fd.get(), mode) != 0) {
    return std::unexpected(failure(path, errno));
  }
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
    return std::unexpected(failure(path, errno));
  }
  return fd.release();
}

}  // namespace

std::expected<int, std::string> open_for_writing(const fs::path& path, bool exclusive) {
  return open_checked(path, exclusive, 0644);
}

std::expected<int, std::string> open_private_for_writing(const fs::path& path) {
  return open_checked(path, false, 0600);
}

std::expected<int, int> create_new_file(const fs::path& path) {
  // O_EXCL with O_CREAT never opens what is there, nor follows a link.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(errno);
  return fd;
}

std::expected<int, int> create_unnamed_file(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(errno);
  return fd;
}

int link_unless_taken(int fd, const std::string& to) {
  // Naming a descriptor directly needs a privilege most users lack; its
  // entry in /proc names it for anyone who holds it.  Once refused, the
  // direct way is not tried again: a copy each time would pay for it.
  static std::atomic<bool> direct_refused{false};
  if (!direct_refused.load(std::memory_order_relaxed)) {
    if (::linkat(fd, "", AT_FDCWD, to.c_str(), AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT && errno != EPERM) return errno;
    direct_refused.store(true, std::memory_order_relaxed);
  }
  const std::string self = fmt::format("/proc/self/fd/{}", fd);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  return errno;
}

int move_unless_taken(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  // Some file systems (network ones among them) do not know the flag.
  if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) return move_unless_taken_by_holding(from, to);
  return err;
}

int move_unless_taken_by_holding(const std::string& from, const std::string& to) {
  auto held = create_new_file(to);
  if (!held) return held.error();
  ::close(*held);
  if (std::rename(from.c_str(), to.c_str()) == 0) return 0;
  const int err = errno;
  ::unlink(to.c_str());
  return err;
}

std::string reason_without_path(const fs::path& path, std::string message) {
  const std::string prefix = path_to_text(path) + ": ";
  if (message.starts_with(prefix)) message.erase(0, prefix.size());
  return message;
}

}  // namespace qv::platform
