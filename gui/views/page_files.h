// views/page_files.h: how the pages write the lists they export (contacts,
// recovered messages) into a folder the user picks.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace qv::app {
class App;
}

namespace qv::views {

// Creates or replaces the file at `path` with `text`, written in one piece.
// On failure, the operating system's message (what was written stays).
std::expected<void, std::string> write_whole_file(const std::filesystem::path& path, std::string_view text);

// Asks for a folder with the picker titled `title` and writes the text
// `make_text` gives there as `file_name`, replacing a file of that name.
// App::status becomes `success(full path)`, or "Export failed: {}" with the
// operating system's message.  A cancelled picker does nothing.
void export_text_file(app::App& app, const std::string& title, const std::string& file_name,
                      const std::function<std::string()>& make_text,
                      const std::function<std::string(const std::string& path)>& success);

// Appends `field` in double quotes, each double quote in it doubled.
void append_quoted_field(std::string& out, std::string_view field);

}  // namespace qv::views
