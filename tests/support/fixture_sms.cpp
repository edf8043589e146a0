/*
 * Builds a synthetic sms.db in a directory of the object's own and turns it into entries of a
 * backup. The constructor creates the tables for the chosen schema, opens one transaction and
 * prepares the insert statements; the add and join methods then write rows through them and return
 * the new ROWIDs, which later calls take as chat, handle and message numbers. Finishing commits,
 * creates the indexes and reads the file into bytes_, and from then on bytes_ being set makes
 * every further write throw. Attachment contents do not go into the database: they are collected
 * as file entries and join the backup together with sms.db.
 */
#include "fixture_sms.h"

#include <sqlite3.h>

#include <stdexcept>

#include <fmt/format.h>

#include "fixture_sms_sql.h"

namespace fs = std::filesystem;

namespace qv::fixture {
namespace {

// The tables of a device's sms.db (iOS 13), as the device declares them.
// The device's triggers call functions of its own and are left out.
constexpr const char* kBaseTables = R"sql(
CREATE TABLE _SqliteDatabaseProperties (key TEXT, value TEXT, UNIQUE(key));
CREATE TABLE deleted_messages (ROWID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE, guid TEXT NOT NULL);
CREATE TABLE chat_handle_join (chat_id INTEGER REFERENCES chat (ROWID) ON DELETE CASCADE, handle_id INTEGER REFERENCES handle (ROWID) ON DELETE CASCADE, UNIQUE(chat_id, handle_id));
CREATE TABLE sync_deleted_messages (ROWID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE, guid TEXT NOT NULL, recordID TEXT );
CREATE TABLE message_processing_task (ROWID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE, guid TEXT NOT NULL, task_flags INTEGER NOT NULL );
CREATE TABLE handle (ROWID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE, id TEXT NOT NULL, country TEXT, service TEXT NOT NULL, uncanonicalized_id TEXT, person_centric_id TEXT, UNIQUE (id, service) );
CREATE TABLE sync_deleted_chats (ROWID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE, guid TEXT NOT NULL, recordID TEXT,timestamp INTEGER);
CREATE TABLE message_attachment_join (message_id INTEGER REFERENCES message (ROWID) ON DELETE CASCADE, attachment_id INTEGER REFERENCES attachment (ROWID) ON DELETE CASCADE, UNIQUE(message_id, attachment_id));
CREATE TABLE sync_deleted_attachments (ROWID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE, guid TEXT NOT NULL, recordID TEXT );
CREATE TABLE kvtable (ROWID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE, key TEXT UNIQUE NOT NULL, value BLOB NOT NULL);
CREATE TABLE chat_message_join (chat_id INTEGER REFERENCES chat (ROWID) ON DELETE CASCADE, message_id INTEGER REFERENCES message (ROWID) ON DELETE CASCADE, message_date INTEGER DEFAULT 0, PRIMARY KEY (chat_id, message_id));
)sql";

// Columns common to both schemas. The constructor appends one of the two tails directly, so this
// text ends without a comma and each tail starts with one. The text must also keep starting with
// ROWID and then guid TEXT UNIQUE, because the constructor searches for exactly that to lift the
// uniqueness of message guids.
constexpr const char* kMessageColumns =
    "ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE NOT NULL, text TEXT, replace INTEGER DEFAULT 0, "
    "service_center TEXT, handle_id INTEGER DEFAULT 0, subject TEXT, country TEXT, attributedBody BLOB, version "
    "INTEGER DEFAULT 0, type INTEGER DEFAULT 0, service TEXT, account TEXT, account_guid TEXT, error INTEGER "
    "DEFAULT 0, date INTEGER, date_read INTEGER, date_delivered INTEGER, is_delivered INTEGER DEFAULT 0, "
    "is_finished INTEGER DEFAULT 0, is_emote INTEGER DEFAULT 0, is_from_me INTEGER DEFAULT 0, is_empty INTEGER "
    "DEFAULT 0, is_delayed INTEGER DEFAULT 0, is_auto_reply INTEGER DEFAULT 0, is_prepared INTEGER DEFAULT 0, "
    "is_read INTEGER DEFAULT 0, is_system_message INTEGER DEFAULT 0, is_sent INTEGER DEFAULT 0, has_dd_results "
    "INTEGER DEFAULT 0, is_service_message INTEGER DEFAULT 0, is_forward INTEGER DEFAULT 0, was_downgraded "
    "INTEGER DEFAULT 0, is_archive INTEGER DEFAULT 0, cache_has_attachments INTEGER DEFAULT 0, cache_roomnames "
    "TEXT, was_data_detected INTEGER DEFAULT 0, was_deduplicated INTEGER DEFAULT 0, is_audio_message INTEGER "
    "DEFAULT 0, is_played INTEGER DEFAULT 0, date_played INTEGER, item_type INTEGER DEFAULT 0, other_handle "
    "INTEGER DEFAULT 0, group_title TEXT, group_action_type INTEGER DEFAULT 0, share_status INTEGER DEFAULT 0, "
    "share_direction INTEGER DEFAULT 0, is_expirable INTEGER DEFAULT 0, expire_state INTEGER DEFAULT 0, "
    "message_action_type INTEGER DEFAULT 0, message_source INTEGER DEFAULT 0, associated_message_guid TEXT, "
    "associated_message_type INTEGER DEFAULT 0, balloon_bundle_id TEXT, payload_data BLOB, "
    "expressive_send_style_id TEXT, associated_message_range_location INTEGER DEFAULT 0, "
    "associated_message_range_length INTEGER DEFAULT 0, time_expressive_send_played INTEGER";
// The older tail has no message_summary_info, thread_originator_guid, date_edited, date_retracted
// or associated_message_emoji; insert_message refuses messages that set one of these when this
// tail is in use.
constexpr const char* kMessageColumnsTail13 =
    ", ck_sync_state INTEGER DEFAULT 0, ck_record_id TEXT, ck_record_change_tag TEXT, destination_caller_id TEXT, "
    "sr_ck_sync_state INTEGER DEFAULT 0, sr_ck_record_id TEXT, sr_ck_record_change_tag TEXT, is_corrupt INTEGER "
    "DEFAULT 0";
// Where a recent device has them: message_summary_info in the old place,
// the newer columns at the end.
constexpr const char* kMessageColumnsTailRecent =
    ", message_summary_info BLOB, ck_sync_state INTEGER DEFAULT 0, ck_record_id TEXT, ck_record_change_tag TEXT, "
    "destination_caller_id TEXT, sr_ck_sync_state INTEGER DEFAULT 0, sr_ck_record_id TEXT, sr_ck_record_change_tag "
    "TEXT, is_corrupt INTEGER DEFAULT 0, reply_to_guid TEXT, sort_id INTEGER, is_spam INTEGER DEFAULT 0, "
    "has_unseen_mention INTEGER DEFAULT 0, thread_originator_guid TEXT, thread_originator_part TEXT, "
    "syndication_ranges TEXT DEFAULT NULL, synced_syndication_ranges TEXT DEFAULT NULL, was_delivered_quietly "
    "INTEGER DEFAULT 0, did_notify_recipient INTEGER DEFAULT 0, date_retracted INTEGER DEFAULT 0, date_edited "
    "INTEGER DEFAULT 0, was_detonated INTEGER DEFAULT 0, part_count INTEGER, is_stewie INTEGER DEFAULT 0, "
    "is_kt_verified INTEGER DEFAULT 0, is_sos INTEGER DEFAULT 0, is_critical INTEGER DEFAULT 0, bia_reference_id "
    "TEXT DEFAULT NULL, fallback_hash TEXT DEFAULT NULL, associated_message_emoji TEXT DEFAULT NULL, "
    "is_pending_satellite_send INTEGER DEFAULT 0, needs_relay INTEGER DEFAULT 0, schedule_type INTEGER DEFAULT 0, "
    "schedule_state INTEGER DEFAULT 0, sent_or_received_off_grid INTEGER DEFAULT 0";

// Only ROWID and guid are constrained, so a chat without a service, style or display name can be
// stored with NULL there.
constexpr const char* kChatColumns =
    "ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE NOT NULL, style INTEGER, state INTEGER, account_id "
    "TEXT, properties BLOB, chat_identifier TEXT, service_name TEXT, room_name TEXT, account_login TEXT, "
    "is_archived INTEGER DEFAULT 0, last_addressed_handle TEXT, display_name TEXT, group_id TEXT, is_filtered "
    "INTEGER, successful_query INTEGER, engram_id TEXT, server_change_token TEXT, ck_sync_state INTEGER DEFAULT 0, "
    "original_group_id TEXT, last_read_message_timestamp INTEGER DEFAULT 0, sr_server_change_token TEXT, "
    "sr_ck_sync_state INTEGER DEFAULT 0, cloudkit_record_id TEXT, sr_cloudkit_record_id TEXT, "
    "last_addressed_sim_id TEXT";
// Appended to kChatColumns for the recent schema; the older one gets an empty string in this
// place.
constexpr const char* kChatColumnsRecent =
    ", is_blackholed INTEGER DEFAULT 0, syndication_date INTEGER DEFAULT 0, syndication_type INTEGER DEFAULT 0, "
    "is_recovered INTEGER DEFAULT 0, is_deleting_incoming_messages INTEGER DEFAULT 0, is_pending_review INTEGER "
    "DEFAULT 0";

// Two columns are unique here, guid and original_guid, so an insert has to give each attachment
// row its own value for both.
constexpr const char* kAttachmentColumns =
    "ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE NOT NULL, created_date INTEGER DEFAULT 0, "
    "start_date INTEGER DEFAULT 0, filename TEXT, uti TEXT, mime_type TEXT, transfer_state INTEGER DEFAULT 0, "
    "is_outgoing INTEGER DEFAULT 0, user_info BLOB, transfer_name TEXT, total_bytes INTEGER DEFAULT 0, is_sticker "
    "INTEGER DEFAULT 0, sticker_user_info BLOB, attribution_info BLOB, hide_attachment INTEGER DEFAULT 0, "
    "ck_sync_state INTEGER DEFAULT 0, ck_server_change_token_blob BLOB, ck_record_id TEXT, original_guid TEXT "
    "UNIQUE NOT NULL, sr_ck_sync_state INTEGER DEFAULT 0, sr_ck_server_change_token_blob BLOB, sr_ck_record_id "
    "TEXT";
constexpr const char* kAttachmentColumnsRecent =
    ", is_commsafety_sensitive INTEGER DEFAULT 0, emoji_image_content_identifier TEXT DEFAULT NULL, "
    "emoji_image_short_description TEXT DEFAULT NULL, preview_generation_state INTEGER DEFAULT 0";

// Made for the recent schema alone. The primary key lets a message appear once per chat, and the
// CHECK rejects a delete_date of 0. Both stay in force when the NOT NULL constraints are dropped.
constexpr const char* kRecoverableTable =
    "CREATE TABLE chat_recoverable_message_join (chat_id INTEGER REFERENCES chat (ROWID) ON DELETE CASCADE, "
    "message_id INTEGER REFERENCES message (ROWID) ON DELETE CASCADE, delete_date INTEGER, ck_sync_state INTEGER "
    "DEFAULT 0, PRIMARY KEY (chat_id, message_id), CHECK (delete_date != 0));\n";

// The device's indexes, made when the database is finished.
constexpr const char* kIndexes = R"sql(
CREATE INDEX message_idx_expire_state ON message(expire_state);
CREATE INDEX message_attachment_join_idx_message_id ON message_attachment_join(message_id);
CREATE INDEX chat_handle_join_idx_handle_id ON chat_handle_join(handle_id);
CREATE INDEX message_attachment_join_idx_attachment_id ON message_attachment_join(attachment_id);
CREATE INDEX message_idx_date ON message(date);
CREATE INDEX message_idx_handle ON message(handle_id, date);
CREATE INDEX message_idx_handle_id ON message(handle_id);
CREATE INDEX message_idx_is_sent_is_from_me_error ON message(is_sent, is_from_me, error);
CREATE INDEX chat_message_join_idx_message_id_only ON chat_message_join(message_id);
CREATE INDEX message_idx_associated_message ON message(associated_message_guid);
CREATE INDEX chat_idx_chat_identifier ON chat(chat_identifier);
CREATE INDEX message_processing_task_idx_guid_task_flags ON message_processing_task(guid, task_flags);
CREATE INDEX chat_message_join_idx_chat_id ON chat_message_join(chat_id);
CREATE INDEX message_idx_cache_has_attachments ON message(cache_has_attachments);
CREATE INDEX chat_idx_chat_room_name_service_name ON chat(room_name, service_name);
CREATE INDEX message_idx_other_handle ON message(other_handle);
CREATE INDEX message_idx_was_downgraded ON message(was_downgraded);
CREATE INDEX chat_idx_is_archived ON chat(is_archived);
CREATE INDEX chat_idx_chat_identifier_service_name ON chat(chat_identifier, service_name);
CREATE INDEX chat_message_join_idx_message_date_id_chat_id ON chat_message_join(chat_id, message_date, message_id);
CREATE INDEX message_idx_is_read ON message(is_read, is_from_me, is_finished);
CREATE INDEX message_idx_isRead_isFromMe_itemType ON message(is_read, is_from_me, item_type);
CREATE INDEX message_idx_failed ON message(is_finished, is_from_me, error);
)sql";
// Kept apart because the table and the two message columns named here do not exist in the older
// schema, where these statements would fail.
constexpr const char* kIndexesRecent = R"sql(
CREATE INDEX chat_recoverable_message_join_message_id_idx ON chat_recoverable_message_join(message_id);
CREATE INDEX message_idx_thread_originator_guid ON message(thread_originator_guid);
CREATE INDEX message_idx_date_edited ON message(date_edited);
)sql";

