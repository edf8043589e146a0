// qv/backup.h: finding, opening and reading local device backups.
//
// A backup folder holds Info.plist, Manifest.plist, the catalogue
// Manifest.db (table `Files`: fileID, domain, relativePath, flags, file) and
// the stored files, each named by its fileID under a folder of the fileID's
// first two characters.  Nothing here ever writes into a backup folder: every
// database is opened immutable and read-only, and an encrypted backup's
// catalogue is decrypted into the user's private temporary folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/folder.h"
#include "qv/crypto.h"
#include "qv/error.h"
#include "qv/timestamp.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qv {

// One discovered backup and its device metadata.  Text fields are always
// present, possibly empty.
struct BackupInfo {
  std::filesystem::path path;
  std::string unique_id;
  std::string device_name;
  std::string display_name;
  std::string product_type;
  std::string product_version;
  std::string build_version;
  std::string serial_number;
  std::string manifest_version;
  std::optional<std::string> phone_number;  // absent rather than empty
  uint64_t size = 0;                        // bytes in the folder
  std::optional<Timestamp> date;            // Manifest.plist "Date"
  bool is_encrypted = false;
};

// One catalogue row with its file record flattened into it.
struct ManifestFile {
  std::string file_id;
  std::string domain;
  std::string relative_path;
  int64_t flags = 0;  // 1 regular file, 2 folder
  uint64_t size = 0;
  uint32_t mode = 0;
  uint32_t protection_class = 0;
  std::optional<Bytes> encryption_key;  // 4-byte LE class, then the wrapped key
};

// The parsed `file` blob of a catalogue row (a keyed archive).
struct FileRecord {
  uint64_t size = 0;
  uint32_t mode = 0;
  uint32_t protection_class = 0;
  std::optional<Bytes> encryption_key;
};

struct DomainCount {
  std::string domain;
  int64_t file_count = 0;
};

namespace backup {

// A read-only SQLite connection with a cache of prepared statements.  Used by
// one thread; closing finalizes the cached statements first.
class Connection {
 public:
  explicit Connection(sqlite3* db) : db_(db) {}
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  sqlite3* handle() const { return db_; }

  // The cached statement for `sql`, prepared on first use.  The caller
  // resets it when done (see the private helpers in sqlite_util.h).  A
  // read-only lookup through a const connection may fill the cache.
  // Error: Sqlite with the library's message.
  [[nodiscard]] Result<sqlite3_stmt*> cached(const std::string& sql) const;

 private:
  void close();
  sqlite3* db_;
  mutable std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

// Opens any device database read-only through "file:{path}?immutable=1&mode=ro"
// ("%", "?" and "#" escaped, backslashes as slashes), busy timeout 5000 ms.
// Never creates a file.  Error: Sqlite.
[[nodiscard]] Result<Connection> open_read_only(const std::filesystem::path& path);

// Backups in the standard roots (APPDATA and USERPROFILE based) and in
// `extra_roots`, newest first (undated last, stable).  Never fails: a root,
// folder or backup with a problem is left out.
std::vector<BackupInfo> discover_backups(const std::vector<std::filesystem::path>& extra_roots);

// Reads the metadata of one backup folder.  Errors: NotABackup (Manifest.db
// or Manifest.plist not a regular file), Plist, Other "Manifest.plist is not
// a dictionary".
[[nodiscard]] Result<BackupInfo> read_backup_info(const std::filesystem::path& folder);

// Total size of the files under `folder`, as the directory listings report
// them; links are counted by their own size and never followed (`folder`
// itself may be a link).  The subfolders are walked on several threads.
uint64_t compute_folder_size(const std::filesystem::path& folder);

// An opened backup.  Move-only; dropping it closes the catalogue and then
// removes the temporary folder of an encrypted backup.
class Backup {
 public:
  Backup(BackupInfo info, std::optional<Keybag> keybag, std::optional<std::filesystem::path> temp_dir,
         Connection manifest_db);
  Backup(Backup&& other) noexcept;
  Backup& operator=(Backup&& other) noexcept;
  Backup(const Backup&) = delete;
  Backup& operator=(const Backup&) = delete;
  ~Backup();

