// qv/addressbook.h: the device's contacts, read from an opened backup.
//
// The address book gives two things: the named contacts (for the contacts
// list and its exports) and a lookup from a phone number or e-mail address to
// a person's name, through which conversation participants and calls get
// their names.  It is read from a temporary copy of
// HomeDomain/Library/AddressBook/AddressBook.sqlitedb that is deleted before
// loading returns; the backup itself is only read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qv/backup.h"
#include "qv/error.h"

namespace qv {

// One person of the address book.  The texts are the columns as stored
// (not trimmed); an absent column is empty.
struct Contact {
  std::string first;
  std::string last;
  std::string organization;
  std::vector<std::string> phones;  // as stored, in database order; duplicates stay
  std::vector<std::string> emails;  // the same
  int64_t rowid = 0;                // ABPerson ROWID; never shown
};

// A loaded address book, immutable after loading.  The default value is the
// empty address book: no contacts, and every lookup finds nothing.
struct AddressBook {
  // Every person whose display name is not empty, sorted by compare_contacts.
  std::vector<Contact> contacts;
  // Normalized handle -> person name (first/last, else organization, else
  // nickname).  Keys are never empty; the first person that claims a handle
  // keeps it.
  std::unordered_map<std::string, std::string> names_by_handle;
};

namespace addressbook {

// Loads the address book of `backup`.  A backup without one gives the empty
// address book.  Unreadable rows are skipped.  The temporary copy is removed
// on every way out (except when making the copy itself fails).
// Errors: those of backup::find_file and backup::extract_file (Sqlite, Io,
// FileNotFound, Keybag), Sqlite when the database does not open or a query
// does not prepare.  Callers use the empty address book instead.
[[nodiscard]] Result<AddressBook> load_address_book(backup::Backup& backup);

// The trimmed first and last name joined by one blank (trimmed again), else
// the trimmed organization; possibly empty.
std::string display_name(const Contact& contact);

// The lookup key of a handle: an address with "@" is trimmed and ASCII
// lower-cased; any other keeps only its ASCII digits, the last ten of more
// than ten.  Empty when nothing is left (an empty key never matches).
std::string normalize_handle(std::string_view handle);

// The person name stored for the normalized `handle`, or nothing.  The view
// borrows from `book` and lives as long as it does.
std::optional<std::string_view> name_for_handle(const AddressBook& book, std::string_view handle);

// Whether `a` sorts before `b`: their display names, fully Unicode
// lower-cased, compared bytewise (a prefix sorts first).
bool compare_contacts(const Contact& a, const Contact& b);

// The vCard 3.0 text of one contact (BEGIN, VERSION, N, FN, ORG when not
// empty, one TEL per phone, one EMAIL per address, END), every line ending
// in CR LF, no folding.  Backslash, comma and semicolon get a backslash in
// front and every line break becomes "\n"; phone values get only the line
// break escaping, so a stored number cannot add lines to the card.
std::string to_vcard(const Contact& contact);

}  // namespace addressbook
}  // namespace qv
