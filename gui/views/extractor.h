// views/extractor.h: the Backup Extractor page: every file of the open
// backup by domain, extracted singly or a domain at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "qv/backup.h"

namespace qv::app {
class App;
}

namespace qv::views::extractor {

struct ExtractorState {
  std::optional<size_t> selected_file;              // index into files
  std::string domain_filter;                        // the "Filter domains" text
  std::vector<ManifestFile> files;                  // the selected domain's entries, by relativePath
  std::string file_filter;                          // the "Filter files" text
  std::optional<std::vector<DomainCount>> domains;  // absent until first shown
  std::optional<std::string> selected_domain;
};

// The page's panels: the domain list on the left, the toolbar below the
// rest, the file list in the middle.
void show_extractor_page(app::App& app);
void show_domain_list(app::App& app);
void show_extractor_toolbar(app::App& app);
void show_file_list(app::App& app);

}  // namespace qv::views::extractor
