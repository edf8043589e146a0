// fixture_addressbook.h: address books and call histories as a device keeps
// them, for tests, benchmarks and the sample-backup tool.
//
//   using namespace qv::fixture;
//   BackupSpec spec;
//   spec.files = {
//       address_book_file(address_book_bytes({
//           {.first = "Ann", .last = "Lee", .phones = {"+1 (555) 010-0101"}},
//           {.organization = "Apple Inc.", .phones = {"1-800-MY-APPLE"}}})),
//       call_history_file(call_history_bytes({
//           {.address = "5550100101", .date = 7.0e8},
//           {.address = "+44 20 7946 0000", .date = 6.9e8, .originated = 1}})),
//   };
//   auto folder = write_backup(tmp.path(), "b", spec);
//
// AddressBook.sqlitedb gets ABPerson and ABMultiValue with the columns,
// indexes and label table of a real iOS one (without its triggers, which
// call functions only the device has).  CallHistory.storedata is a Core Data
// store: ZCALLRECORD with Core Data's bookkeeping columns, Z_PRIMARYKEY and
// Z_METADATA.  Values are bound as given, so a test can put any kind of
// value (NULL, integer, real, text, blob, invalid UTF-8) into any column.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fixture.h"

namespace qv::fixture {

// One value as stored in a SQLite column.  Text is bound as its bytes
// exactly (invalid UTF-8 stays invalid); Bytes become a blob.
struct SqlNull {};
using SqlValue = std::variant<SqlNull, int64_t, double, std::string, Bytes>;

// One ABPerson row and its phone (property 3) and e-mail (property 4)
// multi-values, stored in this order: phones, then e-mails.
struct PersonSpec {
  SqlValue first = SqlNull{};
  SqlValue last = SqlNull{};
  SqlValue organization = SqlNull{};
  SqlValue nickname = SqlNull{};
  std::vector<std::string> phones = {};
  std::vector<std::string> emails = {};
  std::optional<int64_t> rowid = std::nullopt;  // default: the next ROWID
};

// An ABMultiValue row of any kind (other properties, NULL or blob values,
// rows of persons that do not exist).
struct MultiValueSpec {
  int64_t record_id = 0;
  SqlValue property = int64_t{3};
  SqlValue value = SqlNull{};
};

// The bytes of an AddressBook.sqlitedb with these persons, in this order,
// and then the extra multi-values.
Bytes address_book_bytes(const std::vector<PersonSpec>& persons,
                         const std::vector<MultiValueSpec>& extra_values = {});

// One ZCALLRECORD row.  The defaults make an answered incoming phone call.
struct CallSpec {
  SqlValue address = std::string("+15550100000");
  SqlValue date = 700000000.0;  // seconds after 2001-01-01 UTC
  SqlValue duration = 60.0;
  SqlValue originated = int64_t{0};
  SqlValue answered = int64_t{1};
  SqlValue service_provider = std::string("com.apple.Telephony");
  SqlValue call_type = int64_t{1};
  std::optional<SqlValue> pk = std::nullopt;  // default: the next Z_PK
};

// The bytes of a CallHistory.storedata.  The device declares ZCALLRECORD's
// column types, so SQLite converts some values on the way in (a number in
// ZADDRESS becomes text, an integer ZDURATION a real, a whole real ZDATE an
// integer); with `declared_types` false the columns have none and every
// value is stored as given.
Bytes call_history_bytes(const std::vector<CallSpec>& calls, bool declared_types = true);

// Catalogue entries at the places the readers look:
// HomeDomain Library/AddressBook/AddressBook.sqlitedb and
// HomeDomain Library/CallHistoryDB/CallHistory.storedata.
FileSpec address_book_file(Bytes contents);
FileSpec call_history_file(Bytes contents);

}  // namespace qv::fixture
