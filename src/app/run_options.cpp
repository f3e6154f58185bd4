#include "app/run_options.h"

namespace korvane {

RunOptions engine_run_options() {
  RunOptions options{};
  options.max_view_width = 240;
  options.max_adaptive_width = 240;
  options.max_adaptive_height = 160;
  options.pixel_size_mm = 0.3f;
  options.window_resizable = 1;
  options.fps_readout = 1;
  options.assist_default = 1;
  options.replay_capture_default = 1;
  options.fast_forward_default = 4;
  options.state_slots = 9;
  options.rewind_seconds = 0;
  options.rewind_interval = 15;
  options.touch_pad_default = -1;
  options.gyro_calibration = 1.0f;
  options.fixed_widescreen = 1;
  return options;
}

}  // namespace korvane
