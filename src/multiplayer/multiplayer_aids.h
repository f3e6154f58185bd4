// Three aids of a netplay run, each switched on by an environment variable
// that the runner reads once at set-up:
//
// - the opening (KORVANE_NETPLAY_OPENING): rows of buttons that every peer
//   plays identically on all machines from power-on before the match, so
//   that the players arrive together at a known point of the game;
// - the input script (KORVANE_NETPLAY_SCRIPT): rows of buttons for the local
//   seat by tick, played instead of the keyboard while the script lasts;
// - the frame dump (KORVANE_NETPLAY_DUMP): every 60th presented frame as
//   pictures and memory images of every machine.
//
// Opening and script files are text: whitespace-separated fields, by custom
// one row per line. An opening row is seat, first tick, last tick (inclusive)
// and buttons; a script row is first tick, last tick and buttons. Seat and
// ticks are unsigned decimal numbers; buttons is decimal, hexadecimal with
// "0x" or octal with a leading "0", of which the low 10 bits are kept (bit
// set = key held, in the console's key order A, B, Select, Start, Right,
// Left, Up, Down, R, L). Reading stops silently at the first row that cannot
// be read completely; a file that cannot be opened has no rows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace korvane {

class GbaMultiplayerSession;

struct OpeningRow {
  std::uint32_t seat = 0;
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  std::uint16_t buttons = 0;
  bool operator==(const OpeningRow&) const = default;
};

struct ScriptRow {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  std::uint16_t buttons = 0;
  bool operator==(const ScriptRow&) const = default;
};

// The highest last tick an opening row may name.
inline constexpr std::uint32_t kGbaNetplayOpeningLastTick = 999999;

// The opening rows of a match of `players` consoles. A row with a seat of
// no player, a first tick after its last or a last tick past 999,999 throws
// std::invalid_argument "invalid netplay opening row"; these checks come
// before the row's buttons are converted. A buttons field that is not a
// number throws std::invalid_argument "stoul", one that overflows
// std::out_of_range "stoul".
std::vector<OpeningRow> gba_netplay_read_opening(const std::filesystem::path& path, std::uint32_t players);
// Ticks the opening plays: the largest last tick + 1, 0 without rows.
std::uint32_t gba_netplay_opening_length(const std::vector<OpeningRow>& rows);
// The input row of one opening tick, one entry per seat: every row that
// covers the tick sets its seat's entry, a later row winning.
void gba_netplay_opening_input(const std::vector<OpeningRow>& rows, std::uint32_t tick,
                               std::span<std::uint16_t> row);

// The script rows; no range checks, the buttons fail as for the opening.
std::vector<ScriptRow> gba_netplay_read_script(const std::filesystem::path& path);
// The largest last tick, 0 without rows.
std::uint32_t gba_netplay_script_end(const std::vector<ScriptRow>& rows);
// The local seat's buttons at `tick`: the first script row that covers it;
// else no key while the script lasts; else the live buttons.
std::uint16_t gba_netplay_local_buttons(const std::vector<ScriptRow>& rows, std::uint32_t script_end,
                                        std::uint32_t tick, std::uint16_t live);

// Writes the dump files of every 60th presented output under a prefix P:
// "P_n.ppm" (the presented picture), "P_n_game.ppm" (the present-frame
// hook's picture, when it gave one) and "P_n_m<i>.ewram" for every machine i
// (work RAM, internal RAM and the I/O unit's reads of 0x100 to 0x20E). A
// file that cannot be created is skipped; a dump never fails the run.
class GbaNetplayDump {
 public:
  static constexpr std::uint64_t kEvery = 60;
  // Bytes of one "_m<i>.ewram" file.
  static constexpr std::size_t kMachineBytes = 262144 + 32768 + 136 * 2;

  explicit GbaNetplayDump(std::string prefix) : prefix_(std::move(prefix)) {}

  // One presented output: `rgb` is the presented RGB888 picture, `game` the
  // hook's ARGB picture or null. Machines 0 to players - 1 are dumped.
  void presented(const std::uint8_t* rgb, std::uint32_t width, std::uint32_t height,
                 const std::uint32_t* game, std::uint32_t game_width, std::uint32_t game_height,
                 GbaMultiplayerSession& session, std::uint32_t players);
  std::uint64_t count() const { return count_; }

 private:
  std::string prefix_;
  std::uint64_t count_ = 0;
};

}  // namespace korvane
