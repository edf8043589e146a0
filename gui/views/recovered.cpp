#include "views/recovered.h"

#include "app/app.h"

namespace qv::views::recovered {

void show_recovered_page(app::App&) {}

}  // namespace qv::views::recovered
