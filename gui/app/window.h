// app/window.h: the program's one native window and its frame loop (GLFW,
// OpenGL 3 and ImGui's backends for both).
//
// The loop idles: it waits for input, draws a few frames after each wake
// (ImGui settles hover, popups and focus a frame late), and waits with a
// time-out only while the App asks to be redrawn (a running or finished
// export: every 100 ms) or while ImGui's saved state is waiting to be
// written.  ImGui keeps its window state in ui_state_path(), written every
// 30 seconds while it changes and when the window closes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/app.h"

namespace qv::app {

struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width * height * 4, rows top to bottom
};

// Decodes a PNG into RGBA pixels; nothing when it does not decode.
std::optional<RgbaImage> decode_png_rgba(std::span<const unsigned char> png);

struct WindowSettings {
  std::string title;
  int width = 0;  // inner size at start
  int height = 0;
  int min_width = 0;  // minimum inner size
  int min_height = 0;
  std::optional<RgbaImage> icon;  // none: the window has no icon
};

// "{XDG_CONFIG_HOME or ~/.config}/Quorvel/imgui.ini"; nothing when neither
// variable gives a folder.
std::optional<std::filesystem::path> ui_state_path();

// Opens the window, creates the App with `make_app` (the ImGui context,
// fonts and GL backend already exist) and runs frames until the window is
// closed.  Returns 0 then.  When no window or graphics context can be made,
// writes "Error: " and what failed to standard error and returns 1.
int run_window(const WindowSettings& settings, const std::function<App()>& make_app);

// Ends the program with `status` once its window and App are gone, without
// the process's exit handlers: an export worker, which nobody waits for,
// may still be inside a library whose state those handlers free.  Only the
// handlers registered for a quick exit run (the platform layer's tidying
// of its temporary folder).
[[noreturn]] void end_program(int status);

}  // namespace qv::app
