// app/sidebar.h: the left panel: the product title, the backup chooser with
// "Rescan" and "Add folder", the navigation list of the sixteen sections in
// two groups, and the version label at its foot.
//
// It keeps no state of its own: it reads and writes App and calls
// App::open_backup and App::rescan_backups.  Whether the chooser's popup is
// open is ImGui's own memory.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/section.h"
#include "qv/backup.h"
#include "widgets/widgets.h"

namespace qv::app {
class App;
}

namespace qv::app::sidebar {

// The whole sidebar, once per frame.  It scrolls when the window is too
// low to show it whole.
void show(App& app);

void title();
// The chooser popup's rows; a click stores the row's index in `picked`.
void backup_rows(std::span<const BackupInfo> backups, std::optional<size_t> selected, std::optional<size_t>& picked);
void folder_buttons(App& app);
void nav_item(App& app, Section section);
void footer(App& app);

// The chooser's text: "{device}  (encrypted)" / "(unencrypted)" for the
// selected backup, "No backup found" when no valid one is selected.
std::string chooser_text(const App& app);
// The same made to fit `width` as `measure` measures text: a device name
// too long loses its end to "…", so the encryption mark stays whole.
std::string fitted_chooser_text(const App& app, float width, const widgets::Measure& measure);

// Asks for a folder that contains backups ("Choose a folder that contains
// iPhone backups"); a chosen one is added to the search, without a check
// for duplicates, and the backups are found again.  Cancelling changes
// nothing.  The sidebar's "Add folder" and the Backups page use it.
void ask_for_backup_folder(App& app);
// A popup row: "{device} - {date as %Y-%m-%d %H:%M local}".
std::string backup_row_text(const BackupInfo& info);

}  // namespace qv::app::sidebar
