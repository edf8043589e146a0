// views/page_files.h: the files the pages write into a folder the user
// picks (the contacts, call and recovered-message lists, extracted and
// saved files): how they are written and the names they are given.
//
// The names come from the backup, so each is made one plain name before
// it meets a folder: none of them can lead outside the folder chosen, nor
// lead a dialog elsewhere.  Their texts never hold U+0000.
//
// Everything but export_text_file is plain text work (no toolkit), for the
// tests and the fuzz targets.  Where the names of particular pages are
// declared: contacts.h (contact_file_name), extractor.h (single_file_name,
// domain_entry_path), images.h (is_image_name, viewer_file_name).
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/folder.h"

namespace qv::app {
class App;
}

namespace qv::views {

// Writes `text` less every U+0000 as the file `name` in `folder`, replacing
// a file of that name: written whole beside it and renamed over it, so a
// failure leaves the file that was there as it was.  On failure, the
// operating system's message.
std::expected<void, std::string> write_whole_file(const platform::Folder& folder, const std::string& name,
                                                  std::string_view text);

// Asks for a folder with the picker titled `title` and writes the text
// `make_text` gives there as `file_name`, replacing a file of that name.
// App::status becomes `success(full path)`, or "Export failed: {}" with the
// operating system's message.  A cancelled picker does nothing.
void export_text_file(app::App& app, const std::string& title, const std::string& file_name,
                      const std::function<std::string()>& make_text,
                      const std::function<std::string(const std::string& path)>& success);

// Every double quote doubled; nothing else changes, no quotes added.
std::string escape_csv_quotes(std::string_view text);

// Appends `field` in double quotes, each double quote in it doubled.
void append_quoted_field(std::string& out, std::string_view field);

// The name the save dialog proposes for an attachment named `name`: its
// sanitized name (messages::sanitize_file_name), one plain name, so that a
// name such as "../../Pictures/x.png" cannot open the dialog in a folder
// the backup chose.
std::string saved_file_name(std::string_view name);

}  // namespace qv::views
