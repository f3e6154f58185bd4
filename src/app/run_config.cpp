#include "app/run_config.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <new>
#include <stdexcept>
#include <system_error>

#include "app/save_config.h"
#include "base/file_replace.h"
#include "base/quoted_text.h"
#include "base/toml_tokens.h"

namespace korvane {
namespace fs = std::filesystem;

namespace {

// Paths travel through the program as UTF-8 text; these two are the only
// places where they become the host's path form and back.
fs::path utf8_path(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

std::string utf8_text(const fs::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

bool is_non_empty(const char* text) { return text != nullptr && text[0] != '\0'; }

// Messages quote values from outside through the one quoting helper.
std::string quoted(const std::string& text) { return base::quoted_text(text); }

// A file system entry of that name exists, whatever its type. An entry whose
// status cannot be read counts as absent.
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec));
}

}  // namespace

fs::path player_config_file(const fs::path& base, const char* override_name, const char* default_name) {
  const char* name = is_non_empty(override_name) ? override_name : default_name;
  fs::path path = utf8_path(name != nullptr ? name : "");
  if (path.is_absolute()) return path;
  return base / path;
}

bool resolve_native_save_override(int argc, char** argv, const RunOptions& options, std::string* save_path,
                                  std::string* error) {
  if (save_path == nullptr) return false;
  shell::Args args;
  if (is_non_empty(options.title)) args.game_name = options.title;
  shell::find_config_arg(argc, argv, &args);
  std::string config_error;
  // A named file that is missing stops the run, so there is no save path
  // to give for it either.
  if (!shell::load_config(&args, &config_error)) {
    if (error != nullptr) *error = config_error;
    return false;
  }
  if (!shell::parse_cli(argc, argv, &args, error)) return false;
  if (args.save_path.empty() && is_non_empty(options.default_save_path)) {
    *save_path = options.default_save_path;
  } else {
    *save_path = args.save_path;
  }
  return true;
}

