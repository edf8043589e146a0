// text_demo: a window that draws a line of every script and emoji at every
// text style, and a text field, through the text layer.  For looking at:
//
//   xvfb-run -a -s "-screen 0 1280x820x24" build/gui/text/text_demo --seconds 5 &
//   sleep 3; DISPLAY=... import -window root shot.png
//
// With --seconds N it closes itself after N seconds.
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "text/demo/sample_text.h"
#include "text/text_layer.h"
#include "text/widgets.h"

namespace {

using qv::text::Style;

// GLFW's character callback is a plain function with no user argument, so it finds the layer here.
// main sets this before installing on_char, which uses it without a null check.
qv::text::TextLayer* g_layer = nullptr;

void on_char(GLFWwindow*, unsigned int c) {
  // Characters above U+FFFF would reach ImGui as U+FFFD without the layer.
  ImGui::GetIO().AddInputCharacter(g_layer->input_character(c));
}

void draw(std::string& field) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->Pos);
  ImGui::SetNextWindowSize(vp->Size);
  ImGui::Begin("text", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
  const ImVec4 grey(142 / 255.0f, 142 / 255.0f, 147 / 255.0f, 1.0f);
  for (Style s : qv::text::kAllStyles) {
    // The label is drawn in Small whatever style is being shown, so each PushFont is popped before
    // the next one and the font stack is balanced when the loop ends.
    qv::text::PushFont(Style::Small);
    std::string label = std::string(qv::text::style_name(s)) + " " + std::to_string(static_cast<int>(qv::text::style_size(s)));
    qv::text::TextColored(grey, label);
    qv::text::PopFont();
    qv::text::PushFont(s);
    qv::text::TextWrapped(qv::text::sample::kLine);
    qv::text::PopFont();
    ImGui::Spacing();
  }
  ImGui::Separator();
  qv::text::PushFont(Style::Body);
  for (const auto& piece : qv::text::sample::kPieces) {
    qv::text::TextColored(grey, piece.label);
    // A fixed offset from the window's left edge, not from the label, lines the samples and the
    // field up in one column.
    ImGui::SameLine(120);
    qv::text::Selectable(piece.text);
  }
  ImGui::Spacing();
  qv::text::TextColored(grey, "Field");
  ImGui::SameLine(120);
  ImGui::SetNextItemWidth(400);
  // The "##" prefix gives the field an ID without a visible label, as the grey text before it
  // already names it.
  qv::text::InputText("##field", &field);
  ImGui::SameLine();
  // Counts UTF-8 bytes, not characters: "日本" adds 6.
  qv::text::TextColored(grey, std::to_string(field.size()) + " bytes stored");
  qv::text::PopFont();
  ImGui::End();
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 0;
  // Stopping one short of argc guarantees that argv[i + 1] is a value. Text that is not a number
  // gives 0, which means no time limit.
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);

  if (!glfwInit()) {
    std::fprintf(stderr, "Error: GLFW could not start\n");
    return 1;
  }
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  GLFWwindow* window = glfwCreateWindow(1280, 820, "Quorvel text layer", nullptr, nullptr);
  if (window == nullptr) {
    std::fprintf(stderr, "Error: no window\n");
    glfwTerminate();
    return 1;
  }
  glfwMakeContextCurrent(window);

  // Declared before the context that borrows its atlas, and destroyed only when main returns,
  // after DestroyContext.
  qv::text::TextLayer layer;
  g_layer = &layer;
  qv::text::set_current_layer(&layer);
  ImGui::CreateContext(&layer.atlas());
  ImGui::GetIO().IniFilename = nullptr;
  ImGui::StyleColorsDark();
  ImGui::GetStyle().Colors[ImGuiCol_WindowBg] = ImVec4(18 / 255.0f, 18 / 255.0f, 20 / 255.0f, 1.0f);
  ImGui::GetStyle().Colors[ImGuiCol_Text] = ImVec4(242 / 255.0f, 242 / 255.0f, 247 / 255.0f, 1.0f);
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  ImGui_ImplOpenGL3_Init("#version 330");
  // Must follow the backend's init, which installs a character callback of its own: this one
  // replaces it. In the other order the backend would chain to on_char and each character would
  // arrive twice.
  glfwSetCharCallback(window, on_char);
  layer.wrap_clipboard(ImGui::GetIO());
  layer.set_texture_uploader([](ImFontAtlas&) {
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    ImGui_ImplOpenGL3_CreateFontsTexture();
  });

  std::string field = "café 👍🏽 日本 🇫🇷";
  const double start = glfwGetTime();
  while (!glfwWindowShouldClose(window)) {
    if (seconds > 0 && glfwGetTime() - start > seconds) break;
    // The time-out wakes an idle loop so the --seconds check above still runs; closing can come
    // about a quarter of a second late.
    glfwWaitEventsTimeout(0.25);
    // Comes before ImGui::NewFrame, which locks the font atlas against changes until the frame
    // ends.
    layer.begin_frame();
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    draw(field);
    ImGui::Render();
    int w = 0, h = 0;
    glfwGetFramebufferSize(window, &w, &h);
    glViewport(0, 0, w, h);
    glClearColor(0.07f, 0.07f, 0.08f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(window);
    // New characters get their glyphs at the next frame: ask for it now.
    if (layer.has_pending()) glfwPostEmptyEvent();
  }

  // The backends go first, while the ImGui context and the window's GL context they release things
  // from still exist.
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  qv::text::set_current_layer(nullptr);
  glfwDestroyWindow(window);
  glfwTerminate();
  return 0;
}
