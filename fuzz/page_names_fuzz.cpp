// The names the pages give files, made from texts of a backup with
// arbitrary bytes: the name the save dialogs propose, the viewer's file
// for "Open in default viewer", a single extracted file, a contact's vCard
// file, and the paths of a whole domain's extraction with the names
// beside them that a taken name gives.  No name may leave its folder: each
// is one plain name (a domain's path, plain names below the folder), and
// each is really created there and found there.
//
// The input is cut at 0x1F bytes into fields.  Each field is a name; the
// fields taken two by two are the (relativePath, fileID) rows of a domain.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/folder.h"
#include "fuzz_files.h"
#include "qv/addressbook.h"
#include "qv/messages.h"
#include "qv/unicode.h"
#include "views/contacts.h"
#include "views/extractor.h"
#include "views/images.h"
#include "views/page_files.h"

namespace fs = std::filesystem;

namespace {

using qv::fuzz::work_folder;

[[noreturn]] void fault(const char* what, const std::string& name) {
  std::fprintf(stderr, "page name fault: %s: [%s]\n", what, name.c_str());
  std::abort();
}

// What the folder holds, as names.
std::set<std::string> listing(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

// A name that stays in its folder: one part, not "." or "..", no NUL, no
// separator of either kind, valid UTF-8, at most `most` bytes.  Gathered
// into `names`, which create_all then creates.
void check_plain_name(const char* what, const std::string& name, size_t most, std::set<std::string>& names) {
  if (name.empty() || name == "." || name == "..") fault(what, name);
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) fault(what, name);
  if (!qv::unicode::is_valid_utf8(name) || name.size() > most) fault(what, name);
  names.insert(name);
}

// Creates every name in an empty folder, as the pages write their files:
// the folder must then hold exactly those names, and nothing may appear
// beside it.
void create_all(const std::set<std::string>& names) {
  static const fs::path folder = [] {
    fs::create_directories(work_folder() / "one");
    return work_folder() / "one";
  }();
  static const qv::platform::Folder held = *qv::platform::Folder::open(folder);
  for (const std::string& name : names) {
    if (!qv::views::write_whole_file(held, name, "x")) fault("cannot be created", name);
  }
  if (listing(folder) != names) fault("not found in its folder", "");
  if (listing(work_folder()) != std::set<std::string>{"one"}) fault("written beside its folder", "");
  for (const std::string& name : names) fs::remove(folder / name);
}

// A path of a domain extraction: relative, each part a name below the
// folder (not empty, ".", ".."; no NUL, backslash or colon).
void check_below(const fs::path& relative) {
  const std::string text = relative.string();
  if (relative.empty() || relative.has_root_path() || relative.filename().empty()) fault("domain path", text);
  for (const fs::path& part : relative) {
    const std::string p = part.string();
    if (p.empty() || p == "." || p == ".." || p.find_first_of(std::string_view("\\:\0", 3)) != std::string::npos) {
      fault("domain path part", text);
    }
  }
  const fs::path inside = (work_folder() / relative).lexically_normal();
  const auto [end, _] = std::mismatch(work_folder().begin(), work_folder().end(), inside.begin(), inside.end());
  if (end != work_folder().end()) fault("domain path leaves its folder", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace views = qv::views;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> fields = qv::fuzz::cut_fields(input);

  std::set<std::string> names;
  for (const std::string& f : fields) {
    check_plain_name("saved name", views::saved_file_name(f), 150, names);
    check_plain_name("single file", views::extractor::single_file_name(f), 150, names);
    for (auto format : {views::images::PictureFormat::Jpeg, views::images::PictureFormat::Png,
                        views::images::PictureFormat::Gif, views::images::PictureFormat::Webp}) {
      const std::string name = views::images::viewer_file_name(f, format);
      check_plain_name("viewer file", name, 150, names);
      // The launcher is only ever handed a picture.
      if (!views::images::is_image_name(name)) fault("viewer file without a picture ending", name);
    }
    qv::Contact contact;
    contact.first = f;
    const std::string card = views::contacts::contact_file_name(contact);
    check_plain_name("contact file", card, 154, names);
    if (!card.ends_with(".vcf")) fault("contact file without .vcf", card);
  }
  create_all(names);

  // One domain: each row lands on its relativePath's parts, or, where that
  // name is taken, on a name beside it in the same folder.
  for (size_t i = 0; i < fields.size(); i += 2) {
    const std::string& relative_path = fields[i];
    const std::string file_id = i + 1 < fields.size() ? fields[i + 1] : std::string();
    const auto target = views::extractor::domain_entry_path(relative_path);
    if (!target) continue;
    check_below(*target);
    for (int n : {1, 2}) {
      const fs::path beside =
          target->parent_path() / qv::messages::name_beside(target->filename().string(), file_id, n);
      check_below(beside);
      if (beside.parent_path() != target->parent_path()) fault("beside name in another folder", beside.string());
    }
  }
  return 0;
}
