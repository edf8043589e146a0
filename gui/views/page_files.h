// views/page_files.h: how the pages write the lists they export (contacts,
// call history, recovered messages) into the folder the user picked.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qv::views {

// Creates or replaces the file at `path` with `text`, written in one piece.
// On failure, the operating system's message (what was written stays).
std::expected<void, std::string> write_whole_file(const std::filesystem::path& path, std::string_view text);

}  // namespace qv::views
