// The per-frame input record of the host window's event pump, and the seam
// through which the pump reads state SDL cannot fake: the keyboard and
// modifier state (SDL_PushEvent changes neither), the tick count and the two
// gyroscope reads.
#pragma once

#include <SDL.h>

#include <cstdint>

namespace korvane {

struct HostFrameInput {
  bool quit = false;
  bool escape = false;
  uint16_t keyinput = 0x3FF;  // active low, as the console's key register
  int32_t save_slot = 0;
  int32_t load_slot = 0;
  bool solar_brighter = false;
  bool solar_dimmer = false;
  bool solar_live = false;
  bool fast_forward = false;  // held now
  bool rewind = false;        // pulse
  bool toggle_fullscreen = false;
  bool toggle_pause = false;
  bool window_bigger = false;
  bool window_smaller = false;
  bool volume_up = false;
  bool volume_down = false;
  bool toggle_fps = false;
  int32_t mouse_dx = 0;
  bool mouse_valid = false;
  float gyro_z = 0.0f;
  bool entering_background = false;
  bool terminating = false;
};

// Where the pump reads held state from. The default asks SDL.
class InputSource {
 public:
  virtual ~InputSource() = default;
  virtual const Uint8* keyboard_state(int* count);
  virtual SDL_Keymod mod_state();
  virtual uint32_t ticks();
  // Three values of the device gyroscope; false when the read fails.
  virtual bool device_gyro(SDL_Sensor* sensor, float out[3]);
  virtual bool controller_gyro(SDL_GameController* controller, float out[3]);
};

// The source every window reads; tests replace it. Null restores SDL.
InputSource& input_source();
void set_input_source(InputSource* source);

}  // namespace korvane
