// discovery.cpp: finding backups and reading their metadata.
//
// Discovery runs on the UI thread at start-up and on every rescan, and
// `open_backup` reads the metadata again, so nothing here is cached.  Every
// problem with one root, folder or backup only leaves it out of the list.
// A backup's size, which only the list of backups shows, is its largest
// cost: every stored file is looked at, so the folders are walked on
// several threads, and opening a backup does not measure it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <system_error>

#include "backup_internal.h"
#include "platform/platform.h"
#include "plist_util.h"
#include "qv/work.h"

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
  auto info = read_backup_metadata(folder);
  if (info) info->size = compute_folder_size(folder);
  return info;
}

Result<BackupInfo> read_backup_metadata(const fs::path& folder) {
  if (!regular_file_at(folder / "Manifest.db") || !regular_file_at(folder / "Manifest.plist")) {
    return fail(CoreError::not_a_backup(platform::path_to_text(folder)));
  }
  auto manifest = plist::read_file(folder / "Manifest.plist");
  if (!manifest) return fail(manifest.error());
  if (!plist::is_dict(manifest->get())) return fail(CoreError::other("Manifest.plist is not a dictionary"));
  const plist::Ptr info = read_info_plist(folder);
  auto bi = info_from_lists(folder, manifest->get(), info.get());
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

namespace {

// One folder's listing: the sizes of the entries that are not real folders
// (taken with the folder's handle, so no path is looked up again), and the
// real folders, which the caller walks.  A folder that cannot be opened adds
// nothing; an entry the listing cannot read ends the listing.  Links are
// never followed: the root itself may be one (a backup folder linked into a
// backup root), nothing below it is.
uint64_t list_folder(const fs::path& dir, bool follow, std::vector<fs::path>& subfolders) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  const int fd = ::open(dir.c_str(), flags);
  if (fd < 0) return 0;
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return 0;
  }
  uint64_t total = 0;
  for (;;) {
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) break;  // the end, or an entry that cannot be read
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    // The listing's own type is the entry's, never a link's target.
    if (entry->d_type == DT_DIR) {
      subfolders.push_back(dir / name);
      continue;
    }
    struct stat st {};
    if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      subfolders.push_back(dir / name);
    } else {
      total += static_cast<uint64_t>(st.st_size);
    }
  }
  ::closedir(listing);
  return total;
}

// Everything under the real folder `dir`, depth first, on the calling
// thread.
uint64_t walk_folder(const fs::path& dir) {
  uint64_t total = 0;
  std::vector<fs::path> stack;
  total += list_folder(dir, false, stack);
  while (!stack.empty()) {
    const fs::path next = std::move(stack.back());
    stack.pop_back();
    total += list_folder(next, false, stack);
  }
  return total;
}

// A backup keeps its files in 256 folders named by the first two characters
// of their fileIDs; their sizes are taken on several threads at once, which
// the file system's cache serves in parallel: at most this many, the
// caller's included.
constexpr unsigned kMostSizeThreads = 8;

}  // namespace

uint64_t compute_folder_size(const fs::path& folder) {
  std::vector<fs::path> subfolders;
  const uint64_t total = list_folder(folder, true, subfolders);
  std::atomic<uint64_t> shared_total{0};
  work::for_each(subfolders.size(), kMostSizeThreads - 1, [&](size_t i) { shared_total += walk_folder(subfolders[i]); });
  return total + shared_total;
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
