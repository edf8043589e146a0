// fixture_export_check.h: runs tests/export_check.py over an export folder,
// so a test reads the written pages and documents with parsers that share
// nothing with the writers (Python's html.parser and json).
//
//   if (!fixture::have_python()) GTEST_SKIP() << "python3 is not installed";
//   const auto r = fixture::run_export_check("html", folder);
//   EXPECT_EQ(r.status, 0) << r.output;
//
// Header only: the script's place comes from QV_SOURCE_DIR, which only the
// test programs define.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace qv::fixture {

// Debian's interpreter when it is there: a version manager's shim on PATH
// can take seconds to start.
inline std::string python_command() {
  return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

inline bool have_python() {
  return std::system((python_command() + " -c 'import html.parser, json, csv' >/dev/null 2>&1").c_str()) == 0;
}

struct ExportCheck {
  int status = -1;     // 0 all well, 1 problems found, anything else: the script did not run
  std::string output;  // one line per problem, or "ok: ..."
};

// `mode` is "html" or "json".
inline ExportCheck run_export_check(const std::string& mode, const std::filesystem::path& root) {
  const std::string command = python_command() + " '" QV_SOURCE_DIR "/tests/export_check.py' " + mode + " '" +
                              root.string() + "' 2>&1";
  ExportCheck result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) result.output.append(buf, n);
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace qv::fixture
