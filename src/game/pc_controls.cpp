#include "game/pc_controls.h"

#include <SDL.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/file_replace.h"
#include "base/ini_rewrite.h"
#include "game/pc_controls_mouse.h"
#include "game/scene_host.h"
#include "host/veltra_runtime_ui.h"
#include "platform/platform.h"

namespace vornpc {

PcSettings g_settings;
std::string g_settings_path;

namespace {

namespace fs = std::filesystem;

// The mouse-aim hooks are registered while the program starts. The
// registration sits here, beside vorn_pc_controls_install, because the game
// program takes this file from the library only through that function: a
// program that never installs the PC controls registers nothing.
[[maybe_unused]] const bool g_mouse_hooks_at_start = (register_mouse_hooks(), true);

std::uint64_t g_display_mode_calls = 0;

class RealSdl final : public SdlCalls {
 public:
  bool video_initialised() override { return SDL_WasInit(SDL_INIT_VIDEO) != 0; }
  bool focused_window_flags(std::uint32_t* flags) override {
    SDL_Window* window = SDL_GetKeyboardFocus();
    if (window == nullptr) return false;
    *flags = SDL_GetWindowFlags(window);
    return true;
  }
  const std::uint8_t* keyboard_state(int* count) override { return SDL_GetKeyboardState(count); }
  std::uint32_t mouse_buttons() override { return SDL_GetMouseState(nullptr, nullptr); }
  bool relative_mode() override { return SDL_GetRelativeMouseMode() == SDL_TRUE; }
  bool set_relative_mode(bool on) override {
    return SDL_SetRelativeMouseMode(on ? SDL_TRUE : SDL_FALSE) == 0;
  }
  void add_event_watch(SdlEventWatch watch, void* userdata) override { SDL_AddEventWatch(watch, userdata); }
  bool mouse_window(MouseWindow* out) override {
    SDL_Window* window = SDL_GetMouseFocus();
    if (window == nullptr) return false;
    // The mouse state is relative to the window with mouse focus.
    SDL_GetMouseState(&out->mouse_x, &out->mouse_y);
    SDL_GetWindowSize(window, &out->width, &out->height);
    out->keyboard_focus = SDL_GetKeyboardFocus() == window;
    return true;
  }
  std::uint32_t now_ms() override {
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
  }
};

// Read by the event watch on whatever thread pushes an event, so the switch
// is atomic.
std::atomic<SdlCalls*> g_sdl{nullptr};
korvane::base::FileOps* g_file_ops = nullptr;
korvane::base::FileOps& file_ops() {
  return g_file_ops != nullptr ? *g_file_ops : korvane::base::default_file_ops();
}

// One setting as the file and the menus name it, and how a stored value is
// brought into its range: a toggle takes any value but 0 as 1, the others
// are clamped.
struct Field {
  const char* file_key;
  const char* menu_key;  // null: no menu reaches it
  std::int32_t* (*value)();
  bool toggle;
  std::int32_t min;
  std::int32_t max;
};

constexpr Field kFields[] = {
    {"mouse_aim", "vorn.mouse_aim", [] { return &g_settings.mouse_aim; }, true, 0, 1},
    {"mouse_sensitivity", "vorn.mouse_sensitivity", [] { return &g_settings.mouse_sensitivity; }, false, 1,
     40},
    {"wasd", "vorn.wasd", [] { return &g_settings.wasd; }, true, 0, 1},
    {"mouse_invert_y", "vorn.mouse_invert_y", [] { return &g_settings.mouse_invert_y; }, true, 0, 1},
    {"fullscreen", nullptr, [] { return &g_settings.fullscreen; }, false, 0, 2},
    {"filter", "vorn.filter", [] { return &g_settings.filter; }, false, 0, 2},
    {"native_renderer", "vorn.native_renderer", [] { return &vorn_scene_settings()->native_renderer; }, true,
     0, 1},
    {"resolution", "vorn.resolution", [] { return &vorn_scene_settings()->resolution; }, false, 0, 4},
    {"fov", "vorn.fov", [] { return &vorn_scene_settings()->fov; }, false, 70, 140},
};

void store(const Field& field, std::int64_t value) {
  std::int32_t stored;
  if (field.toggle) {
    stored = value != 0 ? 1 : 0;
  } else {
    stored = static_cast<std::int32_t>(value < field.min ? field.min : value > field.max ? field.max : value);
  }
  *field.value() = stored;
}

const Field* file_field(const std::string& key) {
  for (const Field& f : kFields) {
    if (key == f.file_key) return &f;
  }
  return nullptr;
}

const Field* menu_field(const char* key) {
  if (key == nullptr) return nullptr;
  const std::string_view k = key;
  for (const Field& f : kFields) {
    if (f.menu_key != nullptr && k == f.menu_key) return &f;
  }
  return nullptr;
}

constexpr const char* kResolutionChoices[] = {"Window (sharpest)", "75%", "50%", "33%", "25% (chunky)"};
constexpr const char* kFilterChoices[] = {"Sharp pixels", "Smooth", "Sharp-bilinear"};

constexpr int kItemCount = 8;
const VeltraRuntimeUiItem kItems[kItemCount] = {
    {"vorn.native_renderer", "Graphics", "Native renderer",
     "Draw the 3D view on the PC at the window's own resolution and shape (16:9, 21:9, anything) instead of "
     "stretching the 240x160 original. Turn off for the untouched GBA picture.",
     VELTRA_RUNTIME_UI_TOGGLE, 0, 1, 1, nullptr, 0, nullptr},
    {"vorn.resolution", "Graphics", "Render resolution",
     "Resolution of the native 3D view relative to the window. Lower values are faster and give a chunkier, "
     "more retro look.",
     VELTRA_RUNTIME_UI_CHOICE, 0, 4, 1, kResolutionChoices, 5, nullptr},
    {"vorn.fov", "Graphics", "Field of view (%)",
     "100 keeps the game's vertical field of view; wider windows already see more to the sides. Higher "
     "values zoom out.",
     VELTRA_RUNTIME_UI_RANGE, 70, 140, 5, nullptr, 0, nullptr},
    {"vorn.mouse_aim", "Controls", "Mouse aim",
     "Turn and look up/down with the mouse during gameplay. Left click fires, right click jumps. Open this "
     "menu (Esc) to free the cursor. In the game's own menus the mouse always works: point and click, right "
     "click goes back, the wheel changes values.",
     VELTRA_RUNTIME_UI_TOGGLE, 0, 1, 1, nullptr, 0, nullptr},
    {"vorn.mouse_sensitivity", "Controls", "Mouse sensitivity", "Higher turns faster.",
     VELTRA_RUNTIME_UI_RANGE, 1, 40, 1, nullptr, 0, nullptr},
    {"vorn.mouse_invert_y", "Controls", "Invert mouse Y", "Push the mouse forward to look down.",
     VELTRA_RUNTIME_UI_TOGGLE, 0, 1, 1, nullptr, 0, nullptr},
    {"vorn.wasd", "Controls", "WASD layout",
     "W/S move, A/D strafe, Space jumps, Left Ctrl fires, Q/E switch weapon. The original bindings (arrows, "
     "Z fires, X jumps, C, V) keep working.",
     VELTRA_RUNTIME_UI_TOGGLE, 0, 1, 1, nullptr, 0, nullptr},
    {"vorn.filter", "Graphics", "Scaling filter (next launch)",
     "How the 240x160 image is scaled up. Sharp pixels is the raw look, Smooth blurs, Sharp-bilinear keeps "
     "pixels crisp without shimmer at odd sizes. Takes effect the next time the game starts.",
     VELTRA_RUNTIME_UI_CHOICE, 0, 2, 1, kFilterChoices, 3, nullptr},
};

// The text of a file-system path as UTF-8, which is what the settings path
// is kept as.
std::string utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

bool has_folder(const std::string& path) { return path.find_first_of("/\\") != std::string::npos; }

// The folder the settings live in. A program started by its bare name from
// PATH has no folder in argv[0], and the current folder is then wherever the
// player happened to be; the run keeps its own files beside the executable,
// so the settings go there too.
fs::path settings_folder(const char* program_path) {
  const std::string path = program_path != nullptr ? program_path : ".";
  if (!has_folder(path)) {
    const std::string own = korvane::platform::executable_path();
    if (!own.empty()) return fs::path(own).parent_path();
  }
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  return absolute.parent_path();
}

bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The items of the settings text, read as the pattern " %63[^= \n] = %d"
// reads them: white space, a key of 1 to 63 characters that are neither '=',
// blank nor newline, optional white space, '=', optional white space and a
// signed decimal number. Unlike the C library's scan, a number too large for
// 32 bits saturates instead of being undefined. Reading stops at the end or
// at the first item that does not match; the source gives the next byte
// (-1 at the end) without taking it, and take() moves past it.
template <class Source>
void scan_items(Source& in) {
  constexpr std::size_t kMaxKey = 63;
  std::string key;
  for (;;) {
    while (is_space(in.peek())) in.take();
    key.clear();
    for (int c = in.peek(); key.size() < kMaxKey && c != -1 && c != '=' && c != ' ' && c != '\n';
         c = in.peek()) {
      key.push_back(static_cast<char>(c));
      in.take();
    }
    if (key.empty()) return;
    while (is_space(in.peek())) in.take();
    if (in.peek() != '=') return;
    in.take();
    while (is_space(in.peek())) in.take();
    bool negative = false;
    if (in.peek() == '+' || in.peek() == '-') {
      negative = in.peek() == '-';
      in.take();
    }
    if (in.peek() < '0' || in.peek() > '9') return;
    std::int64_t value = 0;
    for (int c = in.peek(); c >= '0' && c <= '9'; c = in.peek()) {
      if (value <= (std::int64_t{1} << 32)) value = value * 10 + (c - '0');
      in.take();
    }
    if (negative) value = -value;
    // Later values of a key simply overwrite the earlier ones.
    if (const Field* field = file_field(key)) store(*field, value);
  }
}

struct TextSource {
  std::string_view text;
  std::size_t at = 0;
  int peek() const { return at < text.size() ? static_cast<unsigned char>(text[at]) : -1; }
  void take() { ++at; }
};

// The file is read byte by byte as the scan asks, so that a file of any size
// costs nothing beyond the items it holds before the first bad one.
struct FileSource {
  std::FILE* file;
  int next = -2;
  int peek() {
    if (next == -2) {
      const int c = std::fgetc(file);
      next = c == EOF ? -1 : c;
    }
    return next;
  }
  void take() {
    if (next != -1) next = -2;
  }
};

std::string with_hotkeys(const std::string& old_text) {
  if (old_text.find("[KeyMap]") != std::string::npos) return old_text;
  std::string text = old_text;
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += kHotkeyBlock;
  return text;
}

}  // namespace

SdlCalls& default_sdl_calls() {
  static RealSdl calls;
  return calls;
}

SdlCalls& sdl() {
  SdlCalls* calls = g_sdl.load(std::memory_order_acquire);
  return calls != nullptr ? *calls : default_sdl_calls();
}

void set_sdl_calls(SdlCalls* calls) { g_sdl.store(calls, std::memory_order_release); }
void set_file_ops(korvane::base::FileOps* ops) { g_file_ops = ops; }

void read_settings_text(std::string_view text) {
  TextSource source{text};
  scan_items(source);
}

void load_settings(const char* program_path) {
  const fs::path folder = settings_folder(program_path);
  g_settings_path = utf8(folder / "vorn_pc.ini");
  ensure_hotkeys(utf8(folder));
  // A missing or unreadable file leaves the values held; a FIFO or a folder
  // in its place is refused without waiting.
  std::FILE* file = korvane::base::open_input_file(g_settings_path, nullptr);
  if (file == nullptr) return;
  FileSource source{file};
  scan_items(source);
  std::fclose(file);
}

std::string settings_text() {
  const vornscenehost::SceneSettings& scene = *vorn_scene_settings();
  char text[512];
  const int n = std::snprintf(
      text, sizeof text,
      "mouse_aim = %d\nmouse_sensitivity = %d\nwasd = %d\nmouse_invert_y = %d\n"
      "fullscreen = %d\nfilter = %d\nnative_renderer = %d\nresolution = %d\nfov = %d\n",
      g_settings.mouse_aim, g_settings.mouse_sensitivity, g_settings.wasd, g_settings.mouse_invert_y,
      g_settings.fullscreen, g_settings.filter, scene.native_renderer, scene.resolution, scene.fov);
  return std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0);
}