  BackupInfo info;
  std::optional<Keybag> keybag;                    // encrypted backups only, unlocked
  std::optional<std::filesystem::path> temp_dir;  // encrypted backups only
  Connection manifest_db;
  // The backup folder held open, so that a stored file is found and opened
  // in one call; none when it could not be opened (stored files are then
  // found by their paths).
  platform::Folder folder;

 private:
  void release();
};

// Opens a backup folder; `password` (its bytes exactly) is needed only for
// an encrypted one.  Its `info` is read_backup_info's but for `size`, which
// is not measured here and stays 0: take it from discover_backups or
// read_backup_info.  Errors: those of read_backup_info, PasswordRequired,
// WrongPassword, Keybag, Io, Sqlite, Other "bad Manifest.plist".
[[nodiscard]] Result<Backup> open_backup(const std::filesystem::path& folder,
                                         std::optional<std::string_view> password);

// The catalogue entry at exactly (domain, relative_path), or nothing.
// Error: Sqlite (also when the row found does not map).
[[nodiscard]] Result<std::optional<ManifestFile>> find_file(const Backup& backup, std::string_view domain,
                                                            std::string_view relative_path);

// Never fails: anything unreadable gives the default record.
FileRecord parse_file_record(std::span<const uint8_t> blob);

// Where the stored file of `file_id` lies: backup/XY/name when that is a
// regular file and neither it nor XY is a symbolic link, else backup/name.
// The fileID is used as one name only.
std::filesystem::path resolve_file_path(const Backup& backup, std::string_view file_id);

// The most read_file holds in memory unless told otherwise.
inline constexpr uint64_t kMaxReadBytes = uint64_t{1} << 30;

// The plaintext of a stored file, read whole into memory.  A file whose
// plaintext could exceed `max_bytes` is refused before anything is read:
// the length of a stored file proves nothing (a sparse file can claim any).
// Errors: Io (the stored file, also when it is a symbolic link: links are
// never followed; too large; not enough memory), Keybag.
[[nodiscard]] Result<Bytes> read_file(const Backup& backup, const ManifestFile& entry,
                                      uint64_t max_bytes = kMaxReadBytes);

// Copies (decrypting when needed) a stored file to `destination`, creating
// its parent folders and replacing an existing regular file; gives the bytes
// written.  A link (or anything but a regular file) at `destination` is
// refused, never written through.  Errors: FileNotFound (stored file
// missing, or a symbolic link), Io, Keybag.  For a destination the user
// named in a save dialog; the copies the program names itself go through
// messages::export_attachment_file and messages::extract_new_file, which
// never replace anything.
[[nodiscard]] Result<uint64_t> extract_file(const Backup& backup, const ManifestFile& entry,
                                            const std::filesystem::path& destination);

// Whether extract_file can read the stored file of `entry`, at the cost of
// one block: it opens as a regular file (never through a link), its first
// block reads, and in an encrypted backup its own key unwraps.  Errors:
// those extract_file gives for the stored file (FileNotFound, Io, Keybag,
// WrongPassword); nothing is written.
[[nodiscard]] Result<void> check_stored_file(const Backup& backup, const ManifestFile& entry);

// Entries of `domain` whose relativePath starts with `prefix` (literally;
// ASCII case aside), ordered by relativePath.  Error: Sqlite.
[[nodiscard]] Result<std::vector<ManifestFile>> list_files(Backup& backup, std::string_view domain,
                                                           std::string_view prefix);

// The number of rows per domain, in byte order of the domain.  Error: Sqlite.
[[nodiscard]] Result<std::vector<DomainCount>> count_files_by_domain(Backup& backup);

// The number of catalogue rows.  Error: Sqlite.
[[nodiscard]] Result<int64_t> count_files(Backup& backup);

}  // namespace backup
}  // namespace qv
