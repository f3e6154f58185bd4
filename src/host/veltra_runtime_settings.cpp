// The standard items. The order of kStandard is the order of the menu's rows:
// rows are grouped by section, so it differs from the order of the bits, which
// stay fixed because the engine's saved configuration names them.
#include "host/veltra_runtime_settings.h"

#include <bit>
#include <cstdlib>
#include <cstring>

#include "host/veltra_runtime_ui_internal.h"

extern "C" {
const char* const kFullscreenChoices[3] = {"Windowed", "Borderless", "Exclusive"};
const char* const kTextureFilterChoices[2] = {"Nearest", "Linear"};
const char* const kFmvFilterChoices[4] = {"Nearest", "Bilinear", "Sharp", "Bicubic"};
}

namespace {

// Which configured maximum a range takes instead of its fixed one.
enum class Max { kFixed, kWindowScale, kResolutionScale, kStateSlot };

struct Standard {
  int bit;
  const char* key;
  const char* section;
  const char* label;
  uint32_t kind;
  int32_t min;
  int32_t max;
  int32_t step;
  const char* const* choices;
  size_t choice_count;
  const char* help;
  Max max_from = Max::kFixed;
  const char* confirm = nullptr;
};

constexpr uint32_t kToggle = VELTRA_RUNTIME_UI_TOGGLE, kRange = VELTRA_RUNTIME_UI_RANGE,
                   kChoice = VELTRA_RUNTIME_UI_CHOICE, kAction = VELTRA_RUNTIME_UI_ACTION;

const Standard kStandard[] = {
    {0, "display.fullscreen", "Display", "Fullscreen", kChoice, 0, 2, 1, kFullscreenChoices, 3,
     "Choose windowed or fullscreen output."},
    {1, "display.window_scale", "Display", "Window scale", kRange, 1, 8, 1, nullptr, 0,
     "Resize the window in native-size steps.", Max::kWindowScale},
    // The view mode's labels and values are built per menu (see below).
    {2, "display.view_mode", "Display", "View mode", kChoice, 0, 2, 1, nullptr, 0,
     "Native, fixed widescreen, or live window aspect."},
    {3, "display.widescreen_hud", "Display", "Edge HUD", kToggle, 0, 1, 1, nullptr, 0,
     "Anchor status groups to widescreen edges."},
    {19, "display.menu_dim", "Display", "Game dimming", kRange, 0, 100, 10, nullptr, 0,
     "How dark the game gets behind a menu."},
    {19, "display.menu_opacity", "Display", "Menu opacity", kRange, 0, 100, 10, nullptr, 0,
     "How solid the menus' backgrounds are."},
    {4, "graphics.integer_scale", "Graphics", "Integer scaling", kToggle, 0, 1, 1, nullptr, 0,
     "Snap output to whole native-pixel multiples."},
    {5, "graphics.linear_filter", "Graphics", "Linear filter", kToggle, 0, 1, 1, nullptr, 0,
     "Smooth the final game image."},
    {6, "graphics.texture_filter", "Graphics", "Texture filtering", kChoice, 0, 1, 1, kTextureFilterChoices,
     2, "Choose nearest or linear sampling."},
    {16, "graphics.fmv_filter", "Graphics", "FMV filtering", kChoice, 0, 3, 1, kFmvFilterChoices, 4,
     "Choose how full-motion video is scaled up."},
    {7, "graphics.resolution_scale", "Graphics", "Resolution scale", kRange, 1, 8, 1, nullptr, 0,
     "Set the internal rendering resolution.", Max::kResolutionScale},
    {8, "graphics.color_correction", "Graphics", "Color correction", kToggle, 0, 1, 1, nullptr, 0,
     "Use display-aware handheld color correction."},
    {9, "graphics.lcd_ghosting", "Graphics", "LCD ghosting", kToggle, 0, 1, 1, nullptr, 0,
     "Simulate the original LCD response."},
    {10, "audio.enabled", "Audio", "Audio", kToggle, 0, 1, 1, nullptr, 0,
     "Enable or mute game audio output."},
    {11, "audio.volume", "Audio", "Volume", kRange, 0, 100, 5, nullptr, 0, "Set the in-game mixer volume."},
    {12, "system.resume", "System", "Resume game", kAction, 0, 0, 0, nullptr, 0,
     "Close settings and return to the game."},
    {21, "system.state_slot", "System", "State slot", kRange, 1, 10, 1, nullptr, 0,
     "The slot Save state and Load state use.", Max::kStateSlot},
    {13, "system.save_state", "System", "Save state", kAction, 0, 0, 0, nullptr, 0,
     "Save the current state."},
    {14, "system.load_state", "System", "Load state", kAction, 0, 0, 0, nullptr, 0,
     "Load the current state slot."},
    {20, "system.pause_in_menu", "System", "Pause in menu", kToggle, 0, 1, 1, nullptr, 0,
     "Hold the game while a menu is open."},
    {15, "system.reset", "System", "Reset game", kAction, 0, 0, 0, nullptr, 0, "Reset the emulated machine."},
    {17, "system.return_to_launcher", "System", "Return to launcher", kAction, 0, 0, 0, nullptr, 0,
     "Close the game, open the launcher. Press twice.", Max::kFixed, "Press again for the launcher"},
    {18, "system.quit", "System", "Quit game", kAction, 0, 0, 0, nullptr, 0, "Close the game. Press twice.",
     Max::kFixed, "Press again to quit"},
};

constexpr uint64_t bit(int n) { return uint64_t{1} << n; }

int32_t or_default(int32_t value, int32_t fallback) { return value <= 0 ? fallback : value; }

}  // namespace

