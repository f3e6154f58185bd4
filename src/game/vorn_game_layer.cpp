#include "game/vorn_game_layer.h"

void vorn_scene_install(korvane::RunOptions*) {}
void vorn_scene_install_match(korvane::GbaNetplayLaunch&) {}

bool vorn_debug_tcp_command(const char*, korvane::RunOptions::TextSink, void*) { return false; }
