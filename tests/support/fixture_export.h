// fixture_export.h: small builders for the export tests' hand-made records.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "fixture.h"
#include "qv/messages.h"
#include "qv/timestamp.h"

namespace qv::fixture {

inline Timestamp utc(int64_t y, unsigned mo, unsigned d, unsigned h = 0, unsigned mi = 0, unsigned s = 0,
                     uint32_t ns = 0) {
  return *Timestamp::from_civil(y, mo, d, h, mi, s, ns);
}

inline Handle handle(int64_t rowid, std::string id, std::optional<std::string> contact_name = std::nullopt,
                     Service service = Service::IMessage) {
  Handle h;
  h.rowid = rowid;
  h.id = std::move(id);
  h.contact_name = std::move(contact_name);
  h.service = service;
  return h;
}

inline Attachment attachment(int64_t rowid, std::string filename, std::optional<std::string> device_path = std::nullopt) {
  Attachment a;
  a.rowid = rowid;
  a.guid = "AT-" + std::to_string(rowid);
  a.filename = std::move(filename);
  a.device_path = std::move(device_path);
  return a;
}

inline Reaction reaction(std::string kind, std::string sender, bool removed = false,
                         std::optional<std::string> emoji = std::nullopt) {
  Reaction r;
  r.kind = std::move(kind);
  r.sender = std::move(sender);
  r.removed = removed;
  r.emoji = std::move(emoji);
  return r;
}

inline std::string read_text(const std::filesystem::path& p) {
  const Bytes b = read_bytes(p);
  return std::string(b.begin(), b.end());
}

}  // namespace qv::fixture
