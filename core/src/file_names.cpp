// file_names.cpp: turning texts into file names, and attachment files from
// the backup into copies in a folder the user chose.
#include <fmt/format.h>

#include <system_error>

#include "backup_internal.h"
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

std::string attachment_relative_path(std::string_view device_path) {
  if (device_path.starts_with("~/")) return std::string(device_path.substr(2));
  if (device_path.starts_with("/var/mobile/")) return std::string(device_path.substr(12));
  return std::string(device_path);
}

Result<fs::path> export_attachment_file(const backup::Backup& backup, const ManifestFile& entry,
                                        const fs::path& destination, std::string_view wanted_name,
                                        CopyMemory& copy_memory) {
  if (auto it = copy_memory.find(entry.file_id); it != copy_memory.end()) return it->second;

  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return fail(CoreError::io(platform::path_to_text(destination), ec.message()));

  const std::string name = sanitize_file_name(wanted_name);
  fs::path target = destination / name;
  // A dangling link counts as taken too: nothing may be written through it.
  if (fs::exists(fs::symlink_status(target, ec))) {
    // The fileID comes from the catalogue, so it is made one plain name
    // before it becomes part of ours; otherwise "../x" would step out.
    const std::string tag =
        backup::single_name(unicode::truncate_bytes(unicode::lossy_utf8(entry.file_id), kFileIdPrefixBytes));
    target = destination / name_with_tag(name, tag);
  }

  if (auto r = backup::extract_file(backup, entry, target); !r) return fail(r.error());
  copy_memory.insert_or_assign(entry.file_id, target);
  return target;
}

}  // namespace qv::messages
