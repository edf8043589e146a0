// Texts from a backup through the text escapers of the exports, HTML
// (pages) and vCard (contacts), with arbitrary bytes.  Each output must read
// back as the text that went in, less U+0000, and no markup or line break
// may get through unescaped.
//
// The input is cut at 0x1F bytes into fields; every field goes through
// each escaper.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_files.h"
#include "qv/addressbook.h"
#include "qv/export_.h"
#include "qv/unicode.h"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "escaper fault: %s\n", what);
  std::abort();
}

void check_html(const std::string& text) {
  const std::string out = qv::export_::escape_html(text);
  std::string back;
  for (size_t i = 0; i < out.size();) {
    const char c = out[i];
    if (c == '<' || c == '>' || c == '"' || c == '\'') fault("html: markup character left");
    if (c != '&') {
      back += c;
      ++i;
      continue;
    }
    const size_t end = out.find(';', i);
    if (end == std::string::npos) fault("html: bare ampersand");
    const std::string entity = out.substr(i, end + 1 - i);
    if (entity == "&amp;") back += '&';
    else if (entity == "&lt;") back += '<';
    else if (entity == "&gt;") back += '>';
    else if (entity == "&quot;") back += '"';
    else if (entity == "&#39;") back += '\'';
    else fault("html: unknown entity");
    i = end + 1;
  }
  if (back != qv::unicode::without_nul(text)) fault("html: does not read back");
}

// A vCard value back from its escaped form, and the value's lines as the
// reader sees them (a line break in a value would start a new line).
std::string unescape_vcard(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    const char n = v[++i];
    out += n == 'n' ? '\n' : n;
  }
  return out;
}

void check_vcard(const std::string& text) {
  qv::Contact c;
  c.organization = text;
  c.phones = {text};
  const std::string card = qv::addressbook::to_vcard(c);
  // Every line ends in CR LF and no value holds a line break of its own.
  std::vector<std::string> lines;
  for (size_t i = 0; i < card.size();) {
    const size_t end = card.find("\r\n", i);
    if (end == std::string::npos) fault("vcard: unterminated line");
    const std::string line = card.substr(i, end - i);
    if (line.find_first_of("\r\n") != std::string::npos) fault("vcard: line break inside a line");
    lines.push_back(line);
    i = end + 2;
  }
  if (lines.front() != "BEGIN:VCARD" || lines.back() != "END:VCARD") fault("vcard: card not closed");
  // U+0000 is left out; CR LF and lone CR read back as LF.
  const std::string normalized = qv::fuzz::lf_breaks(qv::unicode::without_nul(text));
  for (const std::string& line : lines) {
    if (line.starts_with("ORG:") && unescape_vcard(std::string_view(line).substr(4)) != normalized) {
      fault("vcard: organization does not read back");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const std::string& field : qv::fuzz::cut_fields(input)) {
    check_html(field);
    check_vcard(field);
  }
  return 0;
}
