// file_names.cpp: turning texts into file names, and attachment files from
// the backup into copies in a folder the user chose, named without ever
// replacing a file that was there.
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <system_error>

#include "attachment_copy.h"
#include "backup_internal.h"
#include "backup_read.h"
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

// How many names a copy tries (temporary names, or counted names beside a
// taken one) before it gives up: only names that others put there first
// can use them up.
constexpr int kMostTries = 10000;

// `folder` as the start of the paths of names in it.
std::string folder_prefix(const fs::path& folder) {
  std::string prefix = folder.native();
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  return prefix;
}

// Puts a finished copy in `folder` under its name and gives that name:
// `name` when nothing (a file, a folder, a link) is there; else
// name_beside(name, file_id, n) for the first n, from where `names` left
// off for that name, at which nothing is.  `place` puts the copy at a path
// unless something is there: 0, EEXIST, or another errno value.  Nothing
// is ever replaced, and no name is tried twice.
template <typename Place>
Result<std::string> give_name(const fs::path& folder, const std::string& name, std::string_view file_id,
                              TakenNames& names, Place&& place) {
  const std::string prefix = folder_prefix(folder);
  std::string target = prefix + name;
  const auto place_at = [&](const std::string& path) {
    if (names.taken.contains(path)) return EEXIST;
    const int err = place(path);
    if (err == 0 || err == EEXIST) names.taken.insert(path);
    return err;
  };
  int err = place_at(target);
  std::string given = name;
  if (err == EEXIST) {
    int& n = names.next_count.try_emplace(prefix + name_beside(name, file_id), 1).first->second;
    for (int tries = 0; err == EEXIST && tries < kMostTries; ++tries, ++n) {
      given = name_beside(name, file_id, n);
      target = prefix + given;
      err = place_at(target);
    }
  }
  if (err != 0) return fail(qv::detail::io_error(target, err));
  return given;
}

