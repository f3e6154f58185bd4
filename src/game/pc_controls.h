// The game layer's PC controls as the PC menu uses them: the PC settings
// items with their values, the game's own menu and cursor, the pointer over
// the game picture, the mouse clicks and wheel steps gathered between
// frames, and the input filter that the layer's input-frame hook calls
// first each frame.
//
// The settings, mouse aim and game-menu mouse of the layer are still to
// come; until then these answer with the least behaviour: no items, no game
// menu, no pointer, no clicks and never in gameplay. The input-frame hook is
// already the real one, so the menu's filter runs every frame.
#pragma once

#include <cstdint>

#include "app/run_options.h"

struct VeltraRuntimeUiItem;

using VornOverlayInput = bool (*)(const korvane::TouchFrameInfo* info, std::uint16_t* keys);

// Puts the layer's input-frame hook into the launch record.
void vorn_pc_controls_install(korvane::RunOptions* options, const char* argv0);

const VeltraRuntimeUiItem* vorn_pc_controls_items(int* count);
bool vorn_pc_controls_get(const char* key, int* value);
bool vorn_pc_controls_set(const char* key, int value);
bool vorn_pc_controls_menu(std::uint32_t* descriptor, int* cursor);
bool vorn_pc_controls_pointer(const korvane::TouchFrameInfo* info, float* x, float* y);
void vorn_pc_controls_peek_mouse(int* left, int* right, int* wheel);
void vorn_pc_controls_take_mouse(int* left, int* right, int* wheel);
void vorn_pc_controls_set_overlay_input(VornOverlayInput filter);
bool vorn_pc_controls_in_gameplay();

// The layer's input-frame hook: the mask the filter leaves (all keys
// released before it runs) becomes the frame's synthesized keys.
std::uint16_t vorn_pc_controls_input_frame(const korvane::TouchFrameInfo* info);
