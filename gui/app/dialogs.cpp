#include "app/dialogs.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "app/app.h"
#include "platform/dialogs.h"
#include "platform/platform.h"
#include "qv/unicode.h"
#include "widgets/widgets.h"

namespace qv::app::dialogs {

using widgets::TextStyle;

namespace {

// A window whose width follows its content (the export window with a long
// folder) keeps this far from the program window's sides.
constexpr float kContentWindowMargin = 24.0f;

// The grip or border of `window` being dragged now, as the edges it moves.
// ImGui names its corner grips lower-right, lower-left, upper-left,
// upper-right, and its borders by direction.
MovingEdges moving_edges(ImGuiWindow* window) {
  MovingEdges e;
  const ImGuiID active = ImGui::GetActiveID();
  if (window == nullptr || active == 0) return e;
  for (int n = 0; n < 4; ++n) {
    if (active != ImGui::GetWindowResizeCornerID(window, n)) continue;
    e.right = n == 0 || n == 3;
    e.left = !e.right;
    e.bottom = n == 0 || n == 1;
    e.top = !e.bottom;
  }
  e.left = e.left || active == ImGui::GetWindowResizeBorderID(window, ImGuiDir_Left);
  e.right = e.right || active == ImGui::GetWindowResizeBorderID(window, ImGuiDir_Right);
  e.top = e.top || active == ImGui::GetWindowResizeBorderID(window, ImGuiDir_Up);
  e.bottom = e.bottom || active == ImGui::GetWindowResizeBorderID(window, ImGuiDir_Down);
  return e;
}

// ImGui's size constraint, asked in Begin for the size a window takes this
// frame and for each step of a resize drag; its data carries the window's
// ID.
void constrain_size(ImGuiSizeCallbackData* data) {
  const auto id = static_cast<ImGuiID>(reinterpret_cast<uintptr_t>(data->UserData));
  data->DesiredSize = resized_inside({data->Pos, data->CurrentSize}, data->DesiredSize,
                                     moving_edges(ImGui::FindWindowByID(id)), program_area());
}

}  // namespace

// ---- Windows inside the program's window ------------------------------------

WindowRect inside(WindowRect window, WindowRect area) {
  const ImVec2 size(std::min(window.size.x, area.size.x), std::min(window.size.y, area.size.y));
  const ImVec2 pos(std::clamp(window.pos.x, area.pos.x, area.pos.x + area.size.x - size.x),
                   std::clamp(window.pos.y, area.pos.y, area.pos.y + area.size.y - size.y));
  return {pos, size};
}

ImVec2 resized_inside(WindowRect window, ImVec2 desired, MovingEdges moving, WindowRect area) {
  ImVec2 most = area.size;
  if (moving.right) most.x = std::min(most.x, area.pos.x + area.size.x - window.pos.x);
  if (moving.left) most.x = std::min(most.x, window.pos.x + window.size.x - area.pos.x);
  if (moving.bottom) most.y = std::min(most.y, area.pos.y + area.size.y - window.pos.y);
  if (moving.top) most.y = std::min(most.y, window.pos.y + window.size.y - area.pos.y);
  return ImVec2(std::min(desired.x, most.x), std::min(desired.y, most.y));
}

WindowRect program_area() {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  return {vp->WorkPos, vp->WorkSize};
}

void keep_next_window_inside(const char* name) {
  const WindowRect area = program_area();
  const ImGuiID id = ImHashStr(name);
  // The size, every frame and during a resize drag.
  ImGui::SetNextWindowSizeConstraints(ImVec2(0.0f, 0.0f), area.size, constrain_size,
                                      reinterpret_cast<void*>(static_cast<uintptr_t>(id)));
  // The place, for the size the window will have: a window sized to its
  // content takes the size of what it drew last frame.
  std::optional<WindowRect> now;
  if (ImGuiWindow* w = ImGui::FindWindowByID(id)) {
    now = WindowRect{w->Pos, (w->Flags & ImGuiWindowFlags_AlwaysAutoResize) != 0 ? ImGui::CalcWindowNextAutoFitSize(w)
                                                                                   : w->SizeFull};
  } else if (const ImGuiWindowSettings* saved = ImGui::FindWindowSettings(id)) {
    // Not made yet in this run: it will stand where the saved UI state says.
    now = WindowRect{ImVec2(saved->Pos.x, saved->Pos.y), ImVec2(saved->Size.x, saved->Size.y)};
  }
  if (!now) return;
  const WindowRect kept = inside(*now, area);
  if (kept.pos.x != now->pos.x || kept.pos.y != now->pos.y) ImGui::SetNextWindowPos(kept.pos, ImGuiCond_Always);
}

// ---- Password window --------------------------------------------------------

PasswordSignals password_buttons() {
  PasswordSignals s;
  s.unlock = widgets::button("Unlock");
  ImGui::SameLine();
  s.cancel = widgets::button("Cancel");
  return s;
}

PasswordSignals password_prompt(App& app) {
  PasswordPrompt& prompt = *app.password_prompt;
  widgets::label("This backup is encrypted. Enter the backup password to unlock it.");
  widgets::label(platform::path_to_text(prompt.backup_path), TextStyle::Small, widgets::kGrey);
  widgets::add_space(6.0f);

  // A new window (another backup, or after a wrong password) gets a field
  // of its own, so ImGui's edit buffer of the last one is not shown again.
  ImGui::PushID(static_cast<int>(app.password_prompt_serial));
  const bool enter = widgets::input_text("##password", &prompt.input, 300.0f,
                                         ImGuiInputTextFlags_Password | ImGuiInputTextFlags_EnterReturnsTrue);
  // The field keeps the keyboard while the window is shown.  It does not
  // take it back while the pointer is pressed or another widget is held (a
  // button being clicked must keep its click), nor while a popup such as
  // the backup chooser is open (taking the focus would close it).
  if (!ImGui::IsItemActive() && !ImGui::IsAnyItemActive() && !ImGui::IsMouseDown(ImGuiMouseButton_Left) &&
      !ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel)) {
    ImGui::SetKeyboardFocusHere(-1);
  }
  ImGui::PopID();

