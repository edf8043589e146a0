#include "temp_copy.h"

#include <fmt/format.h>

#include <system_error>

#include "backup_read.h"
#include "platform/platform.h"

namespace qv::backup {

Result<TempCopy> TempCopy::make(const Backup& backup, const ManifestFile& entry, std::string_view prefix,
                                std::string_view suffix) {
  const std::string name = fmt::format("{}{}{}", prefix, platform::opener_tag(), suffix);
  auto dir = platform::temp_dir();
  if (!dir) return fail(CoreError::io(name, dir.error()));
  TempCopy copy(*dir / name);
  // On failure `copy` goes out of scope here and removes whatever part of
  // the file was written; the name is ours alone, so nothing else is hit.
  if (auto r = extract_private_copy(backup, entry, copy.path()); !r) return fail(r.error());
  return copy;
}

TempCopy::~TempCopy() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

}  // namespace qv::backup
