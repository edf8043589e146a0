// The Messages page's toolbar row, under the conversation.
#include "app/app.h"
#include "views/messages.h"
#include "widgets/widgets.h"

namespace qv::views::messages {

// For now it carries the two buttons that open the export window.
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

}  // namespace qv::views::messages
