// views/placeholder.h: the page of a section the program does not offer yet.
#pragma once

#include <string_view>

#include "app/section.h"

namespace qv::views {

// The heading, the status line, the section's description and, for the
// sections that need a connected device, what such a connection requires.
// No buttons; it reacts to nothing.
void show_placeholder_page(app::Section section);

// "Needs a connected device" or "Not available in this build yet".
std::string_view placeholder_status(app::Section section);
// What the section will do; empty for sections that have a page of their own.
std::string_view placeholder_description(app::Section section);

}  // namespace qv::views
