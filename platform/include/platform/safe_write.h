// platform/safe_write.h: writing below a folder the user chose without
// ever going through a symbolic link that is already there.
//
// Names written below the chosen folder come from a backup (chat titles,
// attachment names, catalogue paths), and the folder may already hold
// links, left by an earlier export or planted.  Whatever the chosen folder
// itself is, the user picked it; below it, every folder entered and every
// file written is a real one, never reached through a link.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>

namespace qv::platform {

// Owns an open file descriptor and closes it when it goes.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now, so that a failure to flush a written file is seen: errno,
  // or 0.
  int close() {
    if (fd_ < 0) return 0;
    const int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Makes sure every folder of `relative` exists below `base`, creating them
// one name at a time (mode 0755 before the umask), and gives base/relative.
// `base` is created with its parents when missing and is taken as it is.
// Fails, with a text that names the entry, when `relative` is absolute or
// holds "." or ".." or a NUL character, or when an entry on the way is a link or not a folder.
std::expected<std::filesystem::path, std::string> create_folders_below(const std::filesystem::path& base,
                                                                       const std::filesystem::path& relative);

// Opens `path` for writing, creating it (mode 0644 before the umask) or
// truncating an existing regular file.  A link at the final name, or an
// entry that is not a regular file (a folder, a pipe, a device), and a path
// holding a NUL character, are refused
// without being opened for writing or truncated.  `exclusive`: an existing
// entry of any kind is refused.  Gives the open file descriptor, which the
// caller closes.
std::expected<int, std::string> open_for_writing(const std::filesystem::path& path, bool exclusive = false);

// The same for a file only the user may read (mode 0600, also when a file
// was left at the name), such as a decrypted copy in the temporary folder.
std::expected<int, std::string> open_private_for_writing(const std::filesystem::path& path);

// Creates `path` as a new regular file (mode 0644 before the umask).
// Anything already at the name (a file, a folder, a link, even one that
// leads nowhere) is left as it is: EEXIST.  Gives the open file
// descriptor, which the caller closes, or the errno value.
std::expected<int, int> create_new_file(const std::filesystem::path& path);

// Creates a regular file without a name in `folder` (mode 0644 before the
// umask), which goes when its descriptor is closed unless
// link_unless_taken gave it a name first: a copy written into it never
// stands under a name half written, whatever ends the program.  Gives the
// open file descriptor, which the caller closes, or the errno value
// (EOPNOTSUPP, EISDIR or EINVAL where the file system cannot).
std::expected<int, int> create_unnamed_file(const std::filesystem::path& folder);

// Gives the file without a name open as `fd` the name `to` unless anything
// is at `to` (a file, a folder, a link, even one that leads nowhere): 0,
// EEXIST when taken, or another errno value.  In one step, so nothing that
// appears at `to` meanwhile is replaced.
int link_unless_taken(int fd, const std::string& to);

// Moves the file `from` to `to`, on the same file system, unless anything
// is at `to` (a file, a folder, a link, even one that leads nowhere): 0,
// EEXIST when taken, or another errno value.  The test and the move are
// one step, so what appears at `to` meanwhile is not replaced either.
// The paths are plain strings: a copy named in a few steps is named without
// taking its path apart into components.
int move_unless_taken(const std::string& from, const std::string& to);

// move_unless_taken for a file system that cannot rename without
// replacing: the name is first taken with an empty file of our own (which
// nothing else can take meanwhile), then the file moved over it.  Used by
// move_unless_taken where it must; for the tests.
int move_unless_taken_by_holding(const std::string& from, const std::string& to);

// The reason a failure message of these functions gives about `path`,
// without the path in front, for a caller that names the path itself.
std::string reason_without_path(const std::filesystem::path& path, std::string message);

}  // namespace qv::platform
