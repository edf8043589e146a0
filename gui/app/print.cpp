// App::print_conversation: the conversation as a page the browser prints.
#include <fmt/format.h>

#include "app/app.h"
#include "platform/dialogs.h"
#include "platform/platform.h"
#include "qv/export_.h"

namespace qv::app {

void App::print_conversation() {
  const BackupInfo* info = selected_backup_info();
  if (info == nullptr || !selected_chat) return;
  auto page = export_::print_conversation(
      info->path, password ? std::optional<std::string_view>(*password) : std::nullopt, *selected_chat, me_label,
      message_query);
  if (!page) {
    report_failure(fmt::format("Print failed: {}", page.error().describe()));
    return;
  }
  if (platform::open_path(*page)) {
    status = "Opened in your browser: use the browser's Print to make a PDF or paper copy.";
  } else {
    // The page is there all the same: say where, so it can be opened by hand.
    report_failure(fmt::format("Could not open your browser: open {} to print it or make a PDF.",
                               platform::path_to_text(*page)));
  }
}

}  // namespace qv::app
