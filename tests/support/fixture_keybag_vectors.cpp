/*
 * Parses password vectors from a text file and rebuilds a keybag from each. read_keybag_vectors
 * decodes the numbers and hex fields into a KeybagVector, and keybag_from_vector writes them out
 * as tag-length-value records in the order make_keybag uses. A vector holds its class key only in
 * wrapped form, next to the password.
 */
#include "fixture_keybag_vectors.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "fixture_crypto.h"

namespace qv::fixture {
namespace {

// Empty parts are kept: "a**b" split at '*' gives "a", "" and "b". Without them a version 9 line,
// whose DPIC and DPSL are empty, would not reach the required seven fields.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  parts.push_back(cur);
  return parts;
}

Bytes from_hex(const std::string& hex) {
  if (hex.size() % 2 != 0) throw std::runtime_error("odd hex length: " + hex);
  Bytes out;
  for (size_t i = 0; i < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace

std::vector<KeybagVector> read_keybag_vectors(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::vector<KeybagVector> out;
  std::string line;
  while (std::getline(in, line)) {
    // getline stops at the line feed, so CRLF files would otherwise leave a carriage return on the
    // last column.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const auto cols = split(line, '\t');
    if (cols.size() < 2) throw std::runtime_error("bad vector line: " + line);
    const auto f = split(cols[0], '*');
    if (f.size() != 7 || f[0] != "$itunes_backup$") throw std::runtime_error("bad vector: " + cols[0]);
    KeybagVector v;
    v.version = static_cast<uint32_t>(std::stoul(f[1]));
    v.wrapped_key = from_hex(f[2]);
    v.iterations = static_cast<uint32_t>(std::stoul(f[3]));
    v.salt = from_hex(f[4]);
    // An empty field stays nullopt, which makes keybag_from_vector leave the record out instead of
    // writing a zero.
    if (!f[5].empty()) v.dp_iterations = static_cast<uint32_t>(std::stoul(f[5]));
    if (!f[6].empty()) v.dp_salt = from_hex(f[6]);
    v.password = cols[1];
    if (cols.size() > 2) v.source = cols[2];
    out.push_back(std::move(v));
  }
  return out;
}

Bytes keybag_from_vector(const KeybagVector& v) {
  Bytes kb;
  auto add = [&kb](const Bytes& rec) { kb.insert(kb.end(), rec.begin(), rec.end()); };
  add(tlv("UUID", Bytes(16, 0x11)));
  add(tlv_u32("VERS", v.version));
  add(tlv_u32("TYPE", 1));
  add(tlv_u32("WRAP", 1));
  add(tlv("SALT", v.salt));
  add(tlv_u32("ITER", v.iterations));
  if (v.dp_salt) add(tlv("DPSL", *v.dp_salt));
  if (v.dp_iterations) add(tlv_u32("DPIC", *v.dp_iterations));
  add(tlv("UUID", Bytes(16, 0x22)));
  add(tlv_u32("CLAS", 1));
  add(tlv_u32("WRAP", 3));
  add(tlv_u32("KTYP", 0));
  add(tlv("WPKY", v.wrapped_key));
  return kb;
}

}  // namespace qv::fixture
