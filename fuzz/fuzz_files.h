// fuzz_files.h: what the fuzz targets that write real files share.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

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

}  // namespace qv::fuzz
