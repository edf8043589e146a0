// views/central.h: the central panel: the page of the current section.
#pragma once

namespace qv::app {
class App;
}

namespace qv::views {

// Chooses the page of App::section and gives it its frame: a plain frame
// with a 16-point margin, or the nested panels of the Messages, Contacts and
// Backup Extractor pages.  Pages that need an open backup show "No backup
// loaded" while none is.
void show_central_panel(app::App& app);

}  // namespace qv::views
