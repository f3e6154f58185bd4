// The PC menu's two entry points: the installation into the launch record
// and the game layer's input, with the player's "vorn_online.ini", and the
// "vorn_menu" request of the local debug protocol, which drives the same
// state and can render the menu into a PAM image without a window.
#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "app/run_config.h"
#include "base/file_replace.h"
#include "game/pc_menu.h"
#include "game/vorn_game_layer.h"
#include "platform/platform.h"

namespace vornmenu {

namespace {

constexpr std::uint64_t kIniLimit = 1u << 20;

bool has_folder(const std::string& path) { return path.find_first_of("/\\") != std::string::npos; }

void write_pam(const std::string& path, const SoftOverlay& image) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  const std::string bytes = image.pam();
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

std::string reply_text() {
  const vornonline::RoomClient* c = g_on.client.get();
  std::string out = "{\"ok\":true,\"screen\":" + std::to_string(g_ui.screen) +
                    ",\"cursor\":" + std::to_string(g_ui.cursor) +
                    ",\"focus\":" + std::to_string(g_ui.focus) + ",\"entry\":" + std::to_string(g_ui.entry) +
                    ",\"room\":" + std::to_string(c != nullptr ? c->room_code : 0) +
                    ",\"members\":" + std::to_string(c != nullptr ? c->members.size() : 0) + ",\"rows\":[";
  bool first = true;
  for (const Row& row : rows()) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += json_escape(row.label);
    out += '"';
  }
  out += "]}";
  return out;
}

// A path of the command line as the new process of a restart must see it,
// since that one starts in the program's folder.
std::string absolute_text(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  return ec ? path : absolute.string();
}

void remember_carried_options(int argc, char** argv) {
  g_save_path.clear();
  g_carried = CarriedOptions{};
  if (argv == nullptr) return;
  korvane::shell::Args args;
  korvane::shell::find_config_arg(argc, argv, &args);
  std::error_code ec;
  if (!args.config_path.empty() && std::filesystem::exists(args.config_path, ec))
    g_carried.config = absolute_text(args.config_path);
  // The value after the last occurrence of each option counts, as the run
  // reads it.
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == nullptr || argv[i + 1] == nullptr) continue;
    const std::string_view option = argv[i];
    const std::string value = argv[i + 1];
    if (option == "--save-path") {
      g_save_path = absolute_text(value);
    } else if (option == "--rom") {
      g_carried.rom = absolute_text(value);
    } else if (option == "--bios") {
      g_carried.bios = absolute_text(value);
    } else if (option == "--save") {
      g_carried.save = absolute_text(value);
    } else if (option == "--rom-sha1") {
      g_carried.rom_sha1 = value;
    } else if (option == "--bios-sha1") {
      g_carried.bios_sha1 = value;
    }
  }
}

}  // namespace

std::string json_escape(const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const unsigned char b = static_cast<unsigned char>(ch);
    if (b == '"' || b == '\\') {
      out += '\\';
      out += ch;
    } else if (b < 0x20 || b >= 0x7F) {
      // Bytes outside printable ASCII (the player's name may hold any) go
      // out as code points, so the reply is always valid JSON.
      out += "\\u00";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

float scan_number(const std::string& line, const char* key) {
  const std::string quoted = std::string("\"") + key + "\"";
  const std::size_t at = line.find(quoted);
  if (at == std::string::npos) return -1.0f;
  const std::size_t colon = line.find(':', at + quoted.size());
  if (colon == std::string::npos) return -1.0f;
  return std::strtof(line.c_str() + colon + 1, nullptr);
}

std::string scan_field(const std::string& line, const char* key) {
  const std::string quoted = std::string("\"") + key + "\"";
  const std::size_t at = line.find(quoted);
  if (at == std::string::npos) return {};
  const std::size_t colon = line.find(':', at + quoted.size());
  if (colon == std::string::npos) return {};
  const std::size_t open = line.find('"', colon + 1);
  if (open == std::string::npos) return {};
  const std::size_t close = line.find('"', open + 1);
  if (close == std::string::npos) return {};
  return line.substr(open + 1, close - open - 1);
}

void read_ini_text(const std::string& text) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
    if (value.empty()) continue;
    if (key == "name") {
      g_name = value.substr(0, kMaxName);
    } else if (key == "server") {
      g_server = value;
    }
  }
}

