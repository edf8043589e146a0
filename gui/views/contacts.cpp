#include "views/contacts.h"

#include "app/app.h"
#include "widgets/widgets.h"

namespace qv::views::contacts {

void show_contacts_page(app::App& app) {
  // The toolbar comes first, so it spans the whole width below the list.
  widgets::PanelArea area = widgets::current_area();
  widgets::bottom_panel(area, "contacts-toolbar", 20.0f, {12, 12, 8, 8}, widgets::kPanelFill,
                        [&] { show_contacts_toolbar(app); });
  widgets::left_panel(area, "contacts-list", 300.0f, {8, 8, 8, 8}, widgets::kPanelFill,
                      [&] { show_contact_list(app); });
  widgets::central_panel(area, "contacts-detail", {16, 16, 12, 12}, widgets::kPageFill,
                         [&] { show_contact_detail(app); });
}

void show_contacts_toolbar(app::App&) {}
void show_contact_list(app::App&) {}
void show_contact_detail(app::App&) {}

}  // namespace qv::views::contacts
