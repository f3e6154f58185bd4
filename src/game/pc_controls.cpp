#include "game/pc_controls.h"

#include <atomic>

namespace {

std::atomic<VornOverlayInput> g_overlay_input{nullptr};

}  // namespace

void vorn_pc_controls_install(korvane::RunOptions* options, const char*) {
  if (options != nullptr) options->input_frame = vorn_pc_controls_input_frame;
}

const VeltraRuntimeUiItem* vorn_pc_controls_items(int* count) {
  if (count != nullptr) *count = 0;
  return nullptr;
}

bool vorn_pc_controls_get(const char*, int*) { return false; }
bool vorn_pc_controls_set(const char*, int) { return false; }
bool vorn_pc_controls_menu(std::uint32_t*, int*) { return false; }

bool vorn_pc_controls_pointer(const korvane::TouchFrameInfo*, float* x, float* y) {
  if (x != nullptr) *x = 0.0f;
  if (y != nullptr) *y = 0.0f;
  return false;
}

void vorn_pc_controls_peek_mouse(int* left, int* right, int* wheel) {
  if (left != nullptr) *left = 0;
  if (right != nullptr) *right = 0;
  if (wheel != nullptr) *wheel = 0;
}

void vorn_pc_controls_take_mouse(int* left, int* right, int* wheel) {
  vorn_pc_controls_peek_mouse(left, right, wheel);
}

void vorn_pc_controls_set_overlay_input(VornOverlayInput filter) { g_overlay_input.store(filter); }

bool vorn_pc_controls_in_gameplay() { return false; }

std::uint16_t vorn_pc_controls_input_frame(const korvane::TouchFrameInfo* info) {
  std::uint16_t keys = 0x3FF;
  const VornOverlayInput filter = g_overlay_input.load();
  // With the filter's answer false the layer's own game-menu mouse and
  // keyboard handling would go on from here; it has none yet.
  if (filter != nullptr) filter(info, &keys);
  return static_cast<std::uint16_t>(keys & 0x3FF);
}
