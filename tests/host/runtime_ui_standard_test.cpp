/*
 * Checks the ready-made runtime settings menu and the launcher's colour themes. The menu tests
 * fill a config with item bits and callbacks, let veltra_runtime_ui_create_standard build a menu
 * from it, then read the finished item table or send input to the menu. A Host stands in for the
 * program behind the menu: the callbacks keep its values and log what they were asked to do, so a
 * test can see the effect of a key press. The Host has to outlive the menu, because the config
 * holds a bare pointer to it. The theme tests need neither and compare filled theme structs byte
 * by byte.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "host/launcher_theme.h"
#include "host/veltra_runtime_settings.h"
#include "host/veltra_runtime_ui_internal.h"

namespace {

// State behind the three callbacks, reached through the config's user pointer. Tests declare it
// before the MenuPtr, so it is destroyed after the menu that points at it.
struct Host {
  std::map<std::string, int> values;
  // Sets and actions in the order they arrived, as "set key value" or "action key". Reads are not
  // logged, so drawing or stepping a row adds nothing beyond the set itself.
  std::vector<std::string> calls;
};

int get_cb(void* user, const VeltraRuntimeUiItem* item, int* value) {
  *value = static_cast<Host*>(user)->values[item->key];
  return 1;
}
int set_cb(void* user, const VeltraRuntimeUiItem* item, int value) {
  auto* h = static_cast<Host*>(user);
  // Storing the value lets the next get_cb call see it, which the cycling test relies on when it
  // presses right twice.
  h->values[item->key] = value;
  h->calls.push_back("set " + std::string(item->key) + " " + std::to_string(value));
  return 1;
}
int action_cb(void* user, const VeltraRuntimeUiItem* item) {
  static_cast<Host*>(user)->calls.push_back("action " + std::string(item->key));
  return 1;
}

// Value initialisation leaves the other members zero or null: no view modes, no own labels, no
// extra items, and maxima of 0 that select the defaults. A test sets only what it is about.
VeltraRuntimeUiStandardConfig standard(uint64_t bits, Host* host) {
  VeltraRuntimeUiStandardConfig c{};
  c.base.user = host;
  c.base.get = get_cb;
  c.base.set = set_cb;
  c.base.action = action_cb;
  c.standard_items = bits;
  return c;
}

// Owns the menu and destroys it at the end of the scope, also when an ASSERT leaves the test
// early. Don't copy it, since both copies would destroy the same menu.
struct MenuPtr {
  VeltraRuntimeUi* ui;
  explicit MenuPtr(VeltraRuntimeUi* u) : ui(u) {}
  ~MenuPtr() { veltra_runtime_ui_destroy(ui); }
  // Reads the menu's own config, not the one the test passed in, so it shows what the menu really
  // kept. It dereferences ui and doesn't check the index; assert a menu and its count first.
  const VeltraRuntimeUiItem& item(size_t i) const { return ui->config.items[i]; }
  size_t count() const { return ui->config.item_count; }
};

// Building a std::string from a null pointer is undefined, so null becomes visible text and a
// missing string shows up as an ordinary mismatch.
std::string s(const char* text) { return text ? text : "(null)"; }

// One bit need not mean one item: this one yields both the dimming and the opacity row.
TEST(RuntimeUiStandard, TheBackdropBitMakesTwoDisplayItems) {
  Host host;
  auto c = standard(VELTRA_RUNTIME_UI_STD_MENU_BACKDROP, &host);
  MenuPtr m(veltra_runtime_ui_create_standard(&c));
  ASSERT_NE(m.ui, nullptr);
  ASSERT_EQ(m.count(), 2u);
  EXPECT_STREQ(m.item(0).key, "display.menu_dim");
  EXPECT_STREQ(m.item(1).key, "display.menu_opacity");
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_STREQ(m.item(i).section, "Display");
    EXPECT_EQ(m.item(i).kind, uint32_t{VELTRA_RUNTIME_UI_RANGE});
    EXPECT_EQ(m.item(i).max, 100);
    EXPECT_EQ(m.item(i).step, 10);
  }
  // Neither of these items asks for a second press, and the menu then holds no table of
  // confirmation texts at all.
  EXPECT_EQ(m.ui->confirm_texts, nullptr);
}

// Expected contents of one menu item. Items that aren't choices have 0 choices, and actions have 0
// for the whole range. Confirmation texts aren't listed here, as the loop picks them by key.
struct Row {
  const char* key;
  const char* section;
  const char* label;
  uint32_t kind;
  int32_t min, max, step;
  size_t choices;
  const char* help;
};

TEST(RuntimeUiStandard, AllBitsGiveEveryItemInMenuOrder) {
  constexpr uint32_t T = VELTRA_RUNTIME_UI_TOGGLE, R = VELTRA_RUNTIME_UI_RANGE, C = VELTRA_RUNTIME_UI_CHOICE,
                     A = VELTRA_RUNTIME_UI_ACTION;
  // Rows are matched by index, so their order is the menu order and a new standard item needs its
  // row at the right position. The ranges ending in 8, 8 and 10 are the defaults, because the
  // config leaves those maxima at 0.
  const Row rows[] = {
      {"display.fullscreen", "Display", "Fullscreen", C, 0, 2, 1, 3, "Choose windowed or fullscreen output."},
      {"display.window_scale", "Display", "Window scale", R, 1, 8, 1, 0,
       "Resize the window in native-size steps."},
      {"display.view_mode", "Display", "View mode", C, 0, 2, 1, 3,
       "Native, fixed widescreen, or live window aspect."},
      {"display.widescreen_hud", "Display", "Edge HUD", T, 0, 1, 1, 0,
       "Anchor status groups to widescreen edges."},
      {"display.menu_dim", "Display", "Game dimming", R, 0, 100, 10, 0,
       "How dark the game gets behind a menu."},
      {"display.menu_opacity", "Display", "Menu opacity", R, 0, 100, 10, 0,
       "How solid the menus' backgrounds are."},
      {"graphics.integer_scale", "Graphics", "Integer scaling", T, 0, 1, 1, 0,
       "Snap output to whole native-pixel multiples."},
      {"graphics.linear_filter", "Graphics", "Linear filter", T, 0, 1, 1, 0, "Smooth the final game image."},
      {"graphics.texture_filter", "Graphics", "Texture filtering", C, 0, 1, 1, 2,
       "Choose nearest or linear sampling."},
      {"graphics.fmv_filter", "Graphics", "FMV filtering", C, 0, 3, 1, 4,
       "Choose how full-motion video is scaled up."},
      {"graphics.resolution_scale", "Graphics", "Resolution scale", R, 1, 8, 1, 0,
       "Set the internal rendering resolution."},
      {"graphics.color_correction", "Graphics", "Color correction", T, 0, 1, 1, 0,
       "Use display-aware handheld color correction."},
      {"graphics.lcd_ghosting", "Graphics", "LCD ghosting", T, 0, 1, 1, 0,
       "Simulate the original LCD response."},
      {"audio.enabled", "Audio", "Audio", T, 0, 1, 1, 0, "Enable or mute game audio output."},
      {"audio.volume", "Audio", "Volume", R, 0, 100, 5, 0, "Set the in-game mixer volume."},
      {"system.resume", "System", "Resume game", A, 0, 0, 0, 0, "Close settings and return to the game."},
      {"system.state_slot", "System", "State slot", R, 1, 10, 1, 0,
       "The slot Save state and Load state use."},
      {"system.save_state", "System", "Save state", A, 0, 0, 0, 0, "Save the current state."},
      {"system.load_state", "System", "Load state", A, 0, 0, 0, 0, "Load the current state slot."},
      {"system.pause_in_menu", "System", "Pause in menu", T, 0, 1, 1, 0,
       "Hold the game while a menu is open."},
      {"system.reset", "System", "Reset game", A, 0, 0, 0, 0, "Reset the emulated machine."},
      {"system.return_to_launcher", "System", "Return to launcher", A, 0, 0, 0, 0,
       "Close the game, open the launcher. Press twice."},
      {"system.quit", "System", "Quit game", A, 0, 0, 0, 0, "Close the game. Press twice."},
  };
  Host host;
  // Bits above the standard ones select nothing.
  auto c = standard(~uint64_t{0}, &host);
  // Both modes are needed for the three choices in the view mode row; with no modes set, Native
  // would be the only one.
  c.view_modes = VELTRA_RUNTIME_UI_VIEW_FIXED | VELTRA_RUNTIME_UI_VIEW_ADAPTIVE;
  MenuPtr m(veltra_runtime_ui_create_standard(&c));
  ASSERT_NE(m.ui, nullptr);
  // This must stop the test on a mismatch, since the loop would otherwise index past the shorter
  // of the two tables.
  ASSERT_EQ(m.count(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    const VeltraRuntimeUiItem& it = m.item(i);
    SCOPED_TRACE(r.key);
    EXPECT_EQ(s(it.key), r.key);
    EXPECT_EQ(s(it.section), r.section);
    EXPECT_EQ(s(it.label), r.label);
    EXPECT_EQ(s(it.help), r.help);
    EXPECT_EQ(it.kind, r.kind);
    EXPECT_EQ(it.min, r.min);
    EXPECT_EQ(it.max, r.max);
    EXPECT_EQ(it.step, r.step);
    EXPECT_EQ(it.choice_count, r.choices);
    // View mode alone carries explicit values, because its list can have gaps. The other items
    // must leave the pointer null.
    EXPECT_EQ(it.choice_values != nullptr, std::strcmp(r.key, "display.view_mode") == 0);
    // As a reference, it gives the lookup the address of the menu's own element instead of a
    // copy's.
    const char* confirm = veltra_runtime_ui_internal_confirm_text(m.ui, &it);
    if (std::strcmp(r.key, "system.return_to_launcher") == 0) {
      EXPECT_EQ(s(confirm), "Press again for the launcher");
    } else if (std::strcmp(r.key, "system.quit") == 0) {
      EXPECT_EQ(s(confirm), "Press again to quit");
    } else {
      EXPECT_EQ(confirm, nullptr);
    }
  }
  // Compares addresses, not texts: the menu must point at the shared label table itself.
  EXPECT_EQ(m.item(0).choice_labels, kFullscreenChoices);
  EXPECT_STREQ(kFullscreenChoices[2], "Exclusive");
  EXPECT_STREQ(kTextureFilterChoices[1], "Linear");
  EXPECT_STREQ(kFmvFilterChoices[3], "Bicubic");
}

// A mode keeps its value whatever else is offered. With only the adaptive mode chosen, "Adaptive"
// sits at index 1 but still has value 2, so a stored setting means the same under each set of
// modes.
TEST(RuntimeUiStandard, ViewModesOfferNativeAndTheChosenModesWithFixedValues) {
  struct Case {
    uint32_t modes;
    std::vector<std::string> labels;
    std::vector<int32_t> values;
  } cases[] = {
      {0, {"Native"}, {0}},
      {VELTRA_RUNTIME_UI_VIEW_FIXED, {"Native", "16:9 fixed"}, {0, 1}},
      {VELTRA_RUNTIME_UI_VIEW_ADAPTIVE, {"Native", "Adaptive"}, {0, 2}},
      {VELTRA_RUNTIME_UI_VIEW_FIXED | VELTRA_RUNTIME_UI_VIEW_ADAPTIVE,
       {"Native", "16:9 fixed", "Adaptive"},
       {0, 1, 2}},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.modes);
    Host host;
    auto c = standard(VELTRA_RUNTIME_UI_STD_VIEW_MODE, &host);
    c.view_modes = cs.modes;
    MenuPtr m(veltra_runtime_ui_create_standard(&c));
    ASSERT_NE(m.ui, nullptr);
    const VeltraRuntimeUiItem& it = m.item(0);
    // The loop indexes the expected lists by the menu's count, so unequal sizes have to end the
    // test here.
    ASSERT_EQ(it.choice_count, cs.labels.size());
    for (size_t i = 0; i < it.choice_count; ++i) {
      EXPECT_EQ(s(it.choice_labels[i]), cs.labels[i]);
      EXPECT_EQ(it.choice_values[i], cs.values[i]);
    }
  }
  // The caller's labels replace the built-in ones.
  Host host;
  auto c = standard(VELTRA_RUNTIME_UI_STD_VIEW_MODE, &host);
  c.view_modes = VELTRA_RUNTIME_UI_VIEW_FIXED;
  c.view_label_native = "Classic";
  c.view_label_fixed = "Wide";
  MenuPtr m(veltra_runtime_ui_create_standard(&c));
  EXPECT_STREQ(m.item(0).choice_labels[0], "Classic");
  EXPECT_STREQ(m.item(0).choice_labels[1], "Wide");
}

// Right steps through the list of choices, not through the numbers. From the initial 0 it goes to
// 2, skipping the 1 that isn't offered, and the next press wraps back to 0.
TEST(RuntimeUiStandard, AdaptiveWithoutFixedCyclesAndTheLauncherNeedsTwoPresses) {
  Host host;
  auto c = standard(VELTRA_RUNTIME_UI_STD_VIEW_MODE | VELTRA_RUNTIME_UI_STD_RETURN_TO_LAUNCHER, &host);
  c.view_modes = VELTRA_RUNTIME_UI_VIEW_ADAPTIVE;
  MenuPtr m(veltra_runtime_ui_create_standard(&c));
  ASSERT_NE(m.ui, nullptr);
  ASSERT_EQ(veltra_runtime_ui_open_section(m.ui, "Display"), 1);
  veltra_runtime_ui_handle_input(m.ui, VELTRA_RUNTIME_UI_INPUT_RIGHT, 1, 0);
  EXPECT_EQ(host.values["display.view_mode"], 2);
  VeltraRuntimeUiViewRow row;
  ASSERT_EQ(veltra_runtime_ui_view_row(m.ui, 0, &row), 1);
  // The label is found by looking up value 2 among the choice values; used directly as an index it
  // would run past the two labels.
  EXPECT_STREQ(row.value, "Adaptive");
  veltra_runtime_ui_handle_input(m.ui, VELTRA_RUNTIME_UI_INPUT_RIGHT, 1, 0);
  EXPECT_EQ(host.values["display.view_mode"], 0);

  // The view mode presses have logged their sets, which would spoil the check for an empty log
  // below.
  host.calls.clear();
  ASSERT_EQ(veltra_runtime_ui_open_section(m.ui, "System"), 1);
  veltra_runtime_ui_handle_input(m.ui, VELTRA_RUNTIME_UI_INPUT_ACCEPT, 1, 0);
  // The first press only shows the prompt and starts its countdown; the host hears nothing yet.
  EXPECT_TRUE(host.calls.empty());
  EXPECT_STREQ(m.ui->status, "Press again for the launcher");
  EXPECT_EQ(m.ui->status_frames, 180u);
  // The second press counts as long as the countdown isn't 0, so the last remaining frame must
  // still accept it.
  m.ui->status_frames = 1;  // still showing, one frame before it runs out
  veltra_runtime_ui_handle_input(m.ui, VELTRA_RUNTIME_UI_INPUT_ACCEPT, 1, 0);
  EXPECT_EQ(host.calls, (std::vector<std::string>{"action system.return_to_launcher"}));
  EXPECT_STREQ(m.ui->status, "Done");
}

TEST(RuntimeUiStandard, MaximaOfZeroOrLessTakeTheirDefaults) {
  struct Case {
    int32_t given;
    int32_t window, resolution, slot;
  } cases[] = {{0, 8, 8, 10}, {-1, 8, 8, 10}, {4, 4, 4, 4}};
  // Zero and negative maxima fall back to 8, 8 and 10, while 4 is taken as given. The one value
  // goes into all three fields, and the items come back in menu order: window scale, resolution
  // scale, state slot.
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.given);
    Host host;
    auto c = standard(VELTRA_RUNTIME_UI_STD_WINDOW_SCALE | VELTRA_RUNTIME_UI_STD_RESOLUTION_SCALE |
                          VELTRA_RUNTIME_UI_STD_STATE_SLOT,
                      &host);
    c.window_scale_max = c.resolution_scale_max = c.state_slot_max = cs.given;
    MenuPtr m(veltra_runtime_ui_create_standard(&c));
    ASSERT_EQ(m.count(), 3u);
    EXPECT_EQ(m.item(0).min, 1);
    EXPECT_EQ(m.item(0).max, cs.window);
    EXPECT_EQ(m.item(1).max, cs.resolution);
    EXPECT_EQ(m.item(2).min, 1);
    EXPECT_EQ(m.item(2).max, cs.slot);
  }
}

TEST(RuntimeUiStandard, ExtraItemsAreCopiedBehindTheStandardOnes) {
  Host host;
  auto c = standard(VELTRA_RUNTIME_UI_STD_QUIT, &host);
  // Starts empty because the menu has to outlive the inner block that owns the extra table.
  MenuPtr m(nullptr);
  {
    // The caller's table may go away once the menu exists; its strings stay.
    std::vector<VeltraRuntimeUiItem> extra(2);
    extra[0].key = "game.aim";
    extra[0].section = "Game";
    extra[0].kind = VELTRA_RUNTIME_UI_ACTION;
    extra[1].key = "game.invert";
    extra[1].section = "Game";
    c.extra_items = extra.data();
    c.extra_count = extra.size();
    // After the block c.extra_items points at freed memory, so c must not be used to create
    // another menu.
    m.ui = veltra_runtime_ui_create_standard(&c);
  }
  ASSERT_NE(m.ui, nullptr);
  ASSERT_EQ(m.count(), 3u);
  EXPECT_STREQ(m.item(0).key, "system.quit");
  EXPECT_STREQ(m.item(1).key, "game.aim");
  EXPECT_STREQ(m.item(2).key, "game.invert");
  // Extra actions run on the first press.
  ASSERT_EQ(veltra_runtime_ui_open_section(m.ui, "Game"), 1);
  veltra_runtime_ui_handle_input(m.ui, VELTRA_RUNTIME_UI_INPUT_ACCEPT, 1, 0);
  // One press is enough here, although the same menu also holds the quit item with its
  // confirmation.
  EXPECT_EQ(host.calls, (std::vector<std::string>{"action game.aim"}));
}

TEST(RuntimeUiStandard, NothingToShowGivesNoMenu) {
  Host host;
  EXPECT_EQ(veltra_runtime_ui_create_standard(nullptr), nullptr);
  auto c = standard(0, &host);
  EXPECT_EQ(veltra_runtime_ui_create_standard(&c), nullptr);
  // The mask isn't zero, so a test for zero alone wouldn't catch it: what counts is that no item
  // results. The 64-bit operand is required, since shifting a plain int by 40 is undefined.
  c.standard_items = uint64_t{1} << 40;  // a bit that selects nothing
  EXPECT_EQ(veltra_runtime_ui_create_standard(&c), nullptr);
  c.standard_items = 0;
  c.extra_count = 3;  // a count without a table
  EXPECT_EQ(veltra_runtime_ui_create_standard(&c), nullptr);
  // Sizes computed from the largest possible count could wrap around, so this extreme must end in
  // no menu as well.
  c.extra_count = SIZE_MAX;
  EXPECT_EQ(veltra_runtime_ui_create_standard(&c), nullptr);
}

// Only the first three letters decide, in any case, and what follows them is ignored. Comparing
// whole structs also means the call has to fill the struct completely, since neither one is
// initialised here.
TEST(LauncherTheme, NamesBeginningWithGbaInAnyCaseGiveTheGbaTheme) {
  LauncherTheme gba, other;
  ASSERT_EQ(launcher_theme_by_name(&gba, "gba"), &gba);
  for (const char* name : {"GBA", "gBa", "gbaXYZ"}) {
    SCOPED_TRACE(name);
    launcher_theme_by_name(&other, name);
    EXPECT_EQ(std::memcmp(&gba, &other, sizeof gba), 0);
  }
  const float background[4] = {0.047f, 0.043f, 0.09f, 1};
  const float accent[4] = {0.463f, 0.427f, 0.945f, 1};
  EXPECT_EQ(std::memcmp(gba.colors[LAUNCHER_THEME_WINDOW_BG], background, sizeof background), 0);
  EXPECT_EQ(std::memcmp(gba.colors[LAUNCHER_THEME_ACCENT], accent, sizeof accent), 0);
  EXPECT_EQ(gba.flags[0], 0u);
  EXPECT_EQ(gba.flags[1], 0u);
  EXPECT_EQ(launcher_theme_by_name(nullptr, "gba"), nullptr);
}

TEST(LauncherTheme, NullOrUnmatchedNamesGiveTheDefaultTheme) {
  LauncherTheme def, other;
  launcher_theme_by_name(&def, nullptr);
  const float accent[4] = {0.604f, 0.361f, 1, 1};
  const float text[4] = {0.925f, 0.933f, 0.965f, 1};
  EXPECT_EQ(std::memcmp(def.colors[LAUNCHER_THEME_ACCENT], accent, sizeof accent), 0);
  EXPECT_EQ(std::memcmp(def.colors[LAUNCHER_THEME_TEXT], text, sizeof text), 0);
  EXPECT_EQ(def.colors[16][3], 0.18f);
  EXPECT_EQ(def.flags[0], 0u);
  EXPECT_EQ(def.flags[1], 1u);
  // Braces with fewer values than the array holds fill the rest with 0, so a newly added metric is
  // expected to be 0 until it is listed here.
  const float metrics[LAUNCHER_THEME_METRIC_COUNT] = {4, 8, 16, 24, 6, 14, 44, 18, 34, 13, 2.5f};
  EXPECT_EQ(std::memcmp(def.metrics, metrics, sizeof metrics), 0);
  // These miss the prefix in different ways: other letters, nothing at all, one letter short, and
  // "gba" not at the start.
  for (const char* name : {"xyz", "", "gb", "agba"}) {
    SCOPED_TRACE(name);
    launcher_theme_by_name(&other, name);
    EXPECT_EQ(std::memcmp(&def, &other, sizeof def), 0);
  }
  // Both themes share the metrics.
  launcher_theme_by_name(&other, "gba");
  EXPECT_EQ(std::memcmp(other.metrics, metrics, sizeof metrics), 0);
}

}  // namespace
