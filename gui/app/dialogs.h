// app/dialogs.h: the contents of the "Backup password" window, the export
// window and the image viewer window.  Each draws its rows from App fields
// and reports what was clicked; App::update opens the windows and acts on
// the clicks right after drawing them.
#pragma once

#include <imgui.h>

#include <string>

namespace qv::app {
class App;
}

namespace qv::app::dialogs {

// ---- Windows inside the program's window ------------------------------------
//
// A window the program opens stands wholly inside the program's window in
// every frame: when the program's window shrinks, while the window is
// dragged or resized, and when its content grows.  Where it would cross an
// edge it is moved, and where it is larger than the program's window it is
// shrunk to it.

// A window's place and size in screen points.
struct WindowRect {
  ImVec2 pos;
  ImVec2 size;
};

// The edges a drag on a window's resize grip or border moves.
struct MovingEdges {
  bool left = false, right = false, top = false, bottom = false;
};

// `window` no larger than `area` and moved the least that puts it wholly
// inside `area`.
WindowRect inside(WindowRect window, WindowRect area);
// The size a window at `window` takes for the `desired` one, while
// `moving` edges are dragged: no larger than `area`, and no moving edge
// past `area`'s side (the opposite edges stay where they are).
ImVec2 resized_inside(WindowRect window, ImVec2 desired, MovingEdges moving, WindowRect area);

// The area windows are kept in: the program's window.
WindowRect program_area();
// Call right before ImGui::Begin of the window `name` (its whole ImGui
// name, "###" part included), after the caller's own SetNextWindow* calls:
// keeps the window inside program_area() in the frame about to be drawn.
// The first time a window is ever shown it takes the place and size its
// caller asks for (which must lie inside).
void keep_next_window_inside(const char* name);

// ---- Password window ------------------------------------------------------------

struct PasswordSignals {
  bool unlock = false;  // the "Unlock" button, or Enter in the field
  bool cancel = false;
};

// The text, the backup's folder, the masked field (which keeps the
// keyboard), the error in light red and the buttons.
// REQUIRES: app.password_prompt is present.
PasswordSignals password_prompt(App& app);
PasswordSignals password_buttons();

struct ExportSignals {
  bool export_clicked = false;
  bool cancel_clicked = false;
};

// "Export conversation", or "Export all conversations" when exporting all.
std::string export_window_title(const App& app);

// Formats, attachments, date range, the "Only messages matching" box (only
// while the conversation search text is not blank), the own-messages
// label, the destination and the buttons.
ExportSignals export_options(App& app);
void format_checkboxes_html_text(App& app);
void format_checkboxes_csv_json(App& app);
void date_range_fields(App& app);
void me_label_field(App& app);
// The button, then the folder small and grey: a folder too long for the
// room beside the button is cut in its middle (widgets::fit_path_in) and
// shown whole as the tooltip.  The room is what the program's window
// leaves, so the window never grows past it for a folder.
void destination_picker(App& app);
// "Export" is enabled only with a destination and no export running.
ExportSignals export_buttons(const App& app);

// The "Only messages matching" text with the trimmed search text.
std::string only_matching_text(const App& app);

struct ViewerSignals {
  bool save_clicked = false;  // "Save as…"
  bool open_clicked = false;  // "Open in default viewer"
  bool close_clicked = false;
};

// The buttons and, small and grey, the picture's size "{w} x {h} px" (of
// the texture, not of the file).  REQUIRES: app.image_viewer is present.
ViewerSignals image_viewer_toolbar(const App& app);
// The toolbar, then the picture fitted into the space left, in an area that
// scrolls both ways.  REQUIRES: app.image_viewer is present.
ViewerSignals image_viewer(const App& app);

}  // namespace qv::app::dialogs
