// platform/folder.h: writing into a folder held open.
//
// A folder the program writes into (the one the user chose, or one of the
// program's own in the private temporary folder) is opened once.  Every
// folder and file below it is then made and opened through the descriptor
// of the folder that holds it (mkdirat, openat with O_NOFOLLOW, linkat and
// renameat2 between folder descriptors), so no path is resolved twice:
// another user who can write into a shared destination may swap a folder
// for a link at any moment, and what was opened is still what is written
// into.  Below the opened folder no link is ever followed.
//
// Three ways a file gets into a folder:
//   - a document (an export's messages files and index, a page's list, a
//     saved file) is written whole into a new file beside its name and then
//     renamed over the name, as rsync and git put a file in place
//     (Document).  The file that was at the name, and its other names (the
//     hard links of a snapshot made with "cp -al"), keep their bytes, and a
//     write that fails half-way, or a program closed meanwhile, leaves the
//     old document as it was;
//   - a copy that must replace nothing (attachments, extracted files) is
//     made whole without a name (Folder::create_unnamed_file) where the
//     file system and this process can give such a file a name later, and
//     else under a temporary name of its own (TemporaryFile), then given
//     its name in one step unless something is there;
//   - a file of the program's own (the decrypted copies in the private
//     temporary folder) is made new with Folder::create_file.
// Temporary names are recorded while they exist and removed when their file
// is dropped, and when the process ends through exit() or quick_exit(),
// after which none is made (ECANCELED): only a process killed outright
// leaves one.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qv::platform {

