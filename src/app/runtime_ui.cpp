#include "app/runtime_ui.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/file_replace.h"
#include "base/ini_rewrite.h"
#include "gba/audio/gba_audio.h"
#include "host/host_window.h"
#include "host/veltra_runtime_settings.h"
#include "platform/platform.h"
#include "runtime/runtime_timing.h"

namespace korvane {

const PersistedMenuKey kPersistedMenuKeys[12] = {
    {"display.window_scale", "--scale"},
    {"graphics.resolution_scale", "--internal-resolution"},
    {"graphics.linear_filter", "--linear-filter"},
    {"graphics.integer_scale", "--integer-scale"},
    {"graphics.scanlines", "--scanlines"},
    {"graphics.scanline_strength", "--scanline-strength"},
    {"audio.enabled", "--volume"},
    {"audio.volume", "--volume"},
    {"display.fps_readout", nullptr},
    {"system.state_slot", nullptr},
    {"assist.enabled", nullptr},
    {"assist.fast_forward_speed", nullptr},
};

namespace {

constexpr const char* kEngineTitle = "Vorn Kessa Advance";
constexpr std::int64_t kQuitConfirmNs = 3'000'000'000;

std::int64_t (*g_clock_for_tests)() = nullptr;
base::FileOps* g_file_ops_for_tests = nullptr;

std::int64_t now_ns() {
  return g_clock_for_tests != nullptr ? g_clock_for_tests()
                                      : static_cast<std::int64_t>(platform::monotonic_ns());
}

base::FileOps& file_ops() {
  return g_file_ops_for_tests != nullptr ? *g_file_ops_for_tests : base::default_file_ops();
}

RuntimeUiContext* context_of(void* user) { return static_cast<RuntimeUiContext*>(user); }
const char* key_of(const VeltraRuntimeUiItem* item) { return item->key != nullptr ? item->key : ""; }

const PersistedMenuKey* persisted(std::string_view key) {
  for (const PersistedMenuKey& p : kPersistedMenuKeys) {
    if (key == p.key) return &p;
  }
  return nullptr;
}

// The Resolution scale choices: whole scales to 16, then three large ones.
const char* const kResolutionLabels[19] = {
    "1x",
    "2x",
    "3x",
    "4x",
    "5x (experimental)",
    "6x (experimental)",
    "7x (experimental)",
    "8x (experimental)",
    "9x (experimental)",
    "10x (experimental)",
    "11x (experimental)",
    "12x (experimental)",
    "13x (experimental)",
    "14x (experimental)",
    "15x (experimental)",
    "16x (experimental)",
    "32x (experimental)",
    "64x (experimental)",
    "128x (experimental)",
};
const std::int32_t kResolutionValues[19] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                            11, 12, 13, 14, 15, 16, 32, 64, 128};

VeltraRuntimeUiItem toggle(const char* key, const char* section, const char* label, const char* help) {
  VeltraRuntimeUiItem item{};
  item.key = key;
  item.section = section;
  item.label = label;
  item.help = help;
  item.kind = VELTRA_RUNTIME_UI_TOGGLE;
  return item;
}

VeltraRuntimeUiItem range(const char* key, const char* section, const char* label, const char* help,
                          std::int32_t min, std::int32_t max, std::int32_t step) {
  VeltraRuntimeUiItem item = toggle(key, section, label, help);
  item.kind = VELTRA_RUNTIME_UI_RANGE;
  item.min = min;
  item.max = max;
  item.step = step;
  return item;
}

VeltraRuntimeUiItem action(const char* key, const char* section, const char* label, const char* help) {
  VeltraRuntimeUiItem item = toggle(key, section, label, help);
  item.kind = VELTRA_RUNTIME_UI_ACTION;
  return item;
}

// Whether the sound unit found a sound driver whose output it can re-mix:
// only then is there an enhanced mix to switch.
bool has_remix_driver(const gba::GbaAudio& audio) {
  std::uint32_t pcs[4] = {};
  return audio.shadow_hook_pcs(pcs, 4) != 0;
}

// "[Menu]" at the '[' of a header line (trailing text allowed, exact case).
bool is_menu_header(std::string_view from_bracket) { return from_bracket.substr(0, 6) == "[Menu]"; }

std::vector<std::pair<std::string, int>> menu_entries_of(const std::string& text) {
  std::vector<std::pair<std::string, int>> entries;
  bool in_menu = false;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    at = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos) continue;
    line.remove_prefix(first);
    if (line.front() == '[') {
      in_menu = is_menu_header(line);
      continue;
    }
    if (!in_menu || line.front() == '#' || line.front() == ';') continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    // The value reads as atoi does, saturated instead of undefined when it
    // does not fit.
    const std::string value(line.substr(eq + 1));
    errno = 0;
    const long n = std::strtol(value.c_str(), nullptr, 10);
    entries.emplace_back(std::string(key), static_cast<int>(std::clamp<long>(n, INT_MIN, INT_MAX)));
  }
  return entries;
}

