// calls.cpp: reads the device's CallHistory.storedata.
//
// The file is a Core Data store; the calls are the rows of ZCALLRECORD:
//
//   column             accepted values        meaning
//   Z_PK               integer                row key
//   ZADDRESS           anything               other party (text or blob as
//                                             UTF-8; other kinds give "")
//   ZDATE              NULL, integer, real    seconds after 2001-01-01 UTC
//   ZDURATION          NULL, integer, real    seconds
//   ZORIGINATED        NULL, integer          non-zero: placed by the device
//   ZANSWERED          NULL, integer          non-zero: answered
//   ZSERVICE_PROVIDER  NULL, text             e.g. "com.apple.Telephony"
//   ZCALLTYPE          NULL, integer          kind of call
//
// A value of any other kind makes its row unreadable, and the row is skipped.
#include "qv/calls.h"

#include <sqlite3.h>

#include <utility>

#include "qv/unicode.h"
#include "sqlite_util.h"
#include "temp_copy.h"

namespace qv::calls {
namespace {

constexpr std::string_view kDomain = "HomeDomain";
constexpr std::string_view kRelativePath = "Library/CallHistoryDB/CallHistory.storedata";

bool is_number(int type) { return type == SQLITE_INTEGER || type == SQLITE_FLOAT; }

// Bytes of a text or blob value, read without the library converting it.
std::string address_of(sqlite3_stmt* st, int col) {
  const int type = sqlite3_column_type(st, col);
  const void* p = nullptr;
  if (type == SQLITE_TEXT) {
    p = sqlite3_column_text(st, col);
  } else if (type == SQLITE_BLOB) {
    p = sqlite3_column_blob(st, col);
  } else {
    return {};
  }
  const int n = sqlite3_column_bytes(st, col);
  if (p == nullptr || n <= 0) return {};
  return unicode::lossy_utf8(std::string_view(static_cast<const char*>(p), static_cast<size_t>(n)));
}

std::optional<CallRecord> read_row(sqlite3_stmt* st) {
  const int date_type = sqlite3_column_type(st, 2);
  const int duration_type = sqlite3_column_type(st, 3);
  const bool types_ok = sqlite3_column_type(st, 0) == SQLITE_INTEGER &&
                        (date_type == SQLITE_NULL || is_number(date_type)) &&
                        (duration_type == SQLITE_NULL || is_number(duration_type));
  if (!types_ok) return std::nullopt;
  for (int col : {4, 5, 7}) {
    const int type = sqlite3_column_type(st, col);
    if (type != SQLITE_NULL && type != SQLITE_INTEGER) return std::nullopt;
  }
  CallRecord call;
  if (!sql::is_null(st, 6)) {
    auto provider = sql::text_column(st, 6);
    if (!provider) return std::nullopt;
    call.service_provider = std::move(*provider);
  }

  call.rowid = sqlite3_column_int64(st, 0);
  call.address = address_of(st, 1);
  if (date_type != SQLITE_NULL) {
    // Every integer that can be a date is exact as a double.
    const double seconds = date_type == SQLITE_INTEGER ? static_cast<double>(sqlite3_column_int64(st, 2))
                                                       : sqlite3_column_double(st, 2);
    if (seconds != 0) call.date = Timestamp::from_apple_real(seconds);
  }
  if (duration_type == SQLITE_INTEGER) call.duration = static_cast<double>(sqlite3_column_int64(st, 3));
  if (duration_type == SQLITE_FLOAT) call.duration = sqlite3_column_double(st, 3);
  call.originated = sqlite3_column_int64(st, 4) != 0;  // NULL reads as 0
  call.answered = sqlite3_column_int64(st, 5) != 0;
  call.call_type = sqlite3_column_int64(st, 7);
  return call;
}

}  // namespace

Result<std::vector<CallRecord>> read_call_history(backup::Backup& backup, const AddressBook& book) {
  auto entry = backup::find_file(backup, kDomain, kRelativePath);
  if (!entry) return fail(entry.error());
  if (!*entry) return std::vector<CallRecord>{};

  // Declared before the connection: the connection closes first, then the
  // copy is removed, on every way out.
  auto copy = backup::TempCopy::make(backup, **entry, "quorvel-calls-", ".storedata");
  if (!copy) return fail(copy.error());
  auto db = backup::open_read_only(copy->path());
  if (!db) return fail(db.error());

  auto st = sql::prepare(db->handle(),
                         "SELECT Z_PK, ZADDRESS, ZDATE, ZDURATION, ZORIGINATED, ZANSWERED, "
                         "ZSERVICE_PROVIDER, ZCALLTYPE FROM ZCALLRECORD ORDER BY ZDATE DESC");
  if (!st) return fail(st.error());

  std::vector<CallRecord> calls;
  while (sqlite3_step(*st) == SQLITE_ROW) {
    auto call = read_row(*st);
    if (!call) continue;
    if (auto name = addressbook::name_for_handle(book, call->address)) call->contact_name = std::string(*name);
    calls.push_back(std::move(*call));
  }
  return calls;
}

}  // namespace qv::calls
