// CPU cost of drawing 2,000 rows of mixed text per frame through the text
// layer, once every glyph is in the atlas.  Headless: an ImGui context with
// no window and no renderer; a frame is begin_frame, NewFrame, one window of
// rows, Render (building the vertex lists is the CPU work a renderer gets).
//
//   build/gui/text/text_layer_bench
//
// rows_visible:1 makes the window tall enough that every row is laid out
// and drawn (the worst case); rows_visible:0 is an 820-pixel window where
// ImGui skips drawing the rows outside it, as a scrolled list does.
// Counters: rebuilds while measuring (should be 0) and the atlas size.
//
// BM_RebuildForOneNewCharacter is the other cost: the stall of one atlas
// rebuild when text brings a new character.
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <string>
#include <vector>

#include "text/demo/sample_text.h"
#include "text/text_layer.h"
#include "text/widgets.h"

namespace {

constexpr int kRows = 2000;

std::vector<std::string> make_rows() {
  static const char* const kNames[] = {"Anna Müller", "Ιωάννης", "Дмитрий", "José", "佐藤 花子", "Zoë"};
  std::vector<std::string> rows;
  const auto& pieces = qv::text::sample::kPieces;
  for (int i = 0; i < kRows; ++i) {
    std::string row = kNames[i % 6];
    row += ": ";
    row += pieces[static_cast<size_t>(i) % pieces.size()].text;
    row += " · ";
    row += pieces[static_cast<size_t>(i * 7 + 3) % pieces.size()].text;
    row += " #" + std::to_string(i);
    rows.push_back(std::move(row));
  }
  return rows;
}

void BM_DrawRows(benchmark::State& state) {
  const bool all_visible = state.range(0) != 0;
  const std::vector<std::string> rows = make_rows();
  qv::text::TextLayer layer;
  qv::text::set_current_layer(&layer);
  ImGuiContext* ctx = ImGui::CreateContext(&layer.atlas());
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DeltaTime = 1.0f / 60.0f;
  io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;  // more than 64K vertices per list
  const float height = all_visible ? 40000.0f : 820.0f;
  io.DisplaySize = ImVec2(1280, height);

  const auto frame = [&] {
    layer.begin_frame();
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1280, height));
    ImGui::Begin("rows", nullptr, ImGuiWindowFlags_NoDecoration);
    for (const std::string& row : rows) qv::text::Text(row);
    ImGui::End();
    ImGui::Render();
  };
  for (int i = 0; i < 3; ++i) frame();  // every glyph loaded
  const int builds_before = layer.build_count();
  for (auto _ : state) {
    frame();
    benchmark::DoNotOptimize(ImGui::GetDrawData()->TotalVtxCount);
  }
  state.counters["rebuilds"] = layer.build_count() - builds_before;
  state.counters["vertices"] = ImGui::GetDrawData()->TotalVtxCount;
  state.counters["atlas_w"] = layer.atlas().TexWidth;
  state.counters["atlas_h"] = layer.atlas().TexHeight;
  ImGui::DestroyContext(ctx);
  qv::text::set_current_layer(nullptr);
}

BENCHMARK(BM_DrawRows)->ArgName("rows_visible")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// The stall when a new character appears: one rebuild of the atlas with
// `ideographs` CJK characters already loaded in the Body style.
void BM_RebuildForOneNewCharacter(benchmark::State& state) {
  const int loaded = static_cast<int>(state.range(0));
  qv::text::TextLayer layer;
  std::string text;
  for (int i = 0; i < loaded; ++i) {
    char32_t cp = 0x4E00 + static_cast<char32_t>(i);
    text += static_cast<char>(0xE0 | (cp >> 12));
    text += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (cp & 0x3F));
  }
  layer.prepare(text, qv::text::Style::Body);
  layer.begin_frame();
  char32_t next = 0x4E00 + static_cast<char32_t>(loaded);
  for (auto _ : state) {
    const char bytes[] = {static_cast<char>(0xE0 | (next >> 12)), static_cast<char>(0x80 | ((next >> 6) & 0x3F)),
                          static_cast<char>(0x80 | (next & 0x3F))};
    ++next;
    layer.prepare(std::string_view(bytes, 3), qv::text::Style::Body);
    benchmark::DoNotOptimize(layer.begin_frame());
  }
  state.counters["atlas_w"] = layer.atlas().TexWidth;
  state.counters["atlas_h"] = layer.atlas().TexHeight;
}

BENCHMARK(BM_RebuildForOneNewCharacter)->ArgName("ideographs")->Arg(0)->Arg(3000)->Iterations(20)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
