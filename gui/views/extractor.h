// views/extractor.h: the Backup Extractor page: every file of the open
// backup by domain, extracted singly or a domain at a time.
//
// Three panels: the domains with their entry counts on the left (loaded the
// first time the page is drawn after a backup was opened), the toolbar with
// the two extract actions and the file filter at the bottom, and the chosen
// domain's entries in the middle (listed once per click on a domain).  Both
// lists are filtered every frame by lower-cased containment and only the
// rows in view are built.  Everything runs on the UI thread in the frame
// that asks for it.
//
// Extraction writes only below the folder the user chose: a single file
// under its sanitized last name, a domain's files under their relativePath
// split into folders, and never through a link already in that folder.
#pragma once

#include <cfloat>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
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

  // Each domain name and relativePath lower-cased once, when its list is
  // loaded, beside the entry at the same index: the filters compare against
  // these instead of lower-casing every name in every frame.
  std::vector<std::string> domains_lower;
  std::vector<std::string> files_lower;
};

// The page's panels: the domain list on the left, the toolbar below the
// rest, the file list in the middle.  Loads the domain list first when it
// is absent (an empty list when the query fails, not retried).
void show_extractor_page(app::App& app);
void show_domain_list(app::App& app);
void show_domain_rows(app::App& app, const std::vector<size_t>& listed);
void show_extractor_toolbar(app::App& app);
void show_extract_actions(app::App& app);
void show_file_list(app::App& app);
void show_file_rows(app::App& app, const std::vector<size_t>& listed);

// Whether a lower-cased name is listed for a lower-cased query: the query
// is empty or the name contains it.
bool filter_domain(std::string_view query_lower, std::string_view name_lower);
// The indexes of `names_lower` listed for `filter` (lower-cased here, not
// trimmed), in order.
std::vector<size_t> listed_indexes(const std::vector<std::string>& names_lower, std::string_view filter);

// Lists `domain` into the state (an empty list when the listing fails),
// chooses it and clears the chosen file; the filters stay.  What a click on
// a domain row does.
void select_domain(app::App& app, const std::string& domain);

// "{} {}    {}": "[dir] " or six blanks, the relativePath, the size of a
// regular file (flags 1) through format_size.  Given the `width` of the
// row (in points, in the list's monospaced letters), a relativePath too
// long for it is cut in its middle, its last part kept whole where it fits
// (widgets::fit_path_in), and the size stays whole.
std::string file_row_text(const ManifestFile& entry, float width = FLT_MAX);

// Where a domain's entry goes below the chosen folder: its relativePath's
// parts as nested folders.  Nothing (the entry is not written and counts
// as failed) when it is empty or a part is empty, "." or "..", or holds a
// backslash, a colon or a NUL.
std::optional<std::filesystem::path> domain_entry_path(std::string_view relative_path);
// The single file's name: the relativePath after its last "/", sanitized
// ("file" when nothing is left).
std::string single_file_name(std::string_view relative_path);

// The two actions, each asking for a folder first (nothing happens when
// none is chosen) and reporting in App::status.  Neither replaces a file:
// a name that is taken gives the file a name beside it
// (messages::extract_new_file: "{stem}-{8 bytes of its fileID}{.ext}",
// then with "-2", "-3" ... after them).
void extract_file(app::App& app);
void extract_domain(app::App& app);

}  // namespace qv::views::extractor
