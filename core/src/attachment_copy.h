// attachment_copy.h: copying an attachment into a folder below one the user
// chose, for the export driver.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backup_read.h"
#include "platform/folder.h"
#include "qv/backup.h"
#include "qv/messages.h"

namespace qv::messages::detail {

// messages::export_attachment_file into the folder `name` of `parent`,
// made (or entered, never through a link) before the copy is written,
// giving the name the copy got there.  The failure says whether the backup
// lacks the file (Source: the attachment is missing), or the program's own
// resources ran out (Resources), or writing its copy failed (Destination:
// Io naming the folder or the name the copy was to have).
[[nodiscard]] std::expected<std::string, backup::CopyFailure> export_attachment_below(
    const backup::Backup& backup, const ManifestFile& entry, const platform::Folder& parent, std::string_view name,
    std::string_view wanted_name, CopyMemory& copy_memory);

// The copy of export_attachment_into once the stored file is open.
[[nodiscard]] std::expected<std::string, backup::CopyFailure> copy_and_name(backup::StoredFile& stored,
                                                                          const ManifestFile& entry,
                                                                          const platform::Folder& folder,
                                                                          std::string_view wanted_name,
                                                                          CopyMemory& copy_memory);

// The same into `folder` itself.
[[nodiscard]] std::expected<std::string, backup::CopyFailure> export_attachment_into(
    const backup::Backup& backup, const ManifestFile& entry, const platform::Folder& folder,
    std::string_view wanted_name, CopyMemory& copy_memory);

// A finished copy not yet given its name: a file without a name, or (where
// none can be made) a file under a temporary name of its own.  Whatever is
// not named goes with it.
struct PartialCopy {
  platform::UniqueFd unnamed{-1};                    // the file without a name, open
  std::optional<platform::TemporaryFile> temporary;  // else the file under its temporary name
  uint64_t bytes = 0;
};

// export_attachment_into in its steps, for a caller that makes several
// copies at once and names them one after the other, in the order the
// one-by-one calls would have:
//   copy_to_partial     the stored file copied whole into `folder`; on
//                       failure nothing is left, and a failure to write
//                       names `folder` joined with the sanitized wanted
//                       name;
//   name_copy           the finished copy given its name in `folder`,
//                       exactly as export_attachment_into names it, and
//                       recorded in `copy_memory`; gives the name.  On
//                       failure (Io naming the name refused) it is removed.
// give_copy_name is name_copy for a name already made (and sanitized when
// it has to be), with the names of `names`.
[[nodiscard]] std::expected<PartialCopy, backup::CopyFailure> copy_to_partial(const backup::Backup& backup,
                                                                            const ManifestFile& entry,
                                                                            const platform::Folder& folder,
                                                                            std::string_view wanted_name);
[[nodiscard]] Result<std::string> name_copy(PartialCopy& partial, const platform::Folder& folder,
                                            const ManifestFile& entry, std::string_view wanted_name,
                                            CopyMemory& copy_memory);
[[nodiscard]] Result<std::string> give_copy_name(PartialCopy& partial, const platform::Folder& folder,
                                                 const std::string& name, std::string_view file_id, TakenNames& names);

}  // namespace qv::messages::detail
