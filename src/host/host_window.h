// The desktop window of a run: an SDL2 window with its 2D renderer, the
// streaming texture that receives each emulated frame, the Dear ImGui
// context in which the settings menu and the overlays are drawn, and the
// presentation settings (scale, fullscreen mode, filters, scanlines, fps
// readout).
//
// The class is a small handle over a private backend that `open` creates and
// `close` releases; on a closed window every setter does nothing and every
// accessor returns its default. Every operation belongs to the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "gba/enhance/gba_high_resolution_frame.h"
#include "host/host_input.h"

struct VeltraRuntimeUi;

namespace korvane {

class HostOverlay;
struct HostWindowAudio;

class HostWindow {
 public:
  HostWindow() = default;
  HostWindow(const HostWindow&) = delete;
  HostWindow& operator=(const HostWindow&) = delete;
  ~HostWindow();

  static bool is_available();
  // The game thread's overlay compile time in nanoseconds, for the audio
  // probe line. The window does not link the runtime, so the run hands in the
  // runtime's counter; without one the line shows 0.
  static void set_audio_probe_compile_source(uint64_t (*source)());

  // Creates the window and everything it presents with; true also when the
  // window is already open (nothing is done then). A failure prints one
  // "host_window: " line and leaves nothing allocated.
  bool open(int scale, int width, int height, const char* title, const char* screen, bool linear, bool sharp,
            bool resize_driven, bool resizable, int audio_hz);
  void close();
  bool is_open() const { return open_ && backend_ != nullptr; }

  // One presentation of an RGB888 picture (rows packed). Width or height 0
  // means the surface size; a null picture draws nothing. Throws
  // std::runtime_error when no texture can be made, not even 1 x 1.
  void present(const uint8_t* rgb, uint32_t width, uint32_t height);
  void present(const uint8_t* rgb) { present(rgb, 0, 0); }

  bool set_surface_size(int width, int height);
  bool drawable_size(int* width, int* height) const;
  // The next present shows this ARGB8888 picture instead of the emulated one;
  // the pixels must stay valid until then. Each registration is used once.
  void set_external_frame(const uint32_t* argb, uint32_t width, uint32_t height);
  void set_title(const char* title);

  void set_fullscreen(int mode);
  int fullscreen() const;
  void adjust_scale(int delta);
  int window_scale() const;
  void set_volume(int volume);
  int volume() const;
  void set_linear_filter(bool on);
  bool linear_filter() const;
  void set_integer_scale(bool on);
  bool integer_scale() const;
  void set_scanlines(bool on, int strength);
  bool scanlines() const;
  int scanline_strength() const;
  void set_resize_driven_view(bool on);
  void set_presentation_anchor_top(bool on);
  void set_view_margins(uint32_t left, uint32_t right, uint32_t top, uint32_t bottom);
  void set_host_overlay(void (*overlay)(HostOverlay*));
  void set_runtime_ui(VeltraRuntimeUi* ui);
  // The settings menu drawn over the game; null when none is attached.
  VeltraRuntimeUi* runtime_ui() const;
  void configure_touch(bool game_policy, uint32_t claims, int pad_default, bool mouse_emulation);
  float px_per_mm() const;
  bool touch_pad_visible() const;
  bool saved_audio_enhanced(bool& value) const;
  bool assist_tools_enabled() const;
  int fast_forward_multiplier() const;
  void set_audio_enabled(bool on);
  bool audio_enabled() const;

  // Sound for the audio device. A stereo block holds `frames` interleaved
  // left/right pairs at one of the sound unit's rates (32,768, 65,536,
  // 131,072 or 262,144 Hz); anything else, an empty or oversized block, or a
  // window without an audio device is ignored. Mono blocks are played on
  // both channels; push_audio_samples assumes 65,536 Hz.
  void push_audio_stereo_block(const int16_t* lr, uint64_t frames, uint32_t rate);
  void push_audio_block(const int16_t* mono, uint64_t frames, uint32_t rate);
  void push_audio_samples(const int16_t* mono, uint64_t frames);
  // Drops what is buffered for the device (after a state load): the output
  // stays silent until enough new sound has arrived.
  void reset_audio();
  void set_fps_readout(bool on);
  bool fps_readout() const;

  // Drains the event queue and samples keyboard, controller, on-screen pad,
  // mouse and gyroscopes; once per emulated frame. A closed window answers
  // `quit` without touching SDL.
  HostFrameInput pump();

  // Reads keybinds.ini [player1] and config.ini [KeyMap] and [Launcher] from
  // `config_dir`; null or empty names select "config.ini" and "keybinds.ini".
  void load_input_config(const char* config_dir, bool assist_default, int fast_forward_default,
                         const char* config_name, const char* keybinds_name);
  // Reads [Touch] and [Audio] of "<dir>/config.ini", which the window then
  // keeps up to date.
  void set_touch_config_dir(const char* dir);
  void set_touch_pad_visible(bool visible);
  void save_audio_enhanced(bool enhanced);

  // Blocks while the application is in the background; true when it came
  // back to the foreground, false when it was terminated meanwhile.
  bool wait_for_foreground();
  void haptic_pulse(int duration_ms, float strength);
  // Keeps the window responsive during long work between presents.
  void service_events();
  bool hd_jobs_available() const { return false; }
  // Presenting a deferred draw frame on the GPU is not offered: the window
  // holds no compositor, so this reports failure and the caller falls back.
  bool present_hd(const gba::GbaHighResolutionFrame::DrawFrame& /*frame*/) { return false; }
  bool readback_hd(std::vector<uint8_t>& rgb, uint32_t& width, uint32_t& height);

  // For tools and tests: resizes the window in windowed mode.
  void set_window_size(int width, int height);
  // For tools and tests: the next present reads back the finished picture
  // (overlays included) and writes it as a PNG to `path`.
  void capture_next_present(const std::string& path);
  // Tests only: texture sizing and the sharp scaler behave as if the
  // renderer reported this maximum texture size (0 = what it reports).
  void set_max_texture_size_for_tests(int width, int height);
  // Tests only: every presentation texture creation fails.
  void set_texture_creation_fails_for_tests(bool fails);
  // Tests only: the audio state of an open window, null when closed.
  HostWindowAudio* audio_for_tests();

  struct Backend;

 private:
  // Tests reach the backend through this.
  friend struct HostWindowTestAccess;

  bool open_ = false;
  Backend* backend_ = nullptr;
};

// The window most recently opened, for the haptics entry point; cleared when
// that window closes.
extern HostWindow* g_haptic_window;
// Set by `host_request_settings_menu`; the event pump takes it back and
// opens the settings menu.
extern std::atomic<bool> g_settings_menu_requested;

void host_haptic_pulse(int duration_ms, float strength);
void host_request_settings_menu();

}  // namespace korvane