extern "C" VeltraRuntimeUi* veltra_runtime_ui_create_standard(const VeltraRuntimeUiStandardConfig* config) {
  if (config == nullptr) return nullptr;
  const uint64_t bits = config->standard_items;
  size_t standard = static_cast<size_t>(std::popcount(bits)) + ((bits & bit(19)) ? 1 : 0);
  if (config->extra_count > SIZE_MAX / sizeof(VeltraRuntimeUiItem) - standard) return nullptr;
  const size_t total = standard + config->extra_count;
  if (total == 0) return nullptr;

  auto* items = static_cast<VeltraRuntimeUiItem*>(std::calloc(total, sizeof(VeltraRuntimeUiItem)));
  const char** confirm = nullptr;
  const char** view_labels = nullptr;
  int32_t* view_values = nullptr;
  bool ok = items != nullptr;
  if (ok && (bits & (bit(17) | bit(18)))) {
    confirm = static_cast<const char**>(std::calloc(total, sizeof(const char*)));
    ok = confirm != nullptr;
  }
  size_t view_count = 0;
  if (ok && (bits & bit(2))) {
    view_labels = static_cast<const char**>(std::calloc(3, sizeof(const char*)));
    view_values = static_cast<int32_t*>(std::calloc(3, sizeof(int32_t)));
    ok = view_labels != nullptr && view_values != nullptr;
    if (ok) {
      // A menu without the fixed mode still stores 2 for the adaptive one, so
      // the saved value keeps its meaning whichever modes a build offers.
      view_labels[view_count] = config->view_label_native ? config->view_label_native : "Native";
      view_values[view_count++] = 0;
      if (config->view_modes & VELTRA_RUNTIME_UI_VIEW_FIXED) {
        view_labels[view_count] = config->view_label_fixed ? config->view_label_fixed : "16:9 fixed";
        view_values[view_count++] = 1;
      }
      if (config->view_modes & VELTRA_RUNTIME_UI_VIEW_ADAPTIVE) {
        view_labels[view_count] = config->view_label_adaptive ? config->view_label_adaptive : "Adaptive";
        view_values[view_count++] = 2;
      }
    }
  }
  if (!ok) {
    std::free(items);
    std::free(confirm);
    std::free(view_labels);
    std::free(view_values);
    return nullptr;
  }

  size_t filled = 0;
  for (const Standard& s : kStandard) {
    if (!(bits & bit(s.bit))) continue;
    VeltraRuntimeUiItem& it = items[filled];
    it.key = s.key;
    it.section = s.section;
    it.label = s.label;
    it.help = s.help;
    it.kind = s.kind;
    it.min = s.min;
    it.max = s.max;
    it.step = s.step;
    it.choice_labels = s.choices;
    it.choice_count = s.choice_count;
    switch (s.max_from) {
      case Max::kWindowScale:
        it.max = or_default(config->window_scale_max, 8);
        break;
      case Max::kResolutionScale:
        it.max = or_default(config->resolution_scale_max, 8);
        break;
      case Max::kStateSlot:
        it.max = or_default(config->state_slot_max, 10);
        break;
      case Max::kFixed:
        break;
    }
    if (s.bit == 2) {
      it.choice_labels = view_labels;
      it.choice_count = view_count;
      it.choice_values = view_values;
    }
    if (s.confirm) confirm[filled] = s.confirm;
    ++filled;
  }
  if (config->extra_items != nullptr && config->extra_count != 0) {
    std::memcpy(items + filled, config->extra_items, config->extra_count * sizeof(VeltraRuntimeUiItem));
    filled += config->extra_count;
  }

  VeltraRuntimeUiConfig base = config->base;
  base.items = items;
  base.item_count = filled;
  VeltraRuntimeUi* ui = veltra_runtime_ui_create(&base);
  if (ui == nullptr) {
    std::free(items);
    std::free(confirm);
    std::free(view_labels);
    std::free(view_values);
    return nullptr;
  }
  ui->owned_items = items;
  ui->confirm_texts = confirm;
  ui->owned_view_labels = view_labels;
  ui->owned_view_values = view_values;
  return ui;
}
