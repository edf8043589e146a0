#include "app/window.h"

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <stb_image.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/fonts.h"
#include "platform/platform.h"
#include "text/text_layer.h"
#include "views/images.h"


namespace qv::app {
namespace {

// Frames drawn after each wake before waiting again.
constexpr int kSettleFrames = 3;
constexpr float kIniSaveSeconds = 30.0f;

std::string g_glfw_error;
UiFonts* g_fonts = nullptr;
// Set by every input or window event; the loop draws a few more frames
// after the last one.
bool g_event_seen = false;

// Typed characters go through the text layer, so those above U+FFFF (which
// ImGui's 16-bit characters cannot hold) still reach the text field.
void on_char(GLFWwindow*, unsigned int c) {
  g_event_seen = true;
  if (g_fonts != nullptr) ImGui::GetIO().AddInputCharacter(g_fonts->layer().input_character(c));
}

// Installed before ImGui's backend, which calls them before its own.
void note_event(GLFWwindow*) { g_event_seen = true; }
void note_event_int(GLFWwindow*, int) { g_event_seen = true; }
void note_event_int2(GLFWwindow*, int, int) { g_event_seen = true; }
void note_event_int3(GLFWwindow*, int, int, int) { g_event_seen = true; }
void note_event_double2(GLFWwindow*, double, double) { g_event_seen = true; }

// ImGui 1.86 reads a key as held or not at the start of each frame, so a
// key pressed and released between two frames (a quick tap while a frame
// is slow) would never be seen.  Such a key is kept down for one frame.
std::vector<int> g_pressed_since_frame;
std::vector<int> g_tapped;    // released before any frame saw them down
std::vector<int> g_held_once; // kept down in this frame, released in the next

void on_key(GLFWwindow*, int key, int, int action, int) {
  g_event_seen = true;
  if (key < 0 || key >= static_cast<int>(IM_ARRAYSIZE(ImGuiIO::KeysDown))) return;
  if (action == GLFW_PRESS) {
    g_pressed_since_frame.push_back(key);
  } else if (action == GLFW_RELEASE &&
             std::find(g_pressed_since_frame.begin(), g_pressed_since_frame.end(), key) !=
                 g_pressed_since_frame.end()) {
    g_tapped.push_back(key);
  }
}

// Between the backend's NewFrame and ImGui::NewFrame.
void apply_taps(ImGuiIO& io) {
  for (int key : g_held_once) {
    const bool pressed_again = std::find(g_pressed_since_frame.begin(), g_pressed_since_frame.end(), key) !=
                               g_pressed_since_frame.end();
    if (!pressed_again) io.KeysDown[key] = false;
  }
  g_held_once.clear();
  for (int key : g_tapped) {
    io.KeysDown[key] = true;
    g_held_once.push_back(key);
  }
  g_tapped.clear();
  g_pressed_since_frame.clear();
}

void watch_events(GLFWwindow* window) {
  glfwSetCursorPosCallback(window, note_event_double2);
  glfwSetScrollCallback(window, note_event_double2);
  glfwSetMouseButtonCallback(window, note_event_int3);
  glfwSetKeyCallback(window, on_key);
  glfwSetWindowFocusCallback(window, note_event_int);
  glfwSetCursorEnterCallback(window, note_event_int);
  glfwSetFramebufferSizeCallback(window, note_event_int2);
  glfwSetWindowRefreshCallback(window, note_event);
}

// Picture textures: uploaded when made; released ones are deleted after the
// frame is rendered, since the frame that dropped one may still draw it.
std::vector<GLuint> g_released_textures;

ImTextureID upload_texture(std::string_view, const views::images::DecodedImage& image) {
  GLint previous = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
  GLuint id = 0;
  glGenTextures(1, &id);
  glBindTexture(GL_TEXTURE_2D, id);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image.width, image.height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
               image.pixels.data());
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
  return reinterpret_cast<ImTextureID>(static_cast<intptr_t>(id));
}

void release_texture(ImTextureID id) {
  g_released_textures.push_back(static_cast<GLuint>(reinterpret_cast<intptr_t>(id)));
}

void delete_released_textures() {
  if (g_released_textures.empty()) return;
  glDeleteTextures(static_cast<GLsizei>(g_released_textures.size()), g_released_textures.data());
  g_released_textures.clear();
}

void on_glfw_error(int code, const char* description) {
  g_glfw_error = fmt::format("({}, \"{}\")", code, description ? description : "");
}

int fail(const char* what) {
  std::fprintf(stderr, "Error: %s%s\n", what, g_glfw_error.empty() ? "" : g_glfw_error.c_str());
  return 1;
}

}  // namespace

std::optional<RgbaImage> decode_png_rgba(std::span<const unsigned char> png) {
  int w = 0, h = 0, channels = 0;
  unsigned char* data =
      stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &w, &h, &channels, 4);
  if (data == nullptr) return std::nullopt;
  RgbaImage image{w, h, std::vector<uint8_t>(data, data + static_cast<size_t>(w) * h * 4)};
  stbi_image_free(data);
  return image;
}

