#include "host/runtime_ui_imgui.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "host/imgui_compat.h"
#include "host/veltra_runtime_ui_internal.h"

namespace {

constexpr int kEscapeKey = 1;
constexpr int kEnterKey = 2;

struct Host {
  std::map<std::string, int> values;
  std::map<std::string, std::string> texts;
  std::vector<std::string> calls;
  int changed = 0;
};

Host& host_of(void* user) { return *static_cast<Host*>(user); }
int get_cb(void* user, const VeltraRuntimeUiItem* item, int* value) {
  *value = host_of(user).values[item->key];
  return 1;
}
int set_cb(void* user, const VeltraRuntimeUiItem* item, int value) {
  host_of(user).values[item->key] = value;
  host_of(user).calls.push_back("set " + std::string(item->key) + " " + std::to_string(value));
  return 1;
}
void changed_cb(void* user) { ++host_of(user).changed; }
int get_text_cb(void* user, const VeltraRuntimeUiItem* item, char* buffer, size_t size) {
  std::snprintf(buffer, size, "%s", host_of(user).texts[item->key].c_str());
  return 1;
}
int set_text_cb(void* user, const VeltraRuntimeUiItem* item, const char* text) {
  host_of(user).texts[item->key] = text;
  host_of(user).calls.push_back("set_text " + std::string(item->key) + " " + text);
  return 1;
}

VeltraRuntimeUiItem item(const char* key, const char* section, uint32_t kind, int32_t max = 1,
                         int32_t step = 1) {
  VeltraRuntimeUiItem it{};
  it.key = key;
  it.section = section;
  it.label = key;
  it.kind = kind;
  it.max = max;
  it.step = step;
  return it;
}

// An ImGui context with its font atlas built, and a menu drawn into it one
// frame at a time with a chosen display size, delta time and mouse.
class RuntimeUiImGui : public ::testing::Test {
 protected:
  void SetUp() override {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.KeyMap[ImGuiKey_Escape] = kEscapeKey;
    io.KeyMap[ImGuiKey_Enter] = kEnterKey;
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  }
  void TearDown() override {
    veltra_runtime_ui_destroy(ui_);
    ImGui::DestroyContext();
  }

  void make_menu(std::vector<VeltraRuntimeUiItem> items, uint32_t style_flags = 0) {
    items_ = std::move(items);
    VeltraRuntimeUiConfig c{};
    c.items = items_.data();
    c.item_count = items_.size();
    c.user = &host_;
    c.get = get_cb;
    c.set = set_cb;
    c.changed = changed_cb;
    c.get_text = get_text_cb;
    c.set_text = set_text_cb;
    c.theme = "gba";
    c.style_flags = style_flags;
    ui_ = veltra_runtime_ui_create(&c);
    ASSERT_NE(ui_, nullptr);
    veltra_runtime_ui_open(ui_);
  }

  void frame(ImVec2 mouse = ImVec2(-FLT_MAX, -FLT_MAX), bool down = false, int key = 0,
             const char* typed = nullptr) {
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = display_;
    io.DeltaTime = delta_;
    korvane::imgui_compat::set_mouse(io, mouse, down);
    std::memset(io.KeysDown, 0, sizeof io.KeysDown);
    if (key) io.KeysDown[key] = true;
    if (typed) io.AddInputCharactersUTF8(typed);
    ImGui::NewFrame();
    veltra_runtime_ui_render_imgui(ui_);
    ImGui::Render();
  }
  void click(ImVec2 at) {
    frame(at, true);
    frame(at, false);
  }

  static ImGuiWindow* window_named(const char* part) {
    for (ImGuiWindow* w : GImGui->Windows) {
      if (w->Active && std::strstr(w->Name, part) != nullptr) return w;
    }
    return nullptr;
  }

  // Moves the pointer down the middle of the items pane until hovering puts
  // the selection inside the section on row `row`; returns that point.
  ImVec2 find_row(size_t row) {
    ImGuiWindow* pane = window_named("##items");
    EXPECT_NE(pane, nullptr);
    if (pane == nullptr) return ImVec2();
    float x = pane->Pos.x + 60;
    for (float y = pane->Pos.y; y < pane->Pos.y + pane->Size.y; y += 2) {
      frame(ImVec2(x, y));
      if (ui_->in_section && ui_->row == row) return ImVec2(x, y + 2);
    }
    ADD_FAILURE() << "row " << row << " not found";
    return ImVec2();
  }

