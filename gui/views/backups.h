// views/backups.h: the Backups page: every backup the program knows, and
// the details of the chosen one.
#pragma once

#include <cstdint>
#include <string>

namespace qv::app {
class App;
}

namespace qv::views::backups {

// The page inside its plain frame.
void show_backups_page(app::App& app);

// A byte count as people read it, 1024-based: "{} B" below 1 KB, else one
// decimal and the largest unit up to TB that keeps the value under 1024
// ("1.5 KB", "1024.0 KB" for one byte short of 1 MB, "1024.0 TB").
std::string format_size(uint64_t bytes);

}  // namespace qv::views::backups
