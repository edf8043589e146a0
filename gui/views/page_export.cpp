// Asking for the folder a page's list goes into and reporting the outcome.
#include <fmt/format.h>

#include "app/app.h"
#include "platform/dialogs.h"
#include "platform/platform.h"
#include "views/page_files.h"

namespace qv::views {

// A cancelled picker returns before anything is opened or made, and leaves the status line as it
// was.
void export_text_file(app::App& app, const std::string& title, const std::string& file_name,
                      const std::function<std::string()>& make_text,
                      const std::function<std::string(const std::string& path)>& success) {
  const auto folder = platform::pick_folder(title);
  if (!folder) return;
  // Used only for the success text; the file itself is written through the opened folder.
  const std::filesystem::path path = *folder / file_name;
  auto chosen = platform::Folder::open(*folder);
  if (!chosen) {
    app.report_failure(fmt::format("Export failed: {}", platform::reason_without_path(*folder, chosen.error())));
    return;
  }
  // `make_text` runs only once the folder is open, so a folder that cannot be opened costs no
  // work.
  if (auto written = write_whole_file(*chosen, file_name, make_text()); !written) {
    app.report_failure(fmt::format("Export failed: {}", written.error()));
    return;
  }
  app.status = success(platform::path_to_text(path));
}

}  // namespace qv::views