// Owns an open file descriptor and closes it when it goes.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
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
  void reset(int fd = -1) {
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

// Whether `name` can be one entry of a folder: not empty, not "." or "..",
// without "/" or NUL (a NUL would end the name early inside the system
// calls, so "..\0x" would pass for ".." there).
bool is_plain_name(std::string_view name);

// A folder held open.  Copies share the descriptor, which is closed when
// the last of them goes.  Functions that take a name give EINVAL for one
// that is not a plain name.
class Folder {
 public:
  Folder() = default;  // no folder

  // Opens the folder at `path`, created first with its missing parents
  // when `create`.  The path is the user's (or the program's own) and is
  // taken as it is, links on the way included, resolved once; the folder
  // it names is then opened without following a link, so one swapped in
  // between is refused.  On failure the operating system's message,
  // naming the path.
  static std::expected<Folder, std::string> open(const std::filesystem::path& path, bool create = false);

  // The folder `name` in this one, made (with `mode`, before the umask)
  // when missing and `create`.  A link, or anything but a folder, at the
  // name is refused: ELOOP for a link, ENOTDIR for anything else.  Gives
  // errno otherwise.
  std::expected<Folder, int> folder(std::string_view name, bool create = true, mode_t mode = 0755) const;

  // The folder `name` in this one that only this user may enter: made with
  // mode 0700 when missing; one already there must be a real folder of
  // ours closed to others ("exists and is not a private folder"; a file
  // there: "Not a directory").  On failure the reason, without the path.
  std::expected<Folder, std::string> private_folder(std::string_view name) const;

  // Each folder of `relative` below this one, entered or made in turn as
  // `folder` does.  Fails, with a text that names the entry that stopped
  // it, when `relative` is absolute or holds "." or ".." or a NUL, or an
  // entry on the way is a link or not a folder.  An empty `relative` gives
  // this folder.
  std::expected<Folder, std::string> folders_below(const std::filesystem::path& relative) const;

  explicit operator bool() const { return held_ != nullptr; }
  int fd() const { return held_ ? held_->fd.get() : -1; }
  // The path it was opened by, for messages and for what needs a path (a
  // database opened by the library, the launcher).
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path path_of(std::string_view name) const { return path_ / std::string(name); }

  // Creates `name` here as a new regular file, open for writing (mode
  // before the umask).  Anything already at the name (a file, a folder, a
  // link, even one that leads nowhere) is left as it is: EEXIST.
  std::expected<UniqueFd, int> create_file(std::string_view name, mode_t mode = 0644) const;

  // Creates a regular file without a name here, open for writing, which
  // goes when its descriptor is closed unless link_unless_taken gave it a
  // name first: a copy written into it never stands under a name half
  // written, whatever ends the program.  EOPNOTSUPP where the file system
  // cannot make one (vfat, exFAT, NFS, CIFS), or where this process could
  // not give it a name (linking a descriptor is a privilege before Linux
  // 6.10, and /proc, the other way, may not be mounted): make a
  // TemporaryFile instead.  Found out once per process, at the first call.
  std::expected<UniqueFd, int> create_unnamed_file(mode_t mode = 0644) const;

  // Gives the file without a name open as `fd` (made in this folder) the
  // name `name` here unless anything is there: 0, EEXIST when taken, or
  // errno.  In one step, so nothing that appears at the name meanwhile is
  // replaced.
  int link_unless_taken(int fd, std::string_view name) const;

  // Moves the file `from` here to `to` in `target` (same file system)
  // unless anything is at `to`: 0, EEXIST when taken, or errno.  The test
  // and the move are one step; where the file system cannot, the name is
  // first taken with an empty file of our own and the file moved over it.
  int move_unless_taken(std::string_view from, const Folder& target, std::string_view to) const;

  // Removes the file (not a folder) `name` here: 0 or errno.
  int remove(std::string_view name) const;
  // Removes the empty folder `name` here: 0 or errno.
  int remove_folder(std::string_view name) const;
  // Whether anything (a link included, which is not followed) is at `name`.
  // A failure to look counts as nothing there.
  bool has(std::string_view name) const;

  // The free bytes its file system reports to us, and which file system it
  // is (asked once); nothing when it does not say.
  struct Room {
    dev_t device = 0;
    uint64_t free = 0;
  };
  std::optional<Room> room() const;
  // Which file system it is on, once room() has asked; nothing before.
  std::optional<dev_t> device() const;

 private:
  // The descriptor the copies share, and the file system it is on once
  // known.
  struct Held {
    explicit Held(int f) : fd(f) {}
    UniqueFd fd;
    mutable std::atomic<bool> device_known{false};
    mutable std::atomic<dev_t> device{0};
  };
  Folder(int fd, std::filesystem::path path) : held_(std::make_shared<const Held>(fd)), path_(std::move(path)) {}
  std::shared_ptr<const Held> held_;
  std::filesystem::path path_;
};

// A file of this run under a temporary name of its own (".quorvel-{process
// id}-{n}.part") in a folder, never one that was there: removed when it
// goes unless it was given its name, and at the end of the process (see
// above).
class TemporaryFile {
 public:
  // Creates it, open for writing (mode before the umask).  Gives errno.
  static std::expected<TemporaryFile, int> create(const Folder& folder, mode_t mode = 0644);
  // Gives the file without a name open as `fd` (made in `folder`) a
  // temporary name, so that it can be renamed.  The descriptor is kept.
  static std::expected<TemporaryFile, int> name_unnamed(const Folder& folder, UniqueFd fd);

  TemporaryFile(TemporaryFile&& other) noexcept;
  // Removes the one it held first.
  TemporaryFile& operator=(TemporaryFile&& other) noexcept;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile();

  int fd() const { return fd_.get(); }
  // Its descriptor, for a writer that closes it when done, so that a
  // failure to write out is seen.
  UniqueFd& descriptor() { return fd_; }
  const std::string& name() const { return name_; }
  const Folder& folder() const { return folder_; }

  // Gives it the name `to` in `target` unless anything is there
  // (Folder::move_unless_taken); on success it is no temporary any more.
  int name_unless_taken(const Folder& target, std::string_view to);
  // Puts it in place of `to` in its folder, replacing what is there (a
  // folder there is not replaced): 0 or errno.
  int replace(std::string_view to);
  // Removes it now.
  void discard();

 private:
  TemporaryFile(Folder folder, std::string name, UniqueFd fd, uint64_t record);
  Folder folder_;
  std::string name_;
  UniqueFd fd_;
  uint64_t record_ = 0;  // its entry among the temporary names; 0 once named or removed
};

// A document written whole beside its name, then put in place of it.
class Document {
 public:
  // Begins `name` in `folder` (mode before the umask).  Refused before
  // anything is written when a link is at the name (never replaced by a
  // document: "is a symbolic link"), or something that is not a regular
  // file ("Is a directory", "is not a regular file"), or the name is not
  // a plain one.  On failure the reason, without the path.
  static std::expected<Document, std::string> create(const Folder& folder, std::string name, mode_t mode = 0644);

  Document(Document&& other) noexcept = default;
  Document& operator=(Document&& other) noexcept = default;
  // Not committed: the new file goes, and the name keeps what it had.
  ~Document() = default;

  int fd() const;
  // The new file's descriptor, for a writer that must close it itself (it
  // is closed by commit otherwise).
  UniqueFd& descriptor();
  // Closes the new file and renames it over the name.  On failure (a write
  // that the file system reports only now, a folder put at the name
  // meanwhile) the new file goes and the reason is given, without the
  // path; the name keeps what it had.
  std::expected<void, std::string> commit();
  // The path the document is for, for messages.
  std::filesystem::path path() const { return folder_.path_of(name_); }

 private:
  Document(Folder folder, std::string name) : folder_(std::move(folder)), name_(std::move(name)) {}
  Folder folder_;
  std::string name_;
  UniqueFd unnamed_;                        // the new file while it has no name
  std::optional<TemporaryFile> temporary_;  // else the new file under its temporary name
};

// Writes `bytes` to `fd`, all of them: 0 or errno.
int write_all(int fd, const void* bytes, size_t size);

// Writes `bytes` as the document `name` in `folder` (Document).  On failure
// the reason, without the path.
std::expected<void, std::string> write_document(const Folder& folder, const std::string& name,
                                                std::string_view bytes, mode_t mode = 0644);

// How many temporary names this process has now (for the tests).
size_t temporary_files();

// The reason a failure message gives about `path`, without the path in
// front, for a caller that names the path itself.
std::string reason_without_path(const std::filesystem::path& path, std::string message);

}  // namespace qv::platform
