// attachment_copy.h: copying an attachment into a folder below one the user
// chose, for the export driver.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "backup_read.h"
#include "platform/safe_write.h"
#include "qv/backup.h"
#include "qv/messages.h"

namespace qv::messages::detail {

// messages::export_attachment_file into base/relative, giving the name the
// copy got there.  The folders of `relative` are created or entered one by
// one and never through a link (platform::create_folders_below); `base` is
// the user's and taken as it is.  The failure says whether the backup
// lacks the file (Source: the attachment is missing) or writing its copy
// failed (Destination: Io naming the folder or the copy's name).
[[nodiscard]] std::expected<std::string, backup::CopyFailure> export_attachment_below(
    const backup::Backup& backup, const ManifestFile& entry, const std::filesystem::path& base,
    const std::filesystem::path& relative, std::string_view wanted_name, CopyMemory& copy_memory);

// A finished copy not yet given its name, in its folder: a file without a
// name, or (where the file system cannot make one) a file under a
// temporary name of its own.
struct PartialCopy {
  platform::UniqueFd unnamed{-1};  // the file without a name, open
  std::string temporary;           // else its temporary name
  uint64_t bytes = 0;
};

// export_attachment_below in its steps, for a caller that makes several
// copies at once and names them one after the other, in the order the
// one-by-one calls would have:
//   copy_to_partial     the stored file copied whole into `folder` (which
//                       exists), without a name where the file system can
//                       make such a file (a copy that is never named then
//                       leaves nothing, however the program ends), else
//                       under a temporary name (partial_copy_name; one
//                       already taken is passed over); on failure nothing
//                       is left, and a failure to write names the copy's
//                       name, `folder` joined with the sanitized wanted name;
//   name_copy           the finished copy given its name in `folder`,
//                       exactly as export_attachment_below names it, and
//                       recorded in `copy_memory`; gives the name.  On
//                       failure (Io naming the name refused) it is removed;
//   remove_partial      a finished copy that is not to be named removed.
// give_copy_name is name_copy for a name already made (and sanitized when
// it has to be), with the names of `names`.
std::string partial_copy_name();
[[nodiscard]] std::expected<PartialCopy, backup::CopyFailure> copy_to_partial(const backup::Backup& backup,
                                                                            const ManifestFile& entry,
                                                                            const std::filesystem::path& folder,
                                                                            std::string_view wanted_name);
[[nodiscard]] Result<std::string> name_copy(PartialCopy& partial, const std::filesystem::path& folder,
                                            const ManifestFile& entry, std::string_view wanted_name,
                                            CopyMemory& copy_memory);
[[nodiscard]] Result<std::string> give_copy_name(PartialCopy& partial, const std::filesystem::path& folder,
                                                 const std::string& name, std::string_view file_id, TakenNames& names);
void remove_partial(PartialCopy& partial, const std::filesystem::path& folder);

}  // namespace qv::messages::detail
