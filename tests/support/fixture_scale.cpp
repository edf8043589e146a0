// fixture_scale.cpp: the large backups.  SmsDb keeps its database in
// memory once finished (its bytes, then copies of them for the backup
// writer), which at half a million messages costs more time and memory than
// building the rows; so this file writes sms.db straight to disk with the
// schema and indexes SmsDb makes (read from an empty one), and streams it and
// every other file into the backup, encrypting on the way when asked.
#include "fixture_scale.h"

#include <openssl/evp.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <functional>
#include <stdexcept>

#include <fmt/format.h>

#include "fixture_addressbook.h"
#include "fixture_blobs.h"
#include "fixture_catalogue.h"
#include "fixture_crypto.h"
#include "fixture_rng.h"
#include "fixture_sample.h"
#include "fixture_sms_sql.h"

// Designated initializers name only the fields that differ from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace fs = std::filesystem;

namespace qv::fixture {
namespace {

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kDay = 86400 * kSecond;
// Two years of messages ending on 2024-06-01 (Apple nanoseconds).
constexpr int64_t kEnd = 738892800 * kSecond;
constexpr int64_t kSpan = 730 * kDay;

constexpr const char* kWords[] = {
    "see",    "you",     "at",      "the",    "station", "tomorrow", "okay",     "thanks",  "lunch",  "coffee",
    "great",  "running", "late",    "call",   "me",      "when",     "home",     "photo",   "dinner", "weekend",
    "sounds", "good",    "maybe",   "later",  "train",   "meeting",  "tonight",  "really",  "yes",    "no",
    "haha",   "love",    "it",      "what",   "time",    "where",    "are",      "we",      "going",  "soon",
    "café",   "naïve",   "Grüße",   "mañana", "😂",      "👍",       "❤️",       "🎉",      "🙈",     "☕",
    "привет", "спасибо", "καλημέρα", "ευχαριστώ", "ありがとう", "こんにちは", "안녕하세요", "谢谢", "مرحبا", "नमस्ते",
};

std::string sentence(Rng& rng) {
  const size_t target = 5 + rng.below(156);
  std::string s;
  while (s.size() < target) {
    if (!s.empty()) s += rng.below(12) == 0 ? ", " : " ";
    s += kWords[rng.below(std::size(kWords))];
  }
  // What trips up CSV and text writers: quotes and line breaks.
  if (rng.below(20) == 0) s += " \"quoted\"";
  if (rng.below(25) == 0) s += "\nsecond line";
  return s;
}

std::string uuid(uint64_t a, uint64_t b) {
  return fmt::format("{:08X}-{:04X}-4{:03X}-{:04X}-{:012X}", a >> 32, (a >> 16) & 0xFFFF, a & 0xFFF,
                     0x8000 | ((b >> 48) & 0x3FFF), b & 0xFFFFFFFFFFFFull);
}

std::vector<int64_t> rows_per_chat(const ScaleSpec& spec) {
  if (!spec.messages_per_conversation.empty()) return spec.messages_per_conversation;
  if (spec.conversations <= 0) return {};
  std::vector<int64_t> out(static_cast<size_t>(spec.conversations), spec.messages / spec.conversations);
  for (int64_t c = 0; c < spec.messages % spec.conversations; ++c) ++out[static_cast<size_t>(c)];
  return out;
}

// Deterministic file contents: a header naming the file, then filler.
Bytes filler(const std::string& name, int64_t size, uint64_t seed) {
  Bytes out(name.begin(), name.end());
  out.push_back('\n');
  Rng rng{seed};
  while (static_cast<int64_t>(out.size()) < size) {
    const uint64_t v = rng.next();
    for (int i = 0; i < 8 && static_cast<int64_t>(out.size()) < size; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  out.resize(static_cast<size_t>(std::max<int64_t>(size, 0)));
  return out;
}

// A few pictures, reused: making each one anew would dominate large builds.
const Bytes& scale_picture(uint64_t n) {
  static const std::array<Bytes, 8> pictures = [] {
    std::array<Bytes, 8> p;
    for (size_t i = 0; i < p.size(); ++i) p[i] = jpeg_picture(320, 240, 500 + i, 80);
    return p;
  }();
  return pictures[n % pictures.size()];
}

struct ChatState {
  int64_t rowid = 0;
  std::string service;
  std::vector<int64_t> participants;
  bool group = false;
  std::string last_guid;  // the newest message a tapback can target
  std::string last_text;
  int64_t listed = 0;
};

constexpr const char* kFirst[] = {"Ann",  "Ben",    "Chloé", "Dmitri", "Elif",  "Fatima", "Georg", "Hana",
                                  "Ivan", "José",   "Kenji", "Lena",   "Mei",   "Noah",   "Olga",  "Priya",
                                  "Quinn", "Rafael", "Søren", "Tomás",  "Uma",   "Viktor", "Wen",   "Zoë",
                                  "太郎", "민준",   "Олег", "Δημήτρης", "فاطمة", "अर्जुन"};
constexpr const char* kLast[] = {"Lee",    "Carter", "Dubois",  "Ivanov",  "Yılmaz", "Hassan", "Müller", "Sato",
                                 "Novak",  "Álvarez", "Tanaka", "Schmidt", "Wang",  "Smith",  "Kowalska", "Sharma",
                                 "O'Brien", "Silva", "Jørgensen", "García", "Patel", "Petrov", "Chen",  "Nguyễn",
                                 "山田",   "김",     "Петров", "Παπαδόπουλος", "حسن", "शर्मा"};

std::string number_of(int64_t c) { return fmt::format("+1555{:07}", c); }

// ---------------------------------------------------------------------------
// sms.db written straight to a file.

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    throw std::runtime_error(fmt::format("scale sms.db {}: {}", what, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
  }
}

class BulkSms {
 public:
  BulkSms(const fs::path& path, SmsSchema schema) : recent_(schema == SmsSchema::Recent) {
    {
      // The device's tables, indexes and properties rows, as SmsDb makes them.
      SmsDb empty({.schema = schema});
      write_bytes(path, empty.bytes());
    }
    check(sqlite3_open(path.c_str(), &db_), db_, "open");
    exec("PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; PRAGMA cache_size = -262144; "
         "PRAGMA temp_store = MEMORY");
    // Indexes are built once the rows are in: far quicker than keeping them up.
    sqlite3_stmt* st = prepare("SELECT name, sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL");
    std::vector<std::string> names;
    while (sqlite3_step(st) == SQLITE_ROW) {
      names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
      indexes_.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
    }
    sqlite3_finalize(st);
    exec("BEGIN");
    for (const std::string& name : names) exec(fmt::format("DROP INDEX \"{}\"", name));

    handle_ = prepare(sms_sql::kInsertHandle);
    chat_ = prepare(sms_sql::kInsertChat);
    chat_handle_ = prepare(sms_sql::kInsertChatHandle);
    std::string columns =
        "guid, text, handle_id, subject, attributedBody, service, error, date, date_read, date_delivered, "
        "is_delivered, is_finished, is_from_me, is_read, is_sent, associated_message_guid, associated_message_type, "
        "cache_has_attachments, account, account_guid";
    std::string values = "?1, ?2, ?3, NULL, ?4, ?5, 0, ?6, ?7, ?8, ?9, 1, ?10, ?11, ?12, ?13, ?14, ?15, 'E:', "
                         "'A1B2C3D4-0000-4000-8000-000000000001'";
    if (recent_) {
      columns += ", date_edited, associated_message_emoji, message_summary_info";
      values += ", ?16, ?17, ?18";
    }
    message_ = prepare(fmt::format("INSERT INTO message ({}) VALUES ({})", columns, values));
    chat_message_ = prepare(sms_sql::kInsertChatMessage);
    if (recent_) recoverable_ = prepare(sms_sql::kInsertRecoverable);
    attachment_ = prepare(sms_sql::kInsertAttachment);
    message_attachment_ = prepare(sms_sql::kInsertMessageAttachment);
  }

  ~BulkSms() {
    for (sqlite3_stmt* st : {handle_, chat_, chat_handle_, message_, chat_message_, recoverable_, attachment_,
                             message_attachment_}) {
      sqlite3_finalize(st);
    }
    sqlite3_close(db_);
  }
  BulkSms(const BulkSms&) = delete;
  BulkSms& operator=(const BulkSms&) = delete;

  int64_t add_handle(const std::string& id, const std::string& service) {
    text(handle_, 1, id);
    text(handle_, 2, service);
    return run(handle_, "handle");
  }

  int64_t add_chat(const SmsChatSpec& spec) {
    text(chat_, 1, *spec.guid);
    sqlite3_bind_int64(chat_, 2, spec.style.value_or(45));
    text(chat_, 3, *spec.identifier);
    text(chat_, 4, *spec.service_name);
    if (spec.display_name) text(chat_, 5, *spec.display_name);
    const int64_t chat = run(chat_, "chat");
    for (int64_t h : spec.participants) {
      sqlite3_bind_int64(chat_handle_, 1, chat);
      sqlite3_bind_int64(chat_handle_, 2, h);
      run(chat_handle_, "chat_handle_join");
    }
    return chat;
  }

  // A live message, or one in Recently Deleted when `delete_date` is set.
  // Reads the fields the scale generator fills.
  int64_t add_message(int64_t chat, const SmsMessageSpec& m, std::optional<int64_t> delete_date,
                      bool has_attachments) {
    sqlite3_stmt* st = message_;
    text(st, 1, *m.guid);
    if (m.text) text(st, 2, *m.text);
    sqlite3_bind_int64(st, 3, m.handle_id);
    if (m.attributed_body) blob(st, 4, *m.attributed_body);
    text(st, 5, *m.service);
    sqlite3_bind_int64(st, 6, m.date);
    sqlite3_bind_int64(st, 7, m.date_read);
    sqlite3_bind_int64(st, 8, m.date_delivered);
    sqlite3_bind_int64(st, 9, m.is_delivered);
    sqlite3_bind_int64(st, 10, m.is_from_me);
    sqlite3_bind_int64(st, 11, m.is_read);
    sqlite3_bind_int64(st, 12, m.is_sent);
    if (m.associated_message_guid) text(st, 13, *m.associated_message_guid);
    sqlite3_bind_int64(st, 14, m.associated_message_type);
    sqlite3_bind_int64(st, 15, has_attachments);
    if (recent_) {
      sqlite3_bind_int64(st, 16, m.date_edited);
      if (m.associated_message_emoji) text(st, 17, *m.associated_message_emoji);
      if (m.message_summary_info) blob(st, 18, *m.message_summary_info);
    } else if (m.date_edited != 0 || m.message_summary_info || m.associated_message_emoji) {
      throw std::logic_error("scale sms.db: the older schema has no column for a field of this message");
    }
    const int64_t message = run(st, "message");
    if (delete_date) {
      if (!recoverable_) throw std::logic_error("scale sms.db: the older schema has no Recently Deleted table");
      sqlite3_bind_int64(recoverable_, 1, chat);
      sqlite3_bind_int64(recoverable_, 2, message);
      sqlite3_bind_int64(recoverable_, 3, *delete_date);
      run(recoverable_, "chat_recoverable_message_join");
    } else {
      sqlite3_bind_int64(chat_message_, 1, chat);
      sqlite3_bind_int64(chat_message_, 2, message);
      sqlite3_bind_int64(chat_message_, 3, m.date);
      run(chat_message_, "chat_message_join");
    }
    return message;
  }

  void add_attachment(int64_t message, const SmsAttachmentSpec& a) {
    text(attachment_, 1, *a.guid);
    text(attachment_, 2, *a.filename);
    text(attachment_, 3, *a.uti);
    text(attachment_, 4, *a.mime_type);
    if (a.transfer_name) text(attachment_, 5, *a.transfer_name);
    sqlite3_bind_int64(attachment_, 6, a.total_bytes.value_or(0));
    sqlite3_bind_int64(attachment_, 7, a.is_sticker);
    const int64_t attachment = run(attachment_, "attachment");
    sqlite3_bind_int64(message_attachment_, 1, message);
    sqlite3_bind_int64(message_attachment_, 2, attachment);
    run(message_attachment_, "message_attachment_join");
  }

  // `count` join rows of `chat` naming the message ROWIDs from `first` on,
  // in Recently Deleted (with `delete_date`) or live.
  void join_rows(int64_t chat, int64_t first, int64_t count, std::optional<int64_t> delete_date) {
    if (count > 0 && delete_date && !recoverable_) {
      throw std::logic_error("scale sms.db: the older schema has no Recently Deleted table");
    }
    sqlite3_stmt* st = delete_date ? recoverable_ : chat_message_;
    for (int64_t k = 0; k < count; ++k) {
      sqlite3_bind_int64(st, 1, chat);
      sqlite3_bind_int64(st, 2, first + k);
      sqlite3_bind_int64(st, 3, delete_date.value_or(0));
      run(st, delete_date ? "chat_recoverable_message_join" : "chat_message_join");
    }
  }

  void finish(bool analyze) {
    exec("COMMIT");
    for (const std::string& sql : indexes_) exec(sql);
    if (analyze) exec("ANALYZE");
  }

 private:
  sqlite3_stmt* prepare(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), db_, "prepare");
    return st;
  }
  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      const std::string msg = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error("scale sms.db: " + msg);
    }
  }
  // The values outlive the step, so SQLite need not copy them.
  static void text(sqlite3_stmt* st, int i, const std::string& v) {
    sqlite3_bind_text64(st, i, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
  }
  static void blob(sqlite3_stmt* st, int i, const Bytes& v) {
    sqlite3_bind_blob64(st, i, v.data(), v.size(), SQLITE_STATIC);
  }
  int64_t run(sqlite3_stmt* st, const char* what) {
    const int rc = sqlite3_step(st);
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    if (rc != SQLITE_DONE) check(rc == SQLITE_ROW ? SQLITE_ERROR : rc, db_, what);
    return sqlite3_last_insert_rowid(db_);
  }

  bool recent_;
  sqlite3* db_ = nullptr;
  std::vector<std::string> indexes_;
  sqlite3_stmt* handle_ = nullptr;
  sqlite3_stmt* chat_ = nullptr;
  sqlite3_stmt* chat_handle_ = nullptr;
  sqlite3_stmt* message_ = nullptr;
  sqlite3_stmt* chat_message_ = nullptr;
  sqlite3_stmt* recoverable_ = nullptr;
  sqlite3_stmt* attachment_ = nullptr;
  sqlite3_stmt* message_attachment_ = nullptr;
};

// ---------------------------------------------------------------------------
// The backup folder, written file by file the way write_backup writes it
// (same catalogue schema, file records, keybag and encryption), without
// holding the files in memory.

struct StoredFile {
  std::string domain;
  std::string relative_path;
  std::function<Bytes()> make;          // the contents, made when written
  std::optional<fs::path> source;       // or this file's bytes, streamed
  bool store = true;                    // false: the catalogue row only
};

constexpr uint32_t kProtectionClass = 3;

// AES-256-CBC with a zero IV and PKCS#7 padding, as encrypt_cbc_pkcs7, in
// chunks.
void encrypt_file(const Key256& key, const fs::path& from, const fs::path& to) {
  std::ifstream in(from, std::ios::binary);
  fs::create_directories(to.parent_path());
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  if (!in || !out) throw std::runtime_error("encrypt_file: " + from.string());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const uint8_t iv[16] = {};
  if (EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    throw std::runtime_error("encrypt_file: AES");
  }
  std::vector<char> plain(1 << 20);
  std::vector<uint8_t> cipher(plain.size() + 16);
  int n = 0;
  bool ok = true;
  while (ok && in) {
    in.read(plain.data(), static_cast<std::streamsize>(plain.size()));
    const auto got = static_cast<int>(in.gcount());
    if (got == 0) break;
    ok = EVP_EncryptUpdate(ctx, cipher.data(), &n, reinterpret_cast<const uint8_t*>(plain.data()), got) == 1;
    out.write(reinterpret_cast<const char*>(cipher.data()), n);
  }
  ok = ok && EVP_EncryptFinal_ex(ctx, cipher.data(), &n) == 1;
  EVP_CIPHER_CTX_free(ctx);
  out.write(reinterpret_cast<const char*>(cipher.data()), n);
  if (!ok || !out) throw std::runtime_error("encrypt_file: " + to.string());
}

fs::path write_streamed_backup(const fs::path& parent, const std::string& name, const BackupSpec& spec,
                               const std::vector<StoredFile>& files) {
  const fs::path folder = parent / name;
  fs::create_directories(folder);
  std::optional<EncryptionKeys> keys;
  if (spec.password) {
    keys = make_keybag({.password = *spec.password,
                        .sha1_iterations = spec.sha1_iterations,
                        .sha256_iterations = spec.sha256_iterations});
  }

  CatalogueBuilder catalogue(parent / (name + ".manifest-build.db"));
  for (const StoredFile& f : files) {
    const std::string id = file_id_for(f.domain, f.relative_path);
    const fs::path dest = folder / id.substr(0, 2) / id;
    std::optional<Bytes> wrapped;
    std::optional<Key256> key;
    if (keys && f.store) {
      key = random_key();
      wrapped = wrapped_key_blob(kProtectionClass, keys->class_keys.at(kProtectionClass), *key);
    }
    uint64_t size = 0;
    if (f.source) {
      size = fs::file_size(*f.source);
      if (!f.store) {
      } else if (key) {
        encrypt_file(*key, *f.source, dest);
      } else {
        fs::create_directories(dest.parent_path());
        fs::copy_file(*f.source, dest, fs::copy_options::overwrite_existing);
      }
    } else if (f.make) {
      const Bytes bytes = f.make();
      size = bytes.size();
      if (f.store) write_bytes(dest, key ? encrypt_cbc_pkcs7(*key, bytes) : bytes);
    }
    catalogue.add(id, f.domain, f.relative_path, 1,
                  file_record_blob(size, 0100644, kProtectionClass, wrapped, f.relative_path));
  }
  const Bytes manifest_db = catalogue.finish();

  if (keys) {
    const EncryptedCatalogue enc = encrypt_catalogue(*keys, manifest_db, kProtectionClass);
    write_backup_folder(folder, spec, enc.manifest_db,
                        {{"BackupKeyBag", keys->keybag}, {"ManifestKey", enc.manifest_key}});
  } else {
    write_backup_folder(folder, spec, manifest_db);
  }
  write_bytes(folder / "Status.plist", status_plist_bytes());
  return folder;
}

}  // namespace

