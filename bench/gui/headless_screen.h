// headless_screen.h: the desktop program's frames without a window, for
// the GUI benchmarks: the program's fonts, a 1280 x 820 display at 60
// frames a second, no renderer.  A frame is ImGui::NewFrame, App::update,
// ImGui::Render: all the CPU work of a frame but the GL upload.
#pragma once

#include <imgui.h>

#include "app/app.h"
#include "app/fonts.h"

namespace qv::bench {

class HeadlessScreen {
 public:
  HeadlessScreen() {
    context_ = ImGui::CreateContext(&fonts_.atlas());
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(1280, 820);
    io.DeltaTime = 1.0f / 60.0f;
    io.IniFilename = nullptr;
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  }
  ~HeadlessScreen() { ImGui::DestroyContext(context_); }
  HeadlessScreen(const HeadlessScreen&) = delete;
  HeadlessScreen& operator=(const HeadlessScreen&) = delete;

  void frame(app::App& app) {
    fonts_.begin_frame();
    ImGui::NewFrame();
    app.update();
    ImGui::Render();
  }

 private:
  app::UiFonts fonts_;
  ImGuiContext* context_ = nullptr;
};

}  // namespace qv::bench
