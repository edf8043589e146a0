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

void status_bar(const App& app) {
  const std::optional<ExportStatus> e = export_status(app);
  // Labels sit level with the progress bar's middle.
  if (e && e->running) ImGui::AlignTextToFramePadding();
  widgets::label(app.status, widgets::TextStyle::Small,
                 app.status_is_failure() ? widgets::kErrorColour : widgets::kGrey);
  if (!e) return;
  ImGui::SameLine();
  widgets::vertical_separator(6.0f, e->running ? 0.0f : widgets::style_size(widgets::TextStyle::Small));
  ImGui::SameLine();
  if (e->running) {
    ImGui::PushStyleColor(ImGuiCol_FrameBg, widgets::kPageFill);
    ImGui::PushStyleColor(ImGuiCol_PlotHistogram, ImGui::GetStyleColorVec4(ImGuiCol_TextSelectedBg));
    ImGui::ProgressBar(e->fraction, ImVec2(200.0f, ImGui::GetFrameHeight()), "");
    ImGui::PopStyleColor(2);
    ImGui::SameLine();
  }
  widgets::label(e->text, widgets::TextStyle::Small, e->colour);
}

void status_bar_panel(const App& app) { status_bar(app); }

}  // namespace qv::app