// Removes every NOT NULL from the schema text, so that tests can store rows with NULL in columns
// that normally forbid it. UNIQUE and DEFAULT NULL are left alone.
std::string drop_not_null(std::string sql) {
  // The 9 characters are the leading space, NOT, a space and NULL: "guid TEXT UNIQUE NOT NULL,
  // text" becomes "guid TEXT UNIQUE, text". The loop ends when the search finds no more.
  for (size_t at; (at = sql.find(" NOT NULL")) != std::string::npos;) sql.erase(at, 9);
  return sql;
}

// An absent value is stored as NULL, while an empty string stays an empty string, so tests can
// tell the two apart.
void bind_text(sqlite3_stmt* st, int i, const std::optional<std::string>& v) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes at once. Callers pass temporaries, such as a guid
  // just made, which are gone before the statement is stepped. The explicit size also keeps text
  // with a zero byte inside whole.
  if (v) sqlite3_bind_text64(st, i, v->data(), v->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  else sqlite3_bind_null(st, i);
}
// The blob counterpart of bind_text, with the same copying, so the caller's buffer need not
// outlive the call.
void bind_blob(sqlite3_stmt* st, int i, const std::optional<Bytes>& v) {
  if (v) sqlite3_bind_blob64(st, i, v->data(), v->size(), SQLITE_TRANSIENT);
  else sqlite3_bind_null(st, i);
}
// For integer columns where absent and 0 must differ, such as a chat's style; plain integers are
// bound directly by the callers.
void bind_int(sqlite3_stmt* st, int i, const std::optional<int64_t>& v) {
  if (v) sqlite3_bind_int64(st, i, *v);
  else sqlite3_bind_null(st, i);
}

