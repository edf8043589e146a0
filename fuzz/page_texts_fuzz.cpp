// The contacts page's files, contacts.csv, contacts.vcf and one contact's
// vCard, made from address-book texts with arbitrary bytes and written as
// the page writes them.  Each file must read back into the same fields
// less every U+0000 (no file holds one), and a vCard's values can neither
// end their card nor add lines to it.
//
// The input is cut at 0x1F bytes into fields; five make a contact (first,
// last, organization, phones, e-mails), the last two cut again at 0x1E.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_files.h"
#include "qv/addressbook.h"
#include "qv/unicode.h"
#include "views/contacts.h"
#include "views/page_files.h"

namespace fs = std::filesystem;
using qv::unicode::without_nul;

namespace {

using qv::fuzz::lf_breaks;
using qv::fuzz::read_text;
using qv::fuzz::work_folder;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "page text fault: %s\n", what);
  std::abort();
}

std::string joined(const std::vector<std::string>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) out += (i == 0 ? "" : "; ") + values[i];
  return out;
}

// Writes `text` as the page does and gives what the file holds.
std::string written(const std::string& name, const std::string& text) {
  const fs::path path = work_folder() / name;
  static const qv::platform::Folder folder = *qv::platform::Folder::open(work_folder());
  if (!qv::views::write_whole_file(folder, name, text)) fault("cannot write");
  const std::string back = read_text(path);
  if (back.find('\0') != std::string::npos) fault("U+0000 written");
  return back;
}

// contacts.csv: an unquoted header line, then lines of fields each in
// double quotes with inner quotes doubled (line breaks stay inside them).
void check_csv(const std::vector<qv::Contact>& contacts) {
  const std::string file = written("contacts.csv", qv::views::contacts::contacts_csv(contacts));
  const std::string header = "first,last,organization,phones,emails\n";
  if (!file.starts_with(header)) fault("csv: header");
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  size_t i = header.size();
  while (i < file.size()) {
    if (file[i] != '"') fault("csv: field not quoted");
    std::string field;
    for (++i;; ++i) {
      if (i >= file.size()) fault("csv: quote not closed");
      if (file[i] != '"') {
        field += file[i];
      } else if (i + 1 < file.size() && file[i + 1] == '"') {
        field += '"';
        ++i;
      } else {
        ++i;
        break;
      }
    }
    row.push_back(std::move(field));
    if (i >= file.size()) fault("csv: line not ended");
    if (file[i] == ',') {
      ++i;
    } else if (file[i] == '\n') {
      ++i;
      rows.push_back(std::move(row));
      row.clear();
    } else {
      fault("csv: text after a field");
    }
  }
  if (rows.size() != contacts.size()) fault("csv: rows");
  for (size_t r = 0; r < rows.size(); ++r) {
    const qv::Contact& c = contacts[r];
    const std::vector<std::string> expected = {without_nul(c.first), without_nul(c.last),
                                               without_nul(c.organization), without_nul(joined(c.phones)),
                                               without_nul(joined(c.emails))};
    if (rows[r] != expected) fault("csv: does not read back");
  }
}

// A vCard text value back: \\ \, \; and \n undone, parts at unescaped ";".
std::vector<std::string> components(std::string_view v) {
  std::vector<std::string> out(1);
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      const char e = v[++i];
      if (e != 'n' && e != '\\' && e != ',' && e != ';') fault("vcard: unknown escape");
      out.back() += e == 'n' ? '\n' : e;
    } else if (v[i] == ';') {
      out.emplace_back();
    } else if (v[i] == ',') {
      fault("vcard: comma not escaped");
    } else {
      out.back() += v[i];
    }
  }
  return out;
}

// The cards of a vCard file, each checked against its contact.
void check_vcards(const std::string& file, const std::vector<qv::Contact>& contacts) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < file.size();) {
    const size_t end = file.find("\r\n", i);
    if (end == std::string::npos) fault("vcard: line not ended");
    lines.push_back(file.substr(i, end - i));
    if (lines.back().find_first_of("\r\n") != std::string::npos) fault("vcard: line break inside a line");
    i = end + 2;
  }
  size_t l = 0;
  auto next = [&](std::string_view name) -> std::string {
    if (l >= lines.size() || !lines[l].starts_with(name)) fault("vcard: lines out of order");
    return lines[l++].substr(name.size());
  };
  for (const qv::Contact& c : contacts) {
    if (next("BEGIN:") != "VCARD" || next("VERSION:") != "3.0") fault("vcard: card head");
    const std::vector<std::string> n = {lf_breaks(without_nul(c.last)), lf_breaks(without_nul(c.first)), "", "", ""};
    if (components(next("N:")) != n) fault("vcard: N");
    const auto fn = components(next("FN:"));
    if (fn.size() != 1 || lf_breaks(fn[0]) != lf_breaks(without_nul(qv::addressbook::display_name(c)))) {
      fault("vcard: FN");
    }
    if (!c.organization.empty()) {
      const auto org = components(next("ORG:"));
      if (org.size() != 1 || org[0] != lf_breaks(without_nul(c.organization))) fault("vcard: ORG");
    }
    for (const std::string& phone : c.phones) {
      // Written as stored, its line breaks marked.
      std::string stored;
      for (char ch : lf_breaks(without_nul(phone))) stored += ch == '\n' ? std::string("\\n") : std::string(1, ch);
      if (next("TEL;TYPE=VOICE:") != stored) fault("vcard: TEL");
    }
    for (const std::string& email : c.emails) {
      const auto e = components(next("EMAIL:"));
      if (e.size() != 1 || e[0] != lf_breaks(without_nul(email))) fault("vcard: EMAIL");
    }
    if (next("END:") != "VCARD") fault("vcard: card end");
  }
  if (l != lines.size()) fault("vcard: more lines than contacts");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> fields = qv::fuzz::cut_fields(input);
  std::vector<qv::Contact> contacts;
  for (size_t i = 0; i < fields.size(); i += 5) {
    auto field = [&](size_t k) { return i + k < fields.size() ? fields[i + k] : std::string(); };
    qv::Contact c;
    c.first = field(0);
    c.last = field(1);
    c.organization = field(2);
    if (i + 3 < fields.size()) c.phones = qv::fuzz::cut_fields(field(3), '\x1e');
    if (i + 4 < fields.size()) c.emails = qv::fuzz::cut_fields(field(4), '\x1e');
    contacts.push_back(std::move(c));
  }
  check_csv(contacts);
  check_vcards(written("contacts.vcf", qv::views::contacts::contacts_vcard(contacts)), contacts);
  for (const qv::Contact& c : contacts) {
    check_vcards(written(qv::views::contacts::contact_file_name(c), qv::addressbook::to_vcard(c)), {c});
  }
  return 0;
}