std::optional<std::filesystem::path> ui_state_path() {
  std::filesystem::path base;
  if (auto xdg = platform::env_var("XDG_CONFIG_HOME"); xdg && !xdg->empty()) {
    base = *xdg;
  } else if (auto home = platform::env_var("HOME"); home && !home->empty()) {
    base = std::filesystem::path(*home) / ".config";
  } else {
    return std::nullopt;
  }
  return base / "Quorvel" / "imgui.ini";
}

int run_window(const WindowSettings& settings, const std::function<App()>& make_app) {
  glfwSetErrorCallback(on_glfw_error);
  if (!glfwInit()) return fail("GlfwInit");
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 2);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  GLFWwindow* window = glfwCreateWindow(settings.width, settings.height, settings.title.c_str(), nullptr, nullptr);
  if (window == nullptr) {
    glfwTerminate();
    return fail("WindowCreation");
  }
  glfwSetWindowSizeLimits(window, settings.min_width, settings.min_height, GLFW_DONT_CARE, GLFW_DONT_CARE);
  if (settings.icon) {
    GLFWimage icon{settings.icon->width, settings.icon->height,
                   const_cast<unsigned char*>(settings.icon->pixels.data())};
    glfwSetWindowIcon(window, 1, &icon);
  }
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);

  {
    UiFonts fonts;
    ImGui::CreateContext(&fonts.atlas());
    ImGuiIO& io = ImGui::GetIO();
    // ImGui's own window state lives in the user's config folder.
    std::string ini;
    if (auto path = ui_state_path()) {
      std::error_code ec;
      std::filesystem::create_directories(path->parent_path(), ec);
      if (!ec) ini = path->string();
    }
    io.IniFilename = ini.empty() ? nullptr : ini.c_str();
    io.IniSavingRate = kIniSaveSeconds;
    // The loop does not redraw while idle, so a blinking caret would freeze
    // half way; it stays lit instead.
    io.ConfigInputTextCursorBlink = false;

    watch_events(window);
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    if (!ImGui_ImplOpenGL3_Init("#version 150")) {
      ImGui_ImplGlfw_Shutdown();
      ImGui::DestroyContext();
      glfwDestroyWindow(window);
      glfwTerminate();
      return fail("OpenGL");
    }
    g_fonts = &fonts;
    glfwSetCharCallback(window, on_char);
    fonts.layer().wrap_clipboard(io);
    fonts.set_texture_uploader([](ImFontAtlas&) {
      ImGui_ImplOpenGL3_DestroyFontsTexture();
      ImGui_ImplOpenGL3_CreateFontsTexture();
    });
    views::images::set_texture_hooks({upload_texture, release_texture});

    {
      App app = make_app();
      int frames_left = kSettleFrames;
      for (;;) {
        if (g_event_seen) {
          g_event_seen = false;
          frames_left = kSettleFrames;
        }
        if (frames_left <= 0) {
          std::optional<double> timeout = app.repaint_within();
          if (GImGui->SettingsDirtyTimer > 0.0f) {
            timeout = std::min(timeout.value_or(1e9), static_cast<double>(GImGui->SettingsDirtyTimer));
          }
          if (fonts.has_pending()) {
            glfwPollEvents();
          } else if (timeout) {
            glfwWaitEventsTimeout(std::max(0.0, *timeout));
          } else {
            glfwWaitEvents();
          }
          // A wake without input (the export's repaint, ImGui's save
          // timer) needs one frame; input needs ImGui to settle.
          frames_left = g_event_seen ? kSettleFrames : 1;
          g_event_seen = false;
        } else {
          glfwPollEvents();
        }
        // A close asked for while waiting ends the loop before another
        // frame: drawing and presenting it would only delay the close (a
        // window the desktop is already taking away may make the swap wait).
        if (glfwWindowShouldClose(window)) break;
        --frames_left;

        fonts.draw_frame([&] {
          ImGui_ImplOpenGL3_NewFrame();
          ImGui_ImplGlfw_NewFrame();
          // A frame drawn again at once follows its first drawing within
          // the timer's resolution; ImGui needs time to have passed.
          io.DeltaTime = std::max(io.DeltaTime, 1e-6f);
          apply_taps(io);
          ImGui::NewFrame();
          app.update();
          ImGui::Render();
        });
        int w = 0, h = 0;
        glfwGetFramebufferSize(window, &w, &h);
        glViewport(0, 0, w, h);
        glClearColor(18.0f / 255.0f, 18.0f / 255.0f, 20.0f / 255.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        delete_released_textures();
        glfwSwapBuffers(window);
      }
      // The window goes from the screen now; the rest is tidying up.
      glfwHideWindow(window);
    }  // the App goes before ImGui: its loaded backup removes its temporary files here
    delete_released_textures();  // the App's pictures
    views::images::set_texture_hooks({});

    glfwSetCharCallback(window, nullptr);
    g_fonts = nullptr;
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();  // writes ImGui's saved state
  }
  glfwDestroyWindow(window);
  glfwTerminate();
  return 0;
}

void end_program(int status) {
  std::fflush(nullptr);
  std::quick_exit(status);
}

}  // namespace qv::app
