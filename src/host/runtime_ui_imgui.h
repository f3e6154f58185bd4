// Draws the settings menu with Dear ImGui and handles the mouse and touch
// interaction of its rows.
#pragma once

#include "host/veltra_runtime_ui.h"

#ifdef __cplusplus
extern "C" {
#endif

// Call once per frame between the ImGui frame start and ImGui::Render, on the
// ImGui context of the window the menu belongs to. Draws the open menu, or
// only the toast of a closed one; counts the status line down by the frame's
// delta time. Does nothing without a menu, without a current ImGui context or
// with an empty display.
void veltra_runtime_ui_render_imgui(VeltraRuntimeUi* ui);

#ifdef __cplusplus
}
#endif
