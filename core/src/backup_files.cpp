// backup_files.cpp: finding, reading and extracting the stored files of a
// backup.
//
// A stored file lies under its fileID, either as backup/XY/fileID (XY: the
// fileID's first two characters) or as backup/fileID.  The fileID comes from
// the catalogue, so it is only ever used as one name inside the backup
// folder.
//
// An encrypted file is AES-256-CBC with a zero IV under its own key; the
// plaintext is cut back to the catalogue's Size, or else its PKCS#7 padding
// is removed when it is well formed:
//
//   stored 32 bytes, Size 20                     -> 20 bytes
//   stored 32 bytes, Size 0, ends 04 04 04 04    -> 28 bytes
//   stored 32 bytes, Size 0, ends 00 (or 11)     -> 32 bytes
//   stored 32 bytes, Size 40, ends 05 05 05 05 05 -> 27 bytes
//
// Only the last 16 plaintext bytes and the total length decide the cut, so
// decrypting streams: all but the last block goes out as it is decrypted,
// and the end is decided once the whole file has been read, or as soon as
// Size bytes are there (nothing past them is ever kept).
//
// No size a backup states decides an allocation: neither Size nor the
// length of a stored file, which a sparse file makes anything at no cost.
// Copies and extractions go through a buffer of fixed size; read_file
// holds a whole file, so it refuses one above a limit before reading it.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <openssl/evp.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "backup_internal.h"
#include "backup_read.h"
#include "io_error.h"
#include "platform/platform.h"
#include "platform/folder.h"
#include "qv/unicode.h"

namespace fs = std::filesystem;

