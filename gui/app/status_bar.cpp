#include "app/status_bar.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/app.h"
#include "widgets/widgets.h"

namespace qv::app {

std::optional<ExportStatus> export_status(const App& app) {
  if (!app.export_state) return std::nullopt;
  const ExportState& e = *app.export_state;
  ExportStatus s;
  if (!e.result) {
    s.running = true;
    s.fraction = e.total == 0 ? 0.0f : std::min(1.0f, static_cast<float>(e.current) / static_cast<float>(e.total));
    s.text = fmt::format("Exporting {}/{}: {}", e.current, e.total, e.chat);
    s.colour = widgets::kTextColour;
  } else if (e.result->has_value()) {
    const export_::ExportSummary& sum = **e.result;
    s.text = fmt::format("Export done: {} chats, {} messages, {} attachments", sum.chats, sum.messages,
                         sum.attachments);
    s.colour = widgets::kSuccessColour;
  } else {
    s.text = fmt::format("Export failed: {}", e.result->error());
    s.colour = widgets::kErrorColour;
  }
  return s;
}

namespace {

// The widths the row's two texts may take, out of `shared`, the row less
// its separator and progress bar.  The status text keeps its whole width
// while the export text still fits whole after it, and at least half of
// the room when it does not; the export text has the rest.  Each is cut to
// its width, its whole text shown under the pointer (widgets::cut_label).
struct TextRoom {
  float status = 0.0f;
  float export_text = 0.0f;
};

TextRoom share_row(float shared, float status_width, float export_width) {
  if (status_width + export_width <= shared) return {status_width, export_width};
  const float status = std::min(status_width, std::max(shared - export_width, 0.5f * shared));
  return {status, shared - status};
}

}  // namespace

void status_bar(const App& app) {
  const std::optional<ExportStatus> e = export_status(app);
  const float small = widgets::style_size(widgets::TextStyle::Small);
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  constexpr float kSeparator = 6.0f;
  constexpr float kBarWidth = 200.0f;
  float shared = ImGui::GetContentRegionAvail().x;
  if (e) shared -= kSeparator + 2.0f * spacing + (e->running ? kBarWidth + spacing : 0.0f);
  const TextRoom room = share_row(std::max(0.0f, shared), widgets::text_size(app.status, small).x,
                                  e ? widgets::text_size(e->text, small).x : 0.0f);
  // Labels sit level with the progress bar's middle.
  if (e && e->running) ImGui::AlignTextToFramePadding();
  widgets::cut_label(app.status, widgets::TextStyle::Small, room.status,
                     app.status_is_failure() ? widgets::kErrorColour : widgets::kGrey);
  if (!e) return;
  ImGui::SameLine();
  widgets::vertical_separator(kSeparator, e->running ? 0.0f : small);
  ImGui::SameLine();
  if (e->running) {
    ImGui::PushStyleColor(ImGuiCol_FrameBg, widgets::kPageFill);
    ImGui::PushStyleColor(ImGuiCol_PlotHistogram, ImGui::GetStyleColorVec4(ImGuiCol_TextSelectedBg));
    ImGui::ProgressBar(e->fraction, ImVec2(kBarWidth, ImGui::GetFrameHeight()), "");
    ImGui::PopStyleColor(2);
    ImGui::SameLine();
  }
  widgets::cut_label(e->text, widgets::TextStyle::Small, room.export_text, e->colour);
}

void status_bar_panel(const App& app) { status_bar(app); }

}  // namespace qv::app