// The new text of config.ini with `key` set to `value`: the lines outside
// every [Menu] section in their order, one empty line, then the whole [Menu]
// section with its entries in their first order.
std::string with_menu_setting(const std::string& old_text, const char* key, int value) {
  std::vector<std::pair<std::string, int>> entries = menu_entries_of(old_text);
  bool found = false;
  for (auto& [k, v] : entries) {
    if (k == key) {
      v = value;
      found = true;
    }
  }
  if (!found) entries.emplace_back(key, value);

  std::vector<std::string_view> kept;
  bool in_menu = false;
  std::size_t at = 0;
  while (at < old_text.size()) {
    std::size_t end = old_text.find('\n', at);
    if (end == std::string::npos) end = old_text.size();
    std::string_view line(old_text.data() + at, end - at);
    at = end + 1;
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t first = line.find_first_not_of(" \t");
    if (first != std::string_view::npos && line[first] == '[') in_menu = is_menu_header(line.substr(first));
    if (!in_menu) kept.push_back(line);
  }
  while (!kept.empty() && kept.back().empty()) kept.pop_back();

  std::string out;
  for (std::string_view line : kept) {
    out.append(line);
    out.push_back('\n');
  }
  if (!kept.empty()) out.push_back('\n');
  out.append("[Menu]\n");
  for (const auto& [k, v] : entries) out.append(k + " = " + std::to_string(v) + "\n");
  return out;
}

}  // namespace

int runtime_ui_get(void* user, const VeltraRuntimeUiItem* item, int* value) {
  RuntimeUiContext* c = context_of(user);
  if (c == nullptr || c->window == nullptr || item == nullptr || value == nullptr) return 0;
  const std::string_view key = key_of(item);
  const HostWindow& w = *c->window;
  bool answered = true;
  if (key == "display.fullscreen") {
    *value = w.fullscreen();
  } else if (key == "display.window_scale") {
    *value = w.window_scale();
  } else if (key == "display.view_mode") {
    *value = c->view_mode;
  } else if (key == "graphics.resolution_scale" && c->resolution_scale != nullptr) {
    *value = *c->resolution_scale;
  } else if (key == "graphics.linear_filter") {
    *value = w.linear_filter() ? 1 : 0;
  } else if (key == "graphics.integer_scale") {
    *value = w.integer_scale() ? 1 : 0;
  } else if (key == "graphics.scanlines") {
    *value = w.scanlines() ? 1 : 0;
  } else if (key == "graphics.scanline_strength") {
    *value = w.scanline_strength();
  } else if (key == "audio.enabled") {
    *value = w.audio_enabled() ? 1 : 0;
  } else if (key == "audio.volume") {
    *value = w.volume();
  } else if (key == "system.state_slot") {
    *value = c->state_slot;
  } else if (key == "display.fps_readout") {
    *value = w.fps_readout() ? 1 : 0;
  } else if (key == "audio.enhanced" && c->audio != nullptr) {
    *value = c->audio->shadow_armed ? 1 : 0;
  } else if (key == "assist.enabled") {
    *value = c->assist_enabled;
  } else if (key == "assist.fast_forward") {
    *value = c->fast_forward;
  } else if (key == "assist.fast_forward_speed") {
    *value = c->fast_forward_speed;
  } else if (key == "input.gyro_sensitivity" && c->gyro_sensitivity != nullptr) {
    *value = static_cast<int>(std::lround(static_cast<double>(*c->gyro_sensitivity) * 100.0));
  } else {
    answered = false;
  }
  if (answered) return 1;
  const RunOptions* o = c->options;
  return o != nullptr && o->ui_get != nullptr ? o->ui_get(key_of(item), value) : 0;
}

