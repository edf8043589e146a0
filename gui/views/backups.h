// views/backups.h: the Backups page: every backup the program knows, and
// the details of the chosen one.
#pragma once

namespace qv::app {
class App;
}

namespace qv::views::backups {

// The page inside its plain frame.
void show_backups_page(app::App& app);

}  // namespace qv::views::backups
