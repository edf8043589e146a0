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

}  // namespace qv::app
