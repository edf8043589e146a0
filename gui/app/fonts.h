// app/fonts.h: the program's five text styles, through the text layer.
//
// UiFonts owns the text layer (text/text_layer.h): the atlas the ImGui
// context is created with, one font per style, glyphs added as new text
// needs them, and characters ImGui cannot hold mapped to ones it can.  It
// installs itself as the widgets' font set (widgets/text.h) and the layer as
// the current one for its lifetime.  Create it before the context and
// destroy it after:
//
//   app::UiFonts fonts;
//   ImGui::CreateContext(&fonts.atlas());
//   ... per frame: fonts.draw_frame([&] { ImGui::NewFrame(); ...; ImGui::Render(); });
//   ... then present ImGui::GetDrawData()
//   ImGui::DestroyContext();
#pragma once

#include <imgui.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "widgets/text.h"

namespace qv::text {
class TextLayer;
}

namespace qv::app {

class UiFonts : public widgets::FontSet {
 public:
  UiFonts();
  ~UiFonts() override;
  UiFonts(const UiFonts&) = delete;
  UiFonts& operator=(const UiFonts&) = delete;

  ImFontAtlas& atlas();
  text::TextLayer& layer() { return *layer_; }

  ImFont* font(widgets::TextStyle style) const override;
  std::string_view prepare(std::string_view utf8, widgets::TextStyle style) override;
  std::string unmap(std::string_view shown) const override;

  // Called with the atlas after it was rebuilt, to upload its texture.
  void set_texture_uploader(std::function<void(ImFontAtlas&)> upload);
  // Before ImGui::NewFrame: adds the glyphs text drawn since the last call
  // needs and rebuilds the atlas, only when some are new.  Returns whether
  // it rebuilt.
  bool begin_frame();
  // Whether a rebuild is waiting: the window should draw another frame.
  bool has_pending() const;

  // Draws the frame to show: begin_frame, then `draw`, which runs one
  // whole frame from ImGui::NewFrame to ImGui::Render.  A frame that drew a
  // stand-in for a character the fonts are about to receive (text shown
  // for the first time: a conversation just loaded, the first frame) is
  // not shown: the glyphs are added and the frame is drawn again, so no
  // frame shown has a box for a letter the fonts hold.  Input is taken by
  // the first drawing (a click acts once); the next sees its result.
  void draw_frame(const std::function<void()>& draw);

 private:
  std::unique_ptr<text::TextLayer> layer_;
};

}  // namespace qv::app
