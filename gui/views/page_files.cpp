// page_files.cpp: the files the pages write, their names and texts (see
// page_files.h).  No toolkit here: the tests and the fuzz targets build
// this file on its own.
#include "views/page_files.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "platform/folder.h"
#include "qv/addressbook.h"
#include "qv/messages.h"
#include "qv/unicode.h"
#include "views/contacts.h"
#include "views/extractor.h"
#include "views/images.h"

namespace qv::views {
namespace {

namespace fs = std::filesystem;

std::string joined(const std::vector<std::string>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out += "; ";
    out += values[i];
  }
  return out;
}

}  // namespace

// ---- Writing ------------------------------------------------------------------

std::expected<void, std::string> write_whole_file(const platform::Folder& folder, const std::string& name,
                                                  std::string_view text) {
  // A reader that stops at U+0000 would lose the rest of its field.
  if (text.find('\0') != std::string_view::npos) return write_whole_file(folder, name, unicode::without_nul(text));
  // Written beside the name and put in its place: a link at the name
  // (planted in the chosen folder, or left there) is refused, and a write
  // that fails leaves the file that was there as it was.
  return platform::write_document(folder, name, text);
}

std::string escape_csv_quotes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out.push_back(c);
    if (c == '"') out.push_back('"');
  }
  return out;
}

void append_quoted_field(std::string& out, std::string_view field) {
  out.push_back('"');
  out += escape_csv_quotes(field);
  out.push_back('"');
}

std::string saved_file_name(std::string_view name) { return qv::messages::sanitize_file_name(name); }

// ---- Contacts -----------------------------------------------------------------

namespace contacts {

std::string contacts_vcard(const std::vector<Contact>& contacts) {
  std::string out;
  for (const Contact& c : contacts) out += addressbook::to_vcard(c);
  return out;
}

std::string contacts_csv(const std::vector<Contact>& contacts) {
  std::string out = "first,last,organization,phones,emails\n";
  for (const Contact& c : contacts) {
    append_quoted_field(out, c.first);
    out.push_back(',');
    append_quoted_field(out, c.last);
    out.push_back(',');
    append_quoted_field(out, c.organization);
    out.push_back(',');
    append_quoted_field(out, joined(c.phones));
    out.push_back(',');
    append_quoted_field(out, joined(c.emails));
    out.push_back('\n');
  }
  return out;
}

std::string contact_file_name(const Contact& contact) {
  return qv::messages::sanitize_file_name(addressbook::display_name(contact)) + ".vcf";
}

}  // namespace contacts

// ---- Extracted files ----------------------------------------------------------

namespace extractor {

std::optional<fs::path> domain_entry_path(std::string_view relative_path) {
  if (relative_path.empty()) return std::nullopt;
  fs::path out;
  size_t start = 0;
  for (;;) {
    const size_t slash = relative_path.find('/', start);
    const std::string_view part = relative_path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part.empty() || part == "." || part == ".." || part.find_first_of(std::string_view("\\:\0", 3)) != part.npos) {
      return std::nullopt;
    }
    out /= std::string(part);
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

std::string single_file_name(std::string_view relative_path) {
  const size_t slash = relative_path.rfind('/');
  return qv::messages::sanitize_file_name(slash == std::string_view::npos ? relative_path
                                                                      : relative_path.substr(slash + 1));
}

}  // namespace extractor

// ---- Pictures -----------------------------------------------------------------

namespace images {
namespace {

constexpr std::array<std::string_view, 5> kPictureEndings{".jpg", ".jpeg", ".png", ".gif", ".webp"};

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The picture ending `name` ends in, as written in it; empty when none.
std::string_view picture_ending(std::string_view name) {
  for (std::string_view ending : kPictureEndings) {
    if (name.size() < ending.size()) continue;
    const std::string_view tail = name.substr(name.size() - ending.size());
    if (std::equal(tail.begin(), tail.end(), ending.begin(), [](char a, char b) { return ascii_lower(a) == b; })) {
      return tail;
    }
  }
  return {};
}

std::string_view ending_of(PictureFormat format) {
  switch (format) {
    case PictureFormat::Jpeg: return ".jpg";
    case PictureFormat::Png: return ".png";
    case PictureFormat::Gif: return ".gif";
    case PictureFormat::Webp: return ".webp";
  }
  return ".jpg";
}

}  // namespace

bool is_image_name(std::string_view name) { return !picture_ending(name).empty(); }

std::string viewer_file_name(std::string_view filename, PictureFormat format) {
  constexpr size_t kMaxNameBytes = 150;  // what sanitize_file_name cuts at
  std::string_view ending = picture_ending(filename);
  std::string_view stem = filename.substr(0, filename.size() - ending.size());
  if (ending.empty()) {
    // Not named as a picture (a ".desktop" the launcher would run, or no
    // ending at all): the whole name is the stem, the real format the ending.
    stem = filename;
    ending = ending_of(format);
  } else if (std::string whole = qv::messages::sanitize_file_name(filename); whole.ends_with(ending)) {
    return whole;  // short enough to keep its ending
  }
  const std::string safe_stem = qv::messages::sanitize_file_name(stem);
  std::string name(unicode::truncate_bytes(safe_stem, kMaxNameBytes - ending.size()));
  name += ending;
  return name;
}

}  // namespace images

}  // namespace qv::views