int runtime_ui_set_engine(RuntimeUiContext* c, const char* key_text, int value) {
  if (c == nullptr || key_text == nullptr) return -1;
  const std::string_view key = key_text;
  HostWindow* w = c->window;
  const bool on = value != 0;
  if (key == "display.view_mode") {
    c->view_mode = value;
    c->view_mode_changed = 1;
  } else if (key == "graphics.resolution_scale") {
    if (c->resolution_scale == nullptr) return -1;
    *c->resolution_scale = std::clamp(value, 1, 128);
  } else if (key == "system.state_slot") {
    c->state_slot = std::clamp(value, 1, std::max(1, c->state_slot_count));
  } else if (key == "assist.enabled") {
    c->assist_enabled = on ? 1 : 0;
    if (!on) c->fast_forward = 0;
  } else if (key == "assist.fast_forward") {
    c->fast_forward = on ? 1 : 0;
  } else if (key == "assist.fast_forward_speed") {
    c->fast_forward_speed = std::clamp(value, 2, 10);
  } else if (key == "input.gyro_sensitivity") {
    if (c->gyro_sensitivity == nullptr) return -1;
    *c->gyro_sensitivity = std::clamp(static_cast<float>(value) / 100.0f, 0.25f, 4.0f);
  } else if (key == "audio.enhanced") {
    if (c->audio == nullptr || w == nullptr) return -1;
    // The sound unit changes between two mixed slots, never inside one.
    runtime_mmio_catch_up();
    c->audio->set_shadow_enabled(on);
    runtime_resync_horizon();
    w->save_audio_enhanced(on);
  } else if (w == nullptr) {
    return -1;
  } else if (key == "display.fullscreen") {
    w->set_fullscreen(value);
  } else if (key == "display.window_scale") {
    w->adjust_scale(value - w->window_scale());
  } else if (key == "graphics.linear_filter") {
    w->set_linear_filter(on);
  } else if (key == "graphics.integer_scale") {
    w->set_integer_scale(on);
  } else if (key == "graphics.scanlines") {
    w->set_scanlines(on, w->scanline_strength());
  } else if (key == "graphics.scanline_strength") {
    w->set_scanlines(w->scanlines(), value);
  } else if (key == "audio.enabled") {
    w->set_audio_enabled(on);
  } else if (key == "audio.volume") {
    w->set_volume(value);
  } else if (key == "display.fps_readout") {
    w->set_fps_readout(on);
  } else {
    return -1;
  }
  return 1;
}

int runtime_ui_set(void* user, const VeltraRuntimeUiItem* item, int value) {
  RuntimeUiContext* c = context_of(user);
  if (c == nullptr || c->window == nullptr || item == nullptr) return 0;
  const char* key = key_of(item);
  const int r = runtime_ui_set_engine(c, key, value);
  if (r == -1) {
    const RunOptions* o = c->options;
    return o != nullptr && o->ui_set != nullptr ? o->ui_set(key, value) : 0;
  }
  if (persisted(key) != nullptr) {
    // What is stored is the value in effect, after the setter's limits.
    int v = value;
    runtime_ui_get(c, item, &v);
    save_menu_setting(c->config_path, key, v);
  }
  return 1;
}

int runtime_ui_action(void* user, const VeltraRuntimeUiItem* item) {
  RuntimeUiContext* c = context_of(user);
  if (c == nullptr || item == nullptr) return 0;
  const std::string_view key = key_of(item);
  if (key == "system.resume") {
    veltra_runtime_ui_close(c->ui);
  } else if (key == "system.save_state") {
    c->save_request = c->state_slot;
    veltra_runtime_ui_close(c->ui);
  } else if (key == "system.load_state") {
    c->load_request = c->state_slot;
    veltra_runtime_ui_close(c->ui);
  } else if (key == "assist.rewind") {
    c->rewind_request = 1;
    veltra_runtime_ui_close(c->ui);
  } else if (key == "system.quit") {
    // The first press opens a confirmation window of three seconds, which
    // runs on across a close and reopen of the menu.
    const std::int64_t now = now_ns();
    if (c->quit_deadline_ns < now) {
      c->quit_deadline_ns = now + kQuitConfirmNs;
    } else {
      c->quit_deadline_ns = 0;
      c->quit_request = 1;
      veltra_runtime_ui_close(c->ui);
    }
  } else {
    const RunOptions* o = c->options;
    return o != nullptr && o->ui_action != nullptr ? o->ui_action(key_of(item)) : 0;
  }
  return 1;
}

int runtime_ui_enabled(void* user, const VeltraRuntimeUiItem* item) {
  RuntimeUiContext* c = context_of(user);
  if (c == nullptr || item == nullptr) return 1;
  const std::string_view key = key_of(item);
  if (key == "display.window_scale") return c->window == nullptr || c->window->fullscreen() == 0 ? 1 : 0;
  if (c->assist_gated != 0 && key != "assist.enabled" &&
      (key.substr(0, 7) == "assist." || key == "system.state_slot" || key == "system.save_state" ||
       key == "system.load_state")) {
    return c->assist_enabled != 0 ? 1 : 0;
  }
  const RunOptions* o = c->options;
  return o != nullptr && o->ui_enabled != nullptr ? o->ui_enabled(key_of(item)) : 1;
}

