/*
 * Makes a private copy of a backup's database file and ties the file's life to the object that
 * holds it.
 */
#include "temp_copy.h"

#include <fmt/format.h>


#include "backup_read.h"
#include "platform/platform.h"

namespace qv::backup {

Result<TempCopy> TempCopy::make(const Backup& backup, const ManifestFile& entry, std::string_view prefix,
                                std::string_view suffix) {
  const std::string name = fmt::format("{}{}{}", prefix, platform::opener_tag(), suffix);
  auto dir = platform::temp_dir();
  if (!dir) return fail(CoreError::io(name, dir.error()));
  if (auto r = extract_private_copy(backup, entry, *dir, name); !r) return fail(r.error());
  return TempCopy(std::move(*dir), name);
}

TempCopy::~TempCopy() {
  // A moved-from object has an empty name, so the file is removed once, by its last holder.
  if (name_.empty()) return;
  folder_.remove(name_);
}

}  // namespace qv::backup