void save_settings() {
  if (g_settings_path.empty()) return;
  // The file is written whole from the records, through a temporary file and
  // the atomic replacement, so a crash mid-write never leaves half of it. A
  // failure is silent: the values stay in effect for the run.
  korvane::base::remove_stale_temporaries(g_settings_path);
  (void)korvane::base::write_file_replacing(g_settings_path, settings_text(), {}, file_ops());
}

void ensure_hotkeys(const std::string& folder) {
  const std::string target = utf8(fs::path(folder) / "config.ini");
  // Looked at first, so that a file which has the block (or mentions it
  // anywhere, even in a comment) is not rewritten at all, and one that
  // exists but cannot be read completely is never replaced by a cut copy.
  std::string old_text;
  const std::error_code read_error = file_ops().read(target, old_text);
  if (read_error && read_error != std::errc::no_such_file_or_directory) return;
  if (!read_error && old_text.find("[KeyMap]") != std::string::npos) return;
  (void)korvane::rewrite_ini_file(target, with_hotkeys, nullptr, file_ops());
}

void remember_display_mode() {
  ++g_display_mode_calls;
  if (g_display_mode_calls % 30 != 0) return;
  std::uint32_t flags = 0;
  if (!sdl().focused_window_flags(&flags)) return;
  // Desktop fullscreen carries both bits of SDL_WINDOW_FULLSCREEN_DESKTOP,
  // exclusive fullscreen only SDL_WINDOW_FULLSCREEN.
  const std::int32_t mode = (flags & 0x1001u) == 0x1001u ? 1 : (flags & 0x1u) != 0 ? 2 : 0;
  if (mode == g_settings.fullscreen) return;
  g_settings.fullscreen = mode;
  save_settings();
}

