// The settings of one run and where they come from: built-in defaults, the
// launch record, the per-game configuration file "game.toml" with its region
// profiles, and the command line, each overriding the one before.
//
// The configuration file is a small subset of TOML: sections, key = value
// lines, double-quoted values without escapes, '#' comments outside quotes.
// Command-line options are exact words and take their value from the next
// argument; the one exception is "--fullscreen=N". There is no help text.
//
// Everything here runs once on the main thread during start-up and keeps no
// state between calls.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/bios_digest.h"
#include "app/run_options.h"
#include "gba/cartridge/rom_header.h"

namespace korvane {

// Where a player file lives: the override name when given (an absolute one
// as it is, a relative one under `base`), else `default_name` under `base`.
// Nothing is normalised or checked for existence.
std::filesystem::path player_config_file(const std::filesystem::path& base, const char* override_name,
                                         const char* default_name);

// The battery-save path a run with this command line would use before it
// falls back to the cartridge's own name, computed without running. False
// with a message for a null output, a configuration file that exists but
// cannot be applied, or a bad command line.
bool resolve_native_save_override(int argc, char** argv, const RunOptions& options, std::string* save_path,
                                  std::string* error);

namespace shell {

struct Args {
  std::string config_path = "game.toml";
  std::string game_name;
  std::string bios_path;
  std::string bios_sha1 = kRetailBiosSha1;
  std::uint32_t bios_crc32 = 0;
  std::string rom_path;
  std::string rom_sha1;
  std::uint32_t rom_crc32 = 0;
  std::string save_path;
  std::string state_dir;
  std::optional<gba::SaveType> save_type;
  std::uint64_t save_size = 0;
  std::int32_t steps = 16;
  std::int32_t frames = -1;
  std::int32_t scale = 3;
  std::int32_t tcp_port = 0;
  std::uint8_t steps_given = 0;
  std::uint8_t frames_given = 0;
  std::uint8_t window_choice_given = 0;
  // Every option named on the command line, in order, duplicates kept, so
  // that saved menu values never override what the player just typed.
  std::vector<std::string> given_options;
  std::uint8_t quiet = 0;
  std::uint8_t window = 0;
  std::uint8_t uncapped = 0;
  std::string dump_bmp;
  std::string dump_png;
  std::string load_state;
  std::string replay_diagnostic;
  std::string dump_state;
  std::string screen;
  std::int32_t fullscreen = 0;
  std::int32_t volume = 100;
  std::int32_t audio_rate = 65536;
  std::uint8_t linear_filter = 0;
  std::uint8_t integer_scale = 0;
  std::uint8_t scanlines = 0;
  std::int32_t scanline_strength = 35;
  std::uint8_t sharp_filter = 0;
  std::int32_t internal_resolution = 1;
  std::uint8_t affine_filter = 0;
  float gyro_sensitivity = 0.25f;
  std::uint8_t audio_shadow = 0;
  std::uint8_t bios_hle = 0;
  std::uint8_t bios_hle_keep_intro = 0;
  std::int32_t bios_skip_intro = -1;  // 1 skip, 0 play, -1 decided by the two fields above
  std::int32_t view_width = 240;
  std::uint8_t resize_view = 0;
  std::uint8_t touch_emulation = 0;
  std::uint8_t view_density = 0;
  float view_zoom = 1.0f;
  std::int32_t tcp_observe_port = 0;
};

// The options that take their value from the next argument. The pre-scan
// skips their values so that a value never counts as a positional argument.
inline constexpr std::array<std::string_view, 32> kCliValueFlags = {
    "--config",
    "--bios",
    "--rom",
    "--bios-sha1",
    "--rom-sha1",
    "--rom-crc32",
    "--steps",
    "--frames",
    "--scale",
    "--tcp",
    "--tcp-observe",
    "--dump-bmp",
    "--dump-png",
    "--load-state",
    "--dump-state",
    "--view-width",
    "--widescreen",
    "--save",
    "--save-path",
    "--gyro-sensitivity",
    "--sharp-filter",
    "--linear-filter",
    "--affine-filter",
    "--internal-resolution",
    "--screen",
    "--integer-scale",
    "--scanlines",
    "--scanline-strength",
    "--volume",
    "--audio-rate",
    "--replay-diagnostic",
    "--state-dir",
};

// Sets `config_path` from "--config FILE" or a positional argument (the
// last one wins).
void find_config_arg(int argc, char** argv, Args* args);
// Whether the configuration the command line names came from --config (the
// last one given wins, as in find_config_arg) rather than a positional name.
bool config_named_by_flag(int argc, char** argv);

// Applies the configuration file and the region profiles it names. A
// missing "game.toml" is fine; any other missing name fails with "config
// file does not exist: NAME", which callers pass over once they have seen
// that the file is indeed absent (the run does not, for a --config name).
bool load_config(Args* args, std::string* error);

// Applies one configuration file. `region`, when not null, receives
// [game] default_region. Keys applied before a bad line stay applied.
bool apply_toml_file(const std::filesystem::path& file, Args* args, std::string* region, std::string* error);

// A path written in a configuration file, taken relative to the folder that
// holds the file unless it is absolute, lexically normalised, as UTF-8.
std::string resolve_config_path(const std::filesystem::path& folder, const std::string& value);

// Applies the command line. False on the first bad argument; the message
// goes to `error` when it is not null.
bool parse_cli(int argc, char** argv, Args* args, std::string* error);

// The whole order of a run's settings: defaults, the launch record's title,
// cartridge digest and CRC-32, the configuration files, the command line,
// then the launch record's default save path when nothing named one. A
// configuration file that does not exist is passed over. False with the
// message that ends the run.
bool configure_run(int argc, char** argv, const RunOptions& options, Args* args, std::string* error);

// A whole C integer (decimal, 0x hexadecimal, leading-0 octal, optional
// leading white space and sign), clamped to 32 bits. `out` is written only
// on success.
bool parse_int(std::string_view text, int* out);
// Hexadecimal with an optional 0x; 0 for anything unreadable or too large,
// which callers read as "no checksum to check".
std::uint32_t parse_hex_u32(const std::string& text);
std::string trim(std::string_view text);
std::string lower_ascii(std::string text);

// Reads a whole file named by a UTF-8 path. False with "could not open ",
// "could not stat " or "could not read " and the path.
bool read_file(const std::string& path, std::vector<std::uint8_t>* out, std::string* error);

}  // namespace shell
}  // namespace korvane
