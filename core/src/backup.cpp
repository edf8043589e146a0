// backup.cpp: opening a backup and the lifetime of what it holds.
//
// An unencrypted backup is read in place: its Manifest.db is opened
// immutable and read-only, and nothing is written anywhere.  An encrypted one
// is unlocked first, and its decrypted catalogue is written to a private
// temporary folder that lives exactly as long as the `Backup`:
//
//   read metadata    -> (plain) open folder/Manifest.db ------------------> Backup
//                    -> (encrypted) Manifest.plist keys -> unlock keybag
//                       -> temp "quorvel-{id}-{tag}"
//                       -> decrypt Manifest.db into temp/Manifest.db, a
//                          piece at a time -> open it ---------------------> Backup
//
// Nothing is written before the password has proved right.
#include <fmt/format.h>

#include "backup_internal.h"
#include "backup_read.h"
#include "io_error.h"
#include "platform/platform.h"
#include "platform/folder.h"
#include "plist_util.h"

namespace fs = std::filesystem;

namespace qv::backup {
namespace {

void remove_folder_quietly(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
}

// The device identifier as one folder-name part: never a separator or a
// drive colon, so the folder sits directly inside the temporary folder.
std::string folder_safe_id(std::string_view unique_id) {
  std::string out(unique_id);
  for (char& c : out) {
    if (c == '\\' || c == '/' || c == ':') c = '_';
  }
  return out;
}

// `backup` with its folder held open, when it can be.
Backup held_open(Backup backup) {
  if (auto opened = platform::Folder::open(backup.info.path)) backup.folder = std::move(*opened);
  return backup;
}

}  // namespace

Backup::Backup(BackupInfo backup_info, std::optional<Keybag> unlocked_keybag, std::optional<fs::path> temp_folder,
               Connection catalogue)
    : info(std::move(backup_info)),
      keybag(std::move(unlocked_keybag)),
      temp_dir(std::move(temp_folder)),
      manifest_db(std::move(catalogue)) {}

// A moved-from optional still holds a (moved-from) value; clearing it makes
// sure the source never removes the folder its successor now owns.
Backup::Backup(Backup&& other) noexcept
    : info(std::move(other.info)),
      keybag(std::move(other.keybag)),
      temp_dir(std::move(other.temp_dir)),
      manifest_db(std::move(other.manifest_db)),
      folder(std::move(other.folder)) {
  other.keybag.reset();
  other.temp_dir.reset();
}

Backup& Backup::operator=(Backup&& other) noexcept {
  if (this != &other) {
    release();
    info = std::move(other.info);
    keybag = std::move(other.keybag);
    temp_dir = std::move(other.temp_dir);
    manifest_db = std::move(other.manifest_db);
    folder = std::move(other.folder);
    other.keybag.reset();
    other.temp_dir.reset();
  }
  return *this;
}

Backup::~Backup() { release(); }

// The connection is closed before its folder goes: the database file must
// not be open while it is removed.
void Backup::release() {
  info = BackupInfo{};
  manifest_db = Connection(nullptr);
  folder = platform::Folder();
  keybag.reset();
  if (temp_dir) remove_folder_quietly(*temp_dir);
  temp_dir.reset();
}

Result<Backup> open_backup(const fs::path& folder, std::optional<std::string_view> password) {
  // The size is the one field nobody reads from an opened backup (the list
  // of backups carries it), and measuring it means looking at every stored
  // file: it is left at 0.
  auto info = read_backup_metadata(folder);
  if (!info) return fail(info.error());

  if (!info->is_encrypted) {
    auto db = open_read_only(folder / "Manifest.db");
    if (!db) return fail(db.error());
    return held_open(Backup(std::move(*info), std::nullopt, std::nullopt, std::move(*db)));
  }
  if (!password) return fail(CoreError::password_required());

  auto manifest = plist::read_file(folder / "Manifest.plist");
  if (!manifest) return fail(manifest.error());
  plist_t root = manifest->get();
  if (!plist::is_dict(root)) return fail(CoreError::other("bad Manifest.plist"));
  const std::optional<Bytes> keybag_bytes = plist::data_value(plist::dict_get(root, "BackupKeyBag"));
  if (!keybag_bytes) return fail(CoreError::keybag("BackupKeyBag missing"));
  const std::optional<Bytes> manifest_key = plist::data_value(plist::dict_get(root, "ManifestKey"));
  if (!manifest_key) return fail(CoreError::keybag("ManifestKey missing"));
  manifest.value().reset();

  auto keybag = crypto::parse_keybag(*keybag_bytes);
  if (!keybag) return fail(keybag.error());
  const auto* pw = reinterpret_cast<const uint8_t*>(password->data());
  if (auto unlocked = crypto::unlock_keybag(*keybag, std::span<const uint8_t>(pw, password->size())); !unlocked) {
    return fail(unlocked.error());
  }

  // Streamed from the backup into the temporary copy, never held whole:
  // a catalogue's length on disk is whatever the file system is told.
  const fs::path source = folder / "Manifest.db";
  auto opened = open_stored_file(source);
  if (!opened) return fail(opened.error());
  platform::UniqueFd encrypted(*opened);
  auto key = crypto::unwrap_manifest_key(*keybag, *manifest_key);
  if (!key) return fail(key.error());

  auto temp_root = platform::temp_dir();
  if (!temp_root) return fail(qv::detail::platform_io_error(temp_root.error(), "temporary folder"));
  const std::string name = fmt::format("quorvel-{}-{}", folder_safe_id(info->unique_id), platform::opener_tag());
  const fs::path temp = temp_root->path_of(name);
  auto made = temp_root->private_folder(name);
  if (!made) return fail(CoreError::io(platform::path_to_text(temp), made.error()));
  // From here on the folder holds the decrypted catalogue: a failed open
  // takes it away again rather than leaving it in the clear.
  const fs::path db_path = temp / "Manifest.db";
  auto written = decrypt_to_private_file(encrypted, source, *key, *made, "Manifest.db");
  if (!written) {
    remove_folder_quietly(temp);
    return fail(written.error());
  }
  auto db = open_read_only(db_path);
  if (!db) {
    remove_folder_quietly(temp);
    return fail(db.error());
  }
  return held_open(Backup(std::move(*info), std::move(*keybag), temp, std::move(*db)));
}

}  // namespace qv::backup
