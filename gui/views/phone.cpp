#include "views/phone.h"

#include "app/app.h"

namespace qv::views::phone {

void show_phone_page(app::App&) {}

}  // namespace qv::views::phone
