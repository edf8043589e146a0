/*
 * Makes the pieces of a hand-built backup folder: the `Files` database, its encrypted form, the
 * plists and the stored files. A catalogue comes about in one of two ways that share one schema:
 * files_row text run by catalogue_bytes, or rows bound one at a time by CatalogueBuilder, which
 * keeps a transaction open from its constructor until finish. Either result can go through
 * encrypt_catalogue before write_backup_folder puts it beside the manifest plist.
 */
#include "fixture_catalogue.h"

#include <openssl/evp.h>
#include <sqlite3.h>

#include <stdexcept>

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace qv::fixture {
namespace {

// The INSERT statements below name no columns, so their five values depend on this column order.
// SQLite lets a TEXT primary key be NULL, even in several rows, while a repeated non-NULL fileID
// is refused.
constexpr const char* kFilesSchema =
    "CREATE TABLE Files (fileID TEXT PRIMARY KEY, domain TEXT, relativePath TEXT, flags INTEGER, file BLOB);"
    "CREATE INDEX FilesDomainIdx ON Files(domain);"
    "CREATE INDEX FilesRelativePathIdx ON Files(relativePath);"
    "CREATE TABLE Properties (key TEXT PRIMARY KEY, value BLOB);";

std::string text_or_null(const std::optional<std::string>& s) {
  if (!s) return "NULL";
  // CAST keeps bytes that are not valid UTF-8 exactly as they are.
  return fmt::format("CAST({} AS TEXT)", sql_blob(Bytes(s->begin(), s->end())));
}

}  // namespace

std::string sql_text(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // Doubling keeps a quote inside the literal: Ann's becomes 'Ann''s'.
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::string sql_blob(const Bytes& b) {
  static const char* digits = "0123456789ABCDEF";
  std::string out = "X'";
  for (uint8_t v : b) {
    // High nibble first: 0xAF splits into 10 and 15, giving "AF".
    out += digits[v >> 4];
    out += digits[v & 15];
  }
  return out + "'";
}

std::string files_row(const std::optional<std::string>& file_id, const std::optional<std::string>& domain,
                      const std::optional<std::string>& relative_path, std::optional<int64_t> flags,
                      const std::optional<Bytes>& file) {
  return fmt::format("INSERT INTO Files VALUES ({}, {}, {}, {}, {});\n", text_or_null(file_id), text_or_null(domain),
                     text_or_null(relative_path), flags ? std::to_string(*flags) : "NULL",
                     file ? sql_blob(*file) : "NULL");
}

Bytes catalogue_bytes(const fs::path& scratch, const std::string& rows_sql) {
  return sqlite_file(scratch, std::string(kFilesSchema) + rows_sql);
}

CatalogueBuilder::CatalogueBuilder(const fs::path& scratch) : scratch_(scratch) {
  // SQLite opens an existing file as it is, and tables left from an earlier run would make CREATE
  // TABLE fail.
  fs::remove(scratch_);
  // No destructor runs when a constructor throws, so the handles are released here. The message is
  // copied first because the text from sqlite3_errmsg belongs to the connection.
  const auto fail = [this](const char* what) {
    const std::string msg = fmt::format("catalogue {}: {}", what, db_ ? sqlite3_errmsg(db_) : "?");
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
    throw std::runtime_error(msg);
  };
  if (sqlite3_open(scratch_.c_str(), &db_) != SQLITE_OK) fail("open");
  // A scratch file: no syncs, no journal on disk.
  const std::string setup =
      std::string("PRAGMA synchronous = OFF; PRAGMA journal_mode = MEMORY;") + kFilesSchema + "BEGIN;";
  if (sqlite3_exec(db_, setup.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) fail("schema");
  if (sqlite3_prepare_v2(db_, "INSERT INTO Files VALUES (?1, ?2, ?3, ?4, ?5)", -1, &insert_, nullptr) != SQLITE_OK) {
    fail("prepare");
  }
}

CatalogueBuilder::~CatalogueBuilder() {
  sqlite3_finalize(insert_);
  sqlite3_close(db_);
}

void CatalogueBuilder::add(const std::string& file_id, const std::string& domain, const std::string& relative_path,
                           int64_t flags, const Bytes& file) {
  sqlite3_bind_text(insert_, 1, file_id.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(insert_, 2, domain.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(insert_, 3, relative_path.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(insert_, 4, flags);
  sqlite3_bind_blob(insert_, 5, file.data(), static_cast<int>(file.size()), SQLITE_TRANSIENT);
  const int rc = sqlite3_step(insert_);
  // Reset comes before the throw, so a refused row, such as one with a repeated fileID, leaves the
  // statement ready for the next add.
  sqlite3_reset(insert_);
  if (rc != SQLITE_DONE) {
    throw std::runtime_error(fmt::format("catalogue row {} {}: {}", domain, relative_path, sqlite3_errmsg(db_)));
  }
}

// Call this once, after the last add, which needs the statement released here. sqlite3_close
// refuses a connection with live statements, hence the finalize first; the nulled pointers turn
// the destructor's calls into no-ops.
Bytes CatalogueBuilder::finish() {
  sqlite3_finalize(insert_);
  insert_ = nullptr;
  const int rc = sqlite3_exec(db_, "COMMIT;", nullptr, nullptr, nullptr);
  const std::string msg = rc == SQLITE_OK ? "" : sqlite3_errmsg(db_);
  sqlite3_close(db_);
  db_ = nullptr;
  if (rc != SQLITE_OK) throw std::runtime_error("catalogue commit: " + msg);
  Bytes bytes = read_bytes(scratch_);
  fs::remove(scratch_);
  return bytes;
}

Bytes status_plist_bytes() {
  return to_bytes(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>SnapshotState</key>"
      "<string>finished</string></dict></plist>\n");
}

// With padding off, EVP_EncryptUpdate gives out every whole block itself, so no final call is
// needed and 32 bytes in are 32 bytes out.
Bytes encrypt_cbc_raw(const Key256& key, const Bytes& plain) {
  if (plain.size() % 16 != 0) throw std::invalid_argument("encrypt_cbc_raw: not whole blocks");
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const uint8_t iv[16] = {};
  Bytes out(plain.size() + 16);
  int n = 0;
  if (EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1 ||
      EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size())) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    throw std::runtime_error("AES-CBC");
  }
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n));
  return out;
}

// The database key is new on each call, so equal input gives different bytes. A class that is not
// in class_keys throws std::out_of_range.
EncryptedCatalogue encrypt_catalogue(const EncryptionKeys& keys, const Bytes& plain_db, uint32_t cls) {
  const Key256 db_key = random_key();
  return {encrypt_cbc_pkcs7(db_key, plain_db), wrapped_key_blob(cls, keys.class_keys.at(cls), db_key)};
}

void write_backup_folder(const fs::path& folder, const BackupSpec& spec, const Bytes& manifest_db,
                         const std::map<std::string, Bytes>& extra_data) {
  fs::create_directories(folder);
  write_bytes(folder / "Manifest.db", manifest_db);
  write_bytes(folder / "Manifest.plist", manifest_plist_bytes(spec, extra_data));
  if (spec.write_info_plist) write_bytes(folder / "Info.plist", info_plist_bytes(spec));
}

fs::path store_file(const fs::path& folder, const std::string& file_id, const Bytes& bytes, bool flat) {
  // "abcd" goes to folder/ab/abcd; an ID of fewer than two characters has no full prefix and goes
  // straight into the folder.
  const fs::path p = flat || file_id.size() < 2 ? folder / file_id : folder / file_id.substr(0, 2) / file_id;
  write_bytes(p, bytes);
  return p;
}

}  // namespace qv::fixture
