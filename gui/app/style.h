// app/style.h: the program's dark look on top of ImGui's dark theme.
#pragma once

namespace qv::app {

// Installs the program's colours, roundings and spacings into the current
// ImGui context's style.  Fonts per text style are the atlas's (app/fonts.h).
void apply_style();

}  // namespace qv::app
