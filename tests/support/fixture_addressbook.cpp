/*
 * Builds SQLite address books and call histories for tests and returns each as file bytes, ready
 * to place in a backup. Each builder opens a scratch database in its own temporary folder, runs a
 * schema, inserts one row per spec with bound values, then commits, closes and reads the file
 * back. The schema must come before the rows, and finish comes last because it closes the
 * connection. A SQLite error while building is thrown as std::runtime_error. Two small helpers
 * wrap finished bytes as HomeDomain files.
 */
#include "fixture_addressbook.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace fs = std::filesystem;

namespace qv::fixture {
namespace {

// The tables of an iOS address book that the readers meet.  The device's
// triggers are left out: they call functions only the device defines.
constexpr const char* kAddressBookSchema = R"sql(
CREATE TABLE ABStore (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, Name TEXT, Type INTEGER,
  ConstraintsPath TEXT, ExternalModificationTag TEXT, ExternalSyncTag TEXT, AccountID INTEGER,
  Enabled INTEGER DEFAULT 1, SyncData BLOB, MeIdentifier INTEGER DEFAULT -1, Capabilities INTEGER DEFAULT 0,
  guid TEXT NOT NULL, UNIQUE(guid));
CREATE TABLE ABPerson (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, First TEXT, Last TEXT, Middle TEXT,
  FirstPhonetic TEXT, MiddlePhonetic TEXT, LastPhonetic TEXT, Organization TEXT, Department TEXT, Note TEXT,
  Kind INTEGER, Birthday TEXT, JobTitle TEXT, Nickname TEXT, Prefix TEXT, Suffix TEXT, FirstSort TEXT,
  LastSort TEXT, CreationDate INTEGER, ModificationDate INTEGER, CompositeNameFallback TEXT,
  ExternalIdentifier TEXT, ExternalModificationTag TEXT, ExternalUUID TEXT, StoreID INTEGER, DisplayName TEXT,
  ExternalRepresentation BLOB, FirstSortSection TEXT, LastSortSection TEXT,
  FirstSortLanguageIndex INTEGER DEFAULT 2147483647, LastSortLanguageIndex INTEGER DEFAULT 2147483647,
  PersonLink INTEGER DEFAULT -1, ImageURI TEXT, IsPreferredName INTEGER DEFAULT 1, guid TEXT NOT NULL,
  ImageType TEXT, ImageHash BLOB, UNIQUE(guid));
CREATE INDEX ABFirstSortIndex on ABPerson(FirstSortLanguageIndex, FirstSortSection, FirstSort);
CREATE INDEX ABLastSortIndex on ABPerson(LastSortLanguageIndex, LastSortSection, LastSort);
CREATE INDEX ABPersonPersonLinkIndex on ABPerson(PersonLink);
CREATE TABLE ABMultiValue (UID INTEGER PRIMARY KEY, record_id INTEGER, property INTEGER, identifier INTEGER,
  label INTEGER, value TEXT, guid TEXT NOT NULL, UNIQUE(guid));
CREATE INDEX ABMultiValueRecordIDIndex on ABMultiValue(record_id);
CREATE INDEX ABMultiValueLabelIndex ON ABMultiValue(label);
CREATE INDEX ABMultiValueGUIDIndex ON ABMultiValue(guid);
CREATE INDEX ABMultiValuePropertyValueIndex ON ABMultiValue(property, value COLLATE NOCASE);
CREATE TABLE ABMultiValueLabel (value TEXT, UNIQUE(value));
INSERT INTO ABMultiValueLabel (value) VALUES ('_$!<Mobile>!$_'), ('_$!<Home>!$_'), ('_$!<Work>!$_');
CREATE TABLE ABPhoneLastFour (multivalue_id INTEGER PRIMARY KEY, value TEXT);
INSERT INTO ABStore (Name, Type, guid) VALUES ('Local', 0, 'LocalSource');
)sql";

// A Core Data store with the call record entity, as the device keeps it.
constexpr const char* kCallHistorySchema = R"sql(
CREATE TABLE IF NOT EXISTS ZCALLRECORD (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZANSWERED INTEGER,
  ZCALL_CATEGORY INTEGER, ZCALLTYPE INTEGER, ZDISCONNECTED_CAUSE INTEGER, ZFACE_TIME_DATA_USAGE INTEGER,
  ZFILTERED_OUT_REASON INTEGER, ZHANDLE_TYPE INTEGER, ZNUMBER_AVAILABILITY INTEGER, ZORIGINATED INTEGER,
  ZREAD INTEGER, ZJUNKCONFIDENCE INTEGER, ZVERIFICATIONSTATUS INTEGER, ZDATE TIMESTAMP, ZDURATION FLOAT,
  ZADDRESS VARCHAR, ZDEVICE_ID VARCHAR, ZISO_COUNTRY_CODE VARCHAR, ZLOCATION VARCHAR, ZNAME VARCHAR,
  ZSERVICE_PROVIDER VARCHAR, ZUNIQUE_ID VARCHAR, ZLOCALPARTICIPANTUUID BLOB,
  ZOUTGOINGLOCALPARTICIPANTUUID BLOB);
CREATE INDEX ZCALLRECORD_ZDATE_INDEX ON ZCALLRECORD (ZDATE);
CREATE TABLE ZHANDLE (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZTYPE INTEGER,
  ZNORMALIZEDVALUE VARCHAR, ZVALUE VARCHAR);
CREATE TABLE Z_PRIMARYKEY (Z_ENT INTEGER PRIMARY KEY, Z_NAME VARCHAR, Z_SUPER INTEGER, Z_MAX INTEGER);
CREATE TABLE Z_METADATA (Z_VERSION INTEGER PRIMARY KEY, Z_UUID VARCHAR(255), Z_PLIST BLOB);
CREATE TABLE Z_MODELCACHE (Z_CONTENT BLOB);
INSERT INTO Z_METADATA VALUES (1, '5E5F5E5F-0000-4000-8000-00000000CA11', NULL);
)sql";

