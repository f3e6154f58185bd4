// A scripted game layer for the PC menu's tests: the game's current menu and
// cursor, three PC settings items (a toggle, a range, a five-choice item),
// the pointer over the picture and pending clicks, and an I/O unit of its
// own for the host keys. SDL is kept out, so the keyboard of whoever runs
// the tests never reaches the menu.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include "game/pc_menu.h"
#include "gba/io/gba_io.h"
#include "host/veltra_runtime_ui.h"

namespace menu_test {

inline constexpr const char* kChoiceLabels[5] = {"Native", "x2", "x3", "x4", "Max"};

inline const VeltraRuntimeUiItem kItems[3] = {
    {"test.toggle", nullptr, "Native renderer", "Draws the view natively at the window's resolution.",
     VELTRA_RUNTIME_UI_TOGGLE, 0, 1, 1, nullptr, 0, nullptr},
    {"test.range", nullptr, "Mouse sensitivity", nullptr, VELTRA_RUNTIME_UI_RANGE, 1, 40, 1, nullptr, 0,
     nullptr},
    {"test.choice", nullptr, "Resolution", "", VELTRA_RUNTIME_UI_CHOICE, 0, 4, 1, kChoiceLabels, 5, nullptr},
};

struct FakeGame {
  int item_count = 3;
  const VeltraRuntimeUiItem* items = kItems;
  std::map<std::string, int> values = {{"test.toggle", 0}, {"test.range", 10}, {"test.choice", 0}};
  bool has_menu = false;
  std::uint32_t descriptor = 0;
  int cursor = 0;
  bool in_gameplay = false;
  bool has_pointer = false;
  float x = 0, y = 0;
  int left = 0, right = 0, wheel = 0;
  int takes = 0;
  gba::GbaIo io;
};

inline FakeGame*& fake() {
  static FakeGame* g = nullptr;
  return g;
}

inline void install_fake(FakeGame* game) {
  fake() = game;
  vornmenu::MenuControls c;
  c.items = [](int* count) -> const VeltraRuntimeUiItem* {
    *count = fake()->item_count;
    return fake()->items;
  };
  c.get = [](const char* key, int* value) {
    const auto it = fake()->values.find(key);
    if (it == fake()->values.end()) return false;
    *value = it->second;
    return true;
  };
  c.set = [](const char* key, int value) {
    const auto it = fake()->values.find(key);
    if (it == fake()->values.end()) return false;
    it->second = value;
    return true;
  };
  c.menu = [](std::uint32_t* descriptor, int* cursor) {
    if (!fake()->has_menu) return false;
    *descriptor = fake()->descriptor;
    *cursor = fake()->cursor;
    return true;
  };
  c.pointer = [](const korvane::TouchFrameInfo*, float* x, float* y) {
    *x = fake()->has_pointer ? fake()->x : 0;
    *y = fake()->has_pointer ? fake()->y : 0;
    return fake()->has_pointer;
  };
  c.peek_mouse = [](int* l, int* r, int* w) {
    *l = fake()->left;
    *r = fake()->right;
    *w = fake()->wheel;
  };
  c.take_mouse = [](int* l, int* r, int* w) {
    *l = fake()->left;
    *r = fake()->right;
    *w = fake()->wheel;
    fake()->left = fake()->right = fake()->wheel = 0;
    ++fake()->takes;
  };
  c.in_gameplay = [] { return fake()->in_gameplay; };
  c.io = []() -> gba::GbaIo* { return &fake()->io; };
  c.use_sdl = false;
  vornmenu::menu_controls() = c;
}

// Each test starts from a closed menu with the scripted game and ends with
// the real controls back.
class MenuFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    vornmenu::reset_menu();
    install_fake(&game);
  }
  void TearDown() override {
    vornmenu::reset_menu();
    vornmenu::menu_controls() = vornmenu::default_menu_controls();
    fake() = nullptr;
  }

  // One input frame; the mask the game gets.
  std::uint16_t frame(bool* took = nullptr) {
    std::uint16_t keys = 0x3FF;
    const bool t = vornmenu::overlay_input(nullptr, &keys);
    if (took != nullptr) *took = t;
    return keys;
  }
  // Holds (pressed = active low) the given key bits on the host pad.
  void hold(std::uint16_t bits) { game.io.host_keys = static_cast<std::uint16_t>(0x3FF & ~bits); }
  void release() { game.io.host_keys = 0x3FF; }
  // Opens `screen` as the debug command does, past its opening latch.
  void open(int screen) {
    vornmenu::g_ui.screen = screen;
    vornmenu::g_ui.cursor = 0;
    vornmenu::g_ui.first = 0;
    vornmenu::g_ui.open_latch = 0;
  }
  void inject(const std::string& key, const std::string& text = "") {
    vornmenu::g_ui.key_request = key;
    vornmenu::g_ui.text_request = text;
    frame();
  }

  FakeGame game;
};

}  // namespace menu_test
