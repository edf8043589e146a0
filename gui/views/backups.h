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

// A byte count as the pages show it, 1024-based: "{n} B" below 1024, else
// one decimal and the largest unit of KB, MB, GB, TB that keeps the value
// below 1024 ("1.5 KB"; TB values may exceed 1024).
std::string format_size(uint64_t bytes);

}  // namespace qv::views::backups
