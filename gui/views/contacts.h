// views/contacts.h: the Contacts page: the address book of the open backup.
//
// The contacts are the address book loaded with the backup; the page reads
// nothing from the backup itself.  Each frame filters every contact by the
// typed text and lays out only the rows in view.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv/addressbook.h"
#include "views/list_cache.h"

namespace qv::app {
class App;
}

namespace qv::views::contacts {

// What the list keeps beside each contact of the address book.
struct ContactTexts {
  std::string name;                         // addressbook::display_name
  std::string lowered_name;                 // the same, lower-cased
  std::vector<std::string> lowered_emails;  // in list order
};

struct ContactsState {
  std::optional<size_t> selected_contact;  // index into AddressBook::contacts
  std::string query;                       // the "Search contacts" text
  ListCache<ContactTexts> texts;           // beside AddressBook::contacts
};

ContactTexts contact_texts(const Contact& contact);

// Whether a contact is listed for `lowered_query` (lower-cased, not
// trimmed; empty lists every contact): its lower-cased display name, one of
// its phone numbers as stored, or one of its lower-cased e-mail addresses
// contains it.
bool filter_contact(const Contact& contact, std::string_view lowered_query);

// contacts.vcf: every contact's vCard, one after the other.
std::string contacts_vcard(const std::vector<Contact>& contacts);
// contacts.csv: the header line and one quoted line per contact.
std::string contacts_csv(const std::vector<Contact>& contacts);
// "{display name}.vcf", made a safe file name.
std::string contact_file_name(const Contact& contact);

// The page's panels: the toolbar across the bottom, the list on the left,
// the chosen contact in the rest.
void show_contacts_page(app::App& app);
void show_contacts_toolbar(app::App& app);
// The export buttons in one row; "Export selected vCard…" only while a
// contact is chosen.
void show_contact_export(app::App& app);
// Ask for a folder, write the file there and report in App::status.
void export_contacts_vcard(app::App& app);
void export_contacts_csv(app::App& app);
void export_contact_vcard(app::App& app);

// The search field, the count and the rows.
void show_contact_list(app::App& app);
// The rows of `shown` (positions in `contacts`) in a scroll area filling
// the rest of the panel; only the rows in view are laid out.  Gives the
// position of the contact clicked in this frame.
std::optional<size_t> show_contact_row(const std::vector<ContactTexts>& texts, const std::vector<size_t>& shown,
                                       std::optional<size_t> selected);
// One row's avatar and name; gives whether the name was clicked.
bool show_contact_row_label(std::string_view name, bool selected);

// The chosen contact, or the empty state.
void show_contact_detail(app::App& app);
void show_contact_header(const Contact& contact);
void show_contact_name(const Contact& contact);
void show_phone_rows(const Contact& contact);
void show_email_rows(const Contact& contact);

}  // namespace qv::views::contacts
