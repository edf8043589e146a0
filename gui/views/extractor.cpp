#include "views/extractor.h"

#include "app/app.h"
#include "widgets/widgets.h"

namespace qv::views::extractor {

void show_extractor_page(app::App& app) {
  widgets::PanelArea area = widgets::current_area();
  widgets::left_panel(area, "extractor-domains", 320.0f, {8, 8, 8, 8}, widgets::kPanelFill,
                      [&] { show_domain_list(app); });
  widgets::bottom_panel(area, "extractor-toolbar", 20.0f, {12, 12, 8, 8}, widgets::kPanelFill,
                        [&] { show_extractor_toolbar(app); });
  widgets::central_panel(area, "extractor-files", {12, 12, 8, 8}, widgets::kPageFill,
                         [&] { show_file_list(app); });
}

void show_domain_list(app::App&) {}
void show_extractor_toolbar(app::App&) {}
void show_file_list(app::App&) {}

}  // namespace qv::views::extractor
