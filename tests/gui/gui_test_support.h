// gui_test_support.h: the desktop program's App without a window, for the
// GUI tests: a headless ImGui context (fonts built, a display size, no
// renderer) that draws real frames, the pointer and keyboard driven the way
// ImGui's platform backend would drive them, and a test base whose backups
// are found in a fresh home folder.
#pragma once

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "app/app.h"
#include "app/fonts.h"
#include "fixture.h"
#include "fixture_gui.h"
#include "headless_screen.h"
#include "platform/dialogs.h"
#include "test_env.h"

namespace qv::app {

inline constexpr int kEnterKey = 1;

// The headless screen, driven with the pointer and the keyboard.
class Screen : public HeadlessScreen {
 public:
  Screen() { ImGui::GetIO().KeyMap[ImGuiKey_Enter] = kEnterKey; }

  UiFonts& fonts() { return fonts_; }

  // Draws `body` alone in a window of `size` for one frame and gives the
  // text ImGui's log saw (labels and buttons, a line per row, in drawing
  // order; text painted straight onto a draw list is not in it).  The log
  // ends with the window that started it, hence the window of its own.
  std::string text_of(const std::function<void()>& body, ImVec2 size = ImVec2(320, 700)) {
    fonts_.begin_frame();
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(size);
    ImGui::Begin("text-probe", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    ImGui::LogToBuffer();
    body();
    std::string text(GImGui->LogBuffer.c_str());
    ImGui::LogFinish();
    ImGui::End();
    ImGui::Render();
    return text;
  }
  void type(App& app, const char* text) {
    ImGui::GetIO().AddInputCharactersUTF8(text);
    frame(app);
  }
  void press_enter(App& app) {
    ImGui::GetIO().KeysDown[kEnterKey] = true;
    frame(app);
    ImGui::GetIO().KeysDown[kEnterKey] = false;
    frame(app);
  }
  // Moves the pointer to `at`, presses and releases there, and takes it
  // away again (a frame each).
  void click_at(App& app, ImVec2 at) {
    ImGui::GetIO().MousePos = at;
    frame(app);
    press_and_leave(app);
  }
  // Presses and releases where the pointer is, then takes it away.
  void press_and_leave(App& app) {
    ImGuiIO& io = ImGui::GetIO();
    io.MouseDown[0] = true;
    frame(app);
    io.MouseDown[0] = false;
    frame(app);
    io.MousePos = ImVec2(-1, -1);
    frame(app);
  }
  // Clicks the widget whose ImGui ID `id` gives when run inside `window`
  // (Begin appends to a window already drawn in the frame).  The pointer
  // searches the window's area for the spot where ImGui says the widget is
  // hovered, presses and releases there.  False when it is not found.
  bool click(App& app, const char* window, const std::function<ImGuiID()>& id) {
    ImGuiID target = 0;
    ImVec2 min, max;
    {
      ImGui::NewFrame();
      app.update();
      ImGui::Begin(window);
      target = id();
      min = ImGui::GetWindowPos();
      max = ImVec2(min.x + ImGui::GetWindowWidth(), min.y + ImGui::GetWindowHeight());
      ImGui::End();
      ImGui::Render();
    }
    return press_where_hovered(app, target, min, max);
  }
  // The same for a button labelled `label` directly inside a child window
  // (a panel), which cannot be appended to with Begin.
  bool click_in_child(App& app, const std::string& child, const char* label) {
    frame(app);
    ImGuiWindow* w = ImGui::FindWindowByName(child.c_str());
    if (w == nullptr) return false;
    const ImGuiID target = ImHashStr(label, 0, w->ID);
    return press_where_hovered(app, target, w->Pos, ImVec2(w->Pos.x + w->Size.x, w->Pos.y + w->Size.y));
  }
  bool press_where_hovered(App& app, ImGuiID target, ImVec2 min, ImVec2 max) {
    ImGuiIO& io = ImGui::GetIO();
    for (float y = min.y + 2; y < max.y; y += 5) {
      for (float x = min.x + 2; x < max.x; x += 5) {
        io.MousePos = ImVec2(x, y);
        frame(app);
        if (GImGui->HoveredId == target) {
          press_and_leave(app);
          return true;
        }
      }
    }
    io.MousePos = ImVec2(-1, -1);
    return false;
  }
  static std::function<ImGuiID()> label(const char* text) {
    return [text] { return ImGui::GetID(text); };
  }

  // The first window drawn in the last frame whose name holds `part` (a
  // child window's name holds its parent's and its own id, and a parent
  // comes before its children), or nullptr.
  static ImGuiWindow* window_named_like(std::string_view part) {
    for (ImGuiWindow* w : GImGui->Windows) {
      if (w->Active && std::string_view(w->Name).find(part) != std::string_view::npos) return w;
    }
    return nullptr;
  }
  // Presses the widget `target` somewhere in `window`'s area.
  bool press_in(App& app, const ImGuiWindow* window, ImGuiID target) {
    return window != nullptr &&
           press_where_hovered(app, target, window->Pos,
                               ImVec2(window->Pos.x + window->Size.x, window->Pos.y + window->Size.y));
  }

  // Draws frames while `busy` holds (work on another thread, such as an
  // export), with a short pause between them.  False only when it still
  // holds after minutes: that bounds a hang, never a slow machine.
  bool frames_while(App& app, const std::function<bool()>& busy) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (busy()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      frame(app);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // The colour the status line's text is drawn in, in a frame drawn now:
  // that of the status bar's first glyph (0 when it draws none).
  ImU32 status_colour(App& app) {
    frame(app);
    const ImGuiWindow* bar = ImGui::FindWindowByName("##status");
    if (bar == nullptr || !bar->Active) return 0;
    const ImVec2 white = GImGui->DrawListSharedData.TexUvWhitePixel;
    for (const ImDrawVert& v : bar->DrawList->VtxBuffer) {
      if (v.uv.x != white.x || v.uv.y != white.y) return v.col;
    }
    return 0;
  }

  // Whether a window of that title was drawn in the last frame.
  static bool shows(const char* title) {
    const ImGuiWindow* w = ImGui::FindWindowByName(title);
    return w != nullptr && w->Active;
  }
};

// Scripted dialogs (platform::FakeDialogs) for the object's lifetime.
class ScopedFakeDialogs {
 public:
  ScopedFakeDialogs() {
    auto fake = std::make_unique<platform::FakeDialogs>();
    fake_ = fake.get();
    platform::set_dialog_backend(std::move(fake));
  }
  ~ScopedFakeDialogs() { platform::set_dialog_backend(nullptr); }
  ScopedFakeDialogs(const ScopedFakeDialogs&) = delete;
  ScopedFakeDialogs& operator=(const ScopedFakeDialogs&) = delete;
  platform::FakeDialogs* operator->() const { return fake_; }

 private:
  platform::FakeDialogs* fake_ = nullptr;
};

// A home folder whose standard backup root the program searches (USERPROFILE
// set, APPDATA unset), a fresh program temporary folder whose leftovers a
// test can check, UTC as the local time zone, and a headless screen.
class GuiTest : public ::testing::Test {
 protected:
  GuiTest() {
    env_.set("USERPROFILE", home_.path().string());
    env_.set("APPDATA", std::nullopt);
    env_.set("TZ", "UTC");
  }

  std::filesystem::path root() const { return fixture::standard_backup_root(home_.path()); }

  fixture::ScopedTempRoot temp_;
  fixture::TempDir home_;
  fixture::ScopedEnv env_;
  Screen screen_;
};

}  // namespace qv::app
