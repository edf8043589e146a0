// file_record.h: the file record of a catalogue row read straight from its
// binary property list, for the plain lists devices write.
//
// libplist builds a tree of some thirty nodes for every record, which is
// most of the time of listing a domain of tens of thousands of files.  The
// records devices write use a small part of the binary format; this reader
// takes exactly that part and gives the record parse_file_record would give
// through libplist.  Anything else (another format, a marker outside that
// part, a duplicate key, a list libplist would refuse or not read whole) it
// leaves to libplist by giving nothing.
#pragma once

#include <optional>
#include <span>

#include "qv/backup.h"

namespace qv::backup {

// The record, or nothing when the bytes are not such a plain list.
// REQUIRES: plist::within_default_limits(blob).
std::optional<FileRecord> read_plain_file_record(std::span<const uint8_t> blob);

// The record through libplist, whatever the bytes.
FileRecord parse_file_record_with_libplist(std::span<const uint8_t> blob);

}  // namespace qv::backup
