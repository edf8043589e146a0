// fixture.h: writes synthetic device backups for tests, benchmarks and the
// sample-backup tool.
//
//   qv::fixture::TempDir tmp;
//   qv::fixture::BackupSpec spec;
//   spec.device_name = "Ann's iPhone";
//   spec.date = qv::Timestamp::from_civil(2023, 5, 1);
//   spec.files.push_back({"HomeDomain", "Library/SMS/sms.db", sms_bytes});
//   auto folder = qv::fixture::write_backup(tmp.path(), "00008030-AAAA", spec);
//
// The folder looks like one a device writes: Info.plist (XML), Manifest.plist
// (binary, with Lockdown), Manifest.db with the real `Files` schema and file
// records as keyed archives, and each stored file under its two-character
// folder.  With `password` set the backup is encrypted the way a device does
// it (see fixture_crypto.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qv/crypto.h"
#include "qv/timestamp.h"

namespace qv::fixture {

// A fresh folder under the system's temporary folder, removed with everything
// in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

Bytes to_bytes(std::string_view s);
Bytes read_bytes(const std::filesystem::path& p);
void write_bytes(const std::filesystem::path& p, const Bytes& bytes);

// "SHA-1 of domain-relativePath" in hex, the way devices name stored files.
std::string file_id_for(const std::string& domain, const std::string& relative_path);

struct FileSpec {
  std::string domain;
  std::string relative_path;
  Bytes contents;
  int64_t flags = 1;                  // 1 file, 2 folder
  uint32_t mode = 0100644;
  uint32_t protection_class = 3;
  std::optional<std::string> file_id;  // default: file_id_for(domain, relative_path)
  bool store = true;                   // false: catalogue row only, no stored file
  bool store_flat = false;             // true: stored as backup/fileID, not backup/XY/fileID
  bool encrypt = true;                 // false: no key and stored in the clear, even when encrypted
  bool damaged_key = false;            // true: its key names a protection class the keybag lacks
};

// A regular file of `domain` at `relative_path` holding `contents`.
FileSpec stored_file(std::string domain, std::string relative_path, Bytes contents);

struct BackupSpec {
  std::string unique_id = "00008030-001A2B3C4D5E6F70";
  std::string device_name = "Test iPhone";
  std::string display_name;            // default: device_name
  std::string product_type = "iPhone14,2";
  std::string product_version = "17.2";
  std::string build_version = "21C62";
  std::string serial_number = "F2LXK0AAAAAA";
  std::string phone_number = "+1 (555) 010-0000";
  std::string manifest_version = "10.0";
  std::optional<Timestamp> date = Timestamp::from_civil(2024, 3, 9, 17, 5, 0);
  bool write_info_plist = true;
  bool write_lockdown = true;
  std::vector<FileSpec> files;

  // Encryption: set `password` to write an encrypted backup.
  std::optional<std::string> password;
  uint32_t sha1_iterations = 10;                    // "ITER"
  std::optional<uint32_t> sha256_iterations = 10;   // "DPIC"; nothing: no DPSL/DPIC
};

// Writes the backup into parent/folder_name and gives that folder.
std::filesystem::path write_backup(const std::filesystem::path& parent, const std::string& folder_name,
                                   const BackupSpec& spec);

// The keyed-archive `file` blob of a catalogue row, as a device writes it.
Bytes file_record_blob(uint64_t size, uint32_t mode, uint32_t protection_class,
                       const std::optional<Bytes>& encryption_key, const std::string& relative_path);

// Writes the two property lists alone (for tests that build odd folders).
Bytes manifest_plist_bytes(const BackupSpec& spec, const std::map<std::string, Bytes>& extra_data = {});
Bytes info_plist_bytes(const BackupSpec& spec);

// A digest of every entry under `folder` (path and mode; for files also
// size, bytes and modification time): tests compare it before and after an
// operation to show nothing was written.  The holes of a sparse file are
// passed over, so it costs what the file really holds.
std::string folder_digest(const std::filesystem::path& folder);

// Makes `file` `length` bytes long without writing anything: what is added
// is a hole, which reads as zeros and takes no room on the disk.  A stored
// file's length then says nothing about what it holds.
void extend_sparse(const std::filesystem::path& file, uint64_t length);

// Builds a SQLite database file at `path` by running `sql` (many statements)
// and gives its bytes; the file stays.  For the readers' fixtures.
Bytes sqlite_file(const std::filesystem::path& path, const std::string& sql);

}  // namespace qv::fixture