// Maps a device path to the path relative to MediaDomain: both "~/Library/SMS/a.jpg" and
// "/var/mobile/Library/SMS/a.jpg" give "Library/SMS/a.jpg". The lengths cut off, 2 and 12, are
// those of the prefixes tested. A path with neither prefix is passed on unchanged.
std::string media_relative_path(const std::string& device_path) {
  if (device_path.starts_with("~/")) return device_path.substr(2);
  if (device_path.starts_with("/var/mobile/")) return device_path.substr(12);
  return device_path;
}

}  // namespace

// Leaves the database ready for rows: tables made, transaction open, statements prepared. path_ is
// computed from dir_, so dir_ has to stay declared before path_ in the class, since members are
// initialised in declaration order.
SmsDb::SmsDb(SmsOptions options) : options_(options), path_(dir_ / "sms.db") {
  if (sqlite3_open(path_.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("SmsDb: cannot open");
  const bool recent = options_.schema == SmsSchema::Recent;
  // The base tables refer to chat, message, handle and attachment before some of these exist.
  // SQLite accepts that, as it does not look up the parent table when a table is created.
  std::string schema = kBaseTables;
  schema += fmt::format("CREATE TABLE message ({}{});\n", kMessageColumns,
                        recent ? kMessageColumnsTailRecent : kMessageColumnsTail13);
  schema += fmt::format("CREATE TABLE chat ({}{});\n", kChatColumns, recent ? kChatColumnsRecent : "");
  schema += fmt::format("CREATE TABLE attachment ({}{});\n", kAttachmentColumns,
                        recent ? kAttachmentColumnsRecent : "");
  if (recent) schema += kRecoverableTable;
  // Edits the assembled text, so it has to come after all tables are appended and before the
  // schema is executed.
  if (!options_.not_null) schema = drop_not_null(schema);
  if (!options_.unique_guids) {
    // The search text includes the start of the message table, so the unique guids of chat and
    // attachment are kept. It stops before NOT NULL and therefore matches whether or not
    // drop_not_null has run.
    const std::string unique = "CREATE TABLE message (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE";
    // Cuts the last 7 characters of the match, a space and UNIQUE. If the beginning of
    // kMessageColumns changes, nothing is found and the constraint silently remains.
    if (const size_t at = schema.find(unique); at != std::string::npos) schema.erase(at + unique.size() - 7, 7);
  }
  // Both settings trade durability for speed, which suits a throwaway file. They must be set
  // before BEGIN, as SQLite does not change them inside a transaction. Without a journal there is
  // no dependable rollback, so a database should not be used further after a failed write.
  exec("PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF;");
  exec(schema);
  exec("INSERT INTO _SqliteDatabaseProperties VALUES ('_ClientVersion', '17100'), ('counter_in_all', '0');");
  // One transaction spans all rows until finish commits it; otherwise each insert would be a
  // transaction of its own and large fixtures would be much slower.
  exec("BEGIN");

  // Statements can be compiled only now that the tables they name exist.
  insert_handle_ = prepare(sms_sql::kInsertHandle);
  insert_chat_ = prepare(sms_sql::kInsertChat);
  insert_chat_handle_ = prepare(sms_sql::kInsertChatHandle);
  std::string message_sql =
      "INSERT INTO message (guid, text, handle_id, subject, attributedBody, service, error, date, date_read, "
      "date_delivered, is_delivered, is_finished, is_from_me, is_read, is_sent, was_data_detected, "
      "is_audio_message, item_type, group_action_type, associated_message_guid, associated_message_type, "
      "balloon_bundle_id, expressive_send_style_id, account, account_guid";
  // Values follow the order of the columns above. is_finished is the literal 1 and takes no
  // parameter, so from is_from_me on the parameter number is one less than the column's position:
  // is_from_me is the 13th column but ?12. The account fields are constants too.
  std::string values =
      "?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, 1, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, "
      "'E:', 'A1B2C3D4-0000-4000-8000-000000000001'";
  // Parameters 23 to 27 exist only here, and insert_message binds them under the same condition. A
  // new column needs its name, its parameter and its bind call added together.
  if (recent) {
    message_sql += ", thread_originator_guid, date_edited, date_retracted, associated_message_emoji, "
                   "message_summary_info";
    values += ", ?23, ?24, ?25, ?26, ?27";
  }
  insert_message_ = prepare(fmt::format("{}) VALUES ({})", message_sql, values));
  insert_chat_message_ = prepare(sms_sql::kInsertChatMessage);
  // Stays unprepared for the older schema, and the methods for Recently Deleted test this pointer
  // to learn whether the table exists.
  if (recent) insert_recoverable_ = prepare(sms_sql::kInsertRecoverable);
  insert_attachment_ = prepare(sms_sql::kInsertAttachment);
  insert_message_attachment_ = prepare(sms_sql::kInsertMessageAttachment);
}

// Does not finish the database: rows not yet committed are simply dropped with the connection.
SmsDb::~SmsDb() {
  for (sqlite3_stmt* st : {insert_handle_, insert_chat_, insert_chat_handle_, insert_message_, insert_chat_message_,
                           insert_recoverable_, insert_attachment_, insert_message_attachment_}) {
    // Finalizing a null statement does nothing, which covers insert_recoverable_ in the older
    // schema. All statements must go before sqlite3_close, which refuses to close a connection
    // that still has some.
    sqlite3_finalize(st);
  }
  sqlite3_close(db_);
}

// Compiles one statement and hands it to the caller to finalize: the destructor does so for the
// members, join_chat for its own query. Errors carry the SQL text, as the message alone seldom
// tells which statement failed.
sqlite3_stmt* SmsDb::prepare(const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    throw std::runtime_error(fmt::format("SmsDb: {}: {}", sqlite3_errmsg(db_), sql));
  }
  return st;
}

// Runs a bound insert and makes the statement ready for the next row, also when it failed. Only
// SQLITE_DONE counts as success, so it does not suit statements that return rows.
void SmsDb::step(sqlite3_stmt* st, const char* what) {
  const int rc = sqlite3_step(st);
  sqlite3_reset(st);
  // A reset alone keeps the old values; clearing them makes a parameter that is not bound next
  // time NULL instead of the previous row's value.
  sqlite3_clear_bindings(st);
  if (rc != SQLITE_DONE) throw std::runtime_error(fmt::format("SmsDb {}: {}", what, sqlite3_errmsg(db_)));
}

// bytes_ doubles as the finished flag. A row added after the file was read would be missing from
// the backup, so that is reported as a misuse.
void SmsDb::require_open() const {
  if (bytes_) throw std::logic_error("SmsDb: the database is already finished");
}

// Derives a guid from the running counter, so the same sequence of calls gives the same guids in
// each run. The fixed 4 and 8 give it the shape of a random UUID. With the counter at 1 the result
// is 5EED0001-0001-4001-8007-00009E3779B1.
std::string SmsDb::fresh_guid() {
  ++counter_;
  return fmt::format("{:08X}-{:04X}-4{:03X}-8{:03X}-{:012X}", 0x5EED0000u + counter_, counter_ & 0xFFFF,
                     counter_ & 0xFFF, (counter_ * 7) & 0xFFF, counter_ * 2654435761u);
}

// Runs one or more statements without parameters. It works only before the database is finished,
// which is why finish sets bytes_ after its last call to it.
void SmsDb::exec(const std::string& sql) {
  require_open();
  char* err = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    // The message is copied first because SQLite allocated it and it must be released before the
    // throw.
    std::string msg = err ? err : "?";
    sqlite3_free(err);
    throw std::runtime_error("SmsDb exec: " + msg);
  }
}

