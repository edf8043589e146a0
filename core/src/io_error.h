// io_error.h: the Io error of a failure the platform layer reports.
#pragma once

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "qv/error.h"

namespace qv::detail {

// The platform layer reports "{path}: {reason}", the path being the entry
// that failed.  Gives Io with the two apart; a message without that form
// is the reason for `fallback_path`.
inline CoreError platform_io_error(const std::string& message, std::string_view fallback_path) {
  const size_t sep = message.rfind(": ");
  if (sep == std::string::npos) return CoreError::io(std::string(fallback_path), message);
  return CoreError::io(message.substr(0, sep), message.substr(sep + 2));
}

// Io for a system call on `path` that failed with `err`.
inline CoreError io_error(const std::filesystem::path& path, int err) {
  return CoreError::io(platform::path_to_text(path), std::strerror(err));
}

// Io for a folder at `path` that could not be made or entered (errno `err`
// of platform::Folder::folder): a link or anything but a folder there is
// named as such.
inline CoreError folder_io_error(const std::filesystem::path& path, int err) {
  if (err == ELOOP) return CoreError::io(platform::path_to_text(path), "is a symbolic link");
  if (err == ENOTDIR) return CoreError::io(platform::path_to_text(path), "is not a folder");
  return io_error(path, err);
}

}  // namespace qv::detail
