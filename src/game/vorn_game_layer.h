// The game layer of Vorn Kessa Advance as the program entry sees it: the
// installers that put the game's hooks into the launch record, the saved PC
// display options, the online rooms' option handling (game/online_match.h)
// and the PC menu's debug command. The PC menu (game/pc_menu.h), the PC
// settings with the layer's input-frame hook (game/pc_controls.h) and the
// scene installers are defined with their parts (the latter with the scene
// host, game/scene_host.cpp). The game's own debug commands live above this
// layer (debug/debug_watch.h); the program entry reaches them through its
// hooks.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "app/run_options.h"
#include "game/online_match.h"
#include "game/pc_controls.h"
#include "multiplayer/multiplayer_launch.h"

// Single-player installers, called in this order, with
// vorn_pc_controls_install (game/pc_controls.h) between the two.
void vorn_scene_install(korvane::RunOptions* options);
void vorn_menu_install(korvane::RunOptions* options, int argc, char** argv, const char* build_id);

// A netplay match's installer, after vorn_pc_controls_load_settings
// (game/pc_controls.h).
void vorn_scene_install_match(korvane::GbaNetplayLaunch& launch);

// The PC menu's TCP debug command, offered every line before the game's own
// commands; true when it took the line and wrote its reply to `sink`.
bool vorn_menu_tcp_command(const char* line, korvane::RunOptions::TextSink sink, void* ctx);
