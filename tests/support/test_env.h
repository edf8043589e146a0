// test_env.h: a scoped environment for tests that read environment
// variables or write temporary files.
#pragma once

#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "fixture.h"
#include "platform/platform.h"

namespace qv::fixture {

// Sets (or unsets, with nullopt) environment variables for its lifetime.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) ::setenv(name.c_str(), old->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    platform::reload_time_zone();
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.count(name)) {
      const char* v = std::getenv(name.c_str());
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
    if (name == "TZ") platform::reload_time_zone();
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Makes every write that would take a file past `bytes` fail with EFBIG
// ("File too large"), as a full disk fails one, for its lifetime (the
// whole process: all threads, all files).  Writes to pipes, such as the
// test's own output, are not limited.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    saved_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, saved_handler_);
  }
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*saved_handler_)(int) = nullptr;
};

// Points the program's private temporary folder into a fresh test folder,
// so a test can check that nothing is left behind.
class ScopedTempRoot {
 public:
  ScopedTempRoot() {
    env_.set("XDG_RUNTIME_DIR", std::nullopt);
    env_.set("TMPDIR", dir_.path().string());
  }
  // The folder the program writes its temporary files into.
  std::filesystem::path program_temp() const { return *platform::temp_dir(); }
  // Names of entries in program_temp().
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(program_temp(), ec)) names.push_back(e.path().filename().string());
    return names;
  }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

}  // namespace qv::fixture