// The same columns without declared types (no affinity: values stay as bound).
constexpr const char* kUntypedCallRecord = R"sql(
CREATE TABLE ZCALLRECORD (Z_PK, Z_ENT, Z_OPT, ZANSWERED, ZCALL_CATEGORY, ZCALLTYPE, ZDISCONNECTED_CAUSE,
  ZFACE_TIME_DATA_USAGE, ZFILTERED_OUT_REASON, ZHANDLE_TYPE, ZNUMBER_AVAILABILITY, ZORIGINATED, ZREAD,
  ZJUNKCONFIDENCE, ZVERIFICATIONSTATUS, ZDATE, ZDURATION, ZADDRESS, ZDEVICE_ID, ZISO_COUNTRY_CODE, ZLOCATION,
  ZNAME, ZSERVICE_PROVIDER, ZUNIQUE_ID, ZLOCALPARTICIPANTUUID, ZOUTGOINGLOCALPARTICIPANTUUID);
)sql";

// OK, DONE and ROW all pass as success, so a caller that must not get a row has to test for that
// itself. With no connection the text comes from the result code alone.
void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    throw std::runtime_error(fmt::format("{}: {}", what, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
  }
}

// Binds by the alternative the variant holds, so int64_t 5 goes in as an integer and "5" as text;
// any later conversion is due to the column's declared type. Text is passed with its length, so
// embedded zero bytes survive, and SQLITE_TRANSIENT makes SQLite take its own copy.
void bind(sqlite3* db, sqlite3_stmt* st, int index, const SqlValue& v) {
  int rc = SQLITE_OK;
  if (std::holds_alternative<SqlNull>(v)) rc = sqlite3_bind_null(st, index);
  else if (const auto* i = std::get_if<int64_t>(&v)) rc = sqlite3_bind_int64(st, index, *i);
  else if (const auto* d = std::get_if<double>(&v)) rc = sqlite3_bind_double(st, index, *d);
  else if (const auto* s = std::get_if<std::string>(&v)) rc = sqlite3_bind_text64(st, index, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  else {
    const auto& b = std::get<Bytes>(v);
    // An empty vector has no data pointer, which would bind NULL.
    rc = b.empty() ? sqlite3_bind_zeroblob(st, index, 0) : sqlite3_bind_blob64(st, index, b.data(), b.size(), SQLITE_TRANSIENT);
  }
  check(rc, db, "bind");
}

// A database built in a scratch folder by `fill`, given as its bytes.
class Scratch {
 public:
  // path_ is built from dir_, so dir_ must stay declared before it.
  Scratch() : path_(dir_ / "scratch.db") {
    check(sqlite3_open(path_.c_str(), &db_), db_, "open");
    exec("PRAGMA synchronous = OFF; BEGIN;");  // one write at the end, not one per row
  }
  // Runs before dir_ is destroyed, so the database is closed before its folder is removed. After
  // finish db_ is null, which sqlite3_close accepts as a no-op.
  ~Scratch() { sqlite3_close(db_); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  void exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      // The message is copied first because SQLite owns the buffer and it is freed before the
      // throw.
      std::string msg = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error("fixture sql: " + msg);
    }
  }

  // Runs `sql` once with these values bound to ?1, ?2, ...
  void run(const char* sql, const std::vector<SqlValue>& values) {
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(db_, sql, -1, &st, nullptr), db_, "prepare");
    // SQLite numbers parameters from 1, so values[0] goes to ?1. A parameter without a value stays
    // NULL; a value without a parameter makes bind throw.
    for (size_t i = 0; i < values.size(); ++i) bind(db_, st, static_cast<int>(i + 1), values[i]);
    const int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    // check accepts SQLITE_ROW, so a row is turned into an error here: run is for statements that
    // return nothing.
    if (rc != SQLITE_DONE) check(rc == SQLITE_ROW ? SQLITE_ERROR : rc, db_, sql);
  }

  int64_t last_rowid() const { return sqlite3_last_insert_rowid(db_); }

  Bytes finish() {
    exec("COMMIT;");
    // Closing after the commit and before the read means the bytes hold the complete database.
    sqlite3_close(db_);
    db_ = nullptr;
    return read_bytes(path_);
  }

 private:
  TempDir dir_;
  fs::path path_;
  sqlite3* db_ = nullptr;
};