std::vector<int64_t> rows_with_largest(int64_t conversations, int64_t messages, int64_t largest) {
  if (conversations <= 0 || largest < 0 || largest > messages) {
    throw std::invalid_argument("rows_with_largest: needs a conversation and at most `messages` rows in the largest");
  }
  std::vector<int64_t> out(static_cast<size_t>(conversations), 0);
  out[0] = largest;
  const int64_t others = conversations - 1;
  const int64_t rest = messages - largest;
  if (others == 0) {
    out[0] = messages;
    return out;
  }
  for (int64_t c = 0; c < others; ++c) out[static_cast<size_t>(c + 1)] = rest / others + (c < rest % others ? 1 : 0);
  return out;
}

std::string scale_folder_name(const ScaleSpec& spec) {
  const auto per_chat = rows_per_chat(spec);
  int64_t total = 0;
  for (int64_t n : per_chat) total += n;
  std::string missing;
  if (spec.missing_deleted_rows > 0 || spec.missing_live_rows > 0) {
    missing = fmt::format("-{}x{}", spec.missing_deleted_rows, spec.missing_live_rows);
  }
  const std::string names = spec.attachment_names == ScaleSpec{}.attachment_names ? "" : fmt::format("-n{}", spec.attachment_names);
  return fmt::format("scale-{}c-{}m-{}a{}-{}p-{}k-{}f-s{}{}{}", per_chat.size(), total, spec.attachments, names,
                     spec.contacts, spec.calls, spec.catalogue_files, spec.seed, missing, spec.password ? "-enc" : "");
}

