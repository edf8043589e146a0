// headless_screen.h: the desktop program's App drawn without a window, for
// the GUI tests and benchmarks: a headless ImGui context with the
// program's fonts and a 1280 x 820 display, and no renderer.  A frame is
// ImGui::NewFrame, App::update, ImGui::Render: all of a frame's CPU work
// but the upload of the draw lists to the GPU.
#pragma once

#include <imgui.h>

#include "app/app.h"
#include "app/fonts.h"

namespace qv::app {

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
    // A texture id other than none, as the GL backend gives: ImGui then
    // checks that every piece of text is drawn with the atlas's texture (a
    // font pushed in one window and popped in another breaks that).
    fonts_.set_texture_uploader([](ImFontAtlas& atlas) { atlas.SetTexID(reinterpret_cast<ImTextureID>(1)); });
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(1));
  }
  ~HeadlessScreen() { ImGui::DestroyContext(context_); }
  HeadlessScreen(const HeadlessScreen&) = delete;
  HeadlessScreen& operator=(const HeadlessScreen&) = delete;

  // Draws `count` frames as the program's window does (a frame that met
  // new characters drawn again once the fonts have them).
  void frame(App& app, int count = 1) {
    for (int i = 0; i < count; ++i) {
      fonts_.draw_frame([&] {
        ImGui::NewFrame();
        app.update();
        ImGui::Render();
      });
    }
  }

 protected:
  UiFonts fonts_;
  ImGuiContext* context_ = nullptr;
};

}  // namespace qv::app