int runtime_ui_get_text(void* user, const VeltraRuntimeUiItem* item, char* buffer, std::size_t size) {
  RuntimeUiContext* c = context_of(user);
  if (c == nullptr || item == nullptr || buffer == nullptr || size == 0) return 0;
  const RunOptions* o = c->options;
  return o != nullptr && o->ui_get_text != nullptr ? o->ui_get_text(key_of(item), buffer, size) : 0;
}

int runtime_ui_set_text(void* user, const VeltraRuntimeUiItem* item, const char* text) {
  RuntimeUiContext* c = context_of(user);
  if (c == nullptr || item == nullptr || text == nullptr) return 0;
  const RunOptions* o = c->options;
  return o != nullptr && o->ui_set_text != nullptr ? o->ui_set_text(key_of(item), text) : 0;
}

std::vector<std::pair<std::string, int>> read_menu_section(const std::string& path) {
  std::string text;
  if (path.empty() || file_ops().read(path, text)) return {};
  return menu_entries_of(text);
}

void apply_saved_menu(RuntimeUiContext* c, const std::vector<std::string>& given_options) {
  if (c == nullptr || c->window == nullptr || c->config_path.empty()) return;
  for (const auto& [key, value] : read_menu_section(c->config_path)) {
    const PersistedMenuKey* p = persisted(key);
    if (p == nullptr) continue;
    // The command line wins in the run that names the option.
    if (p->option != nullptr &&
        std::find(given_options.begin(), given_options.end(), p->option) != given_options.end()) {
      continue;
    }
    if (key == "display.window_scale" && c->window->fullscreen() != 0) continue;
    runtime_ui_set_engine(c, key.c_str(), value);
  }
}

void save_menu_setting(const std::string& path, const char* key, int value) {
  if (path.empty() || key == nullptr) return;
  std::string error;
  const IniEdit edit = [&](const std::string& old_text) { return with_menu_setting(old_text, key, value); };
  if (!rewrite_ini_file(path, edit, &error, file_ops()))
    std::fprintf(stderr, "[korvane:runtime] %s\n", error.c_str());
}

