// The restart into a match agreed in a room: the opening file that drives
// both consoles from power-on through the game's own menus into the link
// match, and the new copy of this program that plays the match, started with
// the "--online-" options and handed the room session's token through its
// environment, while this process ends without saying goodbye to the room
// server (which keeps the session for the new process).
#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "game/pc_menu.h"
#include "platform/env_switch.h"
#include "platform/private_files.h"
#include "platform/process.h"

namespace vornmenu {

namespace {

namespace fs = std::filesystem;

constexpr const char* kOpeningVariable = "KORVANE_NETPLAY_OPENING";
constexpr const char* kScriptVariable = "KORVANE_NETPLAY_SCRIPT";
constexpr const char* kResumeVariable = "KORVANE_ONLINE_RESUME";

constexpr int kA = 1, kStart = 8, kRight = 16, kDown = 128;
constexpr int kBoth = -1;

// The folder of the opening file: the user's own runtime folder when the
// session has one, else the system's temporary folder; empty when neither
// names a folder. The file's random name and exclusive creation keep other
// users of a shared temporary folder out of it.
std::string opening_folder() {
  std::error_code ec;
  const char* runtime = korvane::env::raw("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime != '\0' && fs::is_directory(runtime, ec)) return runtime;
  const fs::path temp = fs::temp_directory_path(ec);
  if (ec || !fs::is_directory(temp, ec)) return {};
  return temp.string();
}

bool named(const std::string& entry, const char* name) {
  const std::size_t n = std::char_traits<char>::length(name);
  return entry.size() > n && entry.compare(0, n, name) == 0 && entry[n] == '=';
}

// This process's environment with the opening named, the token set and the
// input script, which would take the match's input away from the player,
// removed.
std::vector<std::string> match_environment(const std::string& opening, std::uint32_t token) {
  std::vector<std::string> env;
  for (std::string& entry : korvane::platform::current_environment()) {
    if (named(entry, kOpeningVariable) || named(entry, kScriptVariable) || named(entry, kResumeVariable))
      continue;
    env.push_back(std::move(entry));
  }
  env.push_back(std::string(kOpeningVariable) + "=" + opening);
  env.push_back(std::string(kResumeVariable) + "=" + std::to_string(token));
  return env;
}

// The new process's arguments, each value one element as it stands. The
// token is not among them: any local user can read a command line.
std::vector<std::string> match_arguments(const vornonline::RoomClient& c, bool hosting) {
  std::vector<std::string> argv = {g_exe,
                                   "--online-server",
                                   g_server,
                                   "--online-name",
                                   g_name,
                                   "--online-seat",
                                   hosting ? "0" : "1",
                                   "--online-peer",
                                   std::to_string(g_on.peer_id),
                                   "--online-match",
                                   std::to_string(g_on.match_id),
                                   "--online-room",
                                   std::to_string(c.room_code)};
  const auto carry = [&](const char* option, const std::string& value) {
    if (value.empty()) return;
    argv.emplace_back(option);
    argv.push_back(value);
  };
  carry("--config", g_carried.config);
  carry("--rom", g_carried.rom);
  carry("--bios", g_carried.bios);
  carry("--save", g_carried.save);
  carry("--save-path", g_save_path);
  carry("--rom-sha1", g_carried.rom_sha1);
  carry("--bios-sha1", g_carried.bios_sha1);
  return argv;
}

}  // namespace

void opening_rows::operator()(int seat, int buttons, int frames) const {
  const auto row = [&](int s) {
    text += std::to_string(s) + " " + std::to_string(tick) + " " + std::to_string(tick + 3) + " " +
            std::to_string(buttons) + "\n";
  };
  if (seat == kBoth) {
    row(0);
    row(1);
  } else if (seat == 0 || seat == 1) {
    row(seat);
  }
  tick += frames + 4;
}

std::string opening_text(std::uint32_t room_settings) {
  const int world = static_cast<int>((room_settings & 0xF) % 7);
  const int limit = static_cast<int>(((room_settings >> 4) & 7) % 7);
  std::string text;
  int tick = 1500;
  const opening_rows press{text, tick};
  press(kBoth, kA, 200);
  press(kBoth, kStart, 200);
  for (int i = 0; i < 3; ++i) press(kBoth, kDown, 40);
  press(kBoth, kA, 400);
  press(0, kDown, 150);
  for (int i = 0; i < world; ++i) press(0, kRight, 56);
  press(0, kDown, 150);
  for (int i = 0; i < limit; ++i) press(0, kRight, 56);
  press(0, kDown, 56);
  press(0, kA, 300);
  press(1, kA, 300);
  press(0, kA, 0);
  return text;
}

void restart_into_match() {
  if (g_on.client == nullptr) {
    show_message("could not restart the game", room);
    return;
  }
  vornonline::RoomClient& c = *g_on.client;
  const bool hosting = c.hosting();

  // The new process must play the same opening as the other side; without
  // its file it would agree on a fresh start while the other side agrees on
  // a checkpoint, so a file that cannot be written stops the restart here.
  const std::string folder = opening_folder();
  std::string opening;
  int error = 0;
  if (folder.empty() ||
      !korvane::platform::write_new_private_file(
          folder, "vorn_online_" + std::to_string(g_on.match_id) + "_" + (hosting ? "0" : "1") + "_",
          ".opening", opening_text(g_on.room_settings), &opening, &error)) {
    show_message("could not restart the game", room);
    return;
  }

  korvane::platform::ProgramStart start;
  start.argv = match_arguments(c, hosting);
  start.environment = match_environment(opening, c.token);
  start.working_folder = fs::path(g_exe).parent_path().string();
  std::fflush(stdout);
  std::fflush(stderr);
  int pid = 0;
  if (!korvane::platform::start_program(start, &pid, &error)) {
    korvane::platform::remove_file(opening);
    show_message("could not restart the game", room);
    return;
  }

  // No goodbye: the server keeps the session for the new process, which
  // takes it over with the token.
  c.abandon();
  g_on.client.reset();
  g_ui.screen = closed;
  if (!menu_controls().use_sdl || SDL_WasInit(SDL_INIT_VIDEO) == 0) {
    // Without a window there is no frame loop to ask to end: the process
    // ends here, and the new one carries on with the match.
    std::fflush(stderr);
    std::_Exit(0);
  }
  SDL_Event quit{};
  quit.type = SDL_QUIT;
  SDL_PushEvent(&quit);
}

}  // namespace vornmenu
