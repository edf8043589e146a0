// export_print.cpp: one conversation as a page for the browser's print
// command.  The export driver writes it like any HTML export, into a folder
// of the program's own below its private temporary folder: the page and its
// attachment copies hold the conversation in the clear, so they must not sit
// where other users can read them.
#include <fmt/format.h>

#include "platform/platform.h"
#include "qv/export_.h"

namespace qv::export_ {

Result<std::filesystem::path> print_folder() {
  const std::string name = fmt::format("quorvel-print-{}", platform::process_id());
  auto temp = platform::temp_dir();
  if (!temp) return fail(CoreError::io(name, temp.error()));
  auto made = temp->private_folder(name);
  if (!made) return fail(CoreError::io(platform::path_to_text(temp->path_of(name)), made.error()));
  return made->path();
}

Result<std::filesystem::path> print_conversation(const std::filesystem::path& backup_folder,
                                                 std::optional<std::string_view> password, int64_t chat_rowid,
                                                 std::string_view me_label, std::string_view query) {
  auto folder = print_folder();
  if (!folder) return fail(folder.error());

  ExportOptions options;
  options.destination = *folder;
  options.formats = {ExportFormat::Html};
  options.chat_ids = {chat_rowid};
  options.me_label = std::string(me_label);
  // The printout holds what the conversation pane shows for the same search
  // text: taken as typed (blanks count) and matched as the pane does.
  if (!query.empty()) options.query = std::string(query);
  options.search_rule = SearchRule::Pane;
  options.include_attachments = true;
  // A search that leaves nothing still gets its (empty) page: the user asked
  // to print this conversation and sees that nothing matched.
  options.skip_empty_chats = false;

  auto summary = export_conversations(backup_folder, password, options);
  if (!summary) return fail(summary.error());
  for (const auto& file : summary->files) {
    if (file.filename() == "messages.html") return file;
  }
  return fail(CoreError::other("no html produced"));
}

}  // namespace qv::export_
