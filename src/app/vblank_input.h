// The once-per-frame hand-over of touch input and game-made keys at V-blank,
// and the touch presentation a run without a window reports.
#pragma once

#include <cstdint>

#include "app/run_options.h"

namespace gba {
class GbaPpu;
}  // namespace gba

namespace korvane {

class HostWindow;
class InputComposer;

// Drains the touch hub for this frame (always, so no touch waits for a later
// frame), asks the game's input hook for the keys it presses when the input
// composer wants them (not while the settings menu is open or an input
// replay owns the keys), hands them to the composer and records the
// composition. Returns the synthesized mask.
std::uint16_t run_vblank_input(InputComposer& input, const gba::GbaPpu& ppu, const HostWindow* window,
                               bool menu_open, std::uint16_t (*input_frame)(const TouchFrameInfo*));

// Without a window the hub maps touches as if the view were shown at four
// times its size from the drawable's corner.
void publish_headless_touch_presentation(const gba::GbaPpu& ppu);

}  // namespace korvane