  Host host_;
  std::vector<VeltraRuntimeUiItem> items_;
  VeltraRuntimeUi* ui_ = nullptr;
  ImVec2 display_{1280, 720};
  float delta_ = 1.0f / 60.0f;
};

TEST_F(RuntimeUiImGui, LayoutFollowsTheDisplayAndTheTouchFlag) {
  struct Case {
    float w, h;
    bool touch;
    float window_w, window_h;
    bool two_panes;
    float section_w;
  } cases[] = {
      {1280, 720, false, 780, 672, true, 190}, {2560, 1440, false, 1560, 1344, true, 380},
      {600, 400, false, 552, 352, false, 0},   {2400, 1080, true, 2346, 1026, true, 469.2f},
      {800, 600, true, 760, 560, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << (c.touch ? " touch" : ""));
    veltra_runtime_ui_destroy(ui_);
    ImGui::DestroyContext();
    SetUp();
    make_menu({item("a", "A", VELTRA_RUNTIME_UI_TOGGLE), item("b", "B", VELTRA_RUNTIME_UI_TOGGLE)},
              c.touch ? VELTRA_RUNTIME_UI_STYLE_TOUCH : 0);
    display_ = ImVec2(c.w, c.h);
    frame();
    frame();
    ImGuiWindow* menu = ImGui::FindWindowByName("##veltra-runtime-ui");
    ASSERT_NE(menu, nullptr);
    EXPECT_FLOAT_EQ(menu->Size.x, c.window_w);
    EXPECT_FLOAT_EQ(menu->Size.y, c.window_h);
    EXPECT_FLOAT_EQ(menu->Pos.x, (c.w - c.window_w) / 2);
    EXPECT_FLOAT_EQ(menu->Pos.y, (c.h - c.window_h) / 2);
    ImGuiWindow* sections = window_named("##sections");
    EXPECT_EQ(sections != nullptr, c.two_panes);
    EXPECT_EQ(window_named("##content") != nullptr, !c.two_panes);
    // ImGui sizes child windows in whole pixels, rounding down.
    if (sections) {
      EXPECT_EQ(sections->Size.x, std::floor(c.section_w));
    }
  }
}

TEST_F(RuntimeUiImGui, AClickFlipsAToggleButOnlySelectsARange) {
  make_menu({item("tog", "S", VELTRA_RUNTIME_UI_TOGGLE), item("vol", "S", VELTRA_RUNTIME_UI_RANGE, 100, 5)});
  host_.values["vol"] = 50;
  frame();
  ImVec2 toggle = find_row(0);
  ImVec2 range = find_row(1);
  click(toggle);
  EXPECT_EQ(host_.calls, (std::vector<std::string>{"set tog 1"}));
  EXPECT_EQ(host_.changed, 1);

  host_.calls.clear();
  click(range);
  EXPECT_TRUE(host_.calls.empty());
  EXPECT_EQ(ui_->row, 1u);

  // "+" sits at the right end of the row: the pane's work area less the
  // spacing and half a button.
  ImGuiWindow* pane = window_named("##items");
  ASSERT_NE(pane, nullptr);
  ImVec2 plus(pane->WorkRect.Max.x - 8 - 19, range.y + 16);
  ImVec2 minus(plus.x - 38 - 6, plus.y);
  click(plus);
  EXPECT_EQ(host_.calls, (std::vector<std::string>{"set vol 55"}));
  click(minus);
  click(minus);
  EXPECT_EQ(host_.calls, (std::vector<std::string>{"set vol 55", "set vol 50", "set vol 45"}));
  EXPECT_EQ(host_.changed, 4);
}

TEST_F(RuntimeUiImGui, AKeyWinsOverAPointerRestingOnARowUntilThePointerMoves) {
  make_menu({item("a", "S", VELTRA_RUNTIME_UI_TOGGLE), item("b", "S", VELTRA_RUNTIME_UI_TOGGLE),
             item("c", "S", VELTRA_RUNTIME_UI_TOGGLE)});
  frame();
  veltra_runtime_ui_handle_input(ui_, VELTRA_RUNTIME_UI_INPUT_ACCEPT, 1, 0);
  frame();
  // The moving pointer selects the row it reaches and then rests on it.
  const ImVec2 on_b = find_row(1);
  frame(on_b);
  ASSERT_EQ(ui_->row, 1u);
  veltra_runtime_ui_handle_input(ui_, VELTRA_RUNTIME_UI_INPUT_DOWN, 1, 0);
  for (int i = 0; i < 5; ++i) frame(on_b);
  EXPECT_EQ(ui_->row, 2u) << "the resting pointer took the selection back";
  veltra_runtime_ui_handle_input(ui_, VELTRA_RUNTIME_UI_INPUT_UP, 1, 0);
  veltra_runtime_ui_handle_input(ui_, VELTRA_RUNTIME_UI_INPUT_UP, 1, 0);
  frame(on_b);
  EXPECT_EQ(ui_->row, 0u);
  // A move of one pixel gives the selection back to the pointer.
  frame(ImVec2(on_b.x + 1, on_b.y));
  EXPECT_EQ(ui_->row, 1u);
  EXPECT_EQ(ui_->in_section, 1);
}

TEST_F(RuntimeUiImGui, HoveringASectionShowsItsItemsWithoutTakingTheFocus) {
  make_menu({item("a", "A", VELTRA_RUNTIME_UI_TOGGLE), item("b", "B", VELTRA_RUNTIME_UI_TOGGLE)});
  frame();
  ImGuiWindow* sections = window_named("##sections");
  ASSERT_NE(sections, nullptr);
  float x = sections->Pos.x + 40;
  for (float y = sections->Pos.y; y < sections->Pos.y + sections->Size.y && ui_->section == 0; y += 2) {
    frame(ImVec2(x, y));
  }
  EXPECT_EQ(ui_->section, 1u);
  EXPECT_EQ(ui_->in_section, 0);
  EXPECT_TRUE(host_.calls.empty());
}

TEST_F(RuntimeUiImGui, EscapeEndsTextEntryWithoutCommittingAndEnterCommits) {
  make_menu({item("name", "S", VELTRA_RUNTIME_UI_TEXT)});
  host_.texts["name"] = "old";
  frame();
  ImVec2 row = find_row(0);
  click(row);
  ASSERT_EQ(veltra_runtime_ui_wants_text_input(ui_), 1);
  EXPECT_STREQ(ui_->edit, "old");
  frame();
  frame(ImVec2(-FLT_MAX, -FLT_MAX), false, 0, "Ada");
  EXPECT_STREQ(ui_->edit, "Ada");  // the field selected everything when it took the focus
  frame(ImVec2(-FLT_MAX, -FLT_MAX), false, kEscapeKey);
  EXPECT_EQ(veltra_runtime_ui_wants_text_input(ui_), 0);
  EXPECT_TRUE(host_.calls.empty());
  EXPECT_EQ(host_.changed, 0);

  click(row);
  ASSERT_EQ(veltra_runtime_ui_wants_text_input(ui_), 1);
  frame();
  frame(ImVec2(-FLT_MAX, -FLT_MAX), false, 0, "Bob");
  frame(ImVec2(-FLT_MAX, -FLT_MAX), false, kEnterKey);
  EXPECT_EQ(veltra_runtime_ui_wants_text_input(ui_), 0);
  EXPECT_EQ(host_.calls, (std::vector<std::string>{"set_text name Bob"}));
  EXPECT_EQ(host_.changed, 1);
  EXPECT_STREQ(ui_->status, "Saved");
}

TEST_F(RuntimeUiImGui, TheStatusLineCountsDownWithTheFrameTime) {
  make_menu({item("a", "A", VELTRA_RUNTIME_UI_TOGGLE)});
  // At 144 Hz the float fractions may add up to one frame more or less.
  struct {
    float delta;
    int frames;
    int slack;
  } cases[] = {{1.0f / 60.0f, 90, 0}, {1.0f / 30.0f, 45, 0}, {1.0f / 144.0f, 216, 1}};
  for (auto c : cases) {
    SCOPED_TRACE(c.delta);
    delta_ = c.delta;
    veltra_runtime_ui_internal_set_status(ui_, "Saved", VELTRA_RUNTIME_UI_SAVED_FRAMES);
    int frames = 0;
    while (ui_->status_frames > 0 && frames < 1000) {
      frame();
      ++frames;
    }
    EXPECT_NEAR(frames, c.frames, c.slack);
  }
  // A closed menu keeps its status.
  veltra_runtime_ui_internal_set_status(ui_, "Saved", VELTRA_RUNTIME_UI_SAVED_FRAMES);
  veltra_runtime_ui_close(ui_);
  frame();
  EXPECT_EQ(ui_->status_frames, 90u);
}

TEST_F(RuntimeUiImGui, ResumeClosesTheMenuAndAClosedMenuDrawsOnlyItsToast) {
  make_menu({item("a", "A", VELTRA_RUNTIME_UI_TOGGLE)});
  frame();
  ImGuiWindow* menu = ImGui::FindWindowByName("##veltra-runtime-ui");
  ASSERT_NE(menu, nullptr);
  // "Resume" sits at the right end of the footer: move up from the bottom
  // edge until ImGui reports the pointer over it.
  const ImGuiID id = menu->GetID("Resume");
  ImVec2 resume(menu->Pos.x + menu->Size.x - 24 - 10, menu->Pos.y + menu->Size.y);
  while (GImGui->HoveredId != id && resume.y > menu->Pos.y) {
    resume.y -= 2;
    frame(resume);
  }
  ASSERT_EQ(GImGui->HoveredId, id);
  click(resume);
  EXPECT_EQ(veltra_runtime_ui_is_open(ui_), 0);
  frame();
  EXPECT_EQ(window_named("##veltra-runtime-ui"), nullptr);

  veltra_runtime_ui_set_toast(ui_, "Title", "Body");
  frame();
  frame();
  EXPECT_NE(window_named("##veltra-runtime-ui-toast"), nullptr);
  EXPECT_EQ(ImGui::FindWindowByName("##veltra-runtime-ui")->Active, false);
}

TEST_F(RuntimeUiImGui, NothingIsDrawnWithoutAMenuAContextOrADisplay) {
  make_menu({item("a", "A", VELTRA_RUNTIME_UI_TOGGLE)});
  display_ = ImVec2(0, 720);
  frame();
  EXPECT_EQ(ImGui::FindWindowByName("##veltra-runtime-ui"), nullptr);
  veltra_runtime_ui_render_imgui(nullptr);
  ImGuiContext* ctx = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(nullptr);
  veltra_runtime_ui_render_imgui(ui_);
  ImGui::SetCurrentContext(ctx);
}

}  // namespace