int64_t SmsDb::add_handle(const std::string& id, const std::string& service) {
  require_open();
  bind_text(insert_handle_, 1, id);
  bind_text(insert_handle_, 2, service);
  step(insert_handle_, "handle");
  return sqlite3_last_insert_rowid(db_);
}

int64_t SmsDb::add_chat(const SmsChatSpec& spec) {
  require_open();
  // The argument of value_or is evaluated even when an identifier is given, so each chat advances
  // the counter. Adding a chat to a fixture therefore changes the guids generated after it.
  const std::string identifier = spec.identifier.value_or(fmt::format("chat{}", ++counter_));
  bind_text(insert_chat_, 1,
            spec.guid.value_or(fmt::format("{};-;{}", spec.service_name.value_or("iMessage"), identifier)));
  bind_int(insert_chat_, 2, spec.style);
  bind_text(insert_chat_, 3, spec.identifier ? spec.identifier : std::optional<std::string>(identifier));
  bind_text(insert_chat_, 4, spec.service_name);
  bind_text(insert_chat_, 5, spec.display_name);
  step(insert_chat_, "chat");
  // Read before the participants are joined, since those inserts change the connection's last
  // ROWID.
  const int64_t chat = sqlite3_last_insert_rowid(db_);
  for (int64_t h : spec.participants) {
    sqlite3_bind_int64(insert_chat_handle_, 1, chat);
    sqlite3_bind_int64(insert_chat_handle_, 2, h);
    step(insert_chat_handle_, "chat_handle_join");
  }
  return chat;
}

