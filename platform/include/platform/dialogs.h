// platform/dialogs.h: the native folder picker, the save-file dialog and the
// launcher that opens a file or folder in its default application.
//
// Each dialog blocks the calling (UI) thread until the user answers, like a
// native modal dialog, and gives the chosen path or nothing when cancelled.
// Tests replace the backend with a scripted fake.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::platform {

class DialogBackend {
 public:
  virtual ~DialogBackend() = default;
  virtual std::optional<std::filesystem::path> pick_folder(const std::string& title) = 0;
  virtual std::optional<std::filesystem::path> save_file(const std::string& suggested_name) = 0;
  // Starts the default application for `path`; false when it could not
  // start or the launcher reported a failure.
  virtual bool open_path(const std::filesystem::path& path) = 0;
};

// The folder picker, titled `title`.
std::optional<std::filesystem::path> pick_folder(const std::string& title);
// The save-file dialog, proposing `suggested_name` in the current folder.
std::optional<std::filesystem::path> save_file(const std::string& suggested_name);
// Opens a file or folder with its default application (without a shell);
// false when that application could not be started.  Waits up to a
// second and a half for the launcher's answer.
bool open_path(const std::filesystem::path& path);

// Replaces the backend (nullptr restores the real one).  For tests.
void set_dialog_backend(std::unique_ptr<DialogBackend> backend);

// How long the real backend's open_path waits for the launcher's answer
// (nothing restores the second and a half).  For tests, whose launchers
// must answer whatever the machine's speed.
void set_launcher_answer_wait(std::optional<std::chrono::milliseconds> wait);

// A scripted backend for tests: answers come from the queues in order
// (an empty queue answers "cancelled"), and every call is recorded.
class FakeDialogs : public DialogBackend {
 public:
  std::vector<std::optional<std::filesystem::path>> folder_answers;
  std::vector<std::optional<std::filesystem::path>> save_answers;
  std::vector<std::string> calls;  // "pick_folder:{title}", "save_file:{name}", "open:{path}"
  bool open_succeeds = true;        // what open_path answers

  std::optional<std::filesystem::path> pick_folder(const std::string& title) override;
  std::optional<std::filesystem::path> save_file(const std::string& suggested_name) override;
  bool open_path(const std::filesystem::path& path) override;
};

}  // namespace qv::platform
