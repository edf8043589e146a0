// fixture_sms.h: writes a device message database (sms.db) for tests and
// benchmarks, with the schema a device has: the chat, handle, message and
// attachment tables with their many columns and defaults, the join tables
// with the device's indexes, deleted_messages and, in the recent schema,
// chat_recoverable_message_join and the newer message columns (date_edited,
// date_retracted, thread_originator_guid, associated_message_emoji,
// message_summary_info, ...).
//
//   qv::fixture::SmsDb sms;
//   const int64_t ann = sms.add_handle("+15550100001");
//   const int64_t chat = sms.add_chat({.identifier = "+15550100001", .participants = {ann}});
//   const int64_t hi = sms.add_message(chat, {.guid = "G1", .text = "Hi", .date = 700000000, .handle_id = ann});
//   sms.add_message(chat, {.date = 700000100, .handle_id = ann,
//                          .associated_message_guid = "p:0/G1", .associated_message_type = 2000});
//   sms.add_attachment(hi, {.filename = "~/Library/SMS/Attachments/a/b/IMG_1.JPG", .contents = bytes});
//   qv::fixture::BackupSpec spec;
//   sms.add_to(spec);  // sms.db in HomeDomain, attachment files in MediaDomain
//
// Rows are written as they are added, inside one transaction with prepared
// inserts, so large databases build quickly; the indexes are made when the
// database is finished.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fixture.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qv::fixture {

enum class SmsSchema {
  Recent,  // a recent device: every column the reader knows, and the recoverable table
  Ios13,   // an older device: no date_edited, date_retracted, message_summary_info,
           // thread_originator_guid, associated_message_emoji, no recoverable table
};

struct SmsOptions {
  SmsSchema schema = SmsSchema::Recent;
  // false drops the NOT NULL constraints, so a test can store NULL where a
  // device never would (a message or chat without guid).
  bool not_null = true;
  // false drops the UNIQUE constraint of message.guid, so a test can give
  // two messages one guid.
  bool unique_guids = true;
  // Runs ANALYZE when finishing, as a device's database carries sqlite_stat1.
  bool analyze = false;
};

struct SmsChatSpec {
  std::optional<std::string> guid;        // default "iMessage;-;{identifier}"
  std::optional<std::string> identifier;  // default "chat{n}"
  std::optional<std::string> display_name;
  std::optional<std::string> service_name = "iMessage";
  std::optional<int64_t> style = 45;  // 43 group, 45 one-to-one
  std::vector<int64_t> participants;  // handle ROWIDs, in chat_handle_join order
};

// Dates are raw Apple time (seconds or nanoseconds since 2001); 0 is none.
struct SmsMessageSpec {
  std::optional<std::string> guid;  // default: a fresh UUID-like text
  std::optional<std::string> text;
  int64_t date = 0;
  bool is_from_me = false;
  int64_t handle_id = 0;
  std::optional<std::string> service = "iMessage";
  std::optional<std::string> subject;
  std::optional<Bytes> attributed_body;  // see fixture_blobs.h
  std::optional<Bytes> message_summary_info;
  std::optional<std::string> associated_message_guid;
  int64_t associated_message_type = 0;
  std::optional<std::string> associated_message_emoji;
  std::optional<std::string> thread_originator_guid;
  int64_t date_read = 0;
  int64_t date_delivered = 0;
  int64_t date_edited = 0;
  int64_t date_retracted = 0;
  bool is_delivered = false;
  bool is_read = false;
  bool is_sent = false;
  bool was_data_detected = false;
  bool is_audio_message = false;
  int64_t item_type = 0;
  int64_t group_action_type = 0;
  int64_t error = 0;
  std::optional<std::string> expressive_send_style_id;
  std::optional<std::string> balloon_bundle_id;
};

struct SmsAttachmentSpec {
  std::optional<std::string> guid;           // default: a fresh UUID-like text
  std::optional<std::string> filename;       // the device path, e.g. "~/Library/SMS/Attachments/..."
  std::optional<std::string> transfer_name;  // default: nothing
  std::optional<std::string> mime_type = "image/jpeg";
  std::optional<std::string> uti = "public.jpeg";
  std::optional<int64_t> total_bytes;  // default: size of `contents`, else 0
  bool is_sticker = false;
  // The file in the backup (MediaDomain, at the device path less "~/" or
  // "/var/mobile/"); nothing: no catalogue entry.
  std::optional<Bytes> contents;
  std::optional<std::string> file_id;  // default: the device's hash name
};

class SmsDb {
 public:
  explicit SmsDb(SmsOptions options = {});
  ~SmsDb();
  SmsDb(const SmsDb&) = delete;
  SmsDb& operator=(const SmsDb&) = delete;

  // Each gives the new row's ROWID.
  int64_t add_handle(const std::string& id, const std::string& service = "iMessage");
  int64_t add_chat(const SmsChatSpec& spec);
  // A live message of `chat` (message row and chat_message_join row).
  int64_t add_message(int64_t chat, const SmsMessageSpec& spec);
  // A message in Recently Deleted: message row and only a
  // chat_recoverable_message_join row with `delete_date`.
  int64_t add_deleted_message(int64_t chat, const SmsMessageSpec& spec, int64_t delete_date);
  // Further join rows for an existing message.
  void join_chat(int64_t chat, int64_t message);
  void join_recoverable(int64_t chat, int64_t message, int64_t delete_date);
  int64_t add_attachment(int64_t message, const SmsAttachmentSpec& spec);

  // Runs raw SQL on the database being built (for rows no device writes).
  void exec(const std::string& sql);

  // Finishes the database (commit, indexes, optional ANALYZE) and gives its
  // bytes.  Nothing can be added afterwards.
  Bytes bytes();
  // The finished database as the HomeDomain Library/SMS/sms.db entry.
  FileSpec file_spec();
  // The MediaDomain entries of the attachments added with contents.
  const std::vector<FileSpec>& attachment_files() const { return attachment_files_; }
  // Both of the above, appended to `spec.files`.
  void add_to(BackupSpec& spec);

 private:
  sqlite3_stmt* prepare(const std::string& sql);
  void step(sqlite3_stmt* st, const char* what);
  void require_open() const;
  std::string fresh_guid();
  int64_t insert_message(const SmsMessageSpec& spec);
  void insert_chat_message(int64_t chat, int64_t message, int64_t date);
  void finish();

  SmsOptions options_;
  TempDir dir_;
  std::filesystem::path path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_handle_ = nullptr;
  sqlite3_stmt* insert_chat_ = nullptr;
  sqlite3_stmt* insert_chat_handle_ = nullptr;
  sqlite3_stmt* insert_message_ = nullptr;
  sqlite3_stmt* insert_chat_message_ = nullptr;
  sqlite3_stmt* insert_recoverable_ = nullptr;
  sqlite3_stmt* insert_attachment_ = nullptr;
  sqlite3_stmt* insert_message_attachment_ = nullptr;
  int64_t counter_ = 0;
  std::optional<Bytes> bytes_;
  std::vector<FileSpec> attachment_files_;
};

// Writes a backup (plain, or encrypted when `spec.password` is set) holding
// the finished database and its attachment files into parent/folder_name.
std::filesystem::path write_sms_backup(const std::filesystem::path& parent, const std::string& folder_name,
                                       SmsDb& sms, BackupSpec spec = {});

}  // namespace qv::fixture