// Writes the message row alone. Until a caller adds a join row, the message belongs to no chat.
int64_t SmsDb::insert_message(const SmsMessageSpec& spec) {
  require_open();
  const bool recent = options_.schema == SmsSchema::Recent;
  // Fails instead of dropping the field silently, which would leave a test running against data it
  // did not ask for. Dates count as set when they are not 0, the optional fields as soon as they
  // hold a value, even an empty one.
  if (!recent && (spec.message_summary_info || spec.thread_originator_guid || spec.associated_message_emoji ||
                  spec.date_edited != 0 || spec.date_retracted != 0)) {
    throw std::logic_error("SmsDb: the older schema has no column for a field of this message");
  }
  sqlite3_stmt* st = insert_message_;
  // A guid is generated only when none is given, so messages with their own guid do not advance
  // the counter.
  bind_text(st, 1, spec.guid ? *spec.guid : fresh_guid());
  bind_text(st, 2, spec.text);
  sqlite3_bind_int64(st, 3, spec.handle_id);
  bind_text(st, 4, spec.subject);
  bind_blob(st, 5, spec.attributed_body);
  bind_text(st, 6, spec.service);
  sqlite3_bind_int64(st, 7, spec.error);
  sqlite3_bind_int64(st, 8, spec.date);
  sqlite3_bind_int64(st, 9, spec.date_read);
  sqlite3_bind_int64(st, 10, spec.date_delivered);
  sqlite3_bind_int64(st, 11, spec.is_delivered);
  sqlite3_bind_int64(st, 12, spec.is_from_me);
  sqlite3_bind_int64(st, 13, spec.is_read);
  sqlite3_bind_int64(st, 14, spec.is_sent);
  sqlite3_bind_int64(st, 15, spec.was_data_detected);
  sqlite3_bind_int64(st, 16, spec.is_audio_message);
  sqlite3_bind_int64(st, 17, spec.item_type);
  sqlite3_bind_int64(st, 18, spec.group_action_type);
  bind_text(st, 19, spec.associated_message_guid);
  sqlite3_bind_int64(st, 20, spec.associated_message_type);
  bind_text(st, 21, spec.balloon_bundle_id);
  bind_text(st, 22, spec.expressive_send_style_id);
  if (recent) {
    bind_text(st, 23, spec.thread_originator_guid);
    sqlite3_bind_int64(st, 24, spec.date_edited);
    sqlite3_bind_int64(st, 25, spec.date_retracted);
    bind_text(st, 26, spec.associated_message_emoji);
    bind_blob(st, 27, spec.message_summary_info);
  }
  step(st, "message");
  return sqlite3_last_insert_rowid(db_);
}

