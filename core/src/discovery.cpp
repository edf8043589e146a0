// discovery.cpp: finding backups and reading their metadata.
//
// Discovery runs on the UI thread at start-up and on every rescan, and
// `open_backup` reads the metadata again, so nothing here is cached.  Every
// problem with one root, folder or backup only leaves it out of the list.
#include <sys/stat.h>

#include <algorithm>

#include "backup_internal.h"
#include "platform/platform.h"
#include "plist_util.h"

namespace fs = std::filesystem;

namespace qv::backup {
namespace {

bool regular_file_at(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool folder_at(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);  // follows links: a link to a folder counts
}

// Info.plist is optional; anything wrong with it reads as if it were absent.
plist::Ptr read_info_plist(const fs::path& folder) {
  const fs::path p = folder / "Info.plist";
  if (!regular_file_at(p)) return nullptr;
  auto root = plist::read_file(p);
  if (!root || !plist::is_dict(root->get())) return nullptr;
  return std::move(*root);
}

}  // namespace

std::string lookup_info_string(plist_t info, plist_t lockdown, const char* key) {
  if (info != nullptr) {
    if (auto s = plist::string_value(plist::dict_get(info, key)); s && !s->empty()) return *s;
  }
  if (lockdown == nullptr) return {};
  return plist::string_value(plist::dict_get(lockdown, key)).value_or(std::string());
}

Result<BackupInfo> read_backup_info(const fs::path& folder) {
  if (!regular_file_at(folder / "Manifest.db") || !regular_file_at(folder / "Manifest.plist")) {
    return fail(CoreError::not_a_backup(platform::path_to_text(folder)));
  }
  auto manifest = plist::read_file(folder / "Manifest.plist");
  if (!manifest) return fail(manifest.error());
  if (!plist::is_dict(manifest->get())) return fail(CoreError::other("Manifest.plist is not a dictionary"));
  const plist::Ptr info = read_info_plist(folder);
  auto bi = info_from_lists(folder, manifest->get(), info.get());
  if (!bi) return fail(bi.error());
  bi->size = compute_folder_size(folder);
  return bi;
}

Result<BackupInfo> info_from_lists(const fs::path& folder, plist_t root, plist_t info) {
  if (!plist::is_dict(root)) return fail(CoreError::other("Manifest.plist is not a dictionary"));
  if (!plist::is_dict(info)) info = nullptr;

  BackupInfo bi;
  bi.path = folder;
  bi.is_encrypted = plist::bool_value(plist::dict_get(root, "IsEncrypted")).value_or(false);
  bi.date = plist::date_value(plist::dict_get(root, "Date"));
  bi.manifest_version = plist::string_value(plist::dict_get(root, "Version")).value_or(std::string());
  plist_t lockdown = plist::dict_get(root, "Lockdown");
  if (!plist::is_dict(lockdown)) lockdown = nullptr;

  // A second Lockdown key is looked up only when the first lookup is empty.
  auto lookup = [&](const char* key, const char* lockdown_key = nullptr) {
    std::string v = lookup_info_string(info, lockdown, key);
    if (v.empty() && lockdown_key != nullptr && lockdown != nullptr) {
      v = plist::string_value(plist::dict_get(lockdown, lockdown_key)).value_or(std::string());
    }
    return v;
  };

  bi.unique_id = lookup("Target Identifier", "UniqueDeviceID");
  if (bi.unique_id.empty()) {
    // "/x/abc/" names the folder "abc" too.
    const fs::path last = folder.has_filename() ? folder.filename() : folder.parent_path().filename();
    if (last != "." && last != "..") bi.unique_id = platform::path_to_text(last);
  }
  bi.device_name = lookup("Device Name", "DeviceName");
  bi.display_name = lookup("Display Name");
  if (bi.display_name.empty()) bi.display_name = bi.device_name;
  bi.product_type = lookup("Product Type", "ProductType");
  bi.product_version = lookup("Product Version", "ProductVersion");
  bi.build_version = lookup("Build Version", "BuildVersion");
  bi.serial_number = lookup("Serial Number", "SerialNumber");
  if (std::string phone = lookup("Phone Number"); !phone.empty()) bi.phone_number = std::move(phone);
  return bi;
}

uint64_t compute_folder_size(const fs::path& folder) {
  uint64_t total = 0;
  std::vector<fs::path> stack{folder};
  while (!stack.empty()) {
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::directory_entry& entry = *it;
      std::error_code sec;
      // The entry's own status: links are never followed.
      const fs::file_status st = entry.symlink_status(sec);
      if (sec) continue;
      if (fs::is_directory(st)) {
        stack.push_back(entry.path());
        continue;
      }
      struct stat lst {};
      if (::lstat(entry.path().c_str(), &lst) == 0) total += static_cast<uint64_t>(lst.st_size);
    }
  }
  return total;
}

std::vector<BackupInfo> discover_backups(const std::vector<fs::path>& extra_roots) {
  std::vector<fs::path> roots;
  if (auto appdata = platform::env_var("APPDATA")) {
    fs::path r = fs::path(*appdata) / "Apple Computer" / "MobileSync" / "Backup";
    if (folder_at(r)) roots.push_back(std::move(r));
  }
  if (auto profile = platform::env_var("USERPROFILE")) {
    fs::path r = fs::path(*profile) / "Apple" / "MobileSync" / "Backup";
    if (folder_at(r)) roots.push_back(std::move(r));
  }
  roots.insert(roots.end(), extra_roots.begin(), extra_roots.end());

  std::vector<BackupInfo> found;
  for (const fs::path& root : roots) {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path candidate = it->path();
      if (!folder_at(candidate) || !regular_file_at(candidate / "Manifest.db") ||
          !regular_file_at(candidate / "Manifest.plist")) {
        continue;
      }
      if (auto info = read_backup_info(candidate)) found.push_back(std::move(*info));
    }
  }
  std::stable_sort(found.begin(), found.end(), [](const BackupInfo& a, const BackupInfo& b) {
    if (a.date && b.date) return *a.date > *b.date;
    return a.date.has_value() && !b.date.has_value();
  });
  return found;
}

}  // namespace qv::backup
