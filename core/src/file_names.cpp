// file_names.cpp: turning texts into file names, and attachment files from
// the backup into copies in a folder the user chose.
#include <fcntl.h>
#include <stdio.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "attachment_copy.h"
#include "backup_internal.h"
#include "io_error.h"
#include "platform/safe_write.h"
#include "platform/platform.h"
#include "qv/messages.h"
#include "qv/unicode.h"

namespace qv::messages {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxNameBytes = 150;
constexpr size_t kFileIdPrefixBytes = 8;

bool is_forbidden(char32_t c) {
  if (c < 32 || (c >= 127 && c <= 159)) return true;
  switch (c) {
    case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*':
      return true;
    default:
      return false;
  }
}

// "{stem}-{tag}{.ext}".  A name whose only dot is its first character, and
// "..", have no extension.
std::string name_with_tag(const std::string& name, std::string_view tag) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name == "..") return fmt::format("{}-{}", name, tag);
  return fmt::format("{}-{}{}", name.substr(0, dot), tag, name.substr(dot));
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Renames `from` to `to` unless something is at `to`: 0, or errno (EEXIST
// when taken).  Where the file system cannot rename without replacing,
// the name is tested first.
int rename_unless_taken(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return errno;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(to, ec))) return EEXIST;
  return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// The text after the last separator.
std::string_view last_name(const fs::path& path) {
  const std::string_view text = path.native();
  const size_t slash = text.rfind('/');
  return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

// Whether `path` was written by this copy memory's export.  Equal paths end
// in the same name, which is quick to compare; a long conversation's memory
// holds thousands of paths.
bool written_here(const CopyMemory& copy_memory, const fs::path& path) {
  const std::string_view name = last_name(path);
  return std::any_of(copy_memory.begin(), copy_memory.end(),
                     [&](const auto& kv) { return last_name(kv.second) == name && kv.second == path; });
}

// Moves the finished copy at `partial` to its name in `folder` and gives
// that path.  The name is `name` when nothing (a file, a folder, a link)
// is there; else name_beside(name, file_id), which replaces what is there
// unless this export wrote it; else, never replacing anything,
// name_beside(name, file_id, 2), 3 and so on.  A link in the way is
// replaced as an entry, never followed.
Result<fs::path> give_name(const fs::path& partial, const fs::path& folder, const std::string& name,
                           std::string_view file_id, const CopyMemory& copy_memory) {
  constexpr int kMostTries = 10000;
  const auto failed = [](const fs::path& target, int err) {
    return fail(CoreError::io(platform::path_to_text(target), std::strerror(err)));
  };
  if (const int err = rename_unless_taken(partial, folder / name); err != EEXIST) {
    if (err != 0) return failed(folder / name, err);
    return folder / name;
  }
  const fs::path tagged = folder / name_beside(name, file_id);
  if (!written_here(copy_memory, tagged)) {
    if (std::rename(partial.c_str(), tagged.c_str()) == 0) return tagged;
    return failed(tagged, errno);
  }
  fs::path counted;
  for (int n = 2; n < kMostTries; ++n) {
    counted = folder / name_beside(name, file_id, n);
    const int err = rename_unless_taken(partial, counted);
    if (err == 0) return counted;
    if (err != EEXIST) return failed(counted, err);
  }
  return failed(counted, EEXIST);
}

}  // namespace

std::string sanitize_file_name(std::string_view name) {
  std::string replaced;
  replaced.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    const char32_t c = unicode::next_code_point(name, i);
    if (is_forbidden(c)) {
      replaced += '_';
    } else {
      unicode::append_utf8(replaced, c);
    }
  }
  std::string_view out = unicode::trim(replaced);
  while (!out.empty() && out.back() == '.') out.remove_suffix(1);
  if (out.empty()) return "file";
  return std::string(unicode::truncate_bytes(out, kMaxNameBytes));
}

std::string name_beside(const std::string& name, std::string_view file_id, int n) {
  // The fileID comes from the catalogue, so it is made one plain name
  // before it becomes part of ours; otherwise "../x" would step out.
  std::string tag = backup::single_name(
      unicode::without_nul(unicode::truncate_bytes(unicode::lossy_utf8(file_id), kFileIdPrefixBytes)));
  if (n > 1) tag += fmt::format("-{}", n);
  return name_with_tag(name, tag);
}

std::string attachment_relative_path(std::string_view device_path) {
  if (device_path.starts_with("~/")) return std::string(device_path.substr(2));
  if (device_path.starts_with("/var/mobile/")) return std::string(device_path.substr(12));
  return std::string(device_path);
}

Result<fs::path> export_attachment_file(const backup::Backup& backup, const ManifestFile& entry,
                                        const fs::path& destination, std::string_view wanted_name,
                                        CopyMemory& copy_memory) {
  return detail::export_attachment_below(backup, entry, destination, fs::path(), wanted_name, copy_memory);
}

namespace detail {

Result<fs::path> export_attachment_below(const backup::Backup& backup, const ManifestFile& entry, const fs::path& base,
                                         const fs::path& relative, std::string_view wanted_name,
                                         CopyMemory& copy_memory) {
  if (auto it = copy_memory.find(entry.file_id); it != copy_memory.end()) return it->second;

  auto made = platform::create_folders_below(base, relative);
  if (!made) return fail(qv::detail::platform_io_error(made.error(), platform::path_to_text(base / relative)));
  const fs::path& folder = *made;

  const fs::path partial = partial_copy_path(folder);
  auto copied = copy_to_partial(backup, entry, partial);
  if (!copied) return fail(copied.error());
  return name_copy(partial, folder, entry, wanted_name, copy_memory);
}

fs::path partial_copy_path(const fs::path& folder) {
  return folder / fmt::format(".quorvel-{}.part", platform::opener_tag());
}

// The copy is written whole under a name of its own and only then given its
// name, so a failed copy (a full disk, a damaged file, no memory) never
// stands under an attachment's name; on failure it is removed.
Result<void> copy_to_partial(const backup::Backup& backup, const ManifestFile& entry, const fs::path& partial) {
  Result<uint64_t> copied = 0;
  try {
    copied = backup::extract_file(backup, entry, partial);
  } catch (...) {
    remove_quietly(partial);
    throw;
  }
  if (!copied) {
    remove_quietly(partial);
    return fail(copied.error());
  }
  return {};
}

Result<fs::path> name_copy(const fs::path& partial, const fs::path& folder, const ManifestFile& entry,
                           std::string_view wanted_name, CopyMemory& copy_memory) {
  auto target = give_name(partial, folder, sanitize_file_name(wanted_name), entry.file_id, copy_memory);
  if (!target) {
    remove_quietly(partial);
    return fail(target.error());
  }
  copy_memory.insert_or_assign(entry.file_id, *target);
  return target;
}

}  // namespace detail

}  // namespace qv::messages
