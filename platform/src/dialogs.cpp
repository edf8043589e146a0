// dialogs.cpp: dialogs through zenity, the launcher through xdg-open.
//
// zenity runs as a child process rather than GTK inside ours: the program's
// window and event loop belong to GLFW, and a second toolkit's main loop in
// the same process would need to be pumped from our frame loop.  A child
// process blocks the UI thread exactly as a native modal dialog does.
// Both programs are started with posix_spawnp and an argument vector, never
// through a shell, so titles and paths are never interpreted.
#include "platform/dialogs.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

extern char** environ;

namespace qv::platform {
namespace {

// How long the launcher waits for xdg-open's verdict before counting the
// application as started.  Long enough for xdg-open to look up the handler
// and fail, short enough not to hold the frame noticeably.
constexpr std::chrono::milliseconds kLauncherAnswerWait{1500};
std::atomic<std::chrono::milliseconds::rep> g_launcher_answer_wait{kLauncherAnswerWait.count()};

// Runs `argv` and gives its standard output, or nothing when it did not
// start or ended with a non-zero status (zenity's "cancelled").
std::optional<std::string> run_capture(const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

std::optional<std::filesystem::path> path_from_output(std::optional<std::string> out) {
  if (!out) return std::nullopt;
  while (!out->empty() && (out->back() == '\n' || out->back() == '\r')) out->pop_back();
  if (out->empty()) return std::nullopt;
  return std::filesystem::path(*out);
}

class ZenityDialogs : public DialogBackend {
 public:
  std::optional<std::filesystem::path> pick_folder(const std::string& title) override {
    return path_from_output(run_capture({"zenity", "--file-selection", "--directory", "--title=" + title}));
  }
  std::optional<std::filesystem::path> save_file(const std::string& suggested_name) override {
    return path_from_output(
        run_capture({"zenity", "--file-selection", "--save", "--confirm-overwrite", "--filename=" + suggested_name}));
  }
  bool open_path(const std::filesystem::path& path) override {
    reap_ended();
    // Started and left to run: the opened application outlives the call.
    std::vector<std::string> args = {"xdg-open", path.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    // xdg-open says within moments when it finds no application or the one
    // it found does not start (a status other than 0).  Under some desktops
    // it instead waits for the application to end, so one still running
    // after a short while counts as started.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_launcher_answer_wait.load());
    for (;;) {
      int status = 0;
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
      if (done < 0 && errno != EINTR) return true;  // reaped elsewhere: nothing more to learn
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Reaped once it ends, at a later launch, so that no zombie stays for
    // long and no thread waits for it.
    std::lock_guard lock(unreaped_mutex_);
    unreaped_.push_back(pid);
    return true;
  }

 private:
  // Reaps the launchers of earlier calls that have ended since.
  void reap_ended() {
    std::lock_guard lock(unreaped_mutex_);
    std::erase_if(unreaped_, [](pid_t pid) {
      int status = 0;
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      return done == pid || (done < 0 && errno != EINTR);
    });
  }

  std::mutex unreaped_mutex_;
  std::vector<pid_t> unreaped_;  // launchers still running when their call returned
};

std::mutex g_mutex;
std::unique_ptr<DialogBackend> g_backend;

DialogBackend& backend() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_backend) g_backend = std::make_unique<ZenityDialogs>();
  return *g_backend;
}

}  // namespace

std::optional<std::filesystem::path> pick_folder(const std::string& title) { return backend().pick_folder(title); }
std::optional<std::filesystem::path> save_file(const std::string& suggested_name) {
  return backend().save_file(suggested_name);
}
bool open_path(const std::filesystem::path& path) { return backend().open_path(path); }

void set_launcher_answer_wait(std::optional<std::chrono::milliseconds> wait) {
  g_launcher_answer_wait = wait.value_or(kLauncherAnswerWait).count();
}

void set_dialog_backend(std::unique_ptr<DialogBackend> b) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_backend = std::move(b);
}

namespace {
template <typename T>
std::optional<std::filesystem::path> pop_front(std::vector<T>& q) {
  if (q.empty()) return std::nullopt;
  auto v = q.front();
  q.erase(q.begin());
  return v;
}
}  // namespace

std::optional<std::filesystem::path> FakeDialogs::pick_folder(const std::string& title) {
  calls.push_back("pick_folder:" + title);
  return pop_front(folder_answers);
}

std::optional<std::filesystem::path> FakeDialogs::save_file(const std::string& suggested_name) {
  calls.push_back("save_file:" + suggested_name);
  return pop_front(save_answers);
}

bool FakeDialogs::open_path(const std::filesystem::path& path) {
  calls.push_back("open:" + path.string());
  return open_succeeds;
}

}  // namespace qv::platform
