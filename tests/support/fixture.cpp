/*
 * Writes device backups to disk for tests and provides the temporary folders, raw file access and
 * folder digests used around them. write_backup drives the work: with a password it first makes a
 * keybag, then takes each file spec through encryption, catalogue record and storage, and finally
 * writes the catalogue and the plists. Keys are layered: a file's key is wrapped under a class key
 * and kept in its catalogue record, while the catalogue's own key is wrapped the same way into
 * Manifest.plist. The catalogue therefore has to be complete before it is encrypted, and the plist
 * comes after that.
 */
#include "fixture.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <plist/plist.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <fmt/format.h>

#include "fixture_catalogue.h"
#include "fixture_crypto.h"

namespace fs = std::filesystem;

namespace qv::fixture {
namespace {

// plist_free releases a node with everything below it, so only the root needs an owner. Nodes put
// into a dictionary or array belong to that parent and must not be freed separately.
struct PlistFree {
  void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// libplist allocates the output buffer; it is copied into the result and then released here, while
// root stays with the caller.
Bytes plist_bytes(plist_t root, bool binary) {
  char* out = nullptr;
  uint32_t len = 0;
  if (binary) {
    plist_to_bin(root, &out, &len);
  } else {
    plist_to_xml(root, &out, &len);
  }
  Bytes b(reinterpret_cast<uint8_t*>(out), reinterpret_cast<uint8_t*>(out) + len);
  std::free(out);
  return b;
}

// Property list dates count from 2001-01-01 UTC, so the Unix time is shifted first: 1700000000
// becomes 721692800. The second argument is in microseconds, hence the division: 500000000
// nanoseconds give 500000.
plist_t date_node(const Timestamp& t) {
  const int64_t apple = t.unix_seconds() - Timestamp::kAppleEpochUnixSeconds;
  return plist_new_date(static_cast<int32_t>(apple), static_cast<int32_t>(t.nanos() / 1000));
}

// libplist copies the text up to the first NUL, and the dictionary takes over the new node.
void set_string(plist_t dict, const char* key, const std::string& v) {
  plist_dict_set_item(dict, key, plist_new_string(v.c_str()));
}

std::string hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    // High half first, so the byte 0xAF gives "af" and n bytes always give 2n digits.
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// DONE and ROW are normal results of a step and pass as well. The text comes from the connection's
// latest error, so call this before anything else uses db.
void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    throw std::runtime_error(fmt::format("{}: {}", what, db ? sqlite3_errmsg(db) : "?"));
  }
}

}  // namespace

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR is treated like one that is not set.
  fs::path root = base != nullptr && *base != '\0' ? fs::path(base) : fs::temp_directory_path();
  for (;;) {
    // The process id keeps parallel test programs apart and the counter keeps folders within one
    // program apart; the random part makes a clash with leftovers unlikely.
    path_ = root / fmt::format("qvtest-{}-{}-{}", ::getpid(), counter.fetch_add(1), std::rand());
    std::error_code ec;
    // True only when this call made the folder. An existing folder gives false without an error,
    // and the loop then tries another name, so two TempDir objects never share one.
    if (fs::create_directory(path_, ec)) break;
    // Any other error, such as a missing or read-only root, would come back for each new name, so
    // it ends the loop.
    if (ec && ec != std::errc::file_exists) throw std::runtime_error("TempDir: " + ec.message());
  }
}

// Works with error codes throughout, because an exception leaving a destructor would end the
// program.
TempDir::~TempDir() {
  std::error_code ec;
  // Tests may make folders unreadable; give the permissions back first.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code e2;
    // Runs before the iterator steps on, so a locked subfolder is open again by the time it is
    // entered. Links are passed over because permissions() would follow them and change a folder
    // outside this tree.
    if (it->is_directory(e2) && !it->is_symlink(e2)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, e2);
  }
  fs::remove_all(path_, ec);
}

Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes read_bytes(const fs::path& p) {
  // Opened at the end so that tellg gives the size; reading has to seek back to the start first.
  std::ifstream in(p, std::ios::binary | std::ios::ate);
  if (!in) throw std::runtime_error("read_bytes: " + p.string());
  const std::streamoff size = in.tellg();
  if (size < 0) throw std::runtime_error("read_bytes: " + p.string());
  Bytes out(static_cast<size_t>(size));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(out.data()), size);
  // A short read sets the stream's fail state, so a file that shrank in between is reported and
  // not returned with zeros at its end. An empty file passes with an empty result.
  if (!in) throw std::runtime_error("read_bytes: " + p.string());
  return out;
}