VeltraRuntimeUi* create_runtime_menu(RuntimeUiContext* c, const RunOptions& o) {
  VeltraRuntimeUiStandardConfig config{};
  VeltraRuntimeUiConfig& base = config.base;
  base.title = o.title != nullptr && *o.title != '\0' ? o.title : kEngineTitle;
  base.subtitle = "Game Boy Advance runtime settings";
  base.user = c;
  base.get = runtime_ui_get;
  base.set = runtime_ui_set;
  base.action = runtime_ui_action;
  base.enabled = runtime_ui_enabled;
  base.get_text = runtime_ui_get_text;
  base.set_text = runtime_ui_set_text;
  base.theme = "gba";
  base.style_flags = o.menu_touch_layout != 0 ? VELTRA_RUNTIME_UI_STYLE_TOUCH : 0u;
  base.flags = 0;

  config.standard_items = VELTRA_RUNTIME_UI_STD_FULLSCREEN | VELTRA_RUNTIME_UI_STD_WINDOW_SCALE |
                          VELTRA_RUNTIME_UI_STD_INTEGER_SCALE | VELTRA_RUNTIME_UI_STD_LINEAR_FILTER |
                          VELTRA_RUNTIME_UI_STD_AUDIO_ENABLED | VELTRA_RUNTIME_UI_STD_AUDIO_VOLUME |
                          VELTRA_RUNTIME_UI_STD_RESUME;
  if (o.assist_group == 0) {
    config.standard_items |= VELTRA_RUNTIME_UI_STD_SAVE_STATE | VELTRA_RUNTIME_UI_STD_LOAD_STATE;
  }
  config.view_modes = 1;
  if (o.fixed_widescreen != 0 && o.max_view_width > 240) config.view_modes |= VELTRA_RUNTIME_UI_VIEW_FIXED;
  if (o.adaptive_menu != 0 && o.adaptive_capable != 0 && o.max_adaptive_width > 240) {
    config.view_modes |= VELTRA_RUNTIME_UI_VIEW_ADAPTIVE;
  }
  // With only the native view there is nothing to choose.
  if (config.view_modes != 1) config.standard_items |= VELTRA_RUNTIME_UI_STD_VIEW_MODE;

  // The library copies the rows; the texts and choice tables they point to
  // are static or the launch record's.
  const bool assist = o.assist_group != 0;
  const char* slot_section = assist ? "Assist Tools" : "System";
  std::vector<VeltraRuntimeUiItem> items;
  if (o.resolution_allowed != nullptr) {
    VeltraRuntimeUiItem r =
        range("graphics.resolution_scale", "Display", "Resolution scale",
              "Up to 4x is recommended. Higher scales are experimental and may run very slowly. "
              "128x needs substantial memory; GPU limits may reduce the output.",
              1, 128, 1);
    r.kind = VELTRA_RUNTIME_UI_CHOICE;
    r.choice_labels = kResolutionLabels;
    r.choice_values = kResolutionValues;
    r.choice_count = 19;
    items.push_back(r);
  }
  items.push_back(toggle("graphics.scanlines", "Graphics", "Scanlines",
                         "Darken half of each scanline when the image is at least 2x its logical height."));
  items.push_back(range("graphics.scanline_strength", "Graphics", "Scanline strength", nullptr, 0, 100, 5));
  if (o.gyro_menu != 0) {
    items.push_back(range("input.gyro_sensitivity", "Motion", "Gyro sensitivity",
                          "Adjust phone or controller motion steering.", 25, 400, 25));
  }
  if (assist) {
    items.push_back(toggle("assist.enabled", "Assist Tools", "Assist Tools",
                           "Enable save states, fast-forward, and rewind."));
  }
  items.push_back(
      range("system.state_slot", slot_section, "State slot",
            "Slot used by Save state and Load state (slots 1-9 also have function-key shortcuts).", 1,
            c->state_slot_count, 1));
  if (assist) {
    items.push_back(
        action("system.save_state", "Assist Tools", "Save state", "Save the current position to this slot."));
    items.push_back(
        action("system.load_state", "Assist Tools", "Load state", "Restore the selected state slot."));
    items.push_back(toggle("assist.fast_forward", "Assist Tools", "Fast-forward",
                           "Run without the normal frame limiter until switched off."));
    items.push_back(range("assist.fast_forward_speed", "Assist Tools", "Fast-forward speed",
                          "Target emulation multiplier while Fast-forward is active.", 2, 10, 1));
    if (o.rewind_seconds != 0) {
      items.push_back(action("assist.rewind", "Assist Tools", "Rewind 1 second",
                             "Return to an earlier point kept in temporary memory."));
    }
  }
  if (c->audio != nullptr && has_remix_driver(*c->audio)) {
    items.push_back(
        toggle("audio.enhanced", "Audio", "Enhanced audio", "High-precision mix, without the 8-bit hiss."));
  }
  items.push_back(toggle("display.fps_readout", "Display", "Show FPS",
                         "Frames shown per second, in a corner of the screen."));
  if (o.extra_items != nullptr && o.extra_item_count != 0) {
    items.insert(items.end(), o.extra_items, o.extra_items + o.extra_item_count);
  }
  config.extra_items = items.data();
  config.extra_count = items.size();
  return veltra_runtime_ui_create_standard(&config);
}

RuntimeMenu::RuntimeMenu(const RunOptions& options, Setup setup) {
  RuntimeUiContext& c = context_;
  c.window = setup.window;
  c.audio = setup.audio;
  c.gyro_sensitivity = setup.gyro_sensitivity;
  c.resolution_scale = options.resolution_allowed != nullptr ? setup.internal_resolution : nullptr;
  c.view_mode = setup.view_mode;
  c.state_slot_count = std::min<std::int32_t>(options.state_slots == 0 ? 9 : options.state_slots, 10);
  c.assist_gated = options.assist_group;
  c.assist_enabled = setup.window != nullptr && setup.window->assist_tools_enabled() ? 1 : 0;
  c.fast_forward_speed = setup.window != nullptr ? setup.window->fast_forward_multiplier() : 4;
  c.options = &options;
  c.ui = create_runtime_menu(&c, options);
  if (setup.window != nullptr) setup.window->set_runtime_ui(c.ui);
  c.config_path = std::move(setup.config_path);
  static const std::vector<std::string> kNone;
  apply_saved_menu(&c, setup.given_options != nullptr ? *setup.given_options : kNone);
}

RuntimeMenu::~RuntimeMenu() {
  if (context_.window != nullptr) context_.window->set_runtime_ui(nullptr);
  veltra_runtime_ui_destroy(context_.ui);
}

void set_runtime_ui_clock_for_tests(std::int64_t (*now)()) { g_clock_for_tests = now; }
void set_menu_file_ops_for_tests(base::FileOps* ops) { g_file_ops_for_tests = ops; }

}  // namespace korvane
