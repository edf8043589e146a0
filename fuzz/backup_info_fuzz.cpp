// Info.plist and Manifest.plist from anywhere.  Each input is read as a
// backup's Manifest.plist (with no Info.plist), and as its Info.plist
// beside a Manifest.plist of a real device's shape; every text found is
// valid UTF-8.
#include <cstdint>
#include <cstdlib>

#include "backup_internal.h"
#include "plist_util.h"
#include "qv/unicode.h"

namespace {

// A Manifest.plist as a device writes it, trimmed to the keys read.
constexpr char kManifest[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
    "<key>IsEncrypted</key><false/><key>Version</key><string>10.0</string>"
    "<key>Date</key><date>2024-03-09T17:05:00Z</date>"
    "<key>Lockdown</key><dict><key>DeviceName</key><string>Phone</string>"
    "<key>UniqueDeviceID</key><string>00008030</string></dict></dict></plist>";

void check(const qv::BackupInfo& info) {
  for (const std::string* s : {&info.unique_id, &info.device_name, &info.display_name, &info.product_type,
                               &info.product_version, &info.build_version, &info.serial_number,
                               &info.manifest_version}) {
    if (!qv::unicode::is_valid_utf8(*s)) std::abort();
  }
  if (info.phone_number && !qv::unicode::is_valid_utf8(*info.phone_number)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  if (auto info = qv::backup::info_from_lists("/backups/x", qv::plist::parse(bytes).get(), nullptr)) check(*info);

  static const qv::plist::Ptr manifest =
      qv::plist::parse({reinterpret_cast<const uint8_t*>(kManifest), sizeof kManifest - 1});
  if (manifest == nullptr) std::abort();
  auto info = qv::backup::info_from_lists("/backups/x", manifest.get(), qv::plist::parse(bytes).get());
  if (!info) std::abort();
  check(*info);
  return 0;
}
