// fixture_catalogue.h: backups put together piece by piece, for the cases
// the builder in fixture.h does not make (odd catalogue rows, stored bytes
// chosen to the byte, damaged Manifest.plist keys).
//
//   auto keys = fixture::make_keybag({.password = "pw"});
//   const Key256 file_key = fixture::random_key();
//   std::string rows = fixture::files_row("f1", "HomeDomain", "a.txt", 1,
//       fixture::file_record_blob(20, 0100644, 3,
//           fixture::wrapped_key_blob(3, keys.class_keys.at(3), file_key), "a.txt"));
//   auto db = fixture::catalogue_bytes(tmp / "scratch.db", rows);
//   auto enc = fixture::encrypt_catalogue(keys, db);
//   fixture::write_backup_folder(folder, spec, enc.manifest_db,
//                                {{"BackupKeyBag", keys.keybag}, {"ManifestKey", enc.manifest_key}});
//   fixture::store_file(folder, "f1", fixture::encrypt_cbc_raw(file_key, plain32));
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "fixture.h"
#include "fixture_crypto.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qv::fixture {

// SQL literals: 'text' with quotes doubled, X'hex' for bytes.
std::string sql_text(std::string_view s);
std::string sql_blob(const Bytes& b);

// An INSERT of one `Files` row; nullopt writes NULL.  Texts are written as
// they are (invalid UTF-8 included, through a blob cast).
std::string files_row(const std::optional<std::string>& file_id, const std::optional<std::string>& domain,
                      const std::optional<std::string>& relative_path, std::optional<int64_t> flags,
                      const std::optional<Bytes>& file);

// A Manifest.db with the device's `Files` schema and the given SQL run after
// it; built at `scratch` (which stays) and given as bytes.
Bytes catalogue_bytes(const std::filesystem::path& scratch, const std::string& rows_sql);

// A Manifest.db built row by row in a scratch file (no syncs, one
// transaction), for catalogues made from code rather than SQL text.  Throws
// std::runtime_error on a SQLite failure or a row that does not go in.
class CatalogueBuilder {
 public:
  explicit CatalogueBuilder(const std::filesystem::path& scratch);
  ~CatalogueBuilder();
  CatalogueBuilder(const CatalogueBuilder&) = delete;
  CatalogueBuilder& operator=(const CatalogueBuilder&) = delete;

  void add(const std::string& file_id, const std::string& domain, const std::string& relative_path, int64_t flags,
           const Bytes& file);
  // Commits and gives the file's bytes; the scratch file is removed.
  Bytes finish();

 private:
  std::filesystem::path scratch_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
};

// The Status.plist of a finished backup.
Bytes status_plist_bytes();

// AES-256-CBC, zero IV, no padding.  REQUIRES: whole 16-byte blocks.
Bytes encrypt_cbc_raw(const Key256& key, const Bytes& plain);

struct EncryptedCatalogue {
  Bytes manifest_db;   // the encrypted Manifest.db bytes
  Bytes manifest_key;  // "ManifestKey": 4-byte LE class, then the wrapped key
};
// Encrypts a catalogue the way a device does, under a fresh key of `cls`.
EncryptedCatalogue encrypt_catalogue(const EncryptionKeys& keys, const Bytes& plain_db, uint32_t cls = 3);

// Writes folder/Manifest.db, folder/Manifest.plist (IsEncrypted when
// spec.password is set, plus `extra_data`) and folder/Info.plist.
void write_backup_folder(const std::filesystem::path& folder, const BackupSpec& spec, const Bytes& manifest_db,
                         const std::map<std::string, Bytes>& extra_data = {});

// Stores bytes as folder/XY/fileID (or folder/fileID when `flat`).
std::filesystem::path store_file(const std::filesystem::path& folder, const std::string& file_id, const Bytes& bytes,
                                 bool flat = false);

}  // namespace qv::fixture
