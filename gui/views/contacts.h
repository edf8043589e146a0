// views/contacts.h: the Contacts page: the address book of the open backup.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace qv::app {
class App;
}

namespace qv::views::contacts {

struct ContactsState {
  std::optional<size_t> selected_contact;  // index into AddressBook::contacts
  std::string query;                       // the "Search contacts" text
};

// The page's panels: the toolbar across the bottom, the list on the left,
// the chosen contact in the rest.
void show_contacts_page(app::App& app);
void show_contacts_toolbar(app::App& app);
void show_contact_list(app::App& app);
void show_contact_detail(app::App& app);

}  // namespace qv::views::contacts