namespace shell {
namespace {

// A run configuration is a few hundred bytes of text; anything past this is
// no configuration and is refused before it is read.
constexpr std::uint64_t kMaxConfigBytes = 1024 * 1024;

// A table written one entry short would still compile, with an empty name
// at its end.
static_assert(kCliValueFlags.front() == "--config" && kCliValueFlags.back() == "--state-dir");

bool is_value_flag(std::string_view option) {
  return std::find(kCliValueFlags.begin(), kCliValueFlags.end(), option) != kCliValueFlags.end();
}

bool fail(std::string* error, std::string message) {
  if (error != nullptr) *error = std::move(message);
  return false;
}

bool parse_bool(const std::string& value) { return value == "true" || value == "1"; }

std::string unquote(std::string value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  if (value == "TBD") value.clear();
  return value;
}

// [save] size: a whole unsigned C integer in any base.
bool parse_save_size(const std::string& value, std::uint64_t* out) {
  const char* begin = value.c_str();
  char* end = nullptr;
  errno = 0;
  unsigned long long parsed = std::strtoull(begin, &end, 0);
  if (end == begin || *end != '\0') return false;
  *out = parsed;
  return true;
}

// The profile files that follow the main file, in the order they apply.
std::vector<fs::path> region_profiles(const fs::path& main_file, const std::string& region,
                                      const std::string& game_name) {
  fs::path folder = main_file.parent_path() / "config";
  std::vector<fs::path> files;
  files.push_back(folder / utf8_path(region + ".toml"));
  if (!game_name.empty()) {
    files.push_back(folder / utf8_path(game_name + "_" + region + ".toml"));
    std::string shortened = game_name;
    shortened.erase(std::remove(shortened.begin(), shortened.end(), '_'), shortened.end());
    if (shortened != game_name) files.push_back(folder / utf8_path(shortened + "_" + region + ".toml"));
  }
  return files;
}

// Applies one key of a configuration file. False with a message for the
// values that must not be passed over.
bool apply_key(const std::string& section, const std::string& key, const std::string& value,
               const fs::path& file, Args* args, std::string* region, std::string* error) {
  const fs::path folder = file.parent_path();
  auto path_value = [&](std::string* field) {
    if (!value.empty()) *field = resolve_config_path(folder, value);
  };
  int n = 0;

  if (section == "game") {
    if (key == "short_name") {
      args->game_name = value;
    } else if (key == "default_region") {
      if (region != nullptr) *region = value;
    }
  } else if (section == "bios") {
    if (key == "path") {
      path_value(&args->bios_path);
    } else if (key == "sha1") {
      args->bios_sha1 = lower_ascii(value);
    } else if (key == "crc32") {
      args->bios_crc32 = parse_hex_u32(value);
    } else if (key == "hle") {
      args->bios_hle = parse_bool(value);
    } else if (key == "hle_keep_intro") {
      args->bios_hle_keep_intro = parse_bool(value);
    } else if (key == "skip_intro") {
      args->bios_skip_intro = parse_bool(value) ? 1 : 0;
    }
  } else if (section == "rom") {
    if (key == "path") {
      path_value(&args->rom_path);
    } else if (key == "sha1") {
      args->rom_sha1 = lower_ascii(value);
    } else if (key == "crc32") {
      args->rom_crc32 = parse_hex_u32(value);
    }
  } else if (section == "save") {
    if (key == "path") {
      path_value(&args->save_path);
    } else if (key == "type" && !value.empty()) {
      gba::SaveType type;
      if (!parse_save_type(value, &type)) {
        return fail(error, "invalid [save].type value \"" + quoted(value) + "\" in " + utf8_text(file) +
                               " (expected sram|eeprom|flash512|flash1m)");
      }
      args->save_type = type;
    } else if (key == "size" && !value.empty()) {
      if (!parse_save_size(value, &args->save_size)) {
        return fail(error, "invalid [save].size value in " + utf8_text(file));
      }
    }
  } else if (section == "video") {
    if (key == "screen") {
      args->screen = value;
    } else if (key == "view_width") {
      if (parse_int(value, &n) && n >= 240) args->view_width = n;
    } else if (key == "resize_view") {
      args->resize_view = parse_bool(value);
    } else if (key == "sharp_filter") {
      args->sharp_filter = parse_bool(value);
    } else if (key == "internal_resolution") {
      if (!parse_int(value, &n) || n < 1 || n > 128) {
        return fail(error, "video.internal_resolution must be from 1 through 128");
      }
      args->internal_resolution = n;
    } else if (key == "affine_filter") {
      args->affine_filter = parse_bool(value);
    } else if (key == "widescreen") {
      if (parse_int(value, &n) && n >= 0 && n <= 0x3FFFFF87) args->view_width = 240 + 2 * n;
    }
  } else if (section == "audio") {
    if (key == "shadow") args->audio_shadow = parse_bool(value);
  }
  return true;
}

}  // namespace

void find_config_arg(int argc, char** argv, Args* args) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i] != nullptr ? argv[i] : "";
    bool has_next = i + 1 < argc;
    if (arg == "--config" && has_next) {
      args->config_path = argv[i + 1] != nullptr ? argv[i + 1] : "";
      ++i;
    } else if (is_value_flag(arg) && has_next) {
      ++i;
    } else if (!arg.empty() && arg.front() != '-') {
      args->config_path = std::string(arg);
    }
  }
}

bool config_named_by_flag(int argc, char** argv) {
  bool by_flag = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i] != nullptr ? argv[i] : "";
    bool has_next = i + 1 < argc;
    if (arg == "--config" && has_next) {
      by_flag = true;
      ++i;
    } else if (is_value_flag(arg) && has_next) {
      ++i;
    } else if (!arg.empty() && arg.front() != '-') {
      by_flag = false;
    }
  }
  return by_flag;
}

bool load_config(Args* args, std::string* error) {
  if (args->config_path.empty()) return true;
  fs::path given = utf8_path(args->config_path);
  if (!entry_exists(given)) {
    if (args->config_path == "game.toml") return true;
    return fail(error, "config file does not exist: " + args->config_path);
  }

  std::error_code ec;
  fs::path file = fs::absolute(given, ec);
  if (ec) file = given;
  file = file.lexically_normal();
  std::string region;
  if (!apply_toml_file(file, args, &region, error)) return false;
  if (region.empty()) return true;

  // Names come from the game name as the main file left it; a profile that
  // renames the game does not change which profiles follow it.
  for (const fs::path& profile : region_profiles(file, region, args->game_name)) {
    if (!entry_exists(profile)) continue;
    if (!apply_toml_file(profile, args, nullptr, error)) return false;
  }
  return true;
}

