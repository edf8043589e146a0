/*
 * Draws the sidebar from App's fields and acts on clicks as it goes. show lays the parts out from
 * top to bottom: the backup chooser, the folder buttons, the navigation rows in two groups, and
 * the footer, which comes last because it is placed from where the cursor has got to. Choosing a
 * backup goes through App::open_backup, a new folder or a rescan through App::rescan_backups, and
 * a navigation row writes App::section directly.
 */
#include "app/sidebar.h"

#include <imgui.h>

#include <fmt/format.h>

#include <vector>

#include "app/app.h"
#include "platform/dialogs.h"
#include "qv/unicode.h"
#include "widgets/widgets.h"

namespace qv::app::sidebar {

using widgets::TextStyle;

std::string chooser_text(const App& app) {
  if (const BackupInfo* info = app.selected_backup_info()) {
    return fmt::format("{}  ({})", info->device_name, info->is_encrypted ? "encrypted" : "unencrypted");
  }
  return "No backup found";
}

std::string fitted_chooser_text(const App& app, float width, const widgets::Measure& measure) {
  std::string full = chooser_text(app);
  const BackupInfo* info = app.selected_backup_info();
  if (info == nullptr || measure(full) <= width) return full;
  const std::string mark = fmt::format("  ({})", info->is_encrypted ? "encrypted" : "unencrypted");
  // The longest start of the name, in whole characters, that fits with the
  // ellipsis and the mark; blanks before the ellipsis are dropped.
  const std::string_view name = info->device_name;
  // Byte offsets just past each character, so a cut cannot split one: "aéb" in UTF-8 gives 1, 3,
  // 4.
  std::vector<size_t> ends;
  for (size_t i = 0; i < name.size();) {
    unicode::next_code_point(name, i);
    ends.push_back(i);
  }
  // Returned when not even one character fits; it may itself be wider than the room, and show's
  // clip rectangle then cuts it.
  std::string best = "…" + mark;
  size_t lo = 0, hi = ends.size();  // ends[0..lo) known to fit
  while (lo < hi) {
    // Rounded up so that mid is above lo; rounded down, lo = 2 and hi = 3 would give 2 again and
    // loop forever. With five characters of which three fit, mid is 3 (fits), then 4 (does not),
    // and the search ends at 3.
    const size_t mid = (lo + hi + 1) / 2;
    std::string candidate =
        fmt::format("{}…{}", unicode::trim_end(name.substr(0, ends[mid - 1])), mark);
    if (measure(candidate) <= width) {
      best = std::move(candidate);
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return best;
}

void ask_for_backup_folder(App& app) {
  // When the picker gives no folder, the list and the backups stay as they are.
  if (auto folder = platform::pick_folder("Choose a folder that contains iPhone backups")) {
    app.extra_backup_folders.push_back(std::move(*folder));
    app.rescan_backups();
  }
}

std::string backup_row_text(const BackupInfo& info) {
  return fmt::format("{} - {}", info.device_name, widgets::format_timestamp(info.date, "%Y-%m-%d %H:%M"));
}

void title() { widgets::sized_label("Quorvel", 17.0f, widgets::kTextColour, /*strong=*/true); }

// Writes picked on a click and otherwise leaves it alone, so the caller passes it in empty.
void backup_rows(std::span<const BackupInfo> backups, std::optional<size_t> selected,
                 std::optional<size_t>& picked) {
  for (size_t i = 0; i < backups.size(); ++i) {
    // The rows share the ID "row"; the index keeps them apart even when two backups have the same
    // name and date.
    ImGui::PushID(static_cast<int>(i));
    if (widgets::selectable("row", backup_row_text(backups[i]), selected == i)) picked = i;
    ImGui::PopID();
  }
}

void folder_buttons(App& app) {
  if (widgets::button("Rescan")) app.rescan_backups();
  ImGui::SameLine();
  if (widgets::button("Add folder")) ask_for_backup_folder(app);
}

void nav_item(App& app, Section section) {
  ImGui::PushID(static_cast<int>(section));
  // Read before the button moves the cursor, since everything drawn below is placed from it.
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  // ImGui asserts on an invisible button of zero width.
  const float width = std::max(1.0f, ImGui::GetContentRegionAvail().x);
  const bool clicked = ImGui::InvisibleButton("nav", ImVec2(width, 30.0f));
  const bool hovered = ImGui::IsItemHovered();
  ImGui::PopID();
  const bool current = app.section == section;

  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImVec2 max(pos.x + width, pos.y + 30.0f);
  if (current) {
    list->AddRectFilled(pos, max, widgets::kSelectionRow, 6.0f);
  } else if (hovered) {
    list->AddRectFilled(pos, max, widgets::rgb(44, 44, 47), 6.0f);
  }
  const Rgb c = colour(section);
  const ImVec2 badge_min(pos.x + 8.0f, pos.y + 5.0f);
  const ImVec2 badge_max(badge_min.x + 20.0f, badge_min.y + 20.0f);
  list->AddRectFilled(badge_min, badge_max, widgets::rgb(c.r, c.g, c.b), 5.0f);
  const ImVec2 letter_size = widgets::text_size(letter(section), 12.0f);
  // Centred by stepping back half the text size from the badge's middle: a letter 8 wide starts 10
  // - 4 = 6 from the left edge.
  widgets::draw_text(list,
                     ImVec2(badge_min.x + 10.0f - letter_size.x * 0.5f, badge_min.y + 10.0f - letter_size.y * 0.5f),
                     letter(section), 12.0f, widgets::kWhite);
  const ImVec2 label_size = widgets::text_size(label(section), 14.5f);
  widgets::draw_text(list, ImVec2(badge_max.x + 10.0f, pos.y + 15.0f - label_size.y * 0.5f), label(section), 14.5f,
                     current ? widgets::kWhite : widgets::kTextColour);

  // Set after drawing, so the clicked row gets its highlight in the next frame.
  if (clicked) app.section = section;
}

void footer(App&) {
  // Laid out from the bottom edge up: 4 points of space under the label.
  // When the rows already fill the sidebar, it follows them and the
  // sidebar scrolls down to it (the margin below stands for the space).
  const float label_height = widgets::style_size(TextStyle::Small);
  const float bottom = ImGui::GetWindowHeight() - ImGui::GetStyle().WindowPadding.y;
  // With a window 820 high, padding 8 and a label of 12, y is 796: a cursor at 700 jumps down to
  // it, one at 900 stays.
  const float y = bottom - 4.0f - label_height;
  if (ImGui::GetCursorPosY() < y) ImGui::SetCursorPosY(y);
  widgets::label("Quorvel 0.3.1", TextStyle::Small, widgets::kGrey);
}

void show(App& app) {
  title();
  widgets::add_space(8.0f);
  widgets::label("DEVICE", TextStyle::Small, widgets::kGrey);

  // The chooser draws its selected text itself, so a device name is shown
  // as it is (ImGui would cut a label at "##").
  std::optional<size_t> picked;
  const float width = ImGui::GetContentRegionAvail().x;
  const ImVec2 min = ImGui::GetCursorScreenPos();
  ImGui::SetNextItemWidth(width);
  // The font is pushed around the popup too: ImGui ties a pushed font to the
  // window it was pushed in.
  ImGui::PushFont(widgets::font(TextStyle::Button));
  // Taken while the button font is pushed, because the frame height follows the font size.
  const float height = ImGui::GetFrameHeight();
  if (ImGui::BeginCombo("##backup", "")) {
    // No selection becomes the list's size, so the one range check below covers both that and an
    // index beyond the list.
    const size_t selected = app.selected_backup.value_or(app.backups.size());
    backup_rows(app.backups, selected < app.backups.size() ? std::optional<size_t>(selected) : std::nullopt,
                picked);
    ImGui::EndCombo();
  }
  ImGui::PopFont();
  {
    const ImVec2 max(min.x + width, min.y + height);
    const float size = widgets::style_size(TextStyle::Button);
    ImDrawList* list = ImGui::GetWindowDrawList();
    // Stops one frame height short of the right edge, which keeps the text off the combo's square
    // arrow button.
    list->PushClipRect(min, ImVec2(max.x - height, max.y), true);
    const float left = min.x + ImGui::GetStyle().FramePadding.x;
    // The room is what lies between the two paddings: a width of 240, height of 26 and padding of
    // 4 leave 206.
    const std::string text = fitted_chooser_text(app, max.x - height - left - ImGui::GetStyle().FramePadding.x, [size](std::string_view t) {
      return widgets::text_size(t, size).x;
    });
    widgets::draw_text(list, ImVec2(left, min.y + (height - size) * 0.5f), text, size, widgets::kTextColour);
    list->PopClipRect();
  }
  // Done before folder_buttons, which may rescan, so the index still refers to the list the rows
  // were drawn from.
  if (picked) app.open_backup(*picked, std::nullopt);

  folder_buttons(app);
  widgets::add_space(6.0f);
  widgets::label("Connected device: none", TextStyle::Small, widgets::kGrey);
  widgets::add_space(10.0f);
  widgets::separator(6.0f);
  widgets::add_space(6.0f);

  widgets::label("BACKUP DATA", TextStyle::Small, widgets::kGrey);
  // The groups are interleaved in code order (File System lies between Photos and Backup
  // Extractor), hence two filtered passes.
  for (Section s : all_sections()) {
    if (!needs_device(s)) nav_item(app, s);
  }
  widgets::add_space(8.0f);
  widgets::label("DEVICE", TextStyle::Small, widgets::kGrey);
  for (Section s : all_sections()) {
    if (needs_device(s)) nav_item(app, s);
  }
  footer(app);
}

}  // namespace qv::app::sidebar