  if (prompt.error) widgets::label(*prompt.error, TextStyle::Body, widgets::kErrorColour);
  PasswordSignals s = password_buttons();
  s.unlock = s.unlock || enter;
  return s;
}

// ---- Export window ----------------------------------------------------------

std::string export_window_title(const App& app) {
  return app.export_all_chats ? "Export all conversations" : "Export conversation";
}

std::string only_matching_text(const App& app) {
  return fmt::format("Only messages matching \"{}\"", unicode::trim(app.message_query));
}

void format_checkboxes_html_text(App& app) {
  widgets::checkbox("html", "HTML (Messages layout, printable)", &app.export_html);
  ImGui::SameLine();
  widgets::checkbox("text", "Text", &app.export_text);
}

void format_checkboxes_csv_json(App& app) {
  widgets::checkbox("csv", "CSV / Excel", &app.export_csv);
  ImGui::SameLine();
  widgets::checkbox("json", "JSON", &app.export_json);
}

void date_range_fields(App& app) {
  ImGui::AlignTextToFramePadding();
  widgets::label("From");
  ImGui::SameLine();
  widgets::input_text("##from", &app.export_date_from, 110.0f);
  ImGui::SameLine();
  widgets::label("To");
  ImGui::SameLine();
  widgets::input_text("##to", &app.export_date_to, 110.0f);
}

void me_label_field(App& app) {
  ImGui::AlignTextToFramePadding();
  widgets::label("Label for your own messages");
  ImGui::SameLine();
  widgets::input_text("##me", &app.me_label, 120.0f);
}

void destination_picker(App& app) {
  constexpr std::string_view kChoose = "Choose destination folder\u2026";
  if (widgets::button(kChoose)) {
    if (auto folder = platform::pick_folder("Choose the export destination")) app.export_destination = *folder;
  }
  ImGui::SameLine();
  if (!app.export_destination) {
    widgets::label("no folder chosen", TextStyle::Small, widgets::kGrey);
    return;
  }
  const std::string folder = platform::path_to_text(*app.export_destination);
  const ImGuiStyle& style = ImGui::GetStyle();
  const float window_room = program_area().size.x - 2.0f * kContentWindowMargin;
  const float frame = 2.0f * (style.WindowPadding.x + style.WindowBorderSize);
  const float room = window_room - frame - widgets::button_width(kChoose) - style.ItemSpacing.x;
  const widgets::FittedText shown = widgets::fit_path_in(TextStyle::Small, folder, widgets::style_size(TextStyle::Small),
                                                         std::max(1.0f, room), static_cast<char>(std::filesystem::path::preferred_separator));
  widgets::label(shown.text, TextStyle::Small, widgets::kGrey);
  if (shown.text != folder && ImGui::IsItemHovered()) {
    ImGui::BeginTooltip();
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + std::max(1.0f, window_room - frame));
    widgets::label(folder, TextStyle::Small);
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
  }
}

ExportSignals export_buttons(const App& app) {
  const bool running = app.export_state && app.export_state->running();
  ExportSignals s;
  s.export_clicked = widgets::button("Export", app.export_destination.has_value() && !running);
  ImGui::SameLine();
  s.cancel_clicked = widgets::button("Cancel");
  return s;
}

ExportSignals export_options(App& app) {
  widgets::strong_label("Formats");
  format_checkboxes_html_text(app);
  format_checkboxes_csv_json(app);
  widgets::checkbox("attachments", "Include attachments (photos, videos, audio, contacts)",
                    &app.export_include_attachments);
  widgets::add_space(6.0f);
  widgets::strong_label("Date range (optional, YYYY-MM-DD)");
  date_range_fields(app);
  if (!unicode::trim(app.message_query).empty()) {
    widgets::checkbox("matching", only_matching_text(app), &app.export_only_matching);
  }
  me_label_field(app);
  widgets::add_space(6.0f);
  destination_picker(app);
  widgets::add_space(8.0f);
  return export_buttons(app);
}

// ---- Image viewer window -------------------------------------------------------

ViewerSignals image_viewer_toolbar(const App& app) {
  const views::images::Texture& texture = app.image_viewer->texture;
  ViewerSignals s;
  s.save_clicked = widgets::button("Save as\u2026");
  ImGui::SameLine();
  s.open_clicked = widgets::button("Open in default viewer");
  ImGui::SameLine();
  s.close_clicked = widgets::button("Close");
  ImGui::SameLine();
  ImGui::AlignTextToFramePadding();
  widgets::label(fmt::format("{} x {} px", texture.width(), texture.height()), TextStyle::Small, widgets::kGrey);
  return s;
}

ViewerSignals image_viewer(const App& app) {
  const ViewerSignals s = image_viewer_toolbar(app);
  const views::images::Texture& texture = app.image_viewer->texture;
  const ImVec2 size = views::images::viewer_draw_size(texture.width(), texture.height(), ImGui::GetContentRegionAvail());
  ImGui::BeginChild("##picture", ImVec2(0.0f, 0.0f), false, ImGuiWindowFlags_HorizontalScrollbar);
  ImGui::Image(texture.id(), size);
  ImGui::EndChild();
  return s;
}

}  // namespace qv::app::dialogs
