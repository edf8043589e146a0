#include "views/backups.h"

#include "app/app.h"

namespace qv::views::backups {

void show_backups_page(app::App&) {}

}  // namespace qv::views::backups
