#include "views/messages.h"

#include "app/app.h"
#include "widgets/widgets.h"

namespace qv::views::messages {

void show_messages_page(app::App& app) {
  widgets::PanelArea area = widgets::current_area();
  widgets::left_panel(area, "messages-list", 300.0f, {8, 8, 8, 8}, widgets::kPanelFill,
                      [&] { show_conversation_list(app); });
  widgets::bottom_panel(area, "messages-toolbar", 20.0f, {12, 12, 8, 8}, widgets::kPanelFill,
                        [&] { show_toolbar_panel(app); });
  if (app.details_message) {
    widgets::right_panel(area, "messages-details", 320.0f, {12, 12, 10, 10}, widgets::kPanelFill,
                         [&] { show_message_details(app); });
  }
  widgets::central_panel(area, "messages-conversation", {16, 16, 8, 8}, widgets::kPageFill,
                         [&] { show_conversation(app); });
}

void show_conversation_list(app::App&) {}
void show_conversation(app::App&) {}

}  // namespace qv::views::messages
