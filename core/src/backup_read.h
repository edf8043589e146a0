// backup_read.h: reading a whole file of a backup into memory.
#pragma once

#include <filesystem>

#include "qv/crypto.h"
#include "qv/error.h"

namespace qv::backup {

// The bytes of the regular file at `path`.  Error: Io with that path, also
// when something else is there (a folder, a pipe, a device).
[[nodiscard]] Result<Bytes> read_whole_file(const std::filesystem::path& path);

}  // namespace qv::backup