// The date goes to the join row as well as the message row, so both agree without the lookup
// join_chat needs.
int64_t SmsDb::add_message(int64_t chat, const SmsMessageSpec& spec) {
  const int64_t message = insert_message(spec);
  insert_chat_message(chat, message, spec.date);
  return message;
}

// Writes no chat_message_join row, so the message is found through Recently Deleted only. For one
// that is also in a live chat, call join_chat with the returned number.
int64_t SmsDb::add_deleted_message(int64_t chat, const SmsMessageSpec& spec, int64_t delete_date) {
  // Tested before the insert, so that a schema without the table does not end up with a message
  // row that has no join.
  if (!insert_recoverable_) throw std::logic_error("SmsDb: this schema has no Recently Deleted table");
  const int64_t message = insert_message(spec);
  join_recoverable(chat, message, delete_date);
  return message;
}

// Puts an existing message into a further chat, or into its first one if it was added as deleted.
void SmsDb::join_chat(int64_t chat, int64_t message) {
  require_open();
  // The device keeps the message's date beside the join row.
  sqlite3_stmt* date = prepare("SELECT date FROM message WHERE ROWID = ?1");
  sqlite3_bind_int64(date, 1, message);
  // A message number that does not exist gives date 0 and the join row is still attempted, which
  // allows fixtures with dangling joins; SQLite does not enforce the references by default.
  const int64_t value = sqlite3_step(date) == SQLITE_ROW ? sqlite3_column_int64(date, 0) : 0;
  sqlite3_finalize(date);
  insert_chat_message(chat, message, value);
}

