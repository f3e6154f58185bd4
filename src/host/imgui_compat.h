// The few Dear ImGui calls whose form differs between the 1.86 release this
// program builds against and the 1.91 series: child windows with a border,
// items that other items may overlap, key queries, mouse input, and the SDL2
// and SDL_Renderer backends. Code that uses one of these goes through here,
// so a newer ImGui needs changes in this file only.
#pragma once

#include <imgui.h>

#include <cfloat>

#if IMGUI_VERSION_NUM >= 19100
#include <backends/imgui_impl_sdl2.h>
#include <backends/imgui_impl_sdlrenderer2.h>
#else
#include <backends/imgui_impl_sdl.h>
#include <backends/imgui_impl_sdlrenderer.h>
#endif

namespace korvane::imgui_compat {

#if IMGUI_VERSION_NUM >= 19100

inline bool begin_child(const char* id, const ImVec2& size, bool border, ImGuiWindowFlags flags) {
  return ImGui::BeginChild(id, size, border ? ImGuiChildFlags_Borders : ImGuiChildFlags_None, flags);
}
// Items drawn later may overlap the next item.
inline constexpr ImGuiSelectableFlags kSelectableAllowOverlap = ImGuiSelectableFlags_AllowOverlap;
inline void allow_overlap_of_last_item() {}
inline bool key_pressed(ImGuiKey key, bool repeat) { return ImGui::IsKeyPressed(key, repeat); }
inline void set_mouse(ImGuiIO& io, ImVec2 pos, bool down) {
  io.AddMousePosEvent(pos.x, pos.y);
  io.AddMouseButtonEvent(0, down);
}
// Forgets the mouse position, buttons and wheel, as if the mouse had left.
inline void clear_mouse_input(ImGuiIO& io) { io.ClearInputMouse(); }
inline bool sdl_backend_init(SDL_Window* window, SDL_Renderer* renderer) {
  return ImGui_ImplSDL2_InitForSDLRenderer(window, renderer) && ImGui_ImplSDLRenderer2_Init(renderer);
}
// The two halves of sdl_backend_init, for callers that report each failure.
inline bool sdl_platform_init(SDL_Window* window, SDL_Renderer* renderer) {
  return ImGui_ImplSDL2_InitForSDLRenderer(window, renderer);
}
inline bool sdl_renderer_init(SDL_Renderer* renderer) { return ImGui_ImplSDLRenderer2_Init(renderer); }
inline void sdl_platform_shutdown() { ImGui_ImplSDL2_Shutdown(); }
inline void sdl_backend_new_frame() {
  ImGui_ImplSDLRenderer2_NewFrame();
  ImGui_ImplSDL2_NewFrame();
}
inline void sdl_backend_render(ImDrawData* data, SDL_Renderer* renderer) {
  ImGui_ImplSDLRenderer2_RenderDrawData(data, renderer);
}
inline void sdl_backend_shutdown() {
  ImGui_ImplSDLRenderer2_Shutdown();
  ImGui_ImplSDL2_Shutdown();
}

#else

inline bool begin_child(const char* id, const ImVec2& size, bool border, ImGuiWindowFlags flags) {
  return ImGui::BeginChild(id, size, border, flags);
}
inline constexpr ImGuiSelectableFlags kSelectableAllowOverlap = ImGuiSelectableFlags_AllowItemOverlap;
inline void allow_overlap_of_last_item() { ImGui::SetItemAllowOverlap(); }
// Keys are queried through the backend's key map in this release.
inline bool key_pressed(ImGuiKey key, bool repeat) {
  return ImGui::IsKeyPressed(ImGui::GetKeyIndex(key), repeat);
}
inline void set_mouse(ImGuiIO& io, ImVec2 pos, bool down) {
  io.MousePos = pos;
  io.MouseDown[0] = down;
}
// Forgets the mouse position, buttons and wheel, as if the mouse had left.
inline void clear_mouse_input(ImGuiIO& io) {
  io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
  for (bool& down : io.MouseDown) down = false;
  io.MouseWheel = 0.0f;
  io.MouseWheelH = 0.0f;
}
inline bool sdl_backend_init(SDL_Window* window, SDL_Renderer* renderer) {
  return ImGui_ImplSDL2_InitForSDLRenderer(window) && ImGui_ImplSDLRenderer_Init(renderer);
}
inline bool sdl_platform_init(SDL_Window* window, SDL_Renderer*) {
  return ImGui_ImplSDL2_InitForSDLRenderer(window);
}
inline bool sdl_renderer_init(SDL_Renderer* renderer) { return ImGui_ImplSDLRenderer_Init(renderer); }
inline void sdl_platform_shutdown() { ImGui_ImplSDL2_Shutdown(); }
inline void sdl_backend_new_frame() {
  ImGui_ImplSDLRenderer_NewFrame();
  ImGui_ImplSDL2_NewFrame();
}
inline void sdl_backend_render(ImDrawData* data, SDL_Renderer*) {
  ImGui_ImplSDLRenderer_RenderDrawData(data);
}
inline void sdl_backend_shutdown() {
  ImGui_ImplSDLRenderer_Shutdown();
  ImGui_ImplSDL2_Shutdown();
}

#endif

}  // namespace korvane::imgui_compat
