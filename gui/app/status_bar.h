// app/status_bar.h: the bottom panel's row: the last status message and,
// from the first export on, that export's progress or outcome.
#pragma once

#include <imgui.h>

#include <optional>
#include <string>

namespace qv::app {
class App;

// What the export part of the row shows.
struct ExportStatus {
  bool running = false;
  float fraction = 0.0f;  // of the progress bar, while running: current / total, 0..1
  std::string text;       // "Exporting {}/{}: {}", "Export done: ...", "Export failed: {}"
  ImU32 colour = 0;       // the ordinary text colour, green or light red
};

// Nothing before the first export.
std::optional<ExportStatus> export_status(const App& app);

// The bottom panel's content: one row holding status_bar.
void status_bar_panel(const App& app);
// The status text (small, grey; light red while it reports a failure,
// App::status_is_failure), then a separator and the export part.  A text
// too long for its room is cut, and shown whole under the pointer.
void status_bar(const App& app);

}  // namespace qv::app
