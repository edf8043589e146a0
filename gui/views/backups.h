// views/backups.h: the Backups page: every backup the program knows, and
// the details of the chosen one.
//
// From the top: the heading, the action row ("Rescan", "Add backup
// folder…", "Back up this device now"), one clickable card per backup in a
// scroll area, and below it the dashboard row of the chosen backup ("Open
// backup folder", the counts of the open backup or the last open error).
// The page keeps no state of its own: everything is drawn from App each
// frame, and a click on a card opens that backup (without a password, so an
// encrypted one always asks).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "qv/backup.h"

namespace qv::app {
class App;
struct LoadedBackup;
}  // namespace qv::app

namespace qv::views::backups {

// The page inside its plain frame.
void show_backups_page(app::App& app);
// The row of the three actions.
void show_backup_actions(app::App& app);
// A card's body: the device's initials, then its text lines.
void show_backup_card(const BackupInfo& info);
// A card's four text lines (backup_info_lines).
void show_backup_info(const BackupInfo& info);
// The row under the list: the folder button, then the open backup's counts
// (the catalogue is counted the first time they are shown) or the last
// open error.
void show_backup_dashboard(BackupInfo info, std::optional<app::LoadedBackup>& loaded,
                           const std::optional<std::string>& open_error);

// A card's text lines, top to bottom:
//   "{device}  ({product type})"
//   "iOS {version}  •  Encrypted|Not encrypted  •  {size}"
//   "Last backup {date as %A %b %-d, %Y at %-I:%M %p, local}" (nothing after "backup " without a date)
//   the folder, bytes that are not UTF-8 shown as U+FFFD
struct BackupInfoLines {
  std::string title;
  std::string details;
  std::string date;
  std::string folder;
};
BackupInfoLines backup_info_lines(const BackupInfo& info);

// "{files} files in manifest  •  {conversations} conversations".
std::string dashboard_counts(int64_t files, size_t conversations);

// 1024-based: "{n} B" below 1 KB, else one decimal and the largest unit up
// to TB that keeps the value below 1024 ("1.5 KB", "1024.0 KB" for
// 1048575 bytes, "1024.0 TB" for 1024^5).
std::string format_size(uint64_t bytes);

}  // namespace qv::views::backups
