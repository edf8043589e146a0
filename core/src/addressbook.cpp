// addressbook.cpp: reads the device's AddressBook.sqlitedb.
//
// Two tables matter:
//   ABPerson      ROWID, First, Last, Organization, Nickname (optional text)
//   ABMultiValue  record_id -> ABPerson.ROWID, property (3 phone, 4 e-mail),
//                 value (text)
// Everything else in the database (labels, groups, images, search indexes)
// is ignored.  A row whose values are not of these kinds is skipped.
#include "qv/addressbook.h"

#include <sqlite3.h>

#include <algorithm>
#include <numeric>
#include <utility>

#include "qv/unicode.h"
#include "sqlite_util.h"
#include "temp_copy.h"

namespace qv::addressbook {
namespace {

constexpr std::string_view kDomain = "HomeDomain";
constexpr std::string_view kRelativePath = "Library/AddressBook/AddressBook.sqlitedb";
constexpr int64_t kPropertyPhone = 3;

// The first/last rule shared by the display name and the person name.
std::string joined_name(std::string_view first, std::string_view last) {
  std::string joined(unicode::trim(first));
  joined += ' ';
  joined += unicode::trim(last);
  return std::string(unicode::trim(joined));
}

std::string display_name_of(std::string_view first, std::string_view last, std::string_view organization) {
  std::string name = joined_name(first, last);
  if (name.empty()) name = unicode::trim(organization);
  return name;
}

// NULL gives an empty text; any other non-text value makes the row unreadable.
bool read_optional_text(sqlite3_stmt* st, int col, std::string& out) {
  if (sql::is_null(st, col)) {
    out.clear();
    return true;
  }
  auto text = sql::text_column(st, col);
  if (!text) return false;
  out = std::move(*text);
  return true;
}

// vCard 3.0 text escaping.  Phones only get their line breaks escaped: a
// number is written as stored, but must not end the card or add lines.
// U+0000 is left out first, so "\r\0\n" is one line break, as it reads.
std::string escape_value(std::string_view value, bool line_breaks_only) {
  if (value.find('\0') != std::string_view::npos) return escape_value(unicode::without_nul(value), line_breaks_only);
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\r') {
      if (i + 1 < value.size() && value[i + 1] == '\n') ++i;
      out += "\\n";
    } else if (c == '\n') {
      out += "\\n";
    } else if (!line_breaks_only && (c == '\\' || c == ',' || c == ';')) {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string display_name(const Contact& contact) {
  return display_name_of(contact.first, contact.last, contact.organization);
}

std::string normalize_handle(std::string_view handle) {
  const std::string_view trimmed = unicode::trim(handle);
  if (trimmed.find('@') != std::string_view::npos) {
    std::string out(trimmed);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  std::string digits;
  for (char c : trimmed) {
    if (c >= '0' && c <= '9') digits += c;
  }
  // Ten, not eleven: a national number with any country code in front of it
  // must meet the same number written without one.
  if (digits.size() > 10) digits.erase(0, digits.size() - 10);
  return digits;
}

std::optional<std::string_view> name_for_handle(const AddressBook& book, std::string_view handle) {
  if (book.names_by_handle.empty()) return std::nullopt;
  const std::string key = normalize_handle(handle);
  if (key.empty()) return std::nullopt;
  const auto it = book.names_by_handle.find(key);
  if (it == book.names_by_handle.end()) return std::nullopt;
  return std::string_view(it->second);
}

bool compare_contacts(const Contact& a, const Contact& b) {
  return std::string_view(unicode::to_lower(display_name(a))) < std::string_view(unicode::to_lower(display_name(b)));
}

std::string to_vcard(const Contact& contact) {
  std::string out;
  out += "BEGIN:VCARD\r\n";
  out += "VERSION:3.0\r\n";
  out += "N:" + escape_value(contact.last, false) + ";" + escape_value(contact.first, false) + ";;;\r\n";
  out += "FN:" + escape_value(display_name(contact), false) + "\r\n";
  if (!contact.organization.empty()) out += "ORG:" + escape_value(contact.organization, false) + "\r\n";
  for (const auto& phone : contact.phones) out += "TEL;TYPE=VOICE:" + escape_value(phone, true) + "\r\n";
  for (const auto& email : contact.emails) out += "EMAIL:" + escape_value(email, false) + "\r\n";
  out += "END:VCARD\r\n";
  return out;
}

Result<AddressBook> load_address_book(backup::Backup& backup) {
  auto entry = backup::find_file(backup, kDomain, kRelativePath);
  if (!entry) return fail(entry.error());
  if (!*entry) return AddressBook{};

  // Declared before the connection: the connection closes first, then the
  // copy is removed, on every way out.
  auto copy = backup::TempCopy::make(backup, **entry, "quorvel-ab-", ".sqlitedb");
  if (!copy) return fail(copy.error());
  auto db = backup::open_read_only(copy->path());
  if (!db) return fail(db.error());

  std::unordered_map<int64_t, std::string> person_names;
  std::vector<Contact> contacts;  // in ABPerson order
  std::unordered_map<int64_t, size_t> contact_at;

  {
    auto st = sql::prepare(db->handle(), "SELECT ROWID, First, Last, Organization, Nickname FROM ABPerson");
    if (!st) return fail(st.error());
    while (sqlite3_step(*st) == SQLITE_ROW) {
      const auto rowid = sql::int_column(*st, 0);
      Contact c;
      std::string nickname;
      if (!rowid || !read_optional_text(*st, 1, c.first) || !read_optional_text(*st, 2, c.last) ||
          !read_optional_text(*st, 3, c.organization) || !read_optional_text(*st, 4, nickname)) {
        continue;
      }
      c.rowid = *rowid;
      std::string person = display_name(c);
      if (person.empty()) person = unicode::trim(nickname);
      if (!person.empty()) person_names[*rowid] = std::move(person);
      else person_names.erase(*rowid);
      if (auto [it, fresh] = contact_at.try_emplace(*rowid, contacts.size()); fresh) {
        contacts.push_back(std::move(c));
      } else {
        contacts[it->second] = std::move(c);
      }
    }
  }

  AddressBook book;
  {
    auto st = sql::prepare(db->handle(),
                           "SELECT record_id, property, value FROM ABMultiValue "
                           "WHERE property IN (3,4) AND value IS NOT NULL");
    if (!st) return fail(st.error());
    while (sqlite3_step(*st) == SQLITE_ROW) {
      const auto record_id = sql::int_column(*st, 0);
      const auto property = sql::int_column(*st, 1);
      auto value = sql::text_column(*st, 2);
      if (!record_id || !property || !value) continue;
      if (auto it = person_names.find(*record_id); it != person_names.end()) {
        std::string key = normalize_handle(*value);
        // try_emplace: the first person to claim a handle keeps it.
        if (!key.empty()) book.names_by_handle.try_emplace(std::move(key), it->second);
      }
      if (auto it = contact_at.find(*record_id); it != contact_at.end()) {
        auto& c = contacts[it->second];
        auto& list = *property == kPropertyPhone ? c.phones : c.emails;
        list.push_back(std::move(*value));
      }
    }
  }

  // Sort on keys computed once; equal keys keep the database order.
  struct Keyed {
    std::string key;
    Contact contact;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(contacts.size());
  for (auto& c : contacts) {
    std::string name = display_name(c);
    if (name.empty()) continue;
    keyed.push_back({unicode::to_lower(name), std::move(c)});
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const Keyed& a, const Keyed& b) { return std::string_view(a.key) < std::string_view(b.key); });
  book.contacts.reserve(keyed.size());
  for (auto& k : keyed) book.contacts.push_back(std::move(k.contact));
  return book;
}

}  // namespace qv::addressbook
