// The engine's side of the settings menu. The menu library owns navigation
// and drawing and reads and writes every value through six callbacks; this
// is the engine's answer to them: the context handed to the library as its
// user pointer, the items the engine adds to the standard menu, and the
// [Menu] section of config.ini, which keeps a player's choices from one run
// to the next while the command line still wins in the run that names them.
//
// Keys the engine does not own go to the launch record's menu hooks. Requests
// that must wait for a frame boundary (save, load, rewind, quit, a new view
// mode) are only recorded in the context; the frame work and the view
// geometry carry them out. Everything runs on the main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/run_options.h"
#include "host/veltra_runtime_ui.h"

namespace gba {
class GbaAudio;
}  // namespace gba

namespace korvane {

class HostWindow;

namespace base {
class FileOps;
}  // namespace base

// One per windowed run, alive from the menu's creation to the run's end.
struct RuntimeUiContext {
  HostWindow* window = nullptr;
  gba::GbaAudio* audio = nullptr;
  VeltraRuntimeUi* ui = nullptr;
  float* gyro_sensitivity = nullptr;
  // Null unless the game allows a higher internal resolution.
  std::int32_t* resolution_scale = nullptr;
  // 0 native, 1 fixed extended, 2 resize-driven.
  std::int32_t view_mode = 0;
  // Set when the player picks a view mode; the view geometry clears it.
  std::uint8_t view_mode_changed = 0;
  std::int32_t state_slot = 1;
  std::int32_t state_slot_count = 9;
  // Slot to save into or load from at the next frame boundary; 0 = none.
  std::int32_t save_request = 0;
  std::int32_t load_request = 0;
  std::uint8_t rewind_request = 0;
  std::uint8_t quit_request = 0;
  // Steady-clock time until which a second Quit confirms.
  std::int64_t quit_deadline_ns = 0;
  // The assist items are enabled only while assist_enabled is on.
  std::uint8_t assist_gated = 0;
  std::uint8_t assist_enabled = 0;
  std::uint8_t fast_forward = 0;
  std::int32_t fast_forward_speed = 4;  // 2..10
  const RunOptions* options = nullptr;
  // config.ini in the base directory, whatever the launch record names.
  std::string config_path;
};

// The menu values kept in config.ini, each with the command-line option that
// keeps its saved value out of a run (null: none).
struct PersistedMenuKey {
  const char* key;
  const char* option;
};
extern const PersistedMenuKey kPersistedMenuKeys[12];

// The six callbacks of the menu configuration; `user` is the context.
int runtime_ui_get(void* user, const VeltraRuntimeUiItem* item, int* value);
int runtime_ui_set(void* user, const VeltraRuntimeUiItem* item, int value);
int runtime_ui_action(void* user, const VeltraRuntimeUiItem* item);
int runtime_ui_enabled(void* user, const VeltraRuntimeUiItem* item);
int runtime_ui_get_text(void* user, const VeltraRuntimeUiItem* item, char* buffer, std::size_t size);
int runtime_ui_set_text(void* user, const VeltraRuntimeUiItem* item, const char* text);

// Applies one engine-owned value: 1 when applied, -1 when the key is not the
// engine's or its target is missing (nothing changes then).
int runtime_ui_set_engine(RuntimeUiContext* context, const char* key, int value);

// The [Menu] entries of a file in file order, duplicates kept; empty when the
// file cannot be read.
std::vector<std::pair<std::string, int>> read_menu_section(const std::string& path);
// Applies the saved values once, right after the menu is created, except
// those whose overriding option is among `given_options`.
void apply_saved_menu(RuntimeUiContext* context, const std::vector<std::string>& given_options);
// Stores one value: the file keeps every other line in its order and gets
// the [Menu] section anew at its end. The file is replaced atomically and
// left alone when it exists but cannot be read; a failure is printed and
// the value still applies to the run.
void save_menu_setting(const std::string& path, const char* key, int value);

// Creates the standard menu with the engine's items and the launch record's
// own ones behind them; null when it cannot be made.
VeltraRuntimeUi* create_runtime_menu(RuntimeUiContext* context, const RunOptions& options);

// The menu of a windowed run: fills the context, creates the menu, attaches
// it to the window and applies the saved values. Destroying it detaches the
// menu from the window and destroys it, so it must go before the window
// closes. A menu that cannot be made leaves `context().ui` null and the run
// goes on without one.
class RuntimeMenu {
 public:
  struct Setup {
    HostWindow* window = nullptr;
    gba::GbaAudio* audio = nullptr;
    float* gyro_sensitivity = nullptr;
    std::int32_t* internal_resolution = nullptr;
    std::int32_t view_mode = 0;
    std::string config_path;
    const std::vector<std::string>* given_options = nullptr;
  };
  RuntimeMenu(const RunOptions& options, Setup setup);
  ~RuntimeMenu();
  RuntimeMenu(const RuntimeMenu&) = delete;
  RuntimeMenu& operator=(const RuntimeMenu&) = delete;

  RuntimeUiContext& context() { return context_; }
  bool is_open() const { return context_.ui != nullptr && veltra_runtime_ui_is_open(context_.ui) != 0; }

 private:
  RuntimeUiContext context_;
};

// Tests only: the steady clock of the Quit confirmation (null: the real one)
// and the file operations of the [Menu] reader and writer (null: the real
// file system).
void set_runtime_ui_clock_for_tests(std::int64_t (*now_ns)());
void set_menu_file_ops_for_tests(base::FileOps* ops);

}  // namespace korvane