// Does not check for a finished database itself; its callers have done so through insert_message
// or join_chat.
void SmsDb::insert_chat_message(int64_t chat, int64_t message, int64_t date) {
  sqlite3_bind_int64(insert_chat_message_, 1, chat);
  sqlite3_bind_int64(insert_chat_message_, 2, message);
  sqlite3_bind_int64(insert_chat_message_, 3, date);
  step(insert_chat_message_, "chat_message_join");
}

// Can also be used directly on a message that is already in a chat, and does not remove it from
// there.
void SmsDb::join_recoverable(int64_t chat, int64_t message, int64_t delete_date) {
  require_open();
  if (!insert_recoverable_) throw std::logic_error("SmsDb: this schema has no Recently Deleted table");
  sqlite3_bind_int64(insert_recoverable_, 1, chat);
  sqlite3_bind_int64(insert_recoverable_, 2, message);
  sqlite3_bind_int64(insert_recoverable_, 3, delete_date);
  step(insert_recoverable_, "chat_recoverable_message_join");
}

// Writes the attachment row and its join to the message, and queues a backup file if contents are
// given. Without contents the row stands alone, as for an attachment whose file is absent from the
// backup.
int64_t SmsDb::add_attachment(int64_t message, const SmsAttachmentSpec& spec) {
  require_open();
  const std::string guid = spec.guid ? *spec.guid : fresh_guid();
  bind_text(insert_attachment_, 1, guid);
  bind_text(insert_attachment_, 2, spec.filename);
  bind_text(insert_attachment_, 3, spec.uti);
  bind_text(insert_attachment_, 4, spec.mime_type);
  bind_text(insert_attachment_, 5, spec.transfer_name);
  // The size given wins, even if it disagrees with the contents; otherwise the real size is used,
  // or 0 without contents. Contents of 2048 bytes and no given size store 2048.
  bind_int(insert_attachment_, 6,
           spec.total_bytes ? spec.total_bytes
                            : std::optional<int64_t>(spec.contents ? static_cast<int64_t>(spec.contents->size()) : 0));
  sqlite3_bind_int64(insert_attachment_, 7, spec.is_sticker);
  step(insert_attachment_, "attachment");
  // Must be taken before the join insert below, which replaces the last ROWID.
  const int64_t attachment = sqlite3_last_insert_rowid(db_);
  sqlite3_bind_int64(insert_message_attachment_, 1, message);
  sqlite3_bind_int64(insert_message_attachment_, 2, attachment);
  step(insert_message_attachment_, "message_attachment_join");
  if (spec.contents) {
    // The path inside the backup is derived from the device path, so contents without a filename
    // have nowhere to go.
    if (!spec.filename) throw std::logic_error("SmsDb: an attachment file needs a device path");
    FileSpec file;
    file.domain = "MediaDomain";
    file.relative_path = media_relative_path(*spec.filename);
    file.contents = *spec.contents;
    file.file_id = spec.file_id;
    attachment_files_.push_back(std::move(file));
  }
  return attachment;
}

