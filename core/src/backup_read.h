// backup_read.h: reading the stored files of a backup, for the openers of
// the backup's databases.
#pragma once

#include <filesystem>

#include "platform/safe_write.h"
#include "qv/backup.h"
#include "qv/crypto.h"
#include "qv/error.h"

namespace qv::backup {

// Opens the regular file at `path` for reading; the caller owns the
// descriptor.  Error: Io with that path, also when something else is there
// (a link, a folder, a pipe, a device).
[[nodiscard]] Result<int> open_stored_file(const std::filesystem::path& path);

// Decrypts the open file `in` (read from `source`) with `key`, PKCS#7
// padding removed when it is well formed, into `destination`: a new file
// only the user may read, begun only when its folder has room for the
// whole file.  Errors: Io.
[[nodiscard]] Result<uint64_t> decrypt_to_private_file(platform::UniqueFd& in, const std::filesystem::path& source,
                                                       const Key256& key, const std::filesystem::path& destination);

// extract_file into `destination` as a new file only the user may read
// (in the temporary folder, which exists), begun only when its folder has
// room for the whole copy.  Errors: those of extract_file.
[[nodiscard]] Result<uint64_t> extract_private_copy(const Backup& backup, const ManifestFile& entry,
                                                    const std::filesystem::path& destination);

}  // namespace qv::backup
