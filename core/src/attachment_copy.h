// attachment_copy.h: copying an attachment into a folder below one the user
// chose, for the export driver.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "backup_read.h"
#include "qv/backup.h"
#include "qv/messages.h"

namespace qv::messages::detail {

// messages::export_attachment_file into base/relative.  The folders of
// `relative` are created or entered one by one and never through a link
// (platform::create_folders_below); `base` is the user's and taken as it
// is.  The failure says whether the backup lacks the file (Source: the
// attachment is missing) or writing its copy failed (Destination: Io
// naming the folder or the copy's name).
[[nodiscard]] std::expected<std::filesystem::path, backup::CopyFailure> export_attachment_below(
    const backup::Backup& backup, const ManifestFile& entry, const std::filesystem::path& base,
    const std::filesystem::path& relative, std::string_view wanted_name, CopyMemory& copy_memory);

// A finished copy under a temporary name of its own.
struct PartialCopy {
  std::filesystem::path path;
  uint64_t bytes = 0;
};

// export_attachment_below in its steps, for a caller that makes several
// copies at once and names them one after the other, in the order the
// one-by-one calls would have:
//   partial_copy_path   a temporary name for a copy being written, in
//                       `folder`, never the same twice in this process;
//   copy_to_partial     the stored file copied whole under such a name in
//                       `folder` (which exists), one already taken passed
//                       over; on failure nothing is left, and a failure to
//                       write names the copy's name, `folder` joined with
//                       the sanitized wanted name;
//   name_copy           the finished copy given its name in `folder`,
//                       exactly as export_attachment_below names it, and
//                       recorded in `copy_memory`; on failure (Io naming
//                       the name refused) it is removed.
std::filesystem::path partial_copy_path(const std::filesystem::path& folder);
[[nodiscard]] std::expected<PartialCopy, backup::CopyFailure> copy_to_partial(const backup::Backup& backup,
                                                                            const ManifestFile& entry,
                                                                            const std::filesystem::path& folder,
                                                                            std::string_view wanted_name);
[[nodiscard]] Result<std::filesystem::path> name_copy(const PartialCopy& partial, const std::filesystem::path& folder,
                                                      const ManifestFile& entry, std::string_view wanted_name,
                                                      CopyMemory& copy_memory);

}  // namespace qv::messages::detail
