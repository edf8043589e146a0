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
// extract_file streams: it writes all but the last block as it decrypts, and
// decides the end once the whole file has been read.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "backup_internal.h"
#include "backup_read.h"
#include "io_error.h"
#include "platform/platform.h"
#include "platform/safe_write.h"
#include "qv/unicode.h"

namespace fs = std::filesystem;

namespace qv::backup {
namespace {

constexpr size_t kBlock = 16;
constexpr size_t kChunk = 1 << 20;

CoreError io_error(const fs::path& path, int err) {
  return CoreError::io(platform::path_to_text(path), std::strerror(err));
}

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

// Opens a stored file for reading.  Only a regular file is one: a folder, a
// pipe or a device in its place is an Io error, so a backup cannot make a
// read wait forever or never end; and a symbolic link is never followed,
// so a backup cannot make the program read (and export) a file of the
// computer.  A link counts as a missing file.
Result<int> open_regular(const fs::path& path) {
  // Non-blocking, so that opening a pipe does not wait for a writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (fd.get() < 0 && errno == ELOOP) return fail(CoreError::io(platform::path_to_text(path), "is a symbolic link"));
  if (fd.get() < 0) return fail(io_error(path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(io_error(path, errno));
  if (S_ISDIR(st.st_mode)) return fail(io_error(path, EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(CoreError::io(platform::path_to_text(path), "not a regular file"));
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(io_error(path, errno));
  return fd.release();
}

// Reads up to `n` bytes; 0 at the end.  -1 with errno on failure.
ssize_t read_some(int fd, uint8_t* p, size_t n) {
  for (;;) {
    const ssize_t r = ::read(fd, p, n);
    if (r >= 0 || errno != EINTR) return r;
  }
}

int write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Copies the open `in` to the open `out` as it is; gives the bytes written.
// `out` is closed at the end, so a failure to flush is seen.
Result<uint64_t> copy_into(UniqueFd& in, const fs::path& source, UniqueFd& out, const fs::path& destination) {
  uint64_t written = 0;
  // The kernel copies file to file without the bytes passing through here.
  // On any failure the rest goes through a buffer, which either gets past
  // what the kernel could not do (a file system without it) or meets the
  // same error knowing which side it came from.
  for (;;) {
    const ssize_t n = ::sendfile(out.get(), in.get(), nullptr, kChunk);
    if (n > 0) {
      written += static_cast<uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      if (int err = out.close(); err != 0) return fail(io_error(destination, err));
      return written;
    }
    break;
  }
  const auto buf = std::make_unique_for_overwrite<uint8_t[]>(kChunk);
  for (;;) {
    const ssize_t r = read_some(in.get(), buf.get(), kChunk);
    if (r < 0) return fail(io_error(source, errno));
    if (r == 0) break;
    if (int err = write_all(out.get(), buf.get(), static_cast<size_t>(r)); err != 0) {
      return fail(io_error(destination, err));
    }
    written += static_cast<uint64_t>(r);
  }
  if (int err = out.close(); err != 0) return fail(io_error(destination, err));
  return written;
}

// Decrypts the open stored file `in` into the open `out` with memory that
// does not grow with the file; gives the bytes written, which equal
// read_file's bytes.  `out` is closed at the end.
Result<uint64_t> decrypt_into(UniqueFd& in, const fs::path& source, const Key256& key, uint64_t size, UniqueFd& out,
                              const fs::path& destination) {
  // A half-decrypted destination is worth nothing; one that failed while
  // being written is left as it is.
  auto abandon = [&](CoreError e) -> Result<uint64_t> {
    out.close();
    std::error_code ec;
    fs::remove(destination, ec);
    return fail(std::move(e));
  };
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  const uint8_t iv[kBlock] = {};
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return abandon(CoreError::other("AES-256-CBC is not available"));
  }

  // plain = [held-back tail | freshly decrypted]; everything but the last
  // block is written at once, except that nothing past Size ever is.
  // Not zeroed first: every byte read is written before it is.
  const auto cipher = std::make_unique_for_overwrite<uint8_t[]>(kChunk);
  const auto plain = std::make_unique_for_overwrite<uint8_t[]>(kBlock + kChunk + kBlock);
  size_t held = 0;      // plaintext bytes at the front of `plain` not yet written
  uint64_t total = 0;   // plaintext bytes decrypted so far
  uint64_t written = 0;
  const uint64_t limit = size > 0 ? size : UINT64_MAX;
  for (;;) {
    const ssize_t r = read_some(in.get(), cipher.get(), kChunk);
    if (r < 0) return abandon(io_error(source, errno));
    if (r == 0) break;
    int produced = 0;
    if (EVP_DecryptUpdate(ctx.get(), plain.get() + held, &produced, cipher.get(), static_cast<int>(r)) != 1) {
      return abandon(CoreError::other("AES-256-CBC decryption failed"));
    }
    total += static_cast<uint64_t>(produced);
    const size_t have = held + static_cast<size_t>(produced);
    const size_t ready = have > kBlock ? have - kBlock : 0;
    const size_t allowed = written < limit ? static_cast<size_t>(std::min<uint64_t>(ready, limit - written)) : 0;
    if (allowed > 0) {
      if (int err = write_all(out.get(), plain.get(), allowed); err != 0) return fail(io_error(destination, err));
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
    if (int err = write_all(out.get(), plain.get() + from, keep - static_cast<size_t>(written)); err != 0) {
      return fail(io_error(destination, err));
    }
    written = keep;
  }
  if (int err = out.close(); err != 0) return fail(io_error(destination, err));
  return written;
}

// Decrypts `source` into `destination`, creating or truncating it.
Result<uint64_t> extract_encrypted(const Backup& backup, const ManifestFile& entry, const fs::path& source,
                                   const fs::path& destination) {
  auto opened = open_regular(source);
  if (!opened) return fail(opened.error());
  UniqueFd in(*opened);
  auto key = file_key(backup, entry);
  if (!key) return fail(key.error());
  auto created = platform::open_for_writing(destination);
  if (!created) return fail(qv::detail::platform_io_error(created.error(), platform::path_to_text(destination)));
  UniqueFd out(*created);
  return decrypt_into(in, source, *key, entry.size, out, destination);
}

// Copies a stored file as it is.  The destination is replaced when it is a
// regular file and refused when it is a link or anything else.
Result<uint64_t> copy_plain(const fs::path& source, const fs::path& destination) {
  auto opened = open_regular(source);
  if (!opened) return fail(opened.error());
  UniqueFd in(*opened);
  auto created = platform::open_for_writing(destination);
  if (!created) return fail(qv::detail::platform_io_error(created.error(), platform::path_to_text(destination)));
  UniqueFd out(*created);
  return copy_into(in, source, out, destination);
}

// The stored file of `entry`, open for reading, with its own key when it
// is encrypted.  A link, or anything but a regular file, is a missing file
// (see open_regular).
struct StoredFile {
  fs::path path;
  int fd = -1;  // the caller's to close
  std::optional<Key256> key;
};

Result<StoredFile> open_stored(const Backup& backup, const ManifestFile& entry) {
  StoredFile stored;
  stored.path = resolve_file_path(backup, entry.file_id);
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(stored.path, ec))) {
    return fail(CoreError::file_not_found(entry.domain, entry.relative_path));
  }
  auto opened = open_regular(stored.path);
  if (!opened) return fail(opened.error());
  UniqueFd in(*opened);
  if (backup.keybag && entry.encryption_key) {
    auto key = file_key(backup, entry);
    if (!key) return fail(key.error());
    stored.key = *key;
  }
  stored.fd = in.release();
  return stored;
}

}  // namespace

Result<Bytes> read_whole_file(const fs::path& path) {
  auto opened = open_regular(path);
  if (!opened) return fail(opened.error());
  UniqueFd in(*opened);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return fail(io_error(path, errno));
  Bytes bytes;
  if (st.st_size > 0) bytes.reserve(static_cast<size_t>(st.st_size));
  const auto buf = std::make_unique_for_overwrite<uint8_t[]>(kChunk);
  for (;;) {
    const ssize_t r = read_some(in.get(), buf.get(), kChunk);
    if (r < 0) return fail(io_error(path, errno));
    if (r == 0) break;
    bytes.insert(bytes.end(), buf.get(), buf.get() + r);
  }
  return bytes;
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
  const std::string name = single_name(file_id);
  const fs::path& folder = backup.info.path;
  size_t end = 0;
  int chars = 0;
  while (chars < 2 && end < name.size()) {
    unicode::next_code_point(name, end);
    ++chars;
  }
  if (chars == 2) {
    // "..name" would make the two-character folder the backup's parent.
    const std::string_view xy = std::string_view(name).substr(0, end);
    const bool unsafe = xy == "." || xy == ".." || xy.find_first_of("\\/:") != std::string_view::npos;
    if (!unsafe) {
      // Neither the folder nor the file may be a link (see open_regular).
      const fs::path sub = folder / std::string(xy);
      const fs::path candidate = sub / name;
      std::error_code ec;
      if (fs::is_directory(fs::symlink_status(sub, ec)) && fs::is_regular_file(fs::symlink_status(candidate, ec))) {
        return candidate;
      }
    }
  }
  return folder / name;
}

Result<Bytes> read_file(const Backup& backup, const ManifestFile& entry) {
  const fs::path path = resolve_file_path(backup, entry.file_id);
  auto bytes = read_whole_file(path);
  if (!bytes) return fail(bytes.error());
  if (!backup.keybag || !entry.encryption_key) return bytes;
  auto key = file_key(backup, entry);
  if (!key) return fail(key.error());
  Bytes plain = crypto::decrypt_aes_cbc(*key, *bytes);
  const size_t tail = std::min(plain.size(), kBlock);
  plain.resize(trimmed_length(plain.size(), entry.size,
                              std::span<const uint8_t>(plain.data() + plain.size() - tail, tail)));
  return plain;
}

Result<uint64_t> extract_file(const Backup& backup, const ManifestFile& entry, const fs::path& destination) {
  const fs::path source = resolve_file_path(backup, entry.file_id);
  std::error_code ec;
  // A link is a missing file (see open_regular).
  if (!fs::is_regular_file(fs::symlink_status(source, ec))) {
    return fail(CoreError::file_not_found(entry.domain, entry.relative_path));
  }
  if (destination.has_parent_path()) {
    const fs::path parent = destination.parent_path();
    fs::create_directories(parent, ec);
    if (ec) return fail(CoreError::io(platform::path_to_text(parent), ec.message()));
  }
  if (!backup.keybag || !entry.encryption_key) return copy_plain(source, destination);
  return extract_encrypted(backup, entry, source, destination);
}

Result<uint64_t> extract_file_below(const Backup& backup, const ManifestFile& entry, const fs::path& base,
                                    const fs::path& relative) {
  const fs::path destination = base / relative;
  // Checked whole before anything is created.  A NUL would end a name early
  // inside the system calls, so "..\0x" would pass for a name and step up.
  bool below = !relative.has_root_path() && relative.native().find('\0') == std::string::npos &&
               !relative.filename().empty();
  for (const fs::path& part : relative) below = below && part != "." && part != "..";
  if (!below) return fail(CoreError::io(platform::path_to_text(destination), "not a name below the chosen folder"));
  auto stored = open_stored(backup, entry);
  if (!stored) return fail(stored.error());
  UniqueFd in(stored->fd);

  // The platform's texts name the entry that stopped the write; the
  // destination's own name is not repeated.
  const std::string dest_text = platform::path_to_text(destination);
  auto refused = [&](std::string why) {
    const std::string own = dest_text + ": ";
    if (why.starts_with(own)) why.erase(0, own.size());
    return fail(CoreError::io(dest_text, std::move(why)));
  };
  auto folder = platform::create_folders_below(base, relative.parent_path());
  if (!folder) return refused(std::move(folder.error()));
  auto writing = platform::open_for_writing(destination);
  if (!writing) return refused(std::move(writing.error()));
  UniqueFd out(*writing);
  if (!stored->key) return copy_into(in, stored->path, out, destination);
  return decrypt_into(in, stored->path, *stored->key, entry.size, out, destination);
}

Result<void> check_stored_file(const Backup& backup, const ManifestFile& entry) {
  auto stored = open_stored(backup, entry);
  if (!stored) return fail(stored.error());
  UniqueFd in(stored->fd);
  uint8_t first[kBlock];
  if (read_some(in.get(), first, sizeof first) < 0) return fail(io_error(stored->path, errno));
  return {};
}

}  // namespace qv::backup
