// The Messages page's details panel: every field of the message clicked in
// the conversation.
#include "views/message_details.h"

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <filesystem>

#include "app/app.h"
#include "platform/dialogs.h"
#include "platform/platform.h"
#include "qv/export_.h"
#include "views/backups.h"
#include "views/images.h"
#include "views/messages.h"
#include "views/page_files.h"
#include "widgets/widgets.h"

namespace qv::views::messages {
namespace {

using widgets::TextStyle;

// The weekday and date appear only where the pattern asks for them: Sent gets both, the other date
// rows drop the weekday, and an edit version shows just its time of day. The "-" drops zero
// padding, so a time reads 9:05:03 PM rather than 09:05:03 PM.
constexpr const char* kSentPattern = "%A %b %-d, %Y %-I:%M:%S %p";
constexpr const char* kDatePattern = "%b %-d, %Y %-I:%M:%S %p";
constexpr const char* kVersionTimePattern = "%-I:%M:%S %p";

// The size widgets::button gives a button labelled `text`.
ImVec2 button_size(std::string_view text) {
  // CalcTextSize and GetFontSize both measure with the current font, so both must run before
  // PopFont.
  ImGui::PushFont(widgets::font(TextStyle::Button));
  const std::string_view s = widgets::shown(text, TextStyle::Button);
  const ImVec2 size = ImGui::CalcTextSize(s.data(), s.data() + s.size());
  const float font_size = ImGui::GetFontSize();
  ImGui::PopFont();
  // The padding has to match what widgets::button adds, because callers reserve room from this
  // size before the button is drawn. A text 30 points wide gives a width of 50.
  return ImVec2(size.x + 20.0f, font_size + 10.0f);
}

// The attachment's file in the backup, when the catalogue has it and its
// stored file can be read (and decrypted) without reading it all.
std::optional<ManifestFile> stored_attachment(backup::Backup& backup, const Attachment& attachment) {
  auto entry = qv::messages::find_attachment_file(backup, attachment);
  // The lookup has two levels: the outer one is empty when it failed, the inner one when no record
  // was found. Both count as not stored.
  if (!entry || !*entry) return std::nullopt;
  if (!backup::check_stored_file(backup, **entry)) return std::nullopt;
  return std::move(**entry);
}

void show_attachments_block(const Message& message, app::App& app) {
  widgets::label("Attachments", TextStyle::Small, widgets::kGrey);
  for (size_t i = 0; i < message.attachments.size(); ++i) {
    const Attachment& a = message.attachments[i];
    // Every attachment draws buttons with the same labels. The index in the ID stack keeps them
    // apart, so a click reaches the right row.
    ImGui::PushID(static_cast<int>(i));
    show_details_attachment(a, app);
    ImGui::PopID();
    // A negative count would become a huge number in the unsigned cast, so it is shown as zero.
    const uint64_t size = a.total_bytes > 0 ? static_cast<uint64_t>(a.total_bytes) : 0;
    widgets::label(fmt::format("{}  {}", a.mime_type.value_or(""), backups::format_size(size)), TextStyle::Small,
                   widgets::kGrey);
  }
}

}  // namespace

// Builds the rows in display order; `add` drops a row whose value is empty, so missing fields
// leave no gap. The result is never empty, which show_message_details relies on.
std::vector<DetailRow> detail_rows(const Message& m) {
  std::vector<DetailRow> rows;
  const auto add = [&](std::string key, std::string value) {
    if (!value.empty()) rows.push_back({std::move(key), std::move(value)});
  };
  const auto date = [](const std::optional<Timestamp>& d, const char* pattern) {
    return widgets::format_timestamp(d, pattern);
  };

  add("From", m.is_from_me ? "You" : qv::messages::sender_label(m, "You"));
  if (m.sender) add("Number / address", m.sender->id);
  add("Sent", date(m.date, kSentPattern));
  add("Delivered", date(m.date_delivered, kDatePattern));
  add("Read", date(m.date_read, kDatePattern));
  add("Service", std::string(qv::label(m.service)));
  add("Status", std::string(export_::status_label(m)));
  add("Edited", m.date_edited ? date(m.date_edited, kDatePattern) : "No");
  if (m.date_edited) {
    for (size_t i = 0; i < m.edit_history.size(); ++i) {
      const EditEntry& e = m.edit_history[i];
      // Versions count from 1 in the order of edit_history. An empty text gets a placeholder,
      // since `add` would otherwise drop the row and leave a hole in the numbering.
      add(fmt::format("Version {} ({})", i + 1, date(e.date, kVersionTimePattern)),
          e.text && !e.text->empty() ? *e.text : "(text not recoverable)");
    }
    // The unsent note can follow listed versions; the "no earlier version" note appears only when
    // there are none and no part was unsent.
    if (m.has_unsent_part) {
      add("Unsent part", "iOS removed that text");
    } else if (m.edit_history.empty()) {
      add("Edit history", "iOS recorded an edit but kept no earlier version for this message");
    }
  }
  add("Unsent", date(m.date_retracted, kDatePattern));
  add("Deleted", date(m.deleted_date, kDatePattern));
  add("Current text", m.text.value_or(""));
  add("Reply to", m.thread_originator_guid.value_or(""));
  // Must stay the last row: the panel draws the attachments just before it.
  add("Message id", fmt::format("{}  {}", m.rowid, m.guid));
  return rows;
}

void show_message_details(app::App& app) {
  if (!app.details_message) return;
  const auto found = std::find_if(app.messages.begin(), app.messages.end(),
                                  [&](const Message& m) { return m.rowid == *app.details_message; });
  // A message no longer in the loaded list draws nothing, but its id stays selected.
  if (found == app.messages.end()) return;
  // A copy for the frame: the buttons below act on App while it is drawn.
  const Message message = *found;

  show_details_title_bar(app.details_message);
  widgets::separator();
  // The rows scroll in a child window of their own, so the title bar stays in place.
  ImGui::BeginChild("details-rows", ImVec2(0.0f, 0.0f), false);
  const std::vector<DetailRow> rows = detail_rows(message);
  // Stops one short of the end, leaving the message id to be drawn after the attachments.
  for (size_t i = 0; i + 1 < rows.size(); ++i) widgets::detail_row(rows[i].key, rows[i].value);
  if (!message.attachments.empty()) show_attachments_block(message, app);
  widgets::detail_row(rows.back().key, rows.back().value);
  ImGui::EndChild();
}

void show_details_title_bar(std::optional<int64_t>& details_message) {
  const ImVec2 start = ImGui::GetCursorPos();
  const float row_height = button_size("close").y;
  const float title_height = widgets::style_size(TextStyle::Body);
  // Centres the title on the taller button: a 24 point row and a 16 point title move it down by 4.
  ImGui::SetCursorPosY(start.y + std::max(0.0f, (row_height - title_height) * 0.5f));
  widgets::strong_label("Message details");
  ImGui::SameLine();
  // Undoes that shift, so the button starts at the top of the row.
  ImGui::SetCursorPosY(start.y);
  show_details_close_button(details_message);
}

void show_details_close_button(std::optional<int64_t>& details_message) {
  const float width = button_size("close").x;
  const float right = ImGui::GetCursorPosX() + ImGui::GetContentRegionAvail().x;
  // Right-aligns the button: with the right edge at 300 and a width of 50 it starts at 250. In a
  // narrow panel the maximum keeps it from sliding back over the title.
  ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), right - width));
  if (widgets::button("close")) details_message.reset();
}

