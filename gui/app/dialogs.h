// app/dialogs.h: the contents of the "Backup password" window, the export
// window and the image viewer window.  Each draws its rows from App fields
// and reports what was clicked; App::update opens the windows and acts on
// the clicks right after drawing them.
#pragma once

#include <string>

namespace qv::app {
class App;
}

namespace qv::app::dialogs {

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
