// attachment_lookup.cpp: from an attachment row of the message database to
// the catalogue entry of its file.
#include "qv/messages.h"

namespace qv::messages {

Result<std::optional<ManifestFile>> find_attachment_file(backup::Backup& backup, const Attachment& attachment) {
  if (!attachment.device_path) return std::nullopt;
  auto row = backup::find_file(backup, "MediaDomain", attachment_relative_path(*attachment.device_path));
  if (!row) return fail(row.error());
  // A folder row at that path has nothing to copy.
  if (!*row || (*row)->flags != 1) return std::nullopt;
  return std::move(*row);
}

}  // namespace qv::messages
