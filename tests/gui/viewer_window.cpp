// viewer_window: the program's window on the backups it finds, with the
// image viewer already showing the first attachment of that file name
// (searched in every conversation of the newest backup).  For the viewer's
// end-to-end run (viewer_e2e_test.sh), which needs the real window, OpenGL
// textures and dialogs, but not the conversation pane whose thumbnails
// open the viewer in the program.
//
//   viewer_window <attachment file name>
#include <cstdio>
#include <string>

#include "app/app.h"
#include "app/program_window.h"
#include "app/window.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: viewer_window <attachment file name>\n");
    return 2;
  }
  const std::string wanted = argv[1];
  return qv::app::run_window(qv::app::program_window_settings(), [&wanted] {
    qv::app::App app = qv::app::App::create();
    if (!app.loaded_backup) return app;
    for (const qv::Chat& chat : app.loaded_backup->chats) {
      app.select_conversation(chat.rowid);
      for (const qv::Message& m : app.messages) {
        for (const qv::Attachment& a : m.attachments) {
          if (a.filename == wanted) {
            app.selected_chat = chat.rowid;
            app.open_image_viewer(a);
            return app;
          }
        }
      }
    }
    return app;
  });
}