ScaleBackup write_scale_backup(const fs::path& parent, const ScaleSpec& spec) {
  const std::vector<int64_t> per_chat = rows_per_chat(spec);
  const size_t n = per_chat.size();
  int64_t total = 0;
  for (int64_t rows : per_chat) {
    if (rows < 0) throw std::invalid_argument("write_scale_backup: negative message count");
    total += rows;
  }
  if (spec.attachments > 0 && total == 0) throw std::invalid_argument("write_scale_backup: attachments need messages");
  if (spec.missing_deleted_rows < 0 || spec.missing_live_rows < 0) {
    throw std::invalid_argument("write_scale_backup: negative join row count");
  }
  if ((spec.missing_deleted_rows > 0 || spec.missing_live_rows > 0) && n == 0) {
    throw std::invalid_argument("write_scale_backup: join rows need a conversation");
  }
  if (spec.schema == SmsSchema::Ios13 && (spec.edited_every > 0 || spec.deleted_every > 0)) {
    throw std::invalid_argument("write_scale_backup: the older schema has no edit history and no Recently Deleted");
  }

  const std::string name = spec.folder_name.value_or(scale_folder_name(spec));
  fs::create_directories(parent);
  std::error_code ec;
  fs::remove_all(parent / name, ec);
  const fs::path sms_path = parent / (name + ".sms-build.db");
  fs::remove(sms_path, ec);
  struct RemoveAtEnd {
    fs::path path;
    ~RemoveAtEnd() {
      std::error_code e;
      fs::remove(path, e);
    }
  } remove_sms{sms_path};

  Rng rng{spec.seed * 0x2545F4914F6CDD1Dull + 1};
  ScaleBackup out;
  std::vector<StoredFile> files;
  BulkSms sms(sms_path, spec.schema);

  // Conversations: one handle each; groups add the next two conversations' handles.
  std::vector<ChatState> chats(n);
  std::vector<int64_t> handles(n);
  int64_t one_to_one = 0;
  for (size_t c = 0; c < n; ++c) {
    const bool group = spec.group_every > 0 && n >= 3 && static_cast<int64_t>(c) % spec.group_every == 0;
    const bool sms_chat = !group && spec.sms_every > 0 && one_to_one++ % spec.sms_every == spec.sms_every - 1;
    chats[c].group = group;
    chats[c].service = sms_chat ? "SMS" : "iMessage";
    handles[c] = sms.add_handle(number_of(static_cast<int64_t>(c)), chats[c].service);
  }
  for (size_t c = 0; c < n; ++c) {
    ChatState& chat = chats[c];
    SmsChatSpec cs;
    cs.service_name = chat.service;
    if (chat.group) {
      chat.participants = {handles[c], handles[(c + 1) % n], handles[(c + 2) % n]};
      cs.identifier = fmt::format("chat{:018}", 100000000000000000ull + c);
      cs.guid = fmt::format("{};+;{}", chat.service, *cs.identifier);
      if (c % 2 == 0) cs.display_name = fmt::format("Group {} 🎉", c);
      cs.style = 43;
    } else {
      chat.participants = {handles[c]};
      cs.identifier = number_of(static_cast<int64_t>(c));
      cs.guid = fmt::format("{};-;{}", chat.service, *cs.identifier);
      cs.style = 45;
    }
    cs.participants = chat.participants;
    chat.rowid = sms.add_chat(cs);
    out.chats.push_back(chat.rowid);
  }

  // Rows interleaved across conversations: each conversation's count, in a
  // shuffled order.
  std::vector<uint32_t> order;
  order.reserve(static_cast<size_t>(total));
  for (size_t c = 0; c < n; ++c) order.insert(order.end(), static_cast<size_t>(per_chat[c]), static_cast<uint32_t>(c));
  for (size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[rng.below(i)]);

  const int64_t start = kEnd - kSpan;
  const int64_t step = total > 0 ? std::max<int64_t>(kSpan / total, 1) : 1;
  const ScaleFiles attachment_files = spec.attachment_files;
  const int64_t file_bytes = spec.file_bytes;
  int64_t attached = 0;
  auto add_attachment = [&](int64_t message, int64_t index) {
    SmsAttachmentSpec a;
    a.guid = uuid(static_cast<uint64_t>(index) * 0xD1B54A32D192ED03ull + spec.seed,
                  static_cast<uint64_t>(index) * 0x9E3779B97F4A7C15ull);
    a.filename = fmt::format("~/Library/SMS/Attachments/{:02x}/{:02}/{}/IMG_{:04}.JPG", index % 256,
                             (index / 256) % 16, *a.guid, index % std::max<int64_t>(spec.attachment_names, 1));
    a.mime_type = "image/jpeg";
    a.uti = "public.jpeg";
    if (attachment_files == ScaleFiles::Pictures) {
      a.total_bytes = static_cast<int64_t>(scale_picture(static_cast<uint64_t>(index)).size());
    } else if (attachment_files == ScaleFiles::Bytes) {
      a.total_bytes = file_bytes;
    } else {
      a.total_bytes = 1500000 + index % 1000;
    }
    sms.add_attachment(message, a);
    ++out.attachments;
    if (attachment_files == ScaleFiles::None) return;
    const std::string path = a.filename->substr(2);  // MediaDomain path: less "~/"
    StoredFile f{.domain = "MediaDomain", .relative_path = path};
    if (attachment_files == ScaleFiles::Pictures) {
      f.make = [index] { return scale_picture(static_cast<uint64_t>(index)); };
    } else {
      f.make = [path, file_bytes, index] { return filler(path, file_bytes, static_cast<uint64_t>(index)); };
    }
    files.push_back(std::move(f));
    ++out.attachment_files;
  };

  int64_t last_plain_rowid = 0;
  int64_t last_rowid = 0;
  for (int64_t i = 0; i < total; ++i) {
    ChatState& chat = chats[order[static_cast<size_t>(i)]];
    const int64_t date = start + i * step + static_cast<int64_t>(rng.below(static_cast<uint64_t>(step)));
    const bool tapback = spec.tapback_every > 0 && i % spec.tapback_every == spec.tapback_every - 1 &&
                         !chat.last_guid.empty();
    const bool deleted = !tapback && spec.deleted_every > 0 && i % spec.deleted_every == spec.deleted_every / 2;
    const bool edited =
        !tapback && !deleted && spec.edited_every > 0 && i % spec.edited_every == spec.edited_every / 3;

    SmsMessageSpec m;
    m.guid = uuid(rng.next(), rng.next());
    m.date = date;
    const uint64_t who = rng.below(chat.group ? 4 : 2);  // 0: me
    m.is_from_me = who == 0;
    // Own messages of a one-to-one chat name the other side, as on a device.
    m.handle_id = m.is_from_me ? (chat.group ? 0 : chat.participants[0])
                               : chat.participants[(who - 1) % chat.participants.size()];
    m.service = chat.service;
    m.is_delivered = true;
    m.is_sent = m.is_from_me;
    m.is_read = !m.is_from_me || rng.below(2) == 0;
    m.date_delivered = date + 2 * kSecond;
    if (m.is_read) m.date_read = date + static_cast<int64_t>(1 + rng.below(600)) * kSecond;

    std::string text;
    if (tapback) {
      static constexpr int64_t kTypes[] = {2000, 2001, 2003, 2004, 2005, 2006};
      static constexpr const char* kVerbs[] = {"Loved", "Liked", "", "Laughed at", "Emphasized", "Questioned"};
      m.associated_message_type = kTypes[rng.below(std::size(kTypes))];
      m.associated_message_guid = "p:0/" + chat.last_guid;
      if (m.associated_message_type == 2006) {
        m.associated_message_emoji = "👍";
        text = fmt::format("Reacted 👍 to “{}”", chat.last_text);
      } else {
        text = fmt::format("{} “{}”", kVerbs[m.associated_message_type % 1000], chat.last_text);
      }
      ++out.tapbacks;
    } else {
      text = sentence(rng);
    }
    if (edited) {
      const double d = static_cast<double>(date) / kSecond;
      SummaryInfoSpec info;
      info.edited_parts.push_back({"0", {{"first draft", d}, {"second draft", d + 30}, {text, d + 75}}});
      m.message_summary_info = message_summary_info(info);
      m.date_edited = date + 75 * kSecond;
      ++out.edited_messages;
    }
    if (spec.attributed_body) {
      m.attributed_body = attributed_body(text);
      if (i % 10 != 3 || edited) m.text = text;  // one in ten: attributedBody alone
    } else {
      m.text = text;
    }

    const int64_t due = tapback ? attached : spec.attachments * (i + 1) / total;
    const int64_t rowid =
        sms.add_message(chat.rowid, m, deleted ? std::optional<int64_t>(date + kDay) : std::nullopt, due > attached);
    last_rowid = rowid;
    out.deleted_messages += deleted ? 1 : 0;
    ++out.message_rows;
    if (!tapback) {
      ++chat.listed;
      chat.last_guid = *m.guid;
      // A short quote for the tapbacks' own text, cut at a blank.
      chat.last_text = text.substr(0, std::min(text.find(' ', 20), text.size()));
      last_plain_rowid = rowid;
      while (attached < due) add_attachment(rowid, attached++);
    }
  }
  // Attachments owed to trailing tapback rows go to the last message.
  while (attached < spec.attachments && last_plain_rowid != 0) add_attachment(last_plain_rowid, attached++);
  if (n > 0) {
    sms.join_rows(chats[0].rowid, last_rowid + 1, spec.missing_deleted_rows, kEnd);
    sms.join_rows(chats[0].rowid, last_rowid + 1 + spec.missing_deleted_rows, spec.missing_live_rows, std::nullopt);
  }
  sms.finish(spec.analyze);

  for (const ChatState& chat : chats) {
    out.listed_per_chat.push_back(chat.listed);
    out.listed_messages += chat.listed;
  }
  out.sms_db_bytes = fs::file_size(sms_path);
  files.insert(files.begin(), StoredFile{.domain = "HomeDomain", .relative_path = "Library/SMS/sms.db",
                                         .source = sms_path});

  if (spec.contacts > 0) {
    std::vector<PersonSpec> people;
    people.reserve(static_cast<size_t>(spec.contacts));
    for (int64_t k = 0; k < spec.contacts; ++k) {
      PersonSpec p;
      p.first = std::string(kFirst[rng.below(std::size(kFirst))]);
      p.last = std::string(kLast[rng.below(std::size(kLast))]);
      if (k % 7 == 3) p.organization = fmt::format("Company {}", k);
      // The first persons own the conversations' numbers, written as people write them.
      const int64_t number = k < static_cast<int64_t>(n) ? 5550000000 + k : 5560000000 + k;
      p.phones.push_back(
          fmt::format("+1 ({:03}) {:03}-{:04}", number / 10000000, number / 10000 % 1000, number % 10000));
      if (k % 3 == 0) p.phones.push_back(fmt::format("+44 7700 {:06}", k % 1000000));
      if (k % 2 == 0) p.emails.push_back(fmt::format("person{}@example.com", k));
      people.push_back(std::move(p));
    }
    auto book = std::make_shared<Bytes>(address_book_bytes(people));
    const FileSpec where = address_book_file({});
    files.push_back({.domain = where.domain, .relative_path = where.relative_path, .make = [book] { return *book; }});
    out.contacts = spec.contacts;
  }
  if (spec.calls > 0) {
    std::vector<CallSpec> calls;
    calls.reserve(static_cast<size_t>(spec.calls));
    const double call_step = static_cast<double>(kSpan / kSecond) / static_cast<double>(spec.calls);
    for (int64_t j = 0; j < spec.calls; ++j) {
      CallSpec c;
      const uint64_t kind = rng.below(10);
      c.address = n > 0 && kind < 8 ? number_of((j * 7919) % static_cast<int64_t>(n)) : fmt::format("+1556{:07}", j);
      c.date = static_cast<double>((kEnd - kSpan) / kSecond) + call_step * static_cast<double>(j) + 0.5;
      const bool originated = kind % 3 == 0;
      const bool answered = kind != 1 && kind != 4;
      const bool facetime = kind >= 8;
      c.originated = int64_t{originated};
      c.answered = int64_t{answered};
      c.duration = answered ? static_cast<double>(5 + rng.below(3600)) : 0.0;
      c.service_provider = std::string(facetime ? "com.apple.FaceTime" : "com.apple.Telephony");
      c.call_type = int64_t{facetime ? 8 : 1};
      calls.push_back(std::move(c));
    }
    auto history = std::make_shared<Bytes>(call_history_bytes(calls));
    const FileSpec where = call_history_file({});
    files.push_back(
        {.domain = where.domain, .relative_path = where.relative_path, .make = [history] { return *history; }});
    out.calls = spec.calls;
  }
  for (int64_t k = 0; k < spec.catalogue_files; ++k) {
    StoredFile f;
    switch (k % 6) {
      case 0:
        f.domain = "CameraRollDomain";
        f.relative_path = fmt::format("Media/DCIM/{}APPLE/IMG_{:04}.JPG", 100 + k / 6000, (k / 6) % 10000);
        break;
      case 1:
        f.domain = "HomeDomain";
        f.relative_path = fmt::format("Library/Preferences/com.example.pref{}.plist", k);
        break;
      case 2:
        f.domain = fmt::format("AppDomain-com.example.app{}", k % 40);
        f.relative_path = fmt::format("Documents/file {}.dat", k);
        break;
      case 3:
        f.domain = fmt::format("AppDomainGroup-group.com.example.shared{}", k % 8);
        f.relative_path = fmt::format("Library/Caches/item{}.cache", k);
        break;
      case 4:
        f.domain = "MediaDomain";
        f.relative_path = fmt::format("Media/Recordings/{:08}.m4a", k);
        break;
      default:
        f.domain = "RootDomain";
        f.relative_path = fmt::format("Library/Caches/com.example.cache/{}", k);
        break;
    }
    if (spec.catalogue_contents == ScaleFiles::None) {
      f.store = false;
    } else if (spec.catalogue_contents == ScaleFiles::Pictures && k % 6 == 0) {
      f.make = [k] { return scale_picture(static_cast<uint64_t>(k)); };
    } else {
      f.make = [path = f.relative_path, file_bytes, k] { return filler(path, file_bytes, static_cast<uint64_t>(k) + 77); };
    }
    files.push_back(std::move(f));
  }
  out.catalogue_entries = static_cast<int64_t>(files.size());

  BackupSpec backup;
  backup.device_name = spec.device_name;
  backup.unique_id = fmt::format("00008030-{:016X}", spec.seed * 0x9E3779B97F4A7C15ull);
  backup.date = Timestamp::from_civil(2024, 6, 1, 9, 0, 0);
  backup.password = spec.password;
  backup.sha1_iterations = spec.sha1_iterations;
  backup.sha256_iterations = spec.sha256_iterations;
  out.folder = write_streamed_backup(parent, name, backup, files);
  return out;
}

}  // namespace qv::fixture
