// backup_internal.h: pieces of the backup module that other core sources
// and the tests use, but callers of the library do not.
#pragma once

#include <plist/plist.h>
#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <string>

#include "qv/backup.h"

namespace qv::backup {

// Info.plist[key] when it is a non-empty string; else Lockdown[key] when it
// is a string (possibly empty); else "".  Either dictionary may be null.
std::string lookup_info_string(plist_t info, plist_t lockdown, const char* key);

// The metadata read from a backup's parsed Manifest.plist (`root`) and
// Info.plist (`info`, null when absent; not a dictionary counts as absent),
// everything but the folder size.  Error: Other "Manifest.plist is not a
// dictionary".
Result<BackupInfo> info_from_lists(const std::filesystem::path& folder, plist_t root, plist_t info);

// read_backup_info without the size walk: `BackupInfo::size` stays 0.
[[nodiscard]] Result<BackupInfo> read_backup_metadata(const std::filesystem::path& folder);

// Maps one row of "SELECT fileID, domain, relativePath, flags, file ...";
// nothing when a column is not of its kind.
std::optional<ManifestFile> map_file_row(sqlite3_stmt* st);

// Next row that maps, skipping those that don't; nothing when the rows end
// or stepping fails.
std::optional<ManifestFile> read_next_file_row(sqlite3_stmt* st);
std::optional<DomainCount> read_next_domain_count(sqlite3_stmt* st);

// A fileID as one safe name inside the backup folder: "\", "/" and ":"
// become "_", and "." or ".." becomes "_".
std::string single_name(std::string_view file_id);

}  // namespace qv::backup
