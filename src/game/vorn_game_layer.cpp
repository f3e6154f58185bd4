#include "game/vorn_game_layer.h"

void vorn_scene_install(korvane::RunOptions*) {}
void vorn_pc_controls_load_settings(const char*) {}
void vorn_scene_install_match(korvane::GbaNetplayLaunch&) {}
void vorn_pc_controls_startup_args(std::vector<std::string>*) {}

bool vorn_debug_tcp_command(const char*, korvane::RunOptions::TextSink, void*) { return false; }

namespace vornonline {

bool prepare_online_match(std::vector<std::string>&, const std::string&, std::string*) { return true; }

}  // namespace vornonline
