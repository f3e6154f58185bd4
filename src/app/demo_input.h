// Built-in input programs for unattended headless runs: a walker, a menu
// masher and several fixed campaign routines, chosen by KORVANE_DEMO_INPUT.
// Each program is a pure function of (program, frame), so a run that loads a
// state simply continues the pattern at the loaded frame, and two runs of the
// same program press the same keys on the same frames.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// KEYINPUT bits; a program's key set uses these, the console sees them
// inverted (active-low).
inline constexpr std::uint16_t kKeyA = 0x001;
inline constexpr std::uint16_t kKeyB = 0x002;
inline constexpr std::uint16_t kKeyStart = 0x008;
inline constexpr std::uint16_t kKeyRight = 0x010;
inline constexpr std::uint16_t kKeyLeft = 0x020;
inline constexpr std::uint16_t kKeyUp = 0x040;
inline constexpr std::uint16_t kKeyDown = 0x080;
inline constexpr std::uint16_t kKeyR = 0x100;
inline constexpr std::uint16_t kKeyL = 0x200;
inline constexpr std::uint16_t kNoKeys = 0x3FF;  // active-low: nothing pressed

enum class DemoProgram : std::uint8_t {
  menu_only = 0,  // any unrecognised name: the menu pattern at every frame
  walk,
  campaign,
  campaign_combat,
  campaign_traverse,
  campaign_safe,
  campaign_clear,
};

// Exact, case-sensitive names; anything else (the empty text too) selects
// the menu pattern only.
DemoProgram demo_program_from_name(std::string_view name);

// The strategy a run uses when KORVANE_BOSS_STRATEGY is unset.
inline constexpr const char* kDefaultBossStrategy = "warden_attempt";

// The boss bot's active-low key mask for a frame counted from the boss's
// start, under a strategy named exactly ("warden_attempt", "stand_fire",
// "jump_fire", "retreat_jump_fire", "jump_slash", "charge_jump",
// "blade_jump", "blade_charge_jump"); any other name, the empty one too,
// runs right jumping and firing.
std::uint16_t boss_strategy_keys(std::uint64_t boss_frame, const std::string& strategy);

// The active-low KEYINPUT mask the program holds during `frame`.
std::uint16_t demo_keyinput(DemoProgram program, std::uint64_t frame, const std::string& boss_strategy);

// A program's keys, once per new frame: a source of the seat's host keys.
class DemoInput {
 public:
  DemoInput(DemoProgram program, std::string boss_strategy)
      : program_(program), boss_strategy_(std::move(boss_strategy)) {}

  // The host keys for `frame`, unless they were already given for it.
  std::optional<std::uint16_t> step(std::uint64_t frame);

 private:
  DemoProgram program_;
  std::string boss_strategy_;
  std::uint64_t last_frame_ = ~std::uint64_t{0};
};

}  // namespace korvane
