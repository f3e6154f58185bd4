#include "game/program_entry.h"

#include <cstdio>
#include <cstring>
#include <exception>

#include "app/runtime.h"
#include "game/vorn_build_identity.h"
#include "game/vorn_game_layer.h"
#include "multiplayer/multiplayer_launch.h"
#include "platform/crash_report.h"
#include "platform/platform.h"
#include "runtime/runtime_miss.h"

namespace vorn {
namespace {

constexpr const char* kGameId = "vornadvance-eur";

bool is_headless(const char* arg) {
  return std::strcmp(arg, "--no-window") == 0 || std::strcmp(arg, "--frames") == 0 ||
         std::strcmp(arg, "--tcp") == 0 || std::strcmp(arg, "--replay-diagnostic") == 0;
}

bool is_display_override(const char* arg) {
  return std::strncmp(arg, "--fullscreen", 12) == 0 || std::strcmp(arg, "--linear-filter") == 0 ||
         std::strcmp(arg, "--sharp-filter") == 0;
}

// Set before any debug server starts and read by the server's thread, so
// it needs no lock.
GameDebugCommand g_game_debug_command = nullptr;

std::vector<char*> pointers_to(std::vector<std::string>& args) {
  std::vector<char*> pointers;
  pointers.reserve(args.size() + 1);
  for (std::string& a : args) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

ProgramEntryHooks program_entry_hooks() {
  ProgramEntryHooks hooks;
  hooks.run_game = korvane::run_game;
  hooks.startup_args = vorn_pc_controls_startup_args;
  return hooks;
}

std::string build_id() { return std::string("vornadv-") + std::string(kVornIdentityA, 16); }

bool tcp_command(const char* line, korvane::RunOptions::TextSink sink, void* ctx) {
  if (vorn_menu_tcp_command(line, sink, ctx)) return true;
  return g_game_debug_command != nullptr && g_game_debug_command(line, sink, ctx) != 0;
}

void set_game_debug_command(GameDebugCommand command) { g_game_debug_command = command; }

void install_crash_report() {
  korvane::platform::install_crash_reporter(
      korvane::crash_log_path_for(korvane::platform::executable_path()));
}

int program_main(int argc, char** argv, const ProgramEntryHooks& hooks) {
  // The command line without the launcher's marker, and the two facts that
  // decide whether the saved display options apply.
  std::vector<std::string> args;
  bool headless = false;
  bool display_override = false;
  for (int i = 0; i < argc; ++i) {
    const char* arg = argv[i] ? argv[i] : "";
    headless = headless || is_headless(arg);
    display_override = display_override || is_display_override(arg);
    if (i > 0 && std::strcmp(arg, "--no-launcher") == 0) continue;
    args.emplace_back(arg);
  }

  set_game_debug_command(hooks.debug_command);
  korvane::RunOptions options = korvane::engine_run_options();

  options.netplay = korvane::make_gba_netplay_launch(kGameId, kVornIdentityA, kVornIdentityB, nullptr);
  options.netplay->serial_devices = korvane::GbaNetplayLaunch::kLinkCable;
  options.netplay->link_lookahead = 2048;
  const std::string id = build_id();

  std::string error;
  if (!vornonline::prepare_online_match(args, id, &error)) {
    std::fprintf(stderr, "online: %s\n", error.c_str());
    return 1;
  }
  try {
    korvane::parse_gba_netplay_arguments(args, *options.netplay);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "netplay: %s\n", e.what());
    return 1;
  }

  options.title = "Vorn Kessa Advance";
  options.rom_sha1 = kVornRomSha1;
  options.tcp_command = tcp_command;
  options.window_resizable = 1;
  options.fps_readout = 1;

  const char* argv0 = args.empty() ? "" : args[0].c_str();
  if (options.netplay->enabled) {
    vorn_pc_controls_load_settings(argv0);
    vorn_scene_install_match(*options.netplay);
  } else {
    vorn_scene_install(&options);
    vorn_pc_controls_install(&options, argv0);
    vorn_menu_install(&options, argc, argv, id.c_str());
  }

  // The saved display options go right after argv[0], so that the user's
  // own options, read later, win, and so that a command line ending in a
  // value option without its value still fails as such instead of taking
  // a saved option for its value.
  if (!headless && !display_override && hooks.startup_args) {
    std::vector<std::string> extra;
    hooks.startup_args(&extra);
    if (!extra.empty()) {
      const auto at = args.empty() ? args.end() : args.begin() + 1;
      args.insert(at, extra.begin(), extra.end());
    }
  }

  std::vector<char*> pointers = pointers_to(args);
  try {
    return hooks.run_game(static_cast<int>(args.size()), pointers.data(), options);
  } catch (const std::exception& e) {
    // Nothing the run throws may end the process without a word.
    std::fprintf(stderr, "[korvane:runtime] %s\n", e.what());
    return 1;
  }
}

}  // namespace vorn
