// headless_screen.h: what the GUI benchmarks draw frames into: an ImGui
// context with the program's fonts and a 1280 x 820 display, no window and
// no renderer.  A frame is ImGui::NewFrame, App::update and ImGui::Render,
// which is all the CPU work of a frame but the upload of its draw lists.
#pragma once

#include <imgui.h>

#include "app/app.h"
#include "app/fonts.h"

namespace qv::bench {

struct HeadlessScreen {
  HeadlessScreen() {
    context = ImGui::CreateContext(&fonts.atlas());
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(1280, 820);
    io.DeltaTime = 1.0f / 60.0f;
    io.IniFilename = nullptr;
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  }
  ~HeadlessScreen() { ImGui::DestroyContext(context); }
  HeadlessScreen(const HeadlessScreen&) = delete;
  HeadlessScreen& operator=(const HeadlessScreen&) = delete;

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