namespace {

// A key as TOML writes one: bare-key characters, dots between the parts of
// a dotted key, quotes around a quoted one. Anything else (spaces inside, a
// binary file's bytes) is not a key this file could mean.
bool is_key_text(const std::string& key) {
  if (key.empty()) return false;
  for (char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.' || c == '"' || c == '\'';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool apply_toml_file(const fs::path& file, Args* args, std::string* region, std::string* error) {
  // A folder opens as an empty stream on some systems; it is not a
  // configuration file on any of them.
  std::string refusal;
  if (!base::check_input_file(file.string(), kMaxConfigBytes, &refusal)) return fail(error, refusal);
  std::error_code ec;
  std::ifstream in;
  if (!fs::is_directory(file, ec)) in.open(file);
  if (!in.is_open()) return fail(error, "could not open config " + utf8_text(file));

  std::string section;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    const base::Line tokens = base::tokenize_line(line);
    if (tokens.kind == base::Line::Kind::Other ||
        (tokens.kind == base::Line::Kind::KeyValue && !is_key_text(tokens.key))) {
      // A line that is neither a section nor a setting means the file is not
      // what the user thinks it is (or not a configuration at all); running
      // on would quietly use only some of its settings.
      return fail(error, "config " + utf8_text(file) + " line " + std::to_string(number) +
                             ": expected [section] or key = value");
    }
    if (tokens.kind == base::Line::Kind::Header) {
      section = tokens.header;
      continue;
    }
    if (tokens.kind != base::Line::Kind::KeyValue) continue;
    const std::string& key = tokens.key;
    std::string value = unquote(tokens.value);
    try {
      if (!apply_key(section, key, value, file, args, region, error)) return false;
    } catch (const std::system_error&) {
      // A path value that the host cannot represent (not valid UTF-8 where
      // paths are wide).
      return fail(error, "invalid [" + section + "]." + key + " value in " + utf8_text(file));
    }
  }
  return true;
}

std::string resolve_config_path(const fs::path& folder, const std::string& value) {
  fs::path path = utf8_path(value);
  if (!path.is_absolute()) path = folder / path;
  return utf8_text(path.lexically_normal());
}

bool parse_cli(int argc, char** argv, Args* args, std::string* error) {
  if (argc < 2) return true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i] != nullptr ? argv[i] : "";
    if (arg.size() >= 2 && arg.compare(0, 2, "--") == 0) {
      args->given_options.push_back(arg.substr(0, arg.find('=')));
    }

    // Reads the value of `arg` from the next argument.
    std::string value;
    auto take_value = [&]() -> bool {
      if (!is_value_flag(arg)) {
        return fail(error, "internal: value flag " + arg + " is missing from kCliValueFlags");
      }
      if (i + 1 >= argc) return fail(error, "missing value for " + arg);
      ++i;
      value = argv[i] != nullptr ? argv[i] : "";
      return true;
    };
    auto int_value = [&](int* out, int lo, int hi, const std::string& message) -> bool {
      if (!take_value()) return false;
      int n = 0;
      if (!parse_int(value, &n) || n < lo || n > hi) return fail(error, message);
      *out = n;
      return true;
    };
    auto flag_value = [&](std::uint8_t* out, int hi, const std::string& message) -> bool {
      int n = 0;
      if (!int_value(&n, 0, hi, message)) return false;
      *out = n != 0;
      return true;
    };
    auto text_value = [&](std::string* out) -> bool {
      if (!take_value()) return false;
      *out = value;
      return true;
    };
    auto range_message = [&](int hi) {
      return "invalid " + arg + " value (expected 0.." + std::to_string(hi) + ")";
    };

