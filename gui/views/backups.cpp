#include "views/backups.h"

#include <imgui.h>

#include <fmt/format.h>

#include <algorithm>

#include "app/app.h"
#include "app/sidebar.h"
#include "platform/dialogs.h"
#include "platform/platform.h"
#include "widgets/widgets.h"

namespace qv::views::backups {
namespace {

using widgets::TextStyle;

constexpr float kCardMargin = 12.0f;
constexpr float kCardRounding = 10.0f;
constexpr float kCardGap = 6.0f;
constexpr float kDashboardGap = 8.0f;
constexpr float kButtonPadding = 5.0f;  // widgets::button's vertical inner margin

// The dashboard row is as high as its button.
float dashboard_height() { return widgets::style_size(TextStyle::Button) + 2.0f * kButtonPadding; }

// One card spanning the available width; true when it was clicked.  The
// body is drawn first on the upper layer, so the card's height is known
// when its fill is laid under it; a button over the whole card then takes
// the click.
bool card(const BackupInfo& info, bool chosen) {
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const float width = std::max(1.0f, ImGui::GetContentRegionAvail().x);

  list->ChannelsSplit(2);
  list->ChannelsSetCurrent(1);
  ImGui::PushClipRect(ImVec2(min.x + kCardMargin, min.y), ImVec2(min.x + width - kCardMargin, FLT_MAX), true);
  ImGui::SetCursorScreenPos(ImVec2(min.x + kCardMargin, min.y + kCardMargin));
  ImGui::BeginGroup();
  show_backup_card(info);
  ImGui::EndGroup();
  ImGui::PopClipRect();
  const float height = ImGui::GetItemRectSize().y + 2.0f * kCardMargin;
  list->ChannelsSetCurrent(0);
  list->AddRectFilled(min, ImVec2(min.x + width, min.y + height),
                      chosen ? widgets::kSelectionCard : widgets::kPanelFill, kCardRounding);
  list->ChannelsMerge();

  ImGui::SetCursorScreenPos(min);
  return ImGui::InvisibleButton("card", ImVec2(width, height));
}

}  // namespace

std::string format_size(uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

BackupInfoLines backup_info_lines(const BackupInfo& info) {
  return {
      fmt::format("{}  ({})", info.device_name, info.product_type),
      fmt::format("iOS {}  •  {}  •  {}", info.product_version, info.is_encrypted ? "Encrypted" : "Not encrypted",
                  format_size(info.size)),
      fmt::format("Last backup {}", widgets::format_timestamp(info.date, "%A %b %-d, %Y at %-I:%M %p")),
      platform::path_to_text(info.path),
  };
}

std::string dashboard_counts(int64_t files, size_t conversations) {
  return fmt::format("{} files in manifest  •  {} conversations", files, conversations);
}

void show_backup_info(const BackupInfo& info) {
  const BackupInfoLines lines = backup_info_lines(info);
  widgets::sized_label(lines.title, 16.0f, widgets::kTextColour, /*strong=*/true);
  widgets::label(lines.details, TextStyle::Body, widgets::kGrey);
  widgets::label(lines.date, TextStyle::Small, widgets::kGrey);
  widgets::label(lines.folder, TextStyle::Small, widgets::kGrey);
}

void show_backup_card(const BackupInfo& info) {
  widgets::initials_avatar(info.device_name, 40.0f);
  ImGui::SameLine();
  ImGui::BeginGroup();
  show_backup_info(info);
  ImGui::EndGroup();
}

void show_backup_actions(app::App& app) {
  if (widgets::button("Rescan")) app.rescan_backups();
  ImGui::SameLine();
  if (widgets::button("Add backup folder…")) app::sidebar::ask_for_backup_folder(app);
  ImGui::SameLine();
  if (widgets::button("Back up this device now")) {
    app.status =
        "Creating backups from a connected device arrives with device support (Phase 2). Use the Apple Devices app "
        "or Finder for now.";
  }
}

void show_backup_dashboard(BackupInfo info, std::optional<app::LoadedBackup>& loaded,
                           const std::optional<std::string>& open_error) {
  // Launch failures are not reported: the folder is still shown on the card.
  if (widgets::button("Open backup folder")) platform::open_path(info.path);
  // The texts stand centred on the button's height.
  const float text_offset = (dashboard_height() - widgets::style_size(TextStyle::Body)) * 0.5f;
  auto beside = [&] {
    ImGui::SameLine();
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + text_offset);
  };
  if (loaded) {
    // Counting a large catalogue takes longer than a frame may (5 ms for
    // 300,000 rows), and an open catalogue cannot change: it is counted
    // once per opened backup.  A failed count shows 0 and is asked again.
    if (!loaded->file_count) {
      if (auto files = backup::count_files(loaded->backup)) loaded->file_count = *files;
    }
    beside();
    widgets::label(dashboard_counts(loaded->file_count.value_or(0), loaded->chats.size()), TextStyle::Body,
                   widgets::kGrey);
  }
  if (open_error) {
    beside();
    widgets::label(*open_error, TextStyle::Body, widgets::kErrorColour);
  }
}

void show_backups_page(app::App& app) {
  widgets::section_heading("Backups", "Local iPhone and iPad backups found on this computer");
  show_backup_actions(app);
  widgets::add_space(8.0f);

  if (app.backups.empty()) {
    widgets::empty_state("No backups found", "Looked in the standard Apple Devices, iTunes and Finder backup folders.");
    return;
  }

  // The list leaves room for the dashboard row, so that row always stands
  // in view below it.  A card clicked in this frame when none was chosen
  // brings the row one frame before the list makes room for it.
  const bool dashboard_before = app.selected_backup_info() != nullptr;
  const float reserved = dashboard_before ? kDashboardGap + dashboard_height() : 0.0f;
  const float list_height = std::max(1.0f, ImGui::GetContentRegionAvail().y - reserved);
  std::optional<size_t> picked;
  ImGui::BeginChild("backup-cards", ImVec2(0.0f, list_height), false, ImGuiWindowFlags_NoSavedSettings);
  for (size_t i = 0; i < app.backups.size(); ++i) {
    ImGui::PushID(static_cast<int>(i));
    if (card(app.backups[i], app.selected_backup == i)) picked = i;
    ImGui::PopID();
    widgets::add_space(kCardGap);
  }
  ImGui::EndChild();

  if (picked) app.open_backup(*picked, std::nullopt);

  if (const BackupInfo* chosen = app.selected_backup_info()) {
    widgets::add_space(kDashboardGap);
    ImGui::BeginGroup();
    show_backup_dashboard(*chosen, app.loaded_backup, app.open_error);
    ImGui::EndGroup();
  }
}

}  // namespace qv::views::backups
