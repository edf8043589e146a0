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

// export_attachment_below in its steps, for a caller that makes several
// copies at once and names them one after the other, in the order the
// one-by-one calls would have:
//   partial_copy_path   a name of its own for a copy being written, in
//                       `folder`, never the same twice in this process;
//   copy_to_partial     the stored file copied there whole; on failure
//                       nothing is left at `partial`;
//   name_copy           the finished copy at `partial` (on the same file
//                       system as `folder`) given its name in `folder`,
//                       exactly as export_attachment_below names it, and
//                       recorded in `copy_memory`; on failure it is removed.
std::filesystem::path partial_copy_path(const std::filesystem::path& folder);
[[nodiscard]] Result<void> copy_to_partial(const backup::Backup& backup, const ManifestFile& entry,
                                           const std::filesystem::path& partial);
[[nodiscard]] Result<std::filesystem::path> name_copy(const std::filesystem::path& partial,
                                                      const std::filesystem::path& folder, const ManifestFile& entry,
                                                      std::string_view wanted_name, CopyMemory& copy_memory);

}  // namespace qv::messages::detail
