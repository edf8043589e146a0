// The Messages page's toolbar row, under the conversation.
//
// Everything here runs inside the frame of the click: the attachment copy
// streams each file from the backup (decrypting it on the way), so even a
// conversation with large videos never holds more than a buffer in memory.
#include "views/messages_toolbar.h"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "app/app.h"
#include "platform/dialogs.h"
#include "platform/platform.h"
#include "views/messages.h"
#include "widgets/widgets.h"

namespace qv::views::messages {
namespace {

constexpr float kSearchWidth = 220.0f;
constexpr const char* kSearchHint = "Search in conversation";

// The narrowest the search field gets: its hint, whole, inside the frame.
float search_least_width() {
  return widgets::text_size(kSearchHint, widgets::style_size(widgets::TextStyle::Body)).x +
         2.0f * ImGui::GetStyle().FramePadding.x;
}

std::string count_text(size_t count) { return fmt::format("{} messages", count); }

float count_width(size_t count) {
  return widgets::text_size(count_text(count), widgets::style_size(widgets::TextStyle::Small)).x;
}

}  // namespace

void show_toolbar_panel(app::App& app) {
  ImGui::BeginGroup();
  show_conversation_toolbar(app);
  ImGui::EndGroup();
}

void show_conversation_toolbar(app::App& app) {
  const bool chosen = app.selected_chat.has_value();
  // In a narrow window the row breaks before a control that would not fit
  // whole, rather than pushing it out of reach.
  if (widgets::button("Export\u2026", chosen)) {
    app.export_all_chats = false;
    app.show_export_dialog = true;
  }
  widgets::same_row_if_room(widgets::button_width("Export all conversations\u2026"));
  if (widgets::button("Export all conversations\u2026")) {
    app.export_all_chats = true;
    app.show_export_dialog = true;
  }
  widgets::same_row_if_room(widgets::button_width("Export attachments"));
  if (widgets::button("Export attachments", chosen)) export_chat_attachments(app);
  widgets::same_row_if_room(widgets::button_width("Print / PDF"));
  if (widgets::button("Print / PDF", chosen)) app.print_conversation();
  const ImGuiStyle& style = ImGui::GetStyle();
  const float count_room = count_width(app.messages.size()) + style.ItemSpacing.x;
  const float least = search_least_width();
  constexpr float kSeparatorWidth = 6.0f;
  // The separator only stands between controls on one row.  The field is
  // never cut below its hint: without room for that and the count beside
  // the buttons, the two start a row of their own.
  if (widgets::same_row_if_room(kSeparatorWidth + style.ItemSpacing.x + least + count_room)) {
    widgets::vertical_separator(kSeparatorWidth);
    ImGui::SameLine();
  }
  // 220 points wide when the row has the room; narrower rather than
  // pushing the count at the row's end out of sight.
  const float width = std::min(kSearchWidth, std::max(least, ImGui::GetContentRegionAvail().x - count_room));
  widgets::input_text("##message-query", &app.message_query, width, 0, kSearchHint);
  ImGui::SameLine();
  show_message_count(app.messages);
}

void show_message_count(std::span<const Message> messages) {
  const std::string text = count_text(messages.size());
  const ImVec2 extent = widgets::text_size(text, widgets::style_size(widgets::TextStyle::Small));
  // At the row's right end, centred on the height of the row's controls.
  const float row_top = ImGui::GetCursorPosY();
  const float row_height = ImGui::GetFrameHeight();
  const float right = ImGui::GetCursorPosX() + ImGui::GetContentRegionAvail().x;
  ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), right - extent.x));
  ImGui::SetCursorPosY(row_top + std::max(0.0f, (row_height - extent.y) * 0.5f));
  widgets::label(text, widgets::TextStyle::Small, widgets::kGrey);
}

void export_chat_attachments(app::App& app) {
  auto folder = platform::pick_folder("Choose a folder for the attachments");
  if (!folder || !app.loaded_backup || !app.selected_chat) return;
  backup::Backup& backup = app.loaded_backup->backup;
  // Opened once: every copy goes into the folder chosen, whatever is done
  // to its path meanwhile.
  auto chosen = platform::Folder::open(*folder, /*create=*/true);
  if (!chosen) {
    const CoreError error =
        CoreError::io(platform::path_to_text(*folder), platform::reason_without_path(*folder, chosen.error()));
    app.report_failure(fmt::format("Export failed: {}", error.describe()));
    return;
  }

  uint64_t copied = 0;
  uint64_t missing = 0;
  // One per click: an attachment sent twice is copied once and counted twice.
  qv::messages::CopyMemory copy_memory;
  for (const Message& message : app.messages) {
    for (const Attachment& attachment : message.attachments) {
      auto entry = qv::messages::find_attachment_file(backup, attachment);
      if (!entry || !*entry) {
        ++missing;
        continue;
      }
      auto written = qv::messages::export_attachment_file(backup, **entry, *chosen, attachment.filename, copy_memory);
      // A copy that cannot be written (a full disk, a folder refused) is
      // no missing attachment: the export stops and says so, and nothing
      // reads as done.
      if (!written) {
        app.report_failure(fmt::format("Export failed: {}", written.error().describe()));
        return;
      }
      if (*written) {
        ++copied;
      } else {
        ++missing;
      }
    }
  }
  app.status = fmt::format("Exported {} attachments from chat {} ({} missing from backup) to {}", copied,
                           *app.selected_chat, missing, platform::path_to_text(*folder));
}

}  // namespace qv::views::messages
