// temp_copy.h: a device database copied out of a backup for reading.
//
// The readers never open a database inside the backup folder: they copy
// (decrypting where needed) the stored file into the user's private
// temporary folder under a name of their own, open that, and remove it when
// done.  Declare the TempCopy before the connection to it, so the connection
// is closed first and the file removed after.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/folder.h"

#include "qv/backup.h"
#include "qv/error.h"

namespace qv::backup {

class TempCopy {
 public:
  // Copies `entry` to "{prefix}{opener tag}{suffix}" in the temporary folder,
  // a file only the user may read, streamed (decrypted on the way where
  // needed), and begun only when the folder has room for it.  Errors: those
  // of extract_file; Io when there is no temporary folder.  A partly
  // written copy is removed before an error is returned.
  [[nodiscard]] static Result<TempCopy> make(const Backup& backup, const ManifestFile& entry,
                                             std::string_view prefix, std::string_view suffix);

  TempCopy(TempCopy&& other) noexcept
      : folder_(std::move(other.folder_)), name_(std::move(other.name_)), path_(std::move(other.path_)) {
    other.name_.clear();
    other.path_.clear();
  }
  TempCopy& operator=(TempCopy&&) = delete;
  TempCopy(const TempCopy&) = delete;
  TempCopy& operator=(const TempCopy&) = delete;
  // Removes the copy; a failure to remove it is ignored.
  ~TempCopy();

  const std::filesystem::path& path() const { return path_; }

 private:
  TempCopy(platform::Folder folder, std::string name)
      : folder_(std::move(folder)), name_(std::move(name)), path_(folder_.path_of(name_)) {}
  platform::Folder folder_;  // the temporary folder, held open
  std::string name_;
  std::filesystem::path path_;
};

}  // namespace qv::backup