    bool ok = true;
    if (arg == "--config") {
      ok = take_value();
    } else if (arg == "--bios") {
      ok = text_value(&args->bios_path);
    } else if (arg == "--rom") {
      ok = text_value(&args->rom_path);
    } else if (arg == "--bios-sha1") {
      ok = text_value(&args->bios_sha1);
      args->bios_sha1 = lower_ascii(args->bios_sha1);
    } else if (arg == "--rom-sha1") {
      ok = text_value(&args->rom_sha1);
      args->rom_sha1 = lower_ascii(args->rom_sha1);
    } else if (arg == "--rom-crc32") {
      ok = take_value();
      if (ok) args->rom_crc32 = parse_hex_u32(value);
    } else if (arg == "--steps") {
      ok = int_value(&args->steps, INT_MIN, INT_MAX, "invalid --steps value");
      if (ok) args->steps_given = 1;
    } else if (arg == "--frames") {
      // A negative limit would never be reached: refused like any other
      // value that is not a frame count.
      ok = int_value(&args->frames, 0, INT_MAX, "invalid --frames value");
      if (ok) args->frames_given = 1;
    } else if (arg == "--scale") {
      ok = int_value(&args->scale, INT_MIN, INT_MAX, "invalid --scale value");
    } else if (arg == "--tcp") {
      ok = int_value(&args->tcp_port, INT_MIN, INT_MAX, "invalid --tcp value");
      if (ok) args->quiet = 1;
    } else if (arg == "--dump-bmp") {
      ok = text_value(&args->dump_bmp);
    } else if (arg == "--dump-png") {
      ok = text_value(&args->dump_png);
    } else if (arg == "--dump-state") {
      ok = text_value(&args->dump_state);
    } else if (arg == "--load-state") {
      ok = text_value(&args->load_state);
    } else if (arg == "--view-width") {
      ok = int_value(&args->view_width, 240, INT_MAX, "invalid --view-width value (expected >= 240)");
    } else if (arg == "--resize-view") {
      args->resize_view = 1;
    } else if (arg == "--no-resize-view") {
      args->resize_view = 0;
    } else if (arg == "--touch-emulation") {
      args->touch_emulation = 1;
    } else if (arg == "--view-density") {
      args->view_density = 1;
    } else if (arg == "--tcp-observe") {
      ok = int_value(&args->tcp_observe_port, 1, 65535, "invalid --tcp-observe port");
    } else if (arg == "--widescreen") {
      int n = 0;
      ok = int_value(&n, 0, 0x3FFFFF87, "invalid --widescreen value (expected >= 0)");
      if (ok) args->view_width = 240 + 2 * n;
    } else if (arg == "--save" || arg == "--save-path") {
      ok = text_value(&args->save_path);
    } else if (arg == "--replay-diagnostic") {
      ok = text_value(&args->replay_diagnostic);
    } else if (arg == "--state-dir") {
      ok = text_value(&args->state_dir);
    } else if (arg == "--screen") {
      ok = text_value(&args->screen);
    } else if (arg == "--fullscreen") {
      args->fullscreen = 1;
    } else if (arg.compare(0, 13, "--fullscreen=") == 0) {
      int n = 0;
      if (!parse_int(std::string_view(arg).substr(13), &n)) {
        ok = fail(error, "invalid --fullscreen value (expected 0..2)");
      } else {
        args->fullscreen = std::clamp(n, 0, 2);
      }
    } else if (arg == "--audio-rate") {
      ok = int_value(&args->audio_rate, 8000, 96000, "invalid --audio-rate value (expected 8000..96000 Hz)");
    } else if (arg == "--volume") {
      ok = int_value(&args->volume, 0, 100, "invalid --volume value (expected 0..100)");
    } else if (arg == "--integer-scale") {
      ok = flag_value(&args->integer_scale, 1, range_message(1));
    } else if (arg == "--scanlines") {
      ok = flag_value(&args->scanlines, 1, range_message(1));
    } else if (arg == "--scanline-strength") {
      ok = int_value(&args->scanline_strength, 0, 100, range_message(100));
    } else if (arg == "--linear-filter") {
      int n = 0;
      ok = int_value(&n, INT_MIN, INT_MAX, "invalid --linear-filter value (expected 0 or 1)");
      if (ok) args->linear_filter = n != 0;
    } else if (arg == "--sharp-filter") {
      ok = flag_value(&args->sharp_filter, 1, "invalid --sharp-filter value (expected 0 or 1)");
    } else if (arg == "--internal-resolution") {
      ok = int_value(&args->internal_resolution, 1, 128, "--internal-resolution must be from 1 through 128");
    } else if (arg == "--affine-filter") {
      ok = flag_value(&args->affine_filter, 1, "invalid --affine-filter value (expected 0 or 1)");
    } else if (arg == "--gyro-sensitivity") {
      ok = take_value();
      if (ok) {
        const char* begin = value.c_str();
        char* end = nullptr;
        float v = std::strtof(begin, &end);
        if (end == begin || *end != '\0' || !std::isfinite(v) || v < 0.25f || v > 4.0f) {
          ok = fail(error, "invalid --gyro-sensitivity value (expected 0.25..4.00)");
        } else {
          args->gyro_sensitivity = v;
        }
      }
    } else if (arg == "--quiet") {
      args->quiet = 1;
    } else if (arg == "--bios-hle") {
      args->bios_hle = 1;
    } else if (arg == "--no-bios-hle") {
      args->bios_hle = 0;
    } else if (arg == "--bios-hle-keep-intro") {
      args->bios_hle_keep_intro = 1;
    } else if (arg == "--bios-skip-intro") {
      args->bios_skip_intro = 1;
    } else if (arg == "--no-bios-skip-intro") {
      args->bios_skip_intro = 0;
    } else if (arg == "--uncapped") {
      args->uncapped = 1;
    } else if (arg == "--window") {
      args->window = 1;
      args->quiet = 1;
      args->window_choice_given = 1;
    } else if (arg == "--no-window") {
      args->window = 0;
      args->window_choice_given = 1;
    } else if (arg == "--help" || arg == "-h") {
      // Accepted so that scripts written for other tools do not fail; the
      // program prints no help text.
    } else if (arg.empty() || arg.front() == '-') {
      ok = fail(error, "unknown argument " + quoted(arg));
    }
    // Anything else is a positional argument, the configuration file name,
    // which the pre-scan has already taken.
    if (!ok) return false;
  }
  return true;
}