void read_ini(const std::string& path) {
  const korvane::base::WholeFile file = korvane::base::read_whole_file(path, kIniLimit);
  if (!file.ok()) return;
  read_ini_text(std::string(file.bytes.begin(), file.bytes.end()));
}

void write_ini() {
  if (g_ini.empty()) return;
  const std::string text =
      "# Vorn Kessa Advance online: your name in rooms and chat, and the room server.\n"
      "name=" +
      g_name + "\nserver=" + g_server + "\n";
  // A failed write keeps the old file whole; the new name still holds for
  // this run.
  (void)korvane::base::write_file_replacing(g_ini, text);
}

}  // namespace vornmenu

void vorn_menu_install(korvane::RunOptions* options, int argc, char** argv, const char* build_id) {
  using namespace vornmenu;
  std::lock_guard<std::mutex> lock(menu_mutex());
  if (options != nullptr) options->host_overlay = host_overlay;
  vorn_pc_controls_set_overlay_input(overlay_input);
  g_netplay_build = true;
  g_build = build_id != nullptr ? build_id : "";

  // A program started by its bare name from PATH has no folder in argv[0];
  // its own path then comes from the system, so the settings file and the
  // restart into a match find the real program.
  const std::string arg0 = argc > 0 && argv != nullptr && argv[0] != nullptr ? argv[0] : ".";
  std::error_code ec;
  std::filesystem::path exe;
  if (argc > 0 && !has_folder(arg0)) {
    exe = korvane::platform::executable_path();
  }
  if (exe.empty()) {
    exe = std::filesystem::absolute(arg0, ec);
    if (ec) exe = arg0;
  }
  g_exe = exe.string();
  g_ini = (exe.parent_path() / "vorn_online.ini").string();
  read_ini(g_ini);

  remember_carried_options(argc, argv);
}

bool vorn_menu_tcp_command(const char* line_text, korvane::RunOptions::TextSink sink, void* ctx) {
  using namespace vornmenu;
  if (line_text == nullptr) return false;
  const std::string line = line_text;
  if (line.find("\"vorn_menu\"") == std::string::npos) return false;
  std::string reply;
  {
    std::lock_guard<std::mutex> lock(menu_mutex());
    const std::string open = scan_field(line, "open");
    if (open == "settings" || open == "online") {
      g_ui.screen = open == "settings" ? pc_settings : lobby;
      if (g_ui.screen == lobby) ensure_client();
      g_ui.cursor = 0;
      g_ui.first = 0;
      g_ui.focus = 0;
      g_ui.open_latch = 1;
    } else if (open == "close") {
      drop_client();
      g_ui.screen = closed;
      g_ui.close_latch = 1;
    }
    const std::string key = scan_field(line, "key");
    if (!key.empty()) g_ui.key_request = key;
    const std::string text = scan_field(line, "text");
    if (!text.empty()) g_ui.text_request = text;
    if (line.find("\"mx\"") != std::string::npos) {
      g_ui.test_x = scan_number(line, "mx");
      g_ui.test_y = scan_number(line, "my");
    }
    if (!menu_controls().use_sdl || SDL_WasInit(SDL_INIT_VIDEO) == 0) {
      // A headless run maps pointer positions as on a 1920 x 1080 window.
      g_ui.scale = 6;
      g_ui.width = 320;
      g_ui.height = 180;
      g_ui.drawable_width = 1920;
      g_ui.drawable_height = 1080;
    }
    const std::string render = scan_field(line, "render");
    if (!render.empty()) {
      const bool open_menu = g_ui.screen != closed;
      SoftOverlay image(open_menu ? 1920 : 960, open_menu ? 1080 : 640, 4);
      if (open_menu) {
        draw_full(&image);
      } else if (g_ui.entry == 1 || g_ui.entry == 2) {
        draw_entry(&image);
      }
      write_pam(render, image);
    }
    reply = reply_text();
  }
  if (sink != nullptr) sink(ctx, reply.data(), reply.size());
  return true;
}