void show_details_attachment(const Attachment& attachment, app::App& app) {
  const bool viewable = images::is_image_name(attachment.filename);
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  const ImVec2 save = button_size("Save");
  // Each button costs its width plus the spacing SameLine puts before it. With 300 points free,
  // spacing 8 and two 50 point buttons, the name gets 184.
  float buttons = spacing + save.x;
  if (viewable) buttons += spacing + button_size("View").x;
  const float name_width = std::max(1.0f, ImGui::GetContentRegionAvail().x - buttons);

  // The name on one line, vertically centred on the buttons; a name too
  // long for the room left ends in an ellipsis.
  ImGui::PushFont(widgets::font(TextStyle::Small));
  const std::string_view name = widgets::shown(attachment.filename, TextStyle::Small);
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  // The text below goes straight to the draw list and does not move the cursor. This item takes up
  // its room, so that SameLine places Save after it.
  ImGui::Dummy(ImVec2(name_width, save.y));
  const float font_size = ImGui::GetFontSize();
  const ImVec2 min(pos.x, pos.y + std::max(0.0f, (save.y - font_size) * 0.5f));
  // Clipped to the row, not to the line: an underscore reaches below it.
  const ImVec2 max(pos.x + name_width, pos.y + std::max(save.y, font_size));
  ImGui::PushStyleColor(ImGuiCol_Text, widgets::kTextColour);
  ImGui::RenderTextEllipsis(ImGui::GetWindowDrawList(), min, max, max.x, max.x, name.data(),
                            name.data() + name.size(), nullptr);
  ImGui::PopStyleColor();
  ImGui::PopFont();

  ImGui::SameLine();
  if (widgets::button("Save")) save_attachment(app, attachment);
  if (viewable) {
    ImGui::SameLine();
    if (widgets::button("View")) app.open_image_viewer(attachment);
  }
}

void save_attachment(app::App& app, const Attachment& attachment) {
  std::optional<ManifestFile> entry;
  if (app.loaded_backup) entry = stored_attachment(app.loaded_backup->backup, attachment);
  // Checked before the dialog opens, so nobody picks a place for a file that cannot be read. It
  // also covers having no backup loaded, which makes the later use of loaded_backup valid.
  if (!entry) {
    app.report_failure(fmt::format("{} is not in the backup", attachment.filename));
    return;
  }
  const auto path = platform::save_file(saved_file_name(attachment.filename));
  // A cancelled dialog leaves the status as it was.
  if (!path) return;
  // Streamed from the backup (decrypted on the way): a video of several
  // gigabytes costs a buffer of memory, not its size.
  auto written = backup::extract_file(app.loaded_backup->backup, *entry, *path);
  if (!written) {
    app.report_failure(fmt::format("Save failed: {}", written.error().describe()));
    return;
  }
  app.status = fmt::format("Saved {}", platform::path_to_text(*path));
}

}  // namespace qv::views::messages
