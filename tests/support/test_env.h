// test_env.h: a scoped environment for tests that read environment
// variables or write temporary files.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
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

// Runs `body` in a forked child process and gives the status the child
// exits with (by std::exit, std::quick_exit or _exit in `body`, or 0 when
// `body` returns); -1 when it did not exit (a signal ended it).
inline int exit_status_in_child(const std::function<void()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `body` in a child process in which a file system of `bytes` (a
// tmpfs: the free space it reports is exact) is mounted on `folder` (an
// empty folder), and gives the text `body` returned; nothing when no file
// system can be mounted here (the child can make no mount namespace of its
// own).  The mount is the child's alone and goes with it.  The child has
// this process's memory as it was at the fork, and ends without running
// its exit handlers, so `body` reports by its text; a child that dies
// gives "child ended with status {}".
inline std::optional<std::string> on_small_disk(const std::filesystem::path& folder, uint64_t bytes,
                                                const std::function<std::string()>& body) {
  constexpr char kNoMount = '\x01';
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child < 0) return "no fork";
  if (child == 0) {
    ::close(pipe_fds[0]);
    const auto write_text = [](int fd, const std::string& text) {
      for (size_t done = 0; done < text.size();) {
        const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
        if (w <= 0) return false;
        done += static_cast<size_t>(w);
      }
      return true;
    };
    const auto write_to = [&](const char* path, const std::string& text) {
      const int fd = ::open(path, O_WRONLY);
      const bool ok = fd >= 0 && write_text(fd, text);
      if (fd >= 0) ::close(fd);
      return ok;
    };
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    bool mounted = ::unshare(CLONE_NEWNS) == 0 ||
                   (::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 && write_to("/proc/self/setgroups", "deny") &&
                    write_to("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
                    write_to("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"));
    // Nothing of the child's mounts may reach the machine's.
    mounted = mounted && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
              ::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                      ("size=" + std::to_string(bytes)).c_str()) == 0;
    write_text(pipe_fds[1], mounted ? body() : std::string(1, kNoMount));
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child ended with status " + std::to_string(status);
  if (text.size() == 1 && text[0] == kNoMount) return std::nullopt;
  return text;
}

// Points the program's private temporary folder into a fresh test folder,
// so a test can check that nothing is left behind.
class ScopedTempRoot {
 public:
  ScopedTempRoot() {
    env_.set("XDG_RUNTIME_DIR", std::nullopt);
    env_.set("TMPDIR", dir_.path().string());
  }
  // The folder the program writes its temporary files into.
  std::filesystem::path program_temp() const { return platform::temp_dir()->path(); }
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
