#include "app/fonts.h"

#include "text/text_layer.h"

namespace qv::app {
namespace {

text::Style to_layer(widgets::TextStyle style) {
  switch (style) {
    case widgets::TextStyle::Small: return text::Style::Small;
    case widgets::TextStyle::Body: return text::Style::Body;
    case widgets::TextStyle::Button: return text::Style::Button;
    case widgets::TextStyle::Heading: return text::Style::Heading;
    case widgets::TextStyle::Mono: return text::Style::Mono;
  }
  return text::Style::Body;
}

}  // namespace

UiFonts::UiFonts() : layer_(std::make_unique<text::TextLayer>()) {
  text::set_current_layer(layer_.get());
  widgets::set_font_set(this);
}

UiFonts::~UiFonts() {
  if (widgets::font_set() == this) widgets::set_font_set(nullptr);
  if (text::current_layer() == layer_.get()) text::set_current_layer(nullptr);
}

ImFontAtlas& UiFonts::atlas() { return layer_->atlas(); }

ImFont* UiFonts::font(widgets::TextStyle style) const { return layer_->font(to_layer(style)); }

std::string_view UiFonts::prepare(std::string_view utf8, widgets::TextStyle style) {
  return layer_->prepare(utf8, to_layer(style));
}

std::string UiFonts::unmap(std::string_view shown) const { return layer_->unmap(shown); }

void UiFonts::set_texture_uploader(std::function<void(ImFontAtlas&)> upload) {
  layer_->set_texture_uploader(std::move(upload));
}

bool UiFonts::begin_frame() { return layer_->begin_frame(); }

bool UiFonts::has_pending() const { return layer_->has_pending(); }

void UiFonts::draw_frame(const std::function<void()>& draw) {
  // Each drawing again adds what the last one met; a few bound the rare
  // case of a drawing whose changed layout brings still more new text into
  // view.
  constexpr int kMostDrawingsAgain = 4;
  layer_->begin_frame();
  draw();
  for (int again = 0; again < kMostDrawingsAgain; ++again) {
    const ImDrawData* drawn = ImGui::GetDrawData();
    if (!layer_->has_pending() || drawn == nullptr || layer_->stand_ins_drawn(*drawn) == 0) return;
    // Nothing added: the stand-ins are characters no font has, which show
    // as the replacement mark for good.
    if (!layer_->begin_frame()) return;
    draw();
  }
}

}  // namespace qv::app