// `stored` copied whole into `folder`, into a file without a name when
// `unnamed` and the file system can, else under a temporary name of its
// own; a temporary name already there (left by someone, or an attachment
// named so) is passed over.  A failure to write names what `shown` gives
// (worked out only then), the copy the user will look for.
std::expected<detail::PartialCopy, backup::CopyFailure> copy_stored_to_partial(backup::StoredFile& stored,
                                                                               const ManifestFile& entry,
                                                                               const fs::path& folder,
                                                                               const std::function<fs::path()>& shown,
                                                                               bool unnamed) {
  const auto failed = [&](backup::CopyFailure failure) {
    if (failure.fault != backup::CopyFault::Source) {
      failure.fault = backup::CopyFault::Destination;
      failure.error = CoreError::io(platform::path_to_text(shown()), failure.error.second());
    }
    return std::unexpected(std::move(failure));
  };
  if (unnamed) {
    auto made = backup::copy_to_unnamed_file(stored, entry, folder);
    if (made) return detail::PartialCopy{std::move(made->fd), {}, made->bytes};
    if (made.error().fault != backup::CopyFault::NotSupported) return failed(std::move(made.error()));
  }
  for (int tries = 1;; ++tries) {
    detail::PartialCopy partial{platform::UniqueFd(-1), detail::partial_copy_name(), 0};
    auto copied = backup::copy_to_new_file(stored, entry, folder / partial.temporary);
    if (copied) {
      partial.bytes = *copied;
      return partial;
    }
    if (copied.error().fault == backup::CopyFault::Taken && tries < kMostTries) continue;
    return failed(std::move(copied.error()));
  }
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

Result<std::optional<fs::path>> export_attachment_file(const backup::Backup& backup, const ManifestFile& entry,
                                                      const fs::path& destination, std::string_view wanted_name,
                                                      CopyMemory& copy_memory) {
  auto copied = detail::export_attachment_below(backup, entry, destination, fs::path(), wanted_name, copy_memory);
  if (copied) return std::optional<fs::path>(destination / *copied);
  if (copied.error().fault == backup::CopyFault::Source) return std::nullopt;
  return fail(std::move(copied.error().error));
}

Result<ExtractedFile> extract_new_file(const backup::Backup& backup, const ManifestFile& entry, const fs::path& base,
                                       const fs::path& relative, TakenNames& taken) {
  const fs::path destination = base / relative;
  const std::string dest_text = platform::path_to_text(destination);
  // Checked whole before anything is created.  A NUL would end a name early
  // inside the system calls, so "..\0x" would pass for a name and step up.
  bool below = !relative.has_root_path() && relative.native().find('\0') == std::string::npos &&
               !relative.filename().empty();
  for (const fs::path& part : relative) below = below && part != "." && part != "..";
  if (!below) return fail(CoreError::io(dest_text, "not a name below the chosen folder"));
  auto stored = backup::open_for_copy(backup, entry);
  if (!stored) return fail(std::move(stored.error()));

  auto folder = platform::create_folders_below(base, relative.parent_path());
  // The platform's text names the entry that stopped the way.
  if (!folder) return fail(CoreError::io(dest_text, platform::reason_without_path(destination, folder.error())));
  auto partial = copy_stored_to_partial(*stored, entry, *folder, [&] { return destination; }, false);
  if (!partial) return fail(std::move(partial.error().error));
  auto given = detail::give_copy_name(*partial, *folder, relative.filename().string(), entry.file_id, taken);
  if (!given) return fail(std::move(given.error()));
  return ExtractedFile{*folder / *given, partial->bytes};
}

namespace detail {

std::expected<std::string, backup::CopyFailure> export_attachment_below(const backup::Backup& backup,
                                                                       const ManifestFile& entry, const fs::path& base,
                                                                       const fs::path& relative,
                                                                       std::string_view wanted_name,
                                                                       CopyMemory& copy_memory) {
  if (auto it = copy_memory.names.find(entry.file_id); it != copy_memory.names.end()) return it->second;
  auto stored = backup::open_for_copy(backup, entry);
  if (!stored) return std::unexpected(backup::CopyFailure{std::move(stored.error()), backup::CopyFault::Source});

  auto made = platform::create_folders_below(base, relative);
  if (!made) {
    return std::unexpected(backup::CopyFailure{
        qv::detail::platform_io_error(made.error(), platform::path_to_text(base / relative)),
        backup::CopyFault::Destination});
  }
  const fs::path& folder = *made;
  auto partial = copy_stored_to_partial(
      *stored, entry, folder, [&] { return folder / sanitize_file_name(wanted_name); }, false);
  if (!partial) return std::unexpected(std::move(partial.error()));
  auto given = name_copy(*partial, folder, entry, wanted_name, copy_memory);
  if (!given) return std::unexpected(backup::CopyFailure{std::move(given.error()), backup::CopyFault::Destination});
  return std::move(*given);
}

std::string partial_copy_name() { return fmt::format(".quorvel-{}.part", platform::opener_tag()); }

std::expected<PartialCopy, backup::CopyFailure> copy_to_partial(const backup::Backup& backup,
                                                                const ManifestFile& entry, const fs::path& folder,
                                                                std::string_view wanted_name) {
  auto stored = backup::open_for_copy(backup, entry);
  if (!stored) return std::unexpected(backup::CopyFailure{std::move(stored.error()), backup::CopyFault::Source});
  return copy_stored_to_partial(
      *stored, entry, folder, [&] { return folder / sanitize_file_name(wanted_name); }, true);
}

Result<std::string> give_copy_name(PartialCopy& partial, const fs::path& folder, const std::string& name,
                                   std::string_view file_id, TakenNames& names) {
  const std::string from = folder_prefix(folder) + partial.temporary;
  auto given = give_name(folder, name, file_id, names, [&](const std::string& target) {
    if (partial.unnamed.get() >= 0) return platform::link_unless_taken(partial.unnamed.get(), target);
    return platform::move_unless_taken(from, target);
  });
  if (!given) {
    remove_partial(partial, folder);
    return given;
  }
  // Named now: what is left to see is a failure to write out (a file
  // system that reports it only on close).
  if (const int err = partial.unnamed.close(); err != 0) {
    remove_quietly(folder / *given);
    return fail(qv::detail::io_error(folder / *given, err));
  }
  return given;
}

Result<std::string> name_copy(PartialCopy& partial, const fs::path& folder, const ManifestFile& entry,
                              std::string_view wanted_name, CopyMemory& copy_memory) {
  auto given = give_copy_name(partial, folder, sanitize_file_name(wanted_name), entry.file_id, copy_memory.taken);
  if (!given) return fail(std::move(given.error()));
  copy_memory.names.insert_or_assign(entry.file_id, *given);
  return given;
}

void remove_partial(PartialCopy& partial, const fs::path& folder) {
  if (partial.unnamed.get() >= 0) {
    partial.unnamed.close();
  } else {
    remove_quietly(folder / partial.temporary);
  }
}

}  // namespace detail

}  // namespace qv::messages
