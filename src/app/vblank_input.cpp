#include "app/vblank_input.h"

#include "app/input_composer.h"
#include "gba/video/gba_ppu.h"
#include "host/host_window.h"
#include "host/touch_input.h"

namespace korvane {

std::uint16_t run_vblank_input(InputComposer& input, const gba::GbaPpu& ppu, const HostWindow* window,
                               bool menu_open, std::uint16_t (*input_frame)(const TouchFrameInfo*)) {
  const std::uint16_t host = input.record().host_keys;
  TouchHub& hub = TouchHub::instance();
  const TouchDrainResult drain = hub.drain(ppu.frames, touch_clock_ms());
  std::uint16_t synth = 0x3FF;
  if (input.game_keys_wanted(menu_open) && input_frame != nullptr) {
    const TouchPresentation p = hub.presentation();
    TouchFrameInfo info;
    info.frame = ppu.frames;
    info.clock_ms = drain.clock_ms;
    info.host_keys = host;
    info.view_width = p.view_width;
    info.view_height = p.view_height;
    info.left = ppu.left;
    info.right = ppu.right;
    info.top = ppu.top;
    info.bottom = ppu.bottom;
    info.drawable_width = p.drawable_width;
    info.drawable_height = p.drawable_height;
    info.layout_x = p.layout_x;
    info.layout_y = p.layout_y;
    info.layout_width = p.layout_width;
    info.layout_height = p.layout_height;
    info.scale = p.scale;
    info.px_per_mm = p.px_per_mm;
    info.view_px_per_mm = p.layout_width >= 1 ? static_cast<float>(p.view_width) * p.px_per_mm /
                                                    static_cast<float>(p.layout_width)
                                              : p.px_per_mm * 0.25f;
    for (int i = 0; i < 4; ++i) info.insets[i] = p.insets[i];
    info.touch_pad_visible = window != nullptr && window->touch_pad_visible();
    info.events = drain.events.data();
    info.event_count = drain.events.size();
    info.gestures = drain.gestures.data();
    info.gesture_count = drain.gestures.size();
    info.points = drain.points.data();
    info.point_count = drain.points.size();
    synth = static_cast<std::uint16_t>(input_frame(&info) & 0x3FF);
  }
  input.game_keys(synth);
  KeySynthSample sample;
  sample.frame = ppu.frames;
  sample.host = host;
  sample.synth = synth;
  sample.composed = input.keyinput();
  hub.record_key_synth(sample);
  return synth;
}

void publish_headless_touch_presentation(const gba::GbaPpu& ppu) {
  const std::int32_t vw = static_cast<std::int32_t>(ppu.view_width());
  const std::int32_t vh = static_cast<std::int32_t>(ppu.view_height());
  TouchPresentation p;
  p.drawable_width = 4 * vw;
  p.drawable_height = 4 * vh;
  p.layout_x = 0;
  p.layout_y = 0;
  p.layout_width = 4 * vw;
  p.layout_height = 4 * vh;
  p.scale = 4;
  p.view_width = vw;
  p.view_height = vh;
  p.margin_left = ppu.left;
  p.margin_right = ppu.right;
  p.margin_top = ppu.top;
  p.margin_bottom = ppu.bottom;
  p.px_per_mm = 16.0f;
  for (int i = 0; i < 4; ++i) p.insets[i] = 0;
  TouchHub::instance().set_presentation(p);
}

}  // namespace korvane