// Safe to repeat: the first call does the work and later ones return at once. bytes(), file_spec()
// and add_to() all come through here, so each of them ends the writing phase.
void SmsDb::finish() {
  if (bytes_) return;
  exec("COMMIT");
  // Building indexes over the complete tables is cheaper than updating them with each row. ANALYZE
  // follows them because its statistics describe the indexes.
  exec(kIndexes);
  if (options_.schema == SmsSchema::Recent) exec(kIndexesRecent);
  if (options_.analyze) exec("ANALYZE");
  // Comes last: the file is complete only after the commit and the index statements, and setting
  // bytes_ blocks exec.
  bytes_ = read_bytes(path_);
}

// Returns a copy, so a caller may alter the bytes, for instance to damage them, without affecting
// later calls.
Bytes SmsDb::bytes() {
  finish();
  return *bytes_;
}

FileSpec SmsDb::file_spec() {
  finish();
  FileSpec file;
  file.domain = "HomeDomain";
  file.relative_path = "Library/SMS/sms.db";
  file.contents = *bytes_;
  return file;
}

// Appends sms.db and then the attachment files after whatever the spec already lists. The
// collected files are copied, not moved, so one SmsDb can be added to several backups.
void SmsDb::add_to(BackupSpec& spec) {
  spec.files.push_back(file_spec());
  spec.files.insert(spec.files.end(), attachment_files_.begin(), attachment_files_.end());
}

// The spec is taken by value, so the caller's own one does not gain the files. The SmsDb is
// finished by this call and accepts no more rows afterwards.
fs::path write_sms_backup(const fs::path& parent, const std::string& folder_name, SmsDb& sms, BackupSpec spec) {
  sms.add_to(spec);
  return write_backup(parent, folder_name, spec);
}

}  // namespace qv::fixture
