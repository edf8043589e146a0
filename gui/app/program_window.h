// app/program_window.h: the settings of the program's one window: title,
// size and icon.  Include it only where the icon is linked (qvicon).
#pragma once

#include "app/window.h"
#include "assets/icon_png.h"

namespace qv::app {

inline WindowSettings program_window_settings() {
  WindowSettings settings;
  settings.title = "Quorvel 0.3.1";
  settings.width = 1280;
  settings.height = 820;
  settings.min_width = 960;
  settings.min_height = 600;
  settings.icon = decode_png_rgba(assets::kIconPng);
  return settings;
}

}  // namespace qv::app
