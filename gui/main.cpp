// quorvel: the desktop program.  Opens its window and runs until it is
// closed; takes no arguments and reads no settings of its own.
#include "app/app.h"
#include "app/program_window.h"
#include "app/window.h"

int main() {
  qv::app::end_program(
      qv::app::run_window(qv::app::program_window_settings(), [] { return qv::app::App::create(); }));
}
