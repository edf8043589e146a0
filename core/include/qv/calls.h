// qv/calls.h: the device's call history, read from an opened backup.
//
// The calls come from a temporary copy of
// HomeDomain/Library/CallHistoryDB/CallHistory.storedata (table ZCALLRECORD),
// deleted before reading returns; each call gets the name the address book
// gives its number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qv/addressbook.h"
#include "qv/backup.h"
#include "qv/error.h"
#include "qv/timestamp.h"

namespace qv {

// One recorded call.
struct CallRecord {
  int64_t rowid = 0;                 // Z_PK; never shown
  std::string address;               // the other party; U+FFFD for bad UTF-8, empty when not text/blob
  std::optional<Timestamp> date;     // absent for 0, NULL or out of range
  double duration = 0;               // seconds; 0 when NULL
  bool originated = false;           // placed by the device
  bool answered = false;
  std::string service_provider;      // as stored; empty when NULL
  int64_t call_type = 0;             // 0 when NULL; never shown
  std::optional<std::string> contact_name;  // the address book's person for `address`
};

namespace calls {

// The calls of `backup`, newest first (rows without a date last).  A backup
// without a call history gives an empty list.  Rows whose values are of the
// wrong kind are skipped, and a database failure while reading ends the list
// with the rows read so far.  The temporary copy is always removed.
// Errors: those of backup::find_file and backup::extract_file (Sqlite, Io,
// FileNotFound, Keybag); Sqlite when the database does not open or has no
// readable ZCALLRECORD table.
[[nodiscard]] Result<std::vector<CallRecord>> read_call_history(backup::Backup& backup, const AddressBook& book);

}  // namespace calls
}  // namespace qv
