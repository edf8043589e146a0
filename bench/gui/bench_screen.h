// bench_screen.h: where the GUI benchmarks draw: a headless ImGui context
// with the program's fonts and a 1280 x 820 display, no window and no
// renderer.  A frame is ImGui::NewFrame, App::update, ImGui::Render: all of
// a frame's CPU work but the upload of the draw lists to the GPU.
#pragma once

#include <imgui.h>

#include "app/app.h"
#include "app/fonts.h"

namespace qv::bench {

struct Screen {
  Screen() {
    context = ImGui::CreateContext(&fonts.atlas());
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(1280, 820);
    io.DeltaTime = 1.0f / 60.0f;
    io.IniFilename = nullptr;
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  }
  ~Screen() { ImGui::DestroyContext(context); }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  void frame(app::App& app) {
    fonts.begin_frame();
    ImGui::NewFrame();
    app.update();
    ImGui::Render();
  }

  app::UiFonts fonts;
  ImGuiContext* context = nullptr;
};

}  // namespace qv::bench
