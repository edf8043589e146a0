// backup_read.h: reading a whole file of a backup into memory.
#pragma once

#include <filesystem>

#include "qv/crypto.h"
#include "qv/error.h"

namespace qv::backup {

// The bytes of the file at `path`.  Error: Io with that path (a folder
// included: it is not a file to read).
[[nodiscard]] Result<Bytes> read_whole_file(const std::filesystem::path& path);

}  // namespace qv::backup
