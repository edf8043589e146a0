#include "platform/folder.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/platform.h"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;

std::string os_text(int err) { return std::strerror(err); }

std::string failure(const fs::path& path, std::string_view why) {
  return fmt::format("{}: {}", path_to_text(path), why);
}

// How a file without a name gets one in this process.  Linking a
// descriptor directly needs a privilege most users lack before Linux 6.10;
// its entry in /proc names it for anyone who holds it, where /proc is
// mounted.  Found out once, with a file of its own, before the first copy
// is made: a copy made without a name that could then not be named would
// be lost.
enum class Naming : int { Unknown, Direct, ThroughProc, None };
std::atomic<Naming> g_naming{Naming::Unknown};
std::mutex g_naming_probe;

int link_direct(int fd, int dir, const char* name) {
  return ::linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0 ? 0 : errno;
}

int link_through_proc(int fd, int dir, const char* name) {
  const std::string self = fmt::format("/proc/self/fd/{}", fd);
  return ::linkat(AT_FDCWD, self.c_str(), dir, name, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

// The errors that say a way of naming is closed to this process.
bool refused(int err) { return err == ENOENT || err == EPERM || err == EACCES || err == ENOSYS; }

std::string temporary_name() { return fmt::format(".quorvel-{}.part", opener_tag()); }

// A name a probe or a temporary file may take: a few tries past names that
// someone else put there first.
constexpr int kMostTries = 100;

void probe_naming(const Folder& folder) {
  const std::lock_guard lock(g_naming_probe);
  if (g_naming.load() != Naming::Unknown) return;
  UniqueFd probe(::openat(folder.fd(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (probe.get() < 0) return;
  for (int tries = 0; tries < kMostTries; ++tries) {
    const std::string name = temporary_name();
    int err = link_direct(probe.get(), folder.fd(), name.c_str());
    Naming found = Naming::Direct;
    if (refused(err)) {
      err = link_through_proc(probe.get(), folder.fd(), name.c_str());
      found = Naming::ThroughProc;
      if (refused(err)) {
        g_naming.store(Naming::None);
        return;
      }
    }
    if (err == EEXIST) continue;
    if (err != 0) return;  // something else went wrong here: found out next time
    ::unlinkat(folder.fd(), name.c_str(), 0);
    g_naming.store(found);
    return;
  }
}

// ---- The temporary names of this process -----------------------------------------

// Never destroyed: the exit handlers read it after static objects may have
// gone, and copies on the program's workers may still record or name one.
struct Temporaries {
  std::timed_mutex mutex;
  bool closed = false;  // the process is ending and its names went: no more are made
  uint64_t next = 1;
  std::unordered_map<uint64_t, std::pair<Folder, std::string>> names;
};

Temporaries& temporaries() {
  static Temporaries* const t = new Temporaries;
  return *t;
}

// At the end of the process every temporary name still there goes, and
// none is made after: the program's workers may still be copying.  The
// list is held only for a call or two at a time, so the wait for it is
// short; should it not come (a thread stopped while holding it), nothing is
// removed rather than the exit hanging.
void remove_all_temporaries() {
  Temporaries& t = temporaries();
  if (!t.mutex.try_lock_for(std::chrono::seconds(1))) return;
  t.closed = true;
  for (const auto& [record, entry] : t.names) ::unlinkat(entry.first.fd(), entry.second.c_str(), 0);
  t.names.clear();
  t.mutex.unlock();
}

// Makes a temporary name in `folder` with `make(name)` (an errno, 0 when
// made) and records it, both under the list's lock, so that no name is made
// between the removal at exit and the end of the process.  A name already
// taken is passed over for another.
template <class Make>
std::expected<std::pair<std::string, uint64_t>, int> make_temporary(const Folder& folder, Make make) {
  static std::once_flag registered;
  std::call_once(registered, [] {
    std::atexit(remove_all_temporaries);
    std::at_quick_exit(remove_all_temporaries);
  });
  Temporaries& t = temporaries();
  const std::lock_guard lock(t.mutex);
  if (t.closed) return std::unexpected(ECANCELED);
  for (int tries = 0;; ++tries) {
    std::string name = temporary_name();
    if (const int err = make(name); err != 0) {
      if (err == EEXIST && tries < kMostTries) continue;  // left by someone, or planted
      return std::unexpected(err);
    }
    const uint64_t record = t.next++;
    t.names.emplace(record, std::pair{folder, name});
    return std::pair{std::move(name), record};
  }
}

void forget_temporary(uint64_t record) {
  Temporaries& t = temporaries();
  const std::lock_guard lock(t.mutex);
  t.names.erase(record);
}

}  // namespace

bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// ---- Folder -------------------------------------------------------------------------

std::expected<Folder, std::string> Folder::open(const fs::path& path, bool create) {
  if (path.native().find('\0') != std::string::npos) return std::unexpected(failure(path, "holds a NUL character"));
  if (create) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return std::unexpected(failure(path, ec.message()));
  }
  // The links on the way are the user's own (a chosen folder may well be
  // one); once they are resolved, the folder is opened without following
  // another, so nothing swapped in meanwhile is entered.
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return std::unexpected(failure(path, os_text(errno)));
  const int fd = ::open(resolved, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return std::unexpected(failure(path, err == ELOOP ? "is a symbolic link" : os_text(err)));
  }
  return Folder(fd, path);
}

std::expected<Folder, int> Folder::folder(std::string_view name, bool create, mode_t mode) const {
  if (!is_plain_name(name)) return std::unexpected(EINVAL);
  const std::string n(name);
  if (create && ::mkdirat(fd(), n.c_str(), mode) != 0 && errno != EEXIST) return std::unexpected(errno);
  const int sub = ::openat(fd(), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (sub < 0) {
    const int err = errno;
    struct stat st {};
    if (::fstatat(fd(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) return std::unexpected(ELOOP);
      if (!S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
    }
    return std::unexpected(err);
  }
  return Folder(sub, path_ / n);
}

std::expected<Folder, std::string> Folder::private_folder(std::string_view name) const {
  auto sub = folder(name, true, 0700);
  if (!sub) return std::unexpected(sub.error() == ELOOP ? std::string("exists and is not a private folder")
                                                        : os_text(sub.error()));
  // Checked on the folder opened, not on the name: only a folder of ours
  // that nobody else could enter may hold what is decrypted.
  struct stat st {};
  if (::fstat(sub->fd(), &st) != 0) return std::unexpected(os_text(errno));
  if (st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return std::unexpected(std::string("exists and is not a private folder"));
  }
  return std::move(*sub);
}

std::expected<Folder, std::string> Folder::folders_below(const fs::path& relative) const {
  if (relative.has_root_path()) return std::unexpected(failure(relative, "not a relative path"));
  Folder at = *this;
  for (const fs::path& part : relative) {
    const std::string& name = part.native();
    if (name.empty()) continue;  // a trailing separator
    if (name == "." || name == "..") return std::unexpected(failure(relative, "holds \".\" or \"..\""));
    if (name.find('\0') != std::string::npos) return std::unexpected(failure(relative, "holds a NUL character"));
    auto next = at.folder(name);
    if (!next) {
      const fs::path reached = at.path_of(name);
      switch (next.error()) {
        case ELOOP: return std::unexpected(failure(reached, "is a symbolic link"));
        case ENOTDIR: return std::unexpected(failure(reached, "is not a folder"));
        default: return std::unexpected(failure(reached, os_text(next.error())));
      }
    }
    at = std::move(*next);
  }
  return at;
}

std::expected<UniqueFd, int> Folder::create_file(std::string_view name, mode_t mode) const {
  if (!is_plain_name(name)) return std::unexpected(EINVAL);
  // O_EXCL with O_CREAT never opens what is there, nor follows a link.
  const int f = ::openat(fd(), std::string(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (f < 0) return std::unexpected(errno);
  return UniqueFd(f);
}

std::expected<UniqueFd, int> Folder::create_unnamed_file(mode_t mode) const {
  if (g_naming.load(std::memory_order_relaxed) == Naming::None) return std::unexpected(EOPNOTSUPP);
  UniqueFd f(::openat(fd(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
  if (f.get() < 0) {
    const int err = errno;
    // The file system has no such files.
    if (err == EOPNOTSUPP || err == EISDIR || err == EINVAL) return std::unexpected(EOPNOTSUPP);
    return std::unexpected(err);
  }
  if (g_naming.load() == Naming::Unknown) probe_naming(*this);
  if (g_naming.load() == Naming::None) return std::unexpected(EOPNOTSUPP);
  return f;
}

int Folder::link_unless_taken(int unnamed, std::string_view name) const {
  if (!is_plain_name(name)) return EINVAL;
  const std::string n(name);
  switch (g_naming.load(std::memory_order_relaxed)) {
    case Naming::Direct: return link_direct(unnamed, fd(), n.c_str());
    case Naming::ThroughProc: return link_through_proc(unnamed, fd(), n.c_str());
    case Naming::None: return EOPNOTSUPP;
    case Naming::Unknown: break;
  }
  const int err = link_direct(unnamed, fd(), n.c_str());
  if (!refused(err)) return err;
  return link_through_proc(unnamed, fd(), n.c_str());
}

int Folder::move_unless_taken(std::string_view from, const Folder& target, std::string_view to) const {
  if (!is_plain_name(from) || !is_plain_name(to)) return EINVAL;
  const std::string f(from);
  const std::string t(to);
  if (::renameat2(fd(), f.c_str(), target.fd(), t.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  // Some file systems (network ones among them) do not know the flag: the
  // name is first taken with an empty file of our own, which nothing else
  // can take meanwhile, then the file moved over it.
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return err;
  auto held = target.create_file(t);
  if (!held) return held.error();
  held->reset();
  if (::renameat(fd(), f.c_str(), target.fd(), t.c_str()) == 0) return 0;
  const int moved = errno;
  ::unlinkat(target.fd(), t.c_str(), 0);
  return moved;
}

int Folder::remove(std::string_view name) const {
  if (!is_plain_name(name)) return EINVAL;
  return ::unlinkat(fd(), std::string(name).c_str(), 0) == 0 ? 0 : errno;
}

int Folder::remove_folder(std::string_view name) const {
  if (!is_plain_name(name)) return EINVAL;
  return ::unlinkat(fd(), std::string(name).c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

bool Folder::has(std::string_view name) const {
  if (!is_plain_name(name)) return false;
  struct stat st {};
  return ::fstatat(fd(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::optional<Folder::Room> Folder::room() const {
  if (!held_) return std::nullopt;
  if (!held_->device_known.load(std::memory_order_acquire)) {
    struct stat st {};
    if (::fstat(fd(), &st) != 0) return std::nullopt;
    held_->device.store(st.st_dev, std::memory_order_relaxed);
    held_->device_known.store(true, std::memory_order_release);
  }
  struct statvfs vfs {};
  if (::fstatvfs(fd(), &vfs) != 0) return std::nullopt;
  return Room{held_->device.load(std::memory_order_relaxed), static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize};
}

std::optional<dev_t> Folder::device() const {
  if (!held_ || !held_->device_known.load(std::memory_order_acquire)) return std::nullopt;
  return held_->device.load(std::memory_order_relaxed);
}

// ---- TemporaryFile --------------------------------------------------------------------

TemporaryFile::TemporaryFile(Folder folder, std::string name, UniqueFd fd, uint64_t record)
    : folder_(std::move(folder)), name_(std::move(name)), fd_(std::move(fd)), record_(record) {}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : folder_(std::move(other.folder_)),
      name_(std::move(other.name_)),
      fd_(std::move(other.fd_)),
      record_(std::exchange(other.record_, 0)) {}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
  if (this != &other) {
    discard();
    folder_ = std::move(other.folder_);
    name_ = std::move(other.name_);
    fd_ = std::move(other.fd_);
    record_ = std::exchange(other.record_, 0);
  }
  return *this;
}

TemporaryFile::~TemporaryFile() { discard(); }

std::expected<TemporaryFile, int> TemporaryFile::create(const Folder& folder, mode_t mode) {
  UniqueFd file;
  auto made = make_temporary(folder, [&](const std::string& name) {
    auto created = folder.create_file(name, mode);
    if (!created) return created.error();
    file = std::move(*created);
    return 0;
  });
  if (!made) return std::unexpected(made.error());
  return TemporaryFile(folder, std::move(made->first), std::move(file), made->second);
}

std::expected<TemporaryFile, int> TemporaryFile::name_unnamed(const Folder& folder, UniqueFd fd) {
  auto made = make_temporary(folder, [&](const std::string& name) { return folder.link_unless_taken(fd.get(), name); });
  if (!made) return std::unexpected(made.error());
  return TemporaryFile(folder, std::move(made->first), std::move(fd), made->second);
}

int TemporaryFile::name_unless_taken(const Folder& target, std::string_view to) {
  const int err = folder_.move_unless_taken(name_, target, to);
  if (err == 0) forget_temporary(std::exchange(record_, 0));
  return err;
}

int TemporaryFile::replace(std::string_view to) {
  if (!is_plain_name(to)) return EINVAL;
  if (::renameat(folder_.fd(), name_.c_str(), folder_.fd(), std::string(to).c_str()) != 0) return errno;
  forget_temporary(std::exchange(record_, 0));
  return 0;
}

void TemporaryFile::discard() {
  fd_.reset();
  if (record_ == 0) return;
  folder_.remove(name_);
  forget_temporary(std::exchange(record_, 0));
}

size_t temporary_files() {
  Temporaries& t = temporaries();
  const std::lock_guard lock(t.mutex);
  return t.names.size();
}

// ---- Document ---------------------------------------------------------------------------

std::expected<Document, std::string> Document::create(const Folder& folder, std::string name, mode_t mode) {
  if (!is_plain_name(name)) return std::unexpected(std::string("not a file name"));
  // What is at the name now decides whether a document may take its place:
  // a file, or nothing.  (A link put there later is replaced, not followed:
  // a rename never goes through one.)
  struct stat st {};
  if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return std::unexpected(std::string("is a symbolic link"));
    if (S_ISDIR(st.st_mode)) return std::unexpected(os_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("is not a regular file"));
  } else if (errno != ENOENT) {
    return std::unexpected(os_text(errno));
  }
  Document doc(folder, std::move(name));
  auto unnamed = folder.create_unnamed_file(mode);
  if (unnamed) {
    doc.unnamed_ = std::move(*unnamed);
    return doc;
  }
  if (unnamed.error() != EOPNOTSUPP) return std::unexpected(os_text(unnamed.error()));
  auto temporary = TemporaryFile::create(folder, mode);
  if (!temporary) return std::unexpected(os_text(temporary.error()));
  doc.temporary_.emplace(std::move(*temporary));
  return doc;
}

int Document::fd() const { return temporary_ ? temporary_->fd() : unnamed_.get(); }

UniqueFd& Document::descriptor() { return temporary_ ? temporary_->descriptor() : unnamed_; }

std::expected<void, std::string> Document::commit() {
  if (!temporary_) {
    // A file without a name that was closed is gone.
    if (unnamed_.get() < 0) return std::unexpected(os_text(EBADF));
    auto named = TemporaryFile::name_unnamed(folder_, std::move(unnamed_));
    if (!named) return std::unexpected(os_text(named.error()));
    temporary_.emplace(std::move(*named));
  }
  int err = temporary_->descriptor().close();
  if (err == 0) err = temporary_->replace(name_);
  temporary_.reset();  // gone, unless it took the name
  if (err != 0) return std::unexpected(os_text(err));
  return {};
}

int write_all(int fd, const void* bytes, size_t size) {
  const auto* p = static_cast<const char*>(bytes);
  while (size > 0) {
    const ssize_t w = ::write(fd, p, size);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += w;
    size -= static_cast<size_t>(w);
  }
  return 0;
}

std::expected<void, std::string> write_document(const Folder& folder, const std::string& name, std::string_view bytes,
                                                mode_t mode) {
  auto doc = Document::create(folder, name, mode);
  if (!doc) return std::unexpected(std::move(doc.error()));
  if (const int err = write_all(doc->fd(), bytes.data(), bytes.size()); err != 0) return std::unexpected(os_text(err));
  return doc->commit();
}

std::string reason_without_path(const fs::path& path, std::string message) {
  const std::string prefix = path_to_text(path) + ": ";
  if (message.starts_with(prefix)) message.erase(0, prefix.size());
  return message;
}

}  // namespace qv::platform