void write_bytes(const fs::path& p, const Bytes& bytes) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A failed open leaves the stream in the same state as a failed write, so one check covers both.
  if (!out) throw std::runtime_error("write_bytes: " + p.string());
}

// Sets only these three fields; everything else keeps the defaults of FileSpec.
FileSpec stored_file(std::string domain, std::string relative_path, Bytes contents) {
  FileSpec f;
  f.domain = std::move(domain);
  f.relative_path = std::move(relative_path);
  f.contents = std::move(contents);
  return f;
}

// The id is the SHA-1 of domain, hyphen and path, as 40 hex digits. HomeDomain with
// Library/SMS/sms.db gives an id that starts with 3d, which write_backup stores in the subfolder
// 3d.
std::string file_id_for(const std::string& domain, const std::string& relative_path) {
  const std::string s = domain + "-" + relative_path;
  uint8_t md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const uint8_t*>(s.data()), s.size(), md);
  return hex(md, sizeof md);
}

Bytes file_record_blob(uint64_t size, uint32_t mode, uint32_t protection_class,
                       const std::optional<Bytes>& encryption_key, const std::string& relative_path) {
  // NSKeyedArchiver layout: $objects[0] is "$null", [1] the MBFile record,
  // then the objects it refers to by UID, then the class description.
  PlistPtr root(plist_new_dict());
  plist_t objects = plist_new_array();
  plist_array_append_item(objects, plist_new_string("$null"));
  plist_t rec = plist_new_dict();
  plist_array_append_item(objects, rec);
  // Must stay equal to the index the next appended object will get, since UIDs are positions in
  // $objects. Without a key the path is 2 and the MBFile class 3; with one the path is 2, the key
  // data 3, its class 4 and the MBFile class 5.
  uint64_t next = 2;
  const uint64_t path_uid = next++;
  plist_array_append_item(objects, plist_new_string(relative_path.c_str()));
  std::optional<uint64_t> key_uid;
  if (encryption_key) {
    key_uid = next++;
    plist_t data = plist_new_dict();
    plist_dict_set_item(data, "NS.data",
                        plist_new_data(reinterpret_cast<const char*>(encryption_key->data()), encryption_key->size()));
    // Taking key_uid has already moved next on to 4, the place the class description gets when it
    // is appended after the data object.
    plist_dict_set_item(data, "$class", plist_new_uid(next));  // NSMutableData, below
    plist_array_append_item(objects, data);
    plist_t cls = plist_new_dict();
    plist_dict_set_item(cls, "$classname", plist_new_string("NSMutableData"));
    plist_t names = plist_new_array();
    plist_array_append_item(names, plist_new_string("NSMutableData"));
    plist_array_append_item(names, plist_new_string("NSData"));
    plist_array_append_item(names, plist_new_string("NSObject"));
    plist_dict_set_item(cls, "$classes", names);
    plist_array_append_item(objects, cls);
    ++next;
  }
  const uint64_t class_uid = next++;
  plist_t cls = plist_new_dict();
  plist_dict_set_item(cls, "$classname", plist_new_string("MBFile"));
  plist_t names = plist_new_array();
  plist_array_append_item(names, plist_new_string("MBFile"));
  plist_array_append_item(names, plist_new_string("NSObject"));
  plist_dict_set_item(cls, "$classes", names);
  plist_array_append_item(objects, cls);

  // The array owns rec since it was appended, but the pointer stays valid, so the fields can be
  // filled in now that the UIDs are known.
  plist_dict_set_item(rec, "$class", plist_new_uid(class_uid));
  plist_dict_set_item(rec, "Birth", plist_new_uint(1700000000));
  plist_dict_set_item(rec, "LastModified", plist_new_uint(1700000000));
  plist_dict_set_item(rec, "LastStatusChange", plist_new_uint(1700000000));
  plist_dict_set_item(rec, "GroupID", plist_new_uint(501));
  plist_dict_set_item(rec, "UserID", plist_new_uint(501));
  plist_dict_set_item(rec, "InodeNumber", plist_new_uint(123456));
  plist_dict_set_item(rec, "Flags", plist_new_uint(0));
  plist_dict_set_item(rec, "Mode", plist_new_uint(mode));
  plist_dict_set_item(rec, "ProtectionClass", plist_new_uint(protection_class));
  plist_dict_set_item(rec, "Size", plist_new_uint(size));
  plist_dict_set_item(rec, "RelativePath", plist_new_uid(path_uid));
  // Left out entirely for a file that is not encrypted, and not written as an empty value.
  if (key_uid) plist_dict_set_item(rec, "EncryptionKey", plist_new_uid(*key_uid));

  plist_dict_set_item(root.get(), "$version", plist_new_uint(100000));
  plist_dict_set_item(root.get(), "$archiver", plist_new_string("NSKeyedArchiver"));
  plist_t top = plist_new_dict();
  // Points at index 1, the MBFile record; a reader starts here and follows the UIDs.
  plist_dict_set_item(top, "root", plist_new_uid(1));
  plist_dict_set_item(root.get(), "$top", top);
  plist_dict_set_item(root.get(), "$objects", objects);
  return plist_bytes(root.get(), true);
}

