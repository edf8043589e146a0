// fuzz_files.h: what the fuzz targets that cut their input into fields,
// write real files and read texts back share.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace qv::fuzz {

// A folder of this process in /dev/shm (or the temporary folder), removed
// when the process ends.
inline const std::filesystem::path& work_folder() {
  static const std::filesystem::path folder = [] {
    namespace fs = std::filesystem;
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    fs::path f = base / ("quorvel-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(f);
    std::atexit([] { std::filesystem::remove_all(work_folder()); });
    return f;
  }();
  return folder;
}

// The bytes of a file, as text.
inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The input cut at every `at` byte (0x1F unless said): the fields of a
// record, the texts of a contact.
inline std::vector<std::string> cut_fields(std::string_view input, char at = '\x1f') {
  std::vector<std::string> fields;
  for (size_t start = 0;;) {
    const size_t cut = input.find(at, start);
    fields.emplace_back(input.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start));
    if (cut == std::string_view::npos) return fields;
    start = cut + 1;
  }
}

// `s` with its line breaks (CR LF, lone CR, LF) as LF, as a vCard reader
// reads them back.
inline std::string lf_breaks(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i] == '\r' ? '\n' : s[i];
  }
  return out;
}

}  // namespace qv::fuzz