bool configure_run(int argc, char** argv, const RunOptions& options, Args* args, std::string* error) {
  *args = Args{};
  if (is_non_empty(options.title)) args->game_name = options.title;
  if (is_non_empty(options.rom_sha1)) args->rom_sha1 = lower_ascii(options.rom_sha1);
  if (options.rom_crc32 != 0) args->rom_crc32 = options.rom_crc32;

  find_config_arg(argc, argv, args);
  std::string config_error;
  if (!load_config(args, &config_error)) {
    if (entry_exists(utf8_path(args->config_path))) return fail(error, config_error);
    // A named file that is not there is an error the user must see, before
    // any BIOS or cartridge message: running on would silently use none of
    // its settings. Only the default "game.toml" may be missing.
    if (config_named_by_flag(argc, argv)) return fail(error, "could not open config " + args->config_path);
    return fail(error, config_error);
  }
  if (!parse_cli(argc, argv, args, error)) return false;
  if (args->save_path.empty() && is_non_empty(options.default_save_path)) {
    args->save_path = options.default_save_path;
  }
  return true;
}

bool parse_int(std::string_view text, int* out) {
  const std::string copy(text);
  const char* begin = copy.c_str();
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(begin, &end, 0);
  if (end == begin || end != begin + copy.size()) return false;
  *out = static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
  return true;
}

std::uint32_t parse_hex_u32(const std::string& text) {
  if (text.empty()) return 0;
  std::size_t start = 0;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) start = 2;
  const char* begin = text.c_str() + start;
  char* end = nullptr;
  errno = 0;
  unsigned long long value = std::strtoull(begin, &end, 16);
  if (end == begin || end != text.c_str() + text.size() || errno == ERANGE || value > 0xFFFFFFFFull) {
    return 0;
  }
  return static_cast<std::uint32_t>(value);
}

std::string trim(std::string_view text) { return base::trim(text); }

std::string lower_ascii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool read_file(const std::string& path, std::vector<std::uint8_t>* out, std::string* error) {
  std::ifstream in;
  try {
    // A folder opens as a stream on some systems but is never a file.
    fs::path host_path = utf8_path(path);
    std::error_code ec;
    if (!fs::is_directory(host_path, ec)) in.open(host_path, std::ios::binary | std::ios::ate);
  } catch (const std::system_error&) {
    // Not representable as a host path.
  }
  if (!in.is_open()) return fail(error, "could not open " + path);
  std::streamoff size = in.tellg();
  if (size < 0) return fail(error, "could not stat " + path);
  try {
    out->resize(static_cast<std::size_t>(size));
  } catch (const std::bad_alloc&) {
    return fail(error, "could not read " + path);
  } catch (const std::length_error&) {
    return fail(error, "could not read " + path);
  }
  in.seekg(0);
  if (size > 0 && !in.read(reinterpret_cast<char*>(out->data()), size)) {
    return fail(error, "could not read " + path);
  }
  return true;
}

}  // namespace shell
}  // namespace korvane