Bytes manifest_plist_bytes(const BackupSpec& spec, const std::map<std::string, Bytes>& extra_data) {
  PlistPtr root(plist_new_dict());
  // The same condition decides in write_backup whether keys are made, so the flag and the stored
  // data agree.
  plist_dict_set_item(root.get(), "IsEncrypted", plist_new_bool(spec.password.has_value()));
  set_string(root.get(), "Version", spec.manifest_version);
  if (spec.date) plist_dict_set_item(root.get(), "Date", date_node(*spec.date));
  plist_dict_set_item(root.get(), "WasPasscodeSet", plist_new_bool(true));
  plist_dict_set_item(root.get(), "SystemDomainsVersion", plist_new_string("24.0"));
  if (spec.write_lockdown) {
    plist_t ld = plist_new_dict();
    set_string(ld, "DeviceName", spec.device_name);
    set_string(ld, "ProductType", spec.product_type);
    set_string(ld, "ProductVersion", spec.product_version);
    set_string(ld, "BuildVersion", spec.build_version);
    set_string(ld, "SerialNumber", spec.serial_number);
    set_string(ld, "UniqueDeviceID", spec.unique_id);
    plist_dict_set_item(root.get(), "Lockdown", ld);
  }
  // Carries the keybag and the wrapped catalogue key of an encrypted backup; for a plain one the
  // map is empty.
  for (const auto& [key, value] : extra_data) {
    plist_dict_set_item(root.get(), key.c_str(),
                        plist_new_data(reinterpret_cast<const char*>(value.data()), value.size()));
  }
  return plist_bytes(root.get(), true);
}

Bytes info_plist_bytes(const BackupSpec& spec) {
  PlistPtr root(plist_new_dict());
  set_string(root.get(), "Device Name", spec.device_name);
  // The display name falls back to the device name when the spec leaves it empty.
  set_string(root.get(), "Display Name", spec.display_name.empty() ? spec.device_name : spec.display_name);
  set_string(root.get(), "Target Identifier", spec.unique_id);
  set_string(root.get(), "Unique Identifier", spec.unique_id);
  set_string(root.get(), "Product Type", spec.product_type);
  set_string(root.get(), "Product Version", spec.product_version);
  set_string(root.get(), "Build Version", spec.build_version);
  set_string(root.get(), "Serial Number", spec.serial_number);
  set_string(root.get(), "Phone Number", spec.phone_number);
  set_string(root.get(), "Target Type", "Device");
  set_string(root.get(), "iTunes Version", "12.13");
  if (spec.date) plist_dict_set_item(root.get(), "Last Backup Date", date_node(*spec.date));
  // Written as XML, whereas Manifest.plist above is binary.
  return plist_bytes(root.get(), false);
}