int ui_get(const char* key, int* out) {
  const Field* field = menu_field(key);
  if (field == nullptr) return 0;
  if (out != nullptr) *out = *field->value();
  return 1;
}

int ui_set(const char* key, int value) {
  const Field* field = menu_field(key);
  if (field == nullptr) return 0;
  store(*field, value);
  save_settings();
  return 1;
}

void reset_settings() {
  g_settings = {};
  *vorn_scene_settings() = {};
  g_settings_path.clear();
  g_display_mode_calls = 0;
  set_sdl_calls(nullptr);
  g_file_ops = nullptr;
}

}  // namespace vornpc

void vorn_pc_controls_install(korvane::RunOptions* options, const char* argv0) {
  vornpc::load_settings(argv0);
  if (options == nullptr) return;
  options->touch_pad_default = 0;
  options->extra_items = vornpc::kItems;
  options->extra_item_count = vornpc::kItemCount;
  options->ui_get = vornpc::ui_get;
  options->ui_set = vornpc::ui_set;
  options->frame_start = vornpc::frame_start;
  options->input_frame = vornpc::input_frame;
}

void vorn_pc_controls_load_settings(const char* argv0) { vornpc::load_settings(argv0); }

void vorn_pc_controls_startup_args(std::vector<std::string>* extra) {
  if (extra == nullptr) return;
  const vornpc::PcSettings& s = vornpc::g_settings;
  if (s.fullscreen != 0) extra->push_back("--fullscreen=" + std::to_string(s.fullscreen));
  if (s.filter == 1) {
    extra->insert(extra->end(), {"--linear-filter", "1"});
  } else if (s.filter == 2) {
    extra->insert(extra->end(), {"--sharp-filter", "1"});
  }
}

const VeltraRuntimeUiItem* vorn_pc_controls_items(int* count) {
  if (count != nullptr) *count = vornpc::kItemCount;
  return vornpc::kItems;
}

int vorn_pc_controls_get(const char* key, int* value) { return vornpc::ui_get(key, value); }
int vorn_pc_controls_set(const char* key, int value) { return vornpc::ui_set(key, value); }
