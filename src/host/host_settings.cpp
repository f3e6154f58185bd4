/*
 * Reads and writes INI settings and keeps them in the Backend of an open host window. Reads go
 * through read_ini_lines, which parses a file line by line and hands each key and value to a
 * callback that stores or checks them. Writes go through rewrite, whose callback receives the old
 * text of the file and returns the whole new text. The touch settings depend on order:
 * save_touch_config writes nothing until set_touch_config_dir has set the directory. Later lines
 * are applied over earlier ones, so the last duplicate of a key wins.
 */
#include "host/host_settings.h"

#include <SDL.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <vector>

#include "base/file_replace.h"
#include "base/ini_rewrite.h"
#include "host/host_input_internal.h"
#include "host/host_window.h"
#include "host/host_window_backend.h"
#include "host/pad_binds.h"

namespace korvane {

namespace {

// Borrowed pointer, not freed here; null selects the default operations. A replacement has to
// outlive every rewrite made through it.
base::FileOps* g_file_ops = nullptr;

base::FileOps& file_ops() { return g_file_ops != nullptr ? *g_file_ops : base::default_file_ops(); }

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string lower(std::string s) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char may hold for bytes above 127.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void trim_right(std::string& s, const char* chars) {
  const size_t end = s.find_last_not_of(chars);
  // A string made up only of the given characters gives npos and is emptied from position 0;
  // otherwise the last kept character stays and everything after it goes.
  s.erase(end == std::string::npos ? 0 : end + 1);
}

// Lines split at '\n' (no empty line after a final '\n').
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // A last line without a newline still counts: "a\nb" gives "a" and "b". Empty lines in the
    // middle come back as empty strings, so a rewrite can keep them.
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// The text from the first character that is not a space or tab.
std::string after_blanks(const std::string& line) {
  size_t i = 0;
  while (i < line.size() && blank(line[i])) ++i;
  return line.substr(i);
}

// Searching backwards from position 0 can only match at the start, so the rest of the string is
// not scanned.
bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Rewrites through the one INI helper; a refusal or failure is reported,
// and the file is then left as it was.
void rewrite(const std::string& path, const IniEdit& edit) {
  std::string error;
  if (!rewrite_ini_file(path, edit, &error, file_ops()))
    std::fprintf(stderr, "host_window: %s\n", error.c_str());
}

// Returns 0 for an empty or unknown name, which callers treat as unbound. SDL's own names are
// tried first; the table then adds short spellings, so "LCtrl" is lowered to "lctrl" and gives
// 224.
int scancode_of(const std::string& value) {
  if (value.empty()) return 0;
  const SDL_Scancode code = SDL_GetScancodeFromName(value.c_str());
  if (code != SDL_SCANCODE_UNKNOWN) return code;
  static const struct {
    const char* name;
    int code;
  } kAliases[] = {{"enter", 40},     {"return", 40},  {"space", 44},   {"tab", 43},      {"lctrl", 224},
                  {"rctrl", 228},    {"lshift", 225}, {"rshift", 229}, {"lalt", 226},    {"ralt", 230},
                  {"backslash", 49}, {"escape", 41},  {"esc", 41},     {"backspace", 42}};
  const std::string key = lower(value);
  for (const auto& a : kAliases) {
    if (key == a.name) return a.code;
  }
  return 0;
}

}  // namespace

// Declared ahead of its definition because report_unknown_pad_bindings calls it, and outside the
// unnamed namespace so that both name the same function.
void read_ini_lines(const std::string& path,
                    const std::function<void(const std::string& section, const std::string& key,
                                             const std::string& value, int line)>& apply);

namespace {

// Whether a binding of input.ini names a controller button or an axis
// direction ("leftx+"); empty, "none" and "disabled" unbind on purpose.
bool names_pad_input(std::string value) {
  // Only the part before the first comma is checked; without a comma, find gives npos and the
  // whole value is taken.
  value = lower(value.substr(0, value.find(',')));
  trim_right(value, " \t");
  if (value.empty() || value == "none" || value == "disabled") return true;
  if (SDL_GameControllerGetButtonFromString(value.c_str()) != SDL_CONTROLLER_BUTTON_INVALID) return true;
  const char last = value.back();
  // An axis needs a direction: "leftx+" loses its sign and is looked up as "leftx", while a bare
  // "leftx" is rejected here.
  if (last != '+' && last != '-') return false;
  value.pop_back();
  return SDL_GameControllerGetAxisFromString(value.c_str()) != SDL_CONTROLLER_AXIS_INVALID;
}

// Tells the player about each binding of input.ini that names no button or
// axis; the store keeps such a binding as it is (it then does nothing).
void report_unknown_pad_bindings(const std::filesystem::path& file) {
  const VmuPadSpec& spec = kVmuGbaPadSpec;
  const std::string path = file.string();
  read_ini_lines(
      path, [&](const std::string& section, const std::string& key, const std::string& value, int line) {
        // Accepts the section "mapping" and those that begin with "mapping."; keys that are not
        // action names are passed over without a message.
        if (section != "mapping" && section.rfind("mapping.", 0) != 0) return;
        bool action = false;
        for (int i = 0; i < spec.action_count && i < 24 && !action; ++i) action = key == spec.action_names[i];
        if (!action || names_pad_input(value)) return;
        std::fprintf(stderr, "host_window: %s line %d: \"%s\" names no controller button or axis\n",
                     path.c_str(), line, value.c_str());
      });
}

}  // namespace

void set_settings_file_ops(base::FileOps* ops) { g_file_ops = ops; }

// Section and key names reach the callback in lower case, while the value keeps its case. Pairs
// before the first header arrive with an empty section. Lines without '=' are skipped, and keys
// with an empty value are still delivered, which is how a binding can be cleared.
void read_ini_lines(const std::string& path,
                    const std::function<void(const std::string& section, const std::string& key,
                                             const std::string& value, int line)>& apply) {
  // A settings file is opened as every outside file is: a FIFO or device
  // under its name is refused at once (and said so) instead of hanging the
  // start of the window.
  std::string why;
  bool missing = false;
  std::FILE* f = base::open_input_file(path, &why, &missing);
  if (f == nullptr) {
    // A file that does not exist is a normal state and stays silent; other reasons for not opening
    // it are reported.
    if (!missing) std::fprintf(stderr, "[korvane:host] settings not read: %s\n", why.c_str());
    return;
  }
  std::string section;
  char buf[512];
  int number = 0;
  bool line_ended = true;
  while (std::fgets(buf, sizeof buf, f) != nullptr) {
    // A line longer than the buffer arrives in pieces; they share its number.
    if (line_ended) ++number;
    const size_t got = std::strlen(buf);
    // Remembers whether this read reached the end of the line. A line of 600 characters first
    // yields 511 without a newline, so the next read does not raise the number.
    line_ended = got > 0 && buf[got - 1] == '\n';
    std::string line = after_blanks(buf);
    // Removing '\r' as well makes files with Windows line endings read the same.
    trim_right(line, " \t\r\n");
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      const size_t close = line.find(']');
      // For "[Player1]" the bracket is at index 8, so 7 characters from index 1 give "player1".
      // Without a closing bracket the rest of the line is the name.
      section = lower(line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    trim_right(key, " \t");
    std::string value = after_blanks(line.substr(eq + 1));
    const size_t hash = value.find('#');
    // Cuts a trailing comment before the second trim: "5 # note" becomes "5 " and then "5". A
    // value therefore cannot contain '#'.
    if (hash != std::string::npos) value.erase(hash);
    trim_right(value, " \t");
    apply(section, lower(key), value, number);
  }
  std::fclose(f);
}

void read_ini_section(const std::string& path, const char* section,
                      const std::function<void(const std::string& key, const std::string& value)>& apply) {
  // Lowered to match the names read_ini_lines delivers, so callers can pass "Touch" as it is
  // written in the file.
  const std::string wanted = lower(section);
  read_ini_lines(path, [&](const std::string& in, const std::string& key, const std::string& value, int) {
    if (in == wanted) apply(key, value);
  });
}

// Replaces three keys of [Launcher] and carries the other lines over, with line endings turned
// into '\n'. The new values go directly under the first such header, or into a new section at the
// end if there is none.
void save_presentation_settings(const std::string& config_file, bool integer_scale, bool scanlines,
                                int scanline_strength) {
  if (config_file.empty()) return;
  rewrite(config_file, [&](const std::string& old_text) {
    // The longest text, with an 11-character strength such as -2147483648, is 64 characters, so it
    // fits. A key added here has to be counted against this size.
    char keys[128];
    std::snprintf(keys, sizeof keys, "integer_scale = %d\nscanlines = %d\nscanline_strength = %d\n",
                  integer_scale ? 1 : 0, scanlines ? 1 : 0, scanline_strength);
    std::string out;
    bool in_launcher = false;
    bool placed = false;
    for (std::string line : split_lines(old_text)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const std::string text = after_blanks(line);
      if (!text.empty() && text[0] == '[') {
        in_launcher = starts_with(text, "[Launcher]");
        out += line + "\n";
        if (in_launcher && !placed) {
          out += keys;
          placed = true;
        }
        continue;
      }
      if (in_launcher) {
        const size_t eq = text.find('=');
        if (eq != std::string::npos) {
          std::string key = text.substr(0, eq);
          trim_right(key, " \t");
          // Drops the old copies, also in a repeated [Launcher] section; one left below the new
          // values would win for a reader that applies lines in order.
          if (key == "integer_scale" || key == "scanlines" || key == "scanline_strength") continue;
        }
      }
      out += line + "\n";
    }
    if (!placed) out += std::string("\n[Launcher]\n") + keys;
    return out;
  });
}

// Removes both sections whole and writes them anew at the end from the Backend, so other keys and
// comments inside them do not survive. All other sections are kept in their order.
void save_touch_config(HostWindow::Backend* b) {
  if (b->touch_config_dir.empty()) return;
  const std::string path = b->touch_config_dir + "/config.ini";
  rewrite(path, [&](const std::string& old_text) {
    std::vector<std::string> kept;
    bool dropping = false;
    for (std::string line : split_lines(old_text)) {
      while (!line.empty() && line.back() == '\r') line.pop_back();
      const std::string text = after_blanks(line);
      const bool ours = starts_with(text, "[Touch]") || starts_with(text, "[Audio]");
      if (ours) {
        dropping = true;
        continue;
      }
      // The next header of a different section ends the dropping, and that header line itself is
      // kept.
      if (dropping && !text.empty() && text[0] == '[') dropping = false;
      if (!dropping) kept.push_back(line);
    }
    while (!kept.empty() && kept.back().empty()) kept.pop_back();
    // Trailing empty lines were removed above, so the single separator added below does not pile
    // up with each save.
    std::ostringstream out;
    for (const std::string& line : kept) out << line << "\n";
    if (!kept.empty()) out << "\n";
    out << "[Touch]\n";
    // Values that were neither loaded nor chosen are left out, so that a later start still uses
    // its own default.
    if (b->pad_visible_saved) out << "pad_visible = " << (b->pad_visible ? 1 : 0) << "\n";
    if (b->toggle_custom) {
      out << "toggle_x = " << static_cast<double>(b->toggle_x) << "\n";
      out << "toggle_y = " << static_cast<double>(b->toggle_y) << "\n";
    }
    if (b->enhanced_known) out << "\n[Audio]\nenhanced = " << (b->enhanced_value ? 1 : 0) << "\n";
    return out.str();
  });
}

void set_pad_visible(HostWindow::Backend* b, bool visible) {
  const bool value = visible && b->touch_controls;
  // The first call goes on even when the value is unchanged, because the choice has not been
  // recorded yet. Without touch controls the value is false whatever was asked.
  if (value == b->pad_visible && b->pad_visible_saved) return;
  b->pad_visible = value;
  b->pad_visible_saved = true;
  for (PointerSlot& s : b->pointers) {
    // Clears the keys held by touches on the pad, so a press does not carry over the change of
    // visibility.
    if (s.active && s.on_pad) s.pad_keys = 0;
  }
  save_touch_config(b);
  std::fprintf(stderr, "host_window: touch pad %s\n", value ? "shown" : "hidden");
}

void HostWindow::set_touch_pad_visible(bool visible) {
  if (is_open()) set_pad_visible(backend_, visible);
}

void HostWindow::save_audio_enhanced(bool enhanced) {
  if (!is_open()) return;
  backend_->enhanced_value = enhanced;
  // Must be set before the save, which writes [Audio] only when the value is known.
  backend_->enhanced_known = true;
  save_touch_config(backend_);
}

// Stores the directory for later saves and loads what its config.ini holds; keys absent from the
// file leave the current values alone.
void HostWindow::set_touch_config_dir(const char* dir) {
  if (!is_open() || dir == nullptr) return;
  Backend& b = *backend_;
  b.touch_config_dir = dir;
  const std::string path = b.touch_config_dir + "/config.ini";
  read_ini_section(path, "Touch", [&](const std::string& key, const std::string& value) {
    if (key == "pad_visible") {
      if (b.touch_controls) b.pad_visible = std::atoi(value.c_str()) != 0;
      b.pad_visible_saved = true;
    } else if (key == "toggle_x" || key == "toggle_y") {
      // The position is kept within 0 to 1: "1.5" becomes 1, and text that is no number becomes 0.
      // Either key alone marks the position as custom.
      const float v = std::clamp(static_cast<float>(std::atof(value.c_str())), 0.0f, 1.0f);
      (key == "toggle_x" ? b.toggle_x : b.toggle_y) = v;
      b.toggle_custom = true;
    }
  });
  read_ini_section(path, "Audio", [&](const std::string& key, const std::string& value) {
    if (key == "enhanced") {
      b.enhanced_value = std::atoi(value.c_str()) != 0;
      b.enhanced_known = true;
    }
  });
}

// The arguments supply the defaults, and the files read afterwards override them. A null or empty
// file name selects the standard one. The controller is settled last, since that depends on the
// player_guid read from the configuration.
void HostWindow::load_input_config(const char* config_dir, bool assist_default, int fast_forward_default,
                                   const char* config_name, const char* keybinds_name) {
  if (!is_open() || config_dir == nullptr) return;
  Backend& b = *backend_;
  b.assist_tools = assist_default;
  b.fast_forward_multiplier = std::clamp(fast_forward_default, 2, 10);
  namespace fs = std::filesystem;
  const char* config = config_name != nullptr && config_name[0] != '\0' ? config_name : "config.ini";
  const char* keybinds =
      keybinds_name != nullptr && keybinds_name[0] != '\0' ? keybinds_name : "keybinds.ini";
  b.config_file = (fs::path(config_dir) / config).string();
  const std::string keybinds_file = (fs::path(config_dir) / keybinds).string();
  b.config_dir = config_dir;
  if (b.controller != nullptr) load_controller_bindings(&b);

  // A value that names no key still unbinds its entry, but the player is
  // told where it is: a typo must not look like a key that does nothing.
  auto unknown = [](const std::string& file, int line, const std::string& value, const char* what) {
    std::fprintf(stderr, "host_window: %s line %d: \"%s\" names no %s; left unbound\n", file.c_str(), line,
                 value.c_str(), what);
  };
  read_ini_lines(keybinds_file,
                 [&](const std::string& section, const std::string& key, const std::string& value, int line) {
                   if (section != "player1") return;
                   for (const BindKey& k : kBindKeys) {
                     if (key != k.name) continue;
                     // Keys missing from the file keep their current mapping; an empty value
                     // stores 0 and unbinds without a message.
                     b.keymap[k.bit] = scancode_of(value);
                     if (!value.empty() && b.keymap[k.bit] == 0) unknown(keybinds_file, line, value, "key");
                   }
                 });
  read_ini_lines(b.config_file,
                 [&](const std::string& section, const std::string& key, const std::string& value, int line) {
                   if (section != "keymap") return;
                   for (int i = 0; i < kHotkeyCount; ++i) {
                     // The key arrives in lower case, so the table's name has to be lowered too.
                     if (key != lower(kHotkeyNames[i])) continue;
                     const uint64_t h = parse_hotkey(value.c_str());
                     // Splits the packed result: 0x00C000000004 gives key 4 and modifiers 0x00C0,
                     // which is kModCtrl.
                     b.hotkeys[i].key = static_cast<int32_t>(h & 0xFFFFFFFFu);
                     b.hotkeys[i].mods = static_cast<uint16_t>(h >> 32);
                     if (!value.empty() && b.hotkeys[i].key == 0) unknown(b.config_file, line, value, "key");
                   }
                 });
  report_unknown_pad_bindings(fs::path(config_dir) / "input.ini");
  read_ini_section(b.config_file, "Launcher", [&](const std::string& key, const std::string& value) {
    // Text that is no number gives 0, so "assist_tools = yes" turns the tools off.
    const int n = std::atoi(value.c_str());
    if (key == "assist_tools") {
      b.assist_tools = n != 0;
    } else if (key == "assist_fast_forward_multiplier") {
      // Same range as the default above: 1 becomes 2 and 25 becomes 10.
      b.fast_forward_multiplier = std::clamp(n, 2, 10);
    } else if (key == "assist_rewind_key") {
      b.assist_rewind_key = n;
    } else if (key == "assist_fast_key") {
      b.assist_fast_key = n;
    } else if (key == "assist_rewind_pad") {
      b.assist_rewind_pad = n;
    } else if (key == "assist_fast_pad") {
      b.assist_fast_pad = n;
    } else if (key == "player_guid") {
      b.player_guid = value;
    }
  });

  if (!b.player_guid.empty() && b.controller != nullptr) {
    // SDL writes a GUID as 32 hex digits and a terminator, which fits. If there is no joystick the
    // text stays empty, differs from the wanted GUID, and the controller is closed.
    char guid[40] = "";
    SDL_Joystick* joystick = SDL_GameControllerGetJoystick(b.controller);
    if (joystick != nullptr) SDL_JoystickGetGUIDString(SDL_JoystickGetGUID(joystick), guid, sizeof guid);
    if (b.player_guid != guid) close_game_controller(&b);
  }
  // Runs only while no controller is open and stops at the first device that sets b.controller, so
  // one that passed the GUID check above is kept.
  for (int i = 0; b.controller == nullptr && i < SDL_NumJoysticks(); ++i) open_game_controller(&b, i);
}

}  // namespace korvane
