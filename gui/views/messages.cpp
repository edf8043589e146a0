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
// The toolbar row.  For now it carries the two buttons that open the export
// window; the rest of the row comes with the conversation pane.
void show_toolbar_panel(app::App& app) {
  ImGui::BeginGroup();
  if (widgets::button("Export\u2026", app.selected_chat.has_value())) {
    app.export_all_chats = false;
    app.show_export_dialog = true;
  }
  ImGui::SameLine();
  if (widgets::button("Export all conversations\u2026")) {
    app.export_all_chats = true;
    app.show_export_dialog = true;
  }
  ImGui::EndGroup();
}
void show_message_details(app::App&) {}
void show_conversation(app::App&) {}

}  // namespace qv::views::messages