Bytes sqlite_file(const fs::path& path, const std::string& sql) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  // An older database at this path would still hold its tables, and the CREATE statements would
  // fail on them.
  fs::remove(path);
  sqlite3* db = nullptr;
  check(sqlite3_open(path.c_str(), &db), db, "open");
  char* err = nullptr;
  // Skips waiting for the disk, which a throwaway test database does not need.
  sqlite3_exec(db, "PRAGMA synchronous = OFF;", nullptr, nullptr, nullptr);
  // Runs all statements in the string and stops at the first that fails. SQLite allocates the
  // message, so it is copied before being freed.
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "?";
    sqlite3_free(err);
    sqlite3_close(db);
    throw std::runtime_error("sqlite_file: " + msg);
  }
  // Closed before the file is read back, so the returned bytes are those of the finished database.
  sqlite3_close(db);
  return read_bytes(path);
}

fs::path write_backup(const fs::path& parent, const std::string& folder_name, const BackupSpec& spec) {
  const fs::path folder = parent / folder_name;
  fs::create_directories(folder);

  // Holds a value exactly when a password is set, and serves below as the test for whether to
  // encrypt.
  std::optional<EncryptionKeys> keys;
  if (spec.password) {
    KeybagSpec ks;
    ks.password = *spec.password;
    ks.sha1_iterations = spec.sha1_iterations;
    ks.sha256_iterations = spec.sha256_iterations;
    keys = make_keybag(ks);
  }

  // The catalogue, built in a scratch file beside the folder and then
  // stored (encrypted when asked) as folder/Manifest.db.
  CatalogueBuilder catalogue(parent / (folder_name + ".manifest-build.db"));
  for (const FileSpec& f : spec.files) {
    // A spec may bring its own id; otherwise it is derived from domain and path.
    const std::string id = f.file_id.value_or(file_id_for(f.domain, f.relative_path));
    // Stays empty for a file that is not encrypted, and the record then gets no EncryptionKey.
    std::optional<Bytes> enc_key;
    Bytes stored = f.contents;
    // Only entries with flags 1 have contents to encrypt. Turning encrypt off leaves a single file
    // plain inside an encrypted backup.
    if (keys && f.flags == 1 && f.encrypt) {
      const Key256 file_key = random_key();
      const auto ck = keys->class_keys.find(f.protection_class);
      if (ck == keys->class_keys.end()) throw std::runtime_error("no class key for the file's protection class");
      enc_key = wrapped_key_blob(f.protection_class, ck->second, file_key);
      if (f.damaged_key) (*enc_key)[0] = 99;  // class 99: its key cannot be unwrapped
      // Each file has its own random key. Padding always adds 1 to 16 bytes, so 300 bytes are
      // stored as 304.
      stored = encrypt_cbc_pkcs7(file_key, f.contents);
    }
    // The recorded size is that of the plain contents, not of the padded data on disk, so a reader
    // can tell the true length.
    catalogue.add(id, f.domain, f.relative_path, f.flags,
                  file_record_blob(f.contents.size(), f.mode, f.protection_class, enc_key, f.relative_path));
    // With store off the entry is in the catalogue but no file is on disk.
    if (f.store && f.flags == 1) {
      // The usual place is a subfolder named after the first two characters of the id. An id
      // shorter than that has no such prefix and goes directly into the folder.
      const fs::path dest = f.store_flat || id.size() < 2 ? folder / id : folder / id.substr(0, 2) / id;
      write_bytes(dest, stored);
    }
  }
  // Has to follow the last add, because the bytes taken here are what gets encrypted and stored.
  Bytes manifest_db = catalogue.finish();

  std::map<std::string, Bytes> extra;
  if (keys) {
    const Key256 db_key = random_key();
    const uint32_t manifest_class = 3;
    extra["BackupKeyBag"] = keys->keybag;
    extra["ManifestKey"] = wrapped_key_blob(manifest_class, keys->class_keys.at(manifest_class), db_key);
    // The database is encrypted as a whole, so its key must be unwrapped before any file entry can
    // be read.
    manifest_db = encrypt_cbc_pkcs7(db_key, manifest_db);
  }
  write_bytes(folder / "Manifest.db", manifest_db);
  write_bytes(folder / "Manifest.plist", manifest_plist_bytes(spec, extra));
  if (spec.write_info_plist) write_bytes(folder / "Info.plist", info_plist_bytes(spec));
  write_bytes(folder / "Status.plist", status_plist_bytes());
  return folder;
}

