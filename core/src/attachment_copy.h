// attachment_copy.h: copying an attachment into a folder below one the user
// chose, for the export driver.
#pragma once

#include <filesystem>
#include <string_view>

#include "qv/backup.h"
#include "qv/messages.h"

namespace qv::messages::detail {

// messages::export_attachment_file into base/relative.  The folders of
// `relative` are created or entered one by one and never through a link
// (platform::create_folders_below); `base` is the user's and taken as it
// is.  Error: Io naming the folder that failed, and those of the copy.
[[nodiscard]] Result<std::filesystem::path> export_attachment_below(const backup::Backup& backup,
                                                                   const ManifestFile& entry,
                                                                   const std::filesystem::path& base,
                                                                   const std::filesystem::path& relative,
                                                                   std::string_view wanted_name,
                                                                   CopyMemory& copy_memory);

}  // namespace qv::messages::detail
