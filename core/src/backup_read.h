// backup_read.h: reading and copying the stored files of a backup, for the
// openers of the backup's databases and the copies of attachments and
// extracted files.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/folder.h"
#include "qv/backup.h"
#include "qv/crypto.h"
#include "qv/error.h"

namespace qv::backup {

// Opens the regular file at `path` for reading; the caller owns the
// descriptor.  Error: Io with that path, also when something else is there
// (a link, a folder, a pipe, a device).
[[nodiscard]] Result<int> open_stored_file(const std::filesystem::path& path);

// The room one copy in flight was promised on its file system, until it
// ends.  What copies in flight in this process have been promised and not
// yet written is kept per file system; the free space a file system
// reports already counts what a copy has written, so a promise shrinks as
// its copy writes.
class RoomPromise {
 public:
  RoomPromise() = default;  // nothing promised
  RoomPromise(dev_t device, uint64_t bytes) : device_(device), left_(bytes), held_(true) {}
  RoomPromise(RoomPromise&& other) noexcept;
  RoomPromise& operator=(RoomPromise&&) = delete;
  ~RoomPromise();

  // `bytes` of the promise are now written, and show in the free space.
  void used(uint64_t bytes);

 private:
  dev_t device_ = 0;
  uint64_t left_ = 0;
  bool held_ = false;
};

// Promises `bytes` in `folder`, or gives Io at `shown` (the file the bytes
// are for: "needs {} bytes and the folder has {} free") when its file
// system has less free space than that beside what the copies in flight
// still have to write.  A copy that cannot fit is not begun, so a stored
// file whose length is made up (a sparse file) cannot fill the disk first,
// and copies made at once cannot each count the same free space.  Where
// the free space is not known, nothing is promised and the writing itself
// reports.
[[nodiscard]] Result<RoomPromise> promise_room(const platform::Folder& folder, const std::filesystem::path& shown,
                                               uint64_t bytes);

// A stored file opened for copying, with the entry's own key when the
// entry is encrypted.
struct StoredFile {
  std::filesystem::path path;
  platform::UniqueFd fd{-1};
  uint64_t length = 0;        // on disk, as the file system reports it
  std::optional<Key256> key;  // encrypted entries only
};

// Opens the stored file of `entry` for a copy.  Errors, each saying that the
// backup does not hold it readably: FileNotFound when it is missing, a link
// or not a regular file; Io; Keybag and WrongPassword for its key.  But an
// Io error for which the program's own resources ran out (is_out_of_resources)
// says nothing about the backup.
[[nodiscard]] Result<StoredFile> open_for_copy(const Backup& backup, const ManifestFile& entry);

// Whether `error` says the program ran out of its own resources (too many
// open files in the process or the system, no memory for the kernel) rather
// than anything about the files involved: trying again once other copies
// have ended may well succeed.
bool is_out_of_resources(const CoreError& error);

// Why a copy into a new file failed.
enum class CopyFault {
  Source,       // reading or decrypting the stored file: the backup does not hold it readably
  Destination,  // making or writing the copy: no room, an I/O error, a name refused
  Resources,    // the program's own resources ran out (is_out_of_resources), on either side
  NotSupported, // the file system cannot make a file without a name; nothing was made
};
struct CopyFailure {
  CoreError error;  // Io naming the destination for Destination
  CopyFault fault;
};

// A copy written into a file without a name, still open: it goes when `fd`
// is closed unless the folder gave it a name (Folder::link_unless_taken).
struct UnnamedCopy {
  platform::UniqueFd fd{-1};
  uint64_t bytes = 0;
};

// Copies `stored` (decrypted when it has a key) into a new file without a
// name in `folder` (Folder::create_unnamed_file), begun only when the
// folder's file system has room for all of it beside what the other copies
// in flight in this process still have to write.  A failure to write
// names `shown`; NotSupported when the folder cannot make such a file, or
// this process could not name it.  A failure for want of the program's own
// resources is Resources.
[[nodiscard]] std::expected<UnnamedCopy, CopyFailure> copy_to_unnamed_file(StoredFile& stored,
                                                                           const ManifestFile& entry,
                                                                           const platform::Folder& folder,
                                                                           const std::filesystem::path& shown);

// A copy written under a temporary name of its own, closed.
struct TemporaryCopy {
  platform::TemporaryFile file;
  uint64_t bytes = 0;
};

// copy_to_unnamed_file into a platform::TemporaryFile of `folder`, for
// where no file without a name can be made.  A failed copy removes it.
[[nodiscard]] std::expected<TemporaryCopy, CopyFailure> copy_to_temporary_file(StoredFile& stored,
                                                                               const ManifestFile& entry,
                                                                               const platform::Folder& folder,
                                                                               const std::filesystem::path& shown);

// Decrypts the open file `in` (read from `source`) with `key`, PKCS#7
// padding removed when it is well formed, into a new file `name` in
// `folder` that only the user may read, begun only when the folder has
// room for the whole file beside the copies in flight.  Errors: Io.
[[nodiscard]] Result<uint64_t> decrypt_to_private_file(platform::UniqueFd& in, const std::filesystem::path& source,
                                                       const Key256& key, const platform::Folder& folder,
                                                       std::string_view name);

// extract_file into a new file `name` in `folder` that only the user may
// read (the private temporary folder), begun only when the folder has room
// for the whole copy beside the copies in flight.  Errors: those of
// extract_file.
[[nodiscard]] Result<uint64_t> extract_private_copy(const Backup& backup, const ManifestFile& entry,
                                                    const platform::Folder& folder, std::string_view name);

}  // namespace qv::backup