namespace qv::backup {
namespace {

using qv::detail::io_error;

constexpr size_t kBlock = 16;
constexpr size_t kChunk = 1 << 20;

// The length the plaintext keeps.  `tail` is its last min(n, 16) bytes.
size_t trimmed_length(uint64_t n, uint64_t size, std::span<const uint8_t> tail) {
  if (size > 0 && size <= n) return static_cast<size_t>(size);
  if (n == 0 || tail.empty()) return static_cast<size_t>(n);
  const uint8_t p = tail.back();
  if (p < 1 || p > kBlock || n < p || tail.size() < p) return static_cast<size_t>(n);
  const bool padded = std::all_of(tail.end() - p, tail.end(), [p](uint8_t b) { return b == p; });
  return static_cast<size_t>(padded ? n - p : n);
}

// The entry's own key, unwrapped with its protection class key.  The class
// in the key blob wins; 0 there means the entry's protection class.
Result<Key256> file_key(const Backup& backup, const ManifestFile& entry) {
  const Bytes& blob = *entry.encryption_key;
  if (blob.size() < 44) return fail(CoreError::keybag("file EncryptionKey too short"));
  uint32_t cls = static_cast<uint32_t>(blob[0]) | static_cast<uint32_t>(blob[1]) << 8 |
                 static_cast<uint32_t>(blob[2]) << 16 | static_cast<uint32_t>(blob[3]) << 24;
  if (cls == 0) cls = entry.protection_class;
  return crypto::unwrap_with_class_key(*backup.keybag, cls, std::span<const uint8_t>(blob).subspan(4));
}

using platform::UniqueFd;

// A stored file opened for reading, and its length on disk.
struct OpenedFile {
  int fd;
  uint64_t length;
};

// Opens a stored file for reading.  Only a regular file is one: a folder, a
// pipe or a device in its place is an Io error, so a backup cannot make a
// read wait forever or never end; and a symbolic link is never followed,
// so a backup cannot make the program read (and export) a file of the
// computer.  A link counts as a missing file.  With `missing_as`, a file
// that is missing, a link or not a regular file is FileNotFound with that
// entry's domain and relative path instead.
Result<OpenedFile> open_regular_at(int dir, const char* name, const fs::path& path,
                                   const ManifestFile* missing_as = nullptr) {
  const auto not_found = [&] {
    return fail(CoreError::file_not_found(missing_as->domain, missing_as->relative_path));
  };
  // Non-blocking, so that opening a pipe does not wait for a writer.
  UniqueFd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (fd.get() < 0 && missing_as != nullptr && (errno == ENOENT || errno == ELOOP)) return not_found();
  if (fd.get() < 0 && errno == ELOOP) return fail(CoreError::io(platform::path_to_text(path), "is a symbolic link"));
  if (fd.get() < 0) return fail(io_error(path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(io_error(path, errno));
  if (!S_ISREG(st.st_mode) && missing_as != nullptr) return not_found();
  if (S_ISDIR(st.st_mode)) return fail(io_error(path, EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(CoreError::io(platform::path_to_text(path), "not a regular file"));
  // O_NONBLOCK off again: of the flags F_SETFL changes, it is the only one set.
  if (::fcntl(fd.get(), F_SETFL, 0) != 0) return fail(io_error(path, errno));
  return OpenedFile{fd.release(), static_cast<uint64_t>(st.st_size)};
}

Result<OpenedFile> open_regular(const fs::path& path, const ManifestFile* missing_as = nullptr) {
  return open_regular_at(AT_FDCWD, path.c_str(), path, missing_as);
}

// Reads up to `n` bytes; 0 at the end.  -1 with errno on failure.
ssize_t read_some(int fd, uint8_t* p, size_t n) {
  for (;;) {
    const ssize_t r = ::read(fd, p, n);
    if (r >= 0 || errno != EINTR) return r;
  }
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// The room that copies in flight in this process have been promised on
// each file system (by device) and not yet used.  The free space a file
// system reports already counts what a copy has written, so a copy's
// promise shrinks as it writes.  Never destroyed: a copy may still end
// while the process exits.
struct RoomLedger {
  std::mutex mutex;
  std::unordered_map<dev_t, uint64_t> promised;
};

RoomLedger& room_ledger() {
  static RoomLedger* const ledger = new RoomLedger;
  return *ledger;
}

// The side of a copy that writes: the destination's file, and whether a
// failure came from it.
struct Sink {
  UniqueFd& out;
  const fs::path& path;
  RoomPromise* room = nullptr;
  bool keep_open = false;  // the file has no name yet: closing it now would lose it
  bool failed = false;

  // Io at the destination on failure.
  std::optional<CoreError> write(const uint8_t* p, size_t n) {
    if (int err = platform::write_all(out.get(), p, n); err != 0) return fault(err);
    wrote(n);
    return std::nullopt;
  }
  // `n` bytes reached the file another way.
  void wrote(size_t n) {
    if (room != nullptr) room->used(n);
  }
  // Closes the file, so that a failure to flush is seen.
  std::optional<CoreError> close() {
    if (keep_open) return std::nullopt;
    if (int err = out.close(); err != 0) return fault(err);
    return std::nullopt;
  }
  CoreError fault(int err) {
    failed = true;
    return io_error(path, err);
  }
};

// Copies the open `in` to `sink` as it is; gives the bytes written.  The
// sink is closed at the end.
Result<uint64_t> copy_into(UniqueFd& in, const fs::path& source, uint64_t length, Sink& sink) {
  uint64_t written = 0;
  // The kernel copies file to file without the bytes passing through here.
  // On any failure the rest goes through a buffer, which either gets past
  // what the kernel could not do (a file system without it) or meets the
  // same error knowing which side it came from.  A file that gave the
  // length it had when opened has been copied (room was promised for that
  // much): most are small, and asking again for the end would cost a call
  // for each.
  for (;;) {
    const ssize_t n = ::sendfile(sink.out.get(), in.get(), nullptr, kChunk);
    if (n > 0) {
      written += static_cast<uint64_t>(n);
      sink.wrote(static_cast<size_t>(n));
      if (written == length) {
        if (auto e = sink.close()) return fail(std::move(*e));
        return written;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      if (auto e = sink.close()) return fail(std::move(*e));
      return written;
    }
    break;
  }
  const auto buf = std::make_unique_for_overwrite<uint8_t[]>(kChunk);
  for (;;) {
    const ssize_t r = read_some(in.get(), buf.get(), kChunk);
    if (r < 0) return fail(io_error(source, errno));
    if (r == 0) break;
    if (auto e = sink.write(buf.get(), static_cast<size_t>(r))) return fail(std::move(*e));
    written += static_cast<uint64_t>(r);
  }
  if (auto e = sink.close()) return fail(std::move(*e));
  return written;
}

// Decrypts the open stored file `in` and hands the plaintext to `put`
// (bytes, count; gives an error to stop) in order, in pieces, with memory
// that does not grow with the file; gives the bytes handed over, which
// equal read_file's bytes.  With `size` above 0 the reading ends once that
// many bytes are decrypted: the rest of the file cannot change the result.
template <typename Put>
Result<uint64_t> decrypt_stream(int in, const fs::path& source, const Key256& key, uint64_t size, Put&& put) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  const uint8_t iv[kBlock] = {};
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return fail(CoreError::other("AES-256-CBC is not available"));
  }

  // plain = [held-back tail | freshly decrypted]; everything but the last
  // block is handed over at once, except that nothing past Size ever is.
  // Not zeroed first: every byte read is written before it is.
  const auto cipher = std::make_unique_for_overwrite<uint8_t[]>(kChunk);
  const auto plain = std::make_unique_for_overwrite<uint8_t[]>(kBlock + kChunk + kBlock);
  size_t held = 0;      // plaintext bytes at the front of `plain` not yet handed over
  uint64_t total = 0;   // plaintext bytes decrypted so far
  uint64_t written = 0;
  const uint64_t limit = size > 0 ? size : UINT64_MAX;
  while (total < limit) {
    const ssize_t r = read_some(in, cipher.get(), kChunk);
    if (r < 0) return fail(io_error(source, errno));
    if (r == 0) break;
    int produced = 0;
    if (EVP_DecryptUpdate(ctx.get(), plain.get() + held, &produced, cipher.get(), static_cast<int>(r)) != 1) {
      return fail(CoreError::other("AES-256-CBC decryption failed"));
    }
    total += static_cast<uint64_t>(produced);
    const size_t have = held + static_cast<size_t>(produced);
    const size_t ready = have > kBlock ? have - kBlock : 0;
    const size_t allowed = written < limit ? static_cast<size_t>(std::min<uint64_t>(ready, limit - written)) : 0;
    if (allowed > 0) {
      if (auto e = put(plain.get(), allowed)) return fail(std::move(*e));
      written += allowed;
    }
    std::memmove(plain.get(), plain.get() + ready, have - ready);
    held = have - ready;
  }
  // A trailing partial block stays inside the context and is dropped.

  const size_t keep = trimmed_length(total, size, std::span<const uint8_t>(plain.get(), held));
  if (keep > written) {
    const uint64_t tail_start = total - held;
    const size_t from = static_cast<size_t>(written - tail_start);
    if (auto e = put(plain.get() + from, keep - static_cast<size_t>(written))) return fail(std::move(*e));
    written = keep;
  }
  return written;
}

// Decrypts the open stored file `in` into `sink` (see decrypt_stream);
// the sink is closed at the end.
Result<uint64_t> decrypt_into(UniqueFd& in, const fs::path& source, const Key256& key, uint64_t size, Sink& sink) {
  auto written = decrypt_stream(in.get(), source, key, size,
                                [&](const uint8_t* p, size_t n) { return sink.write(p, n); });
  // A half-decrypted destination is worth nothing: its owner removes it.
  if (!written) return written;
  if (auto e = sink.close()) return fail(std::move(*e));
  return written;
}

// Where the stored file of a fileID may lie in the backup folder: the
// fileID made one plain name, and the folder of its first two characters,
// empty when they could not be one (see resolve_file_path).
struct StoredName {
  std::string xy;
  std::string name;
};

StoredName stored_name(std::string_view file_id) {
  StoredName out{{}, single_name(file_id)};
  size_t end = 0;
  int chars = 0;
  while (chars < 2 && end < out.name.size()) {
    unicode::next_code_point(out.name, end);
    ++chars;
  }
  if (chars < 2) return out;
  // "..name" would make the two-character folder the backup's parent.
  const std::string_view xy = std::string_view(out.name).substr(0, end);
  if (xy == "." || xy == ".." || xy.find_first_of("\\/:") != std::string_view::npos) return out;
  out.xy = std::string(xy);
  return out;
}

bool errno_out_of_resources(int err) { return err == EMFILE || err == ENFILE || err == ENOMEM; }

// Whether openat2 can be used here (Linux 5.6 on, and not refused by a
// sandbox); until it has been tried, it is taken to be.
std::atomic<bool> g_no_openat2{false};

// The stored file XY/name of `entry` opened through the backup folder held
// open, in one call that follows no link at all, neither XY nor the file:
// nothing when that is no regular file reached so (the file then lies
// flat, if anywhere), or when the system cannot open so (g_no_openat2 is
// then set).
Result<std::optional<OpenedFile>> open_in_layout(const Backup& backup, const StoredName& stored) {
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
  const std::string relative = stored.xy + "/" + stored.name;
  UniqueFd fd(static_cast<int>(::syscall(SYS_openat2, backup.folder.fd(), relative.c_str(), &how, sizeof how)));
  if (fd.get() < 0) {
    // A system without the call, or a sandbox refusing what it does not know.
    if (errno == ENOSYS || errno == EPERM) g_no_openat2.store(true, std::memory_order_relaxed);
    // The program's own limits say nothing of the backup.
    if (errno_out_of_resources(errno)) return fail(io_error(backup.info.path / relative, errno));
    return std::optional<OpenedFile>();
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::optional<OpenedFile>();
  if (::fcntl(fd.get(), F_SETFL, 0) != 0) return fail(io_error(backup.info.path / relative, errno));
  return std::optional<OpenedFile>(OpenedFile{fd.release(), static_cast<uint64_t>(st.st_size)});
}

// Opens the stored file of `entry`, found as resolve_file_path finds it;
// gives its path too.  Errors as open_regular's.
Result<std::pair<fs::path, OpenedFile>> open_entry(const Backup& backup, const ManifestFile& entry,
                                                   const ManifestFile* missing_as) {
  const bool nul = entry.file_id.find('\0') != std::string::npos;
  if (backup.folder && !nul && !g_no_openat2.load(std::memory_order_relaxed)) {
    const StoredName stored = stored_name(entry.file_id);
    if (!stored.xy.empty()) {
      auto opened = open_in_layout(backup, stored);
      if (!opened) return fail(opened.error());
      if (*opened) return std::pair{backup.info.path / stored.xy / stored.name, **opened};
    }
    if (!g_no_openat2.load(std::memory_order_relaxed)) {
      const fs::path path = backup.info.path / stored.name;
      auto opened = open_regular_at(backup.folder.fd(), stored.name.c_str(), path, missing_as);
      if (!opened) return fail(opened.error());
      return std::pair{path, *opened};
    }
  }
  fs::path path = resolve_file_path(backup, entry.file_id);
  auto opened = open_regular(path, missing_as);
  if (!opened) return fail(opened.error());
  return std::pair{std::move(path), *opened};
}

// Opens the stored file of `entry`.  Errors: Io (see open_regular),
// FileNotFound as open_regular's `missing_as`, Keybag.
Result<StoredFile> open_stored(const Backup& backup, const ManifestFile& entry, bool missing_not_found = false) {
  auto opened = open_entry(backup, entry, missing_not_found ? &entry : nullptr);
  if (!opened) return fail(opened.error());
  StoredFile s;
  s.path = std::move(opened->first);
  s.fd.reset(opened->second.fd);
  s.length = opened->second.length;
  if (backup.keybag && entry.encryption_key) {
    auto key = file_key(backup, entry);
    if (!key) return fail(key.error());
    s.key = *key;
  }
  return s;
}

// The most bytes `stored` can give: a plain file its length; an encrypted
// one its whole blocks, and no more than Size when Size is given.
uint64_t plaintext_bound(const StoredFile& stored, const ManifestFile& entry) {
  if (!stored.key) return stored.length;
  const uint64_t whole = stored.length / kBlock * kBlock;
  return entry.size > 0 ? std::min(whole, entry.size) : whole;
}

// Copies or decrypts `in` into `sink`; gives the bytes written.
Result<uint64_t> transfer(StoredFile& in, const ManifestFile& entry, Sink& sink) {
  if (!in.key) return copy_into(in.fd, in.path, in.length, sink);
  return decrypt_into(in.fd, in.path, *in.key, entry.size, sink);
}

// A new file only the user may read, and the room promised for it.
struct PrivateFile {
  UniqueFd fd;
  RoomPromise room;
};

// A new file `name` in `folder` only the user may read, with room promised
// for `bytes`.  Nothing at the name is opened: the names in the private
// temporary folder are the opener's own.
Result<PrivateFile> create_private(const platform::Folder& folder, std::string_view name, uint64_t bytes) {
  const fs::path shown = folder.path_of(name);
  auto room = promise_room(folder, shown, bytes);
  if (!room) return fail(room.error());
  auto created = folder.create_file(name, 0600);
  if (!created) return fail(io_error(shown, created.error()));
  return PrivateFile{std::move(*created), std::move(*room)};
}

CoreError too_large(const fs::path& path, uint64_t max_bytes) {
  return CoreError::io(platform::path_to_text(path),
                       fmt::format("too large to read into memory (more than {} bytes)", max_bytes));
}

// The plaintext of `stored` in memory, refused above `max_bytes`.
Result<Bytes> read_stored(StoredFile& stored, const ManifestFile& entry, uint64_t max_bytes) {
  const uint64_t bound = plaintext_bound(stored, entry);
  if (bound > max_bytes) return fail(too_large(stored.path, max_bytes));
  Bytes bytes;
  bytes.reserve(static_cast<size_t>(bound));
  // The file may have grown since it was measured.
  auto append = [&](const uint8_t* p, size_t n) -> std::optional<CoreError> {
    if (n > max_bytes - bytes.size()) return too_large(stored.path, max_bytes);
    bytes.insert(bytes.end(), p, p + n);
    return std::nullopt;
  };
  if (stored.key) {
    auto read = decrypt_stream(stored.fd.get(), stored.path, *stored.key, entry.size, append);
    if (!read) return fail(read.error());
    return bytes;
  }
  const auto buf = std::make_unique_for_overwrite<uint8_t[]>(kChunk);
  for (;;) {
    const ssize_t r = read_some(stored.fd.get(), buf.get(), kChunk);
    if (r < 0) return fail(io_error(stored.path, errno));
    if (r == 0) return bytes;
    if (auto e = append(buf.get(), static_cast<size_t>(r))) return fail(std::move(*e));
  }
}

}  // namespace

Result<int> open_stored_file(const fs::path& path) {
  auto opened = open_regular(path);
  if (!opened) return fail(opened.error());
  return opened->fd;
}

RoomPromise::RoomPromise(RoomPromise&& other) noexcept
    : device_(other.device_), left_(std::exchange(other.left_, 0)), held_(std::exchange(other.held_, false)) {}

RoomPromise::~RoomPromise() { used(left_); }

void RoomPromise::used(uint64_t bytes) {
  if (!held_ || left_ == 0) return;
  const uint64_t n = std::min(bytes, left_);
  left_ -= n;
  RoomLedger& ledger = room_ledger();
  const std::lock_guard lock(ledger.mutex);
  auto it = ledger.promised.find(device_);
  if (it == ledger.promised.end()) return;
  it->second -= std::min(it->second, n);
  if (it->second == 0) ledger.promised.erase(it);
}

Result<RoomPromise> promise_room(const platform::Folder& folder, const fs::path& shown, uint64_t bytes) {
  if (bytes == 0) return RoomPromise();
  RoomLedger& ledger = room_ledger();
  const auto promised_on = [&](dev_t device) {
    const std::lock_guard lock(ledger.mutex);
    const auto it = ledger.promised.find(device);
    return it == ledger.promised.end() ? uint64_t{0} : it->second;
  };
  // The file system is asked outside the lock, so that copies made at once
  // do not take turns at it.  What was promised before it answered counts
  // as well as what is promised now: a copy that wrote meanwhile shows in
  // the answer, or in neither figure, but never only in the lower one.
  const std::optional<dev_t> known = folder.device();
  const uint64_t before = known ? promised_on(*known) : 0;
  const std::optional<platform::Folder::Room> reported = folder.room();
  if (!reported) return RoomPromise();
  const std::lock_guard lock(ledger.mutex);
  uint64_t& promised = ledger.promised[reported->device];
  const uint64_t counted = std::max(before, promised);
  const uint64_t free = reported->free > counted ? reported->free - counted : 0;
  if (bytes <= free) {
    promised += bytes;
    return RoomPromise(reported->device, bytes);
  }
  if (promised == 0) ledger.promised.erase(reported->device);
  return fail(CoreError::io(platform::path_to_text(shown),
                            fmt::format("needs {} bytes and the folder has {} free", bytes, free)));
}

bool is_out_of_resources(const CoreError& error) {
  if (!error.is(CoreError::Kind::Io)) return false;
  const std::string& why = error.second();
  return why == std::strerror(EMFILE) || why == std::strerror(ENFILE) || why == std::strerror(ENOMEM);
}

Result<StoredFile> open_for_copy(const Backup& backup, const ManifestFile& entry) {
  return open_stored(backup, entry, /*missing_not_found=*/true);
}

namespace {

// Copies `stored` into `out`, a new file (shown as `shown`), with `room`
// promised for it; keeps it open when `keep_open` (a file without a name).
// What was made is its owner's to remove.
std::expected<uint64_t, CopyFailure> fill_new_file(StoredFile& stored, const ManifestFile& entry, UniqueFd& out,
                                                   const fs::path& shown, RoomPromise& room, bool keep_open) {
  Sink sink{out, shown, &room, keep_open};
  Result<uint64_t> written = 0;
  try {
    written = transfer(stored, entry, sink);
  } catch (...) {
    out.close();
    throw;
  }
  if (written) return *written;
  CopyFault fault = sink.failed ? CopyFault::Destination : CopyFault::Source;
  if (is_out_of_resources(written.error())) fault = CopyFault::Resources;
  out.close();
  return std::unexpected(CopyFailure{std::move(written.error()), fault});
}

CopyFailure destination_failure(const fs::path& shown, int err) {
  CoreError error = io_error(shown, err);
  const CopyFault fault = is_out_of_resources(error) ? CopyFault::Resources : CopyFault::Destination;
  return CopyFailure{std::move(error), fault};
}

}  // namespace

std::expected<UnnamedCopy, CopyFailure> copy_to_unnamed_file(StoredFile& stored, const ManifestFile& entry,
                                                             const platform::Folder& folder, const fs::path& shown) {
  // Made first: where the folder cannot, that one call is all it costs
  // before the copy is made another way.
  auto created = folder.create_unnamed_file();
  if (!created) {
    if (created.error() == EOPNOTSUPP) {
      return std::unexpected(CopyFailure{io_error(folder.path(), EOPNOTSUPP), CopyFault::NotSupported});
    }
    return std::unexpected(destination_failure(shown, created.error()));
  }
  UnnamedCopy copy{std::move(*created), 0};  // gone, with what it holds, when closed unnamed
  auto room = promise_room(folder, shown, plaintext_bound(stored, entry));
  if (!room) return std::unexpected(CopyFailure{std::move(room.error()), CopyFault::Destination});
  auto written = fill_new_file(stored, entry, copy.fd, shown, *room, true);
  if (!written) return std::unexpected(std::move(written.error()));
  copy.bytes = *written;
  return copy;
}

std::expected<TemporaryCopy, CopyFailure> copy_to_temporary_file(StoredFile& stored, const ManifestFile& entry,
                                                                 const platform::Folder& folder,
                                                                 const fs::path& shown) {
  auto room = promise_room(folder, shown, plaintext_bound(stored, entry));
  if (!room) return std::unexpected(CopyFailure{std::move(room.error()), CopyFault::Destination});
  auto created = platform::TemporaryFile::create(folder);
  if (!created) return std::unexpected(destination_failure(shown, created.error()));
  TemporaryCopy copy{std::move(*created), 0};  // removed, with what it holds, unless named
  auto written = fill_new_file(stored, entry, copy.file.descriptor(), shown, *room, false);
  if (!written) return std::unexpected(std::move(written.error()));
  copy.bytes = *written;
  return copy;
}

Result<uint64_t> decrypt_to_private_file(UniqueFd& in, const fs::path& source, const Key256& key,
                                         const platform::Folder& folder, std::string_view name) {
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return fail(io_error(source, errno));
  auto out = create_private(folder, name, static_cast<uint64_t>(st.st_size));
  if (!out) return fail(out.error());
  const fs::path shown = folder.path_of(name);
  Sink sink{out->fd, shown, &out->room};
  auto written = decrypt_into(in, source, key, 0, sink);
  if (!written) folder.remove(name);  // made here, and worth nothing half written
  return written;
}

Result<uint64_t> extract_private_copy(const Backup& backup, const ManifestFile& entry, const platform::Folder& folder,
                                      std::string_view name) {
  auto in = open_for_copy(backup, entry);
  if (!in) return fail(in.error());
  auto out = create_private(folder, name, plaintext_bound(*in, entry));
  if (!out) return fail(out.error());
  const fs::path shown = folder.path_of(name);
  Sink sink{out->fd, shown, &out->room};
  auto written = transfer(*in, entry, sink);
  if (!written) folder.remove(name);  // made here, and worth nothing half written
  return written;
}

std::string single_name(std::string_view file_id) {
  std::string name(file_id);
  for (char& c : name) {
    if (c == '\\' || c == '/' || c == ':') c = '_';
  }
  if (name == "." || name == "..") name = "_";
  return name;
}

fs::path resolve_file_path(const Backup& backup, std::string_view file_id) {
  const StoredName stored = stored_name(file_id);
  const fs::path& folder = backup.info.path;
  if (!stored.xy.empty()) {
    // Neither the folder nor the file may be a link (see open_regular).
    const fs::path sub = folder / stored.xy;
    const fs::path candidate = sub / stored.name;
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(sub, ec)) && fs::is_regular_file(fs::symlink_status(candidate, ec))) {
      return candidate;
    }
  }
  return folder / stored.name;
}

Result<Bytes> read_file(const Backup& backup, const ManifestFile& entry, uint64_t max_bytes) {
  auto stored = open_stored(backup, entry);
  if (!stored) return fail(stored.error());
  // The memory is asked for within the limit, and may still not be there.
  try {
    return read_stored(*stored, entry, max_bytes);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return fail(CoreError::io(platform::path_to_text(stored->path), "not enough memory to read it"));
}

Result<uint64_t> extract_file(const Backup& backup, const ManifestFile& entry, const fs::path& destination) {
  auto in = open_for_copy(backup, entry);
  if (!in) return fail(in.error());
  const fs::path parent = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
  auto folder = platform::Folder::open(parent, /*create=*/true);
  if (!folder) return fail(qv::detail::platform_io_error(folder.error(), platform::path_to_text(parent)));
  // Written whole beside the name, then put in its place: a copy that
  // fails half-way leaves the file that was there as it was.
  auto doc = platform::Document::create(*folder, destination.filename().string());
  if (!doc) return fail(CoreError::io(platform::path_to_text(destination), std::move(doc.error())));
  Sink sink{doc->descriptor(), destination, nullptr, /*keep_open=*/true};
  auto written = transfer(*in, entry, sink);
  if (!written) return written;
  if (auto put = doc->commit(); !put) return fail(CoreError::io(platform::path_to_text(destination), put.error()));
  return written;
}

Result<void> check_stored_file(const Backup& backup, const ManifestFile& entry) {
  auto stored = open_for_copy(backup, entry);
  if (!stored) return fail(stored.error());
  uint8_t first[kBlock];
  if (read_some(stored->fd.get(), first, sizeof first) < 0) return fail(io_error(stored->path, errno));
  return {};
}

}  // namespace qv::backup