namespace {

// Adds a file's bytes to `ctx` a piece at a time, passing over its holes
// (which read as zeros): each stretch of data goes in with its offset, so a
// sparse file of any length is digested by what it really holds.
void digest_contents(EVP_MD_CTX* ctx, const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("folder_digest: " + p.string());
  std::vector<uint8_t> buf(size_t{1} << 20);
  off_t at = 0;
  for (;;) {
    // Finds the next data at or after the position. For a file with 4096 bytes of data and then a
    // hole to 1 GiB, the first round covers 0 to 4096 and the second search fails, which ends the
    // loop.
    const off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0) break;  // nothing but a hole up to the end
    // The end of a file counts as a hole, so this also gives an end for a file without gaps.
    const off_t hole = ::lseek(fd, data, SEEK_HOLE);
    // The offset goes in ahead of the data so that the same bytes at another position give another
    // digest.
    const std::string where = fmt::format("@{}\n", data);
    EVP_DigestUpdate(ctx, where.data(), where.size());
    for (off_t pos = data; pos < hole;) {
      // Reads at most 1 MiB at a time from an explicit position, independent of the file offset
      // that lseek moves.
      const ssize_t n = ::pread(fd, buf.data(), std::min<off_t>(hole - pos, static_cast<off_t>(buf.size())), pos);
      if (n <= 0) break;
      EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(n));
      pos += n;
    }
    at = hole;
  }
  ::close(fd);
}

}  // namespace

// Changes only the length: the added part reads as zeros and, where the file system supports
// holes, takes no space. A length below the present one would cut the file off.
void extend_sparse(const fs::path& file, uint64_t length) {
  if (::truncate(file.c_str(), static_cast<off_t>(length)) != 0) {
    throw std::runtime_error(fmt::format("extend_sparse: {}: {}", file.string(), std::strerror(errno)));
  }
}

// Two digests are equal when names, sizes, modes, modification times and contents agree, so taking
// one before and one after an operation shows whether it changed the folder.
std::string folder_digest(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    files.push_back(it->path());
  }
  // Directory iteration has no fixed order; without sorting, the same folder could give different
  // digests.
  std::sort(files.begin(), files.end());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (const fs::path& p : files) {
    // Filled by lstat, so a symbolic link is described itself and not through its target.
    struct stat st {};
    ::lstat(p.c_str(), &st);
    // A folder's size and time change whenever an entry comes and goes again;
    // what stays in it is in the digest through the entries themselves.
    const bool is_dir = S_ISDIR(st.st_mode);
    // Paths are taken relative to the folder, so its own location does not matter. The mode brings
    // in permission changes, and times count in whole seconds.
    const std::string head =
        fmt::format("{}|{}|{}|{}\n", fs::relative(p, folder).string(), is_dir ? 0 : st.st_size, st.st_mode,
                    is_dir ? 0 : static_cast<int64_t>(st.st_mtim.tv_sec));
    EVP_DigestUpdate(ctx, head.data(), head.size());
    // Folders, links and other special entries are represented by their head line alone.
    if (S_ISREG(st.st_mode)) digest_contents(ctx, p);
  }
  uint8_t md[32];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  // SHA-256 gives 32 bytes, so the result has 64 hex digits.
  return hex(md, len);
}

}  // namespace qv::fixture