SqlValue text(std::string s) { return SqlValue(std::move(s)); }

FileSpec home_domain_file(std::string relative_path, Bytes contents) {
  FileSpec f;
  f.domain = "HomeDomain";
  f.relative_path = std::move(relative_path);
  f.contents = std::move(contents);
  return f;
}

}  // namespace

Bytes address_book_bytes(const std::vector<PersonSpec>& persons, const std::vector<MultiValueSpec>& extra_values) {
  Scratch db;
  db.exec(kAddressBookSchema);
  int64_t guid = 0;
  // Persons and multi-values draw on one counter, which keeps guid unique in both tables and the
  // same for the same input. A first person with one phone and one e-mail takes 1, 2 and 3; the
  // next person gets 4.
  auto next_guid = [&guid] { return text(fmt::format("FIXTURE-{:08X}-0000-4000-8000-AB0000000000", ++guid)); };
  auto add_value = [&](int64_t record_id, const SqlValue& property, const SqlValue& value) {
    // UID is left for SQLite to assign. Label 1 is the rowid of the first label the schema
    // inserts, and e-mails get it too.
    db.run("INSERT INTO ABMultiValue (record_id, property, identifier, label, value, guid) "
           "VALUES (?1, ?2, 0, 1, ?3, ?4)",
           {record_id, property, value, next_guid()});
  };
  for (const auto& p : persons) {
    // A NULL ROWID lets SQLite pick one above the highest used: after an explicit 10 comes 11. A
    // repeated explicit ROWID throws. StoreID 1 is the 'Local' store from the schema.
    db.run("INSERT INTO ABPerson (ROWID, First, Last, Organization, Nickname, Kind, StoreID, CreationDate, "
           "ModificationDate, guid) VALUES (?1, ?2, ?3, ?4, ?5, 0, 1, 700000000, 700000000, ?6)",
           {p.rowid ? SqlValue(*p.rowid) : SqlValue(SqlNull{}), p.first, p.last, p.organization, p.nickname,
            next_guid()});
    // Read before any multi-value is added, since those inserts change the connection's last
    // rowid.
    const int64_t rowid = db.last_rowid();
    for (const auto& phone : p.phones) add_value(rowid, int64_t{3}, text(phone));
    for (const auto& email : p.emails) add_value(rowid, int64_t{4}, text(email));
  }
  // No foreign key ties record_id to ABPerson, so rows for absent persons are accepted.
  for (const auto& v : extra_values) add_value(v.record_id, v.property, v.value);
  return db.finish();
}

Bytes call_history_bytes(const std::vector<CallSpec>& calls, bool declared_types) {
  Scratch db;
  // Must run first: the main schema creates ZCALLRECORD only if it does not exist, so the untyped
  // table stays and still gets its date index.
  if (!declared_types) db.exec(kUntypedCallRecord);
  db.exec(kCallHistorySchema);
  int64_t unique = 0;
  int64_t next_pk = 1;
  for (const auto& c : calls) {
    const SqlValue pk = c.pk ? *c.pk : SqlValue(next_pk);
    // Only integer keys move the counter, and never backwards. Keys given as none, 10, none become
    // 1, 10, 11.
    if (const auto* n = std::get_if<int64_t>(&pk)) next_pk = std::max(next_pk, *n + 1);
    // Z_ENT 2 matches the CallRecord row written to Z_PRIMARYKEY below. Columns not listed stay
    // NULL.
    db.run("INSERT INTO ZCALLRECORD (Z_PK, Z_ENT, Z_OPT, ZANSWERED, ZCALL_CATEGORY, ZCALLTYPE, ZDISCONNECTED_CAUSE, "
           "ZHANDLE_TYPE, ZNUMBER_AVAILABILITY, ZORIGINATED, ZREAD, ZDATE, ZDURATION, ZADDRESS, ZISO_COUNTRY_CODE, "
           "ZSERVICE_PROVIDER, ZUNIQUE_ID) "
           "VALUES (?1, 2, 1, ?2, 1, ?3, 0, 2, 0, ?4, 1, ?5, ?6, ?7, 'us', ?8, ?9)",
           {pk, c.answered, c.call_type, c.originated, c.date,
            c.duration, c.address, c.service_provider,
            text(fmt::format("FIXTURE-{:08X}-0000-4000-8000-CA0000000000", ++unique))});
  }
  // Runs after the inserts so that Z_MAX holds the highest key, 11 for keys 1, 10 and 11. With no
  // calls MAX gives NULL, which IFNULL turns into 0.
  db.run("INSERT INTO Z_PRIMARYKEY VALUES (2, 'CallRecord', 0, (SELECT IFNULL(MAX(Z_PK), 0) FROM ZCALLRECORD))", {});
  return db.finish();
}

FileSpec address_book_file(Bytes contents) {
  return home_domain_file("Library/AddressBook/AddressBook.sqlitedb", std::move(contents));
}

FileSpec call_history_file(Bytes contents) {
  return home_domain_file("Library/CallHistoryDB/CallHistory.storedata", std::move(contents));
}

}  // namespace qv::fixture
