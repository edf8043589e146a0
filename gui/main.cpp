// quorvel: the desktop program.  Opens its window and runs until it is
// closed; takes no arguments and reads no settings of its own.
#include "app/app.h"
#include "app/window.h"
#include "assets/icon_png.h"

int main() {
  qv::app::WindowSettings settings;
  settings.title = "Quorvel 0.3.1";
  settings.width = 1280;
  settings.height = 820;
  settings.min_width = 960;
  settings.min_height = 600;
  settings.icon = qv::app::decode_png_rgba(qv::assets::kIconPng);
  return qv::app::run_window(settings, [] { return qv::app::App::create(); });
}
