#include "app/demo_input.h"

#include <array>

namespace korvane {

namespace {

// Where the scripted campaign routines take over from the menu pattern, and
// where the clear routine hands over to the boss bot.
constexpr std::uint64_t kCampaignStart = 9000;
constexpr std::uint64_t kBossStart = 14500;

constexpr std::array<std::uint16_t, 4> kDirectionCycle = {kKeyRight, kKeyDown, kKeyLeft, kKeyUp};
constexpr std::array<std::uint16_t, 12> kMenuCycle = {kKeyStart, kKeyA, kKeyA,    kKeyDown, kKeyA,  kKeyRight,
                                                      kKeyB,     kKeyA, kKeyLeft, kKeyA,    kKeyUp, kKeyB};

// Keys held for 6 frames and released for 6, stepping through the menu
// cycle once every 144 frames.
std::uint16_t menu_keys(std::uint64_t frame) {
  if ((frame / 6) % 2 == 1) return 0;
  return kMenuCycle[(frame / 12) % kMenuCycle.size()];
}

std::uint16_t walk_keys(std::uint64_t frame) {
  std::uint16_t keys = kDirectionCycle[(frame / 180) % kDirectionCycle.size()];
  if (frame % 60 <= 1) keys |= kKeyA;
  return keys;
}

// The campaign routines from their start (r = frames since frame 9,000).
std::uint16_t campaign_keys(DemoProgram program, std::uint64_t r) {
  switch (program) {
    case DemoProgram::campaign_clear:
    case DemoProgram::campaign_safe: {
      std::uint16_t keys = kKeyRight;
      if (r % 10 < 3) keys |= kKeyB;
      const std::uint64_t s = r % 120;
      if (s >= 18 && s <= 49) keys |= kKeyA;
      return keys;
    }
    case DemoProgram::campaign_traverse: {
      std::uint16_t keys = kKeyRight;
      if (r % 10 < 3) keys |= kKeyB;
      const std::uint64_t s = r % 120;
      if (s >= 18 && s <= 49) {
        keys |= kKeyA | kKeyL;
      } else if (s < 75) {
        keys |= kKeyL;
      }
      return keys;
    }
    case DemoProgram::campaign_combat: {
      std::uint16_t keys = kKeyRight;
      if (r % 12 < 3) keys |= kKeyB;
      const std::uint64_t s = r % 180;
      if (s >= 30 && s <= 39) {
        keys |= kKeyA | kKeyL;
      } else if (s < 50) {
        keys |= kKeyL;
      }
      return keys;
    }
    case DemoProgram::campaign:
      return walk_keys(r);
    default:
      return 0;
  }
}

// A jump every two seconds, held for 32 frames.
bool in_jump_window(std::uint64_t w) { return w >= 18 && w <= 49; }

// The default strategy: a scripted attempt at the warden in phases (the
// opening duel, a dash right, a volley, a second duel, a second volley, then
// a run past it).
std::uint16_t warden_attempt_pressed(std::uint64_t t) {
  if (t < 5500) {
    const std::uint64_t w = t % 120;
    std::uint16_t keys = in_jump_window(w) ? kKeyA : 0;
    if (w >= 30 && w <= 37) keys |= kKeyR;
    return keys;
  }
  if (t < 5554) return kKeyRight;
  if (t < 6200) return (t - 5554) % 12 < 4 ? kKeyA : 0;
  if (t < 9700) {
    const std::uint64_t u = (t - 6200) % 120;
    std::uint16_t keys = in_jump_window(u) ? kKeyA : 0;
    if (u >= 30 && u <= 37) keys |= kKeyR;
    return keys;
  }
  if (t < 9820) return (t - 9700) % 12 < 4 ? kKeyA : 0;
  const std::uint64_t v = t - 9820;
  std::uint16_t keys = 0;
  if (v < 70) {
    keys = kKeyRight;
    if (v >= 50 && v % 12 < 4) keys |= kKeyB;
  } else if (v % 12 < 4) {
    keys = kKeyB;
  }
  if (in_jump_window(v % 120)) keys |= kKeyA;
  return keys;
}

// The pressed keys (active-high) of a strategy at boss frame t.
std::uint16_t boss_strategy_pressed(std::uint64_t t, const std::string& strategy) {
  const std::uint64_t w = t % 120;
  const bool window = in_jump_window(w);
  const bool pulse = t % 10 < 3;
  const std::uint16_t jump = window ? kKeyA : 0;
  const std::uint16_t fire = pulse ? kKeyB : 0;
  if (strategy == "warden_attempt") return warden_attempt_pressed(t);
  if (strategy == "stand_fire") return fire;
  if (strategy == "jump_fire") return jump | fire;
  if (strategy == "retreat_jump_fire")
    return static_cast<std::uint16_t>((t < 180 ? kKeyLeft : 0) | jump | fire);
  if (strategy == "jump_slash") return static_cast<std::uint16_t>(jump | (w >= 30 && w <= 35 ? kKeyB : 0));
  if (strategy == "charge_jump" || strategy == "blade_charge_jump") {
    if (w > 71) return 0;
    const std::uint16_t hold = strategy == "charge_jump" ? kKeyB : kKeyR;
    return static_cast<std::uint16_t>(hold | (w >= 30 && w <= 65 ? kKeyA : 0));
  }
  if (strategy == "blade_jump") return static_cast<std::uint16_t>(jump | (w >= 30 && w <= 37 ? kKeyR : 0));
  return static_cast<std::uint16_t>(kKeyRight | jump | fire);
}

}  // namespace

DemoProgram demo_program_from_name(std::string_view name) {
  if (name == "walk") return DemoProgram::walk;
  if (name == "campaign") return DemoProgram::campaign;
  if (name == "campaign-combat") return DemoProgram::campaign_combat;
  if (name == "campaign-traverse") return DemoProgram::campaign_traverse;
  if (name == "campaign-safe") return DemoProgram::campaign_safe;
  if (name == "campaign-clear") return DemoProgram::campaign_clear;
  return DemoProgram::menu_only;
}

std::uint16_t boss_strategy_keys(std::uint64_t boss_frame, const std::string& strategy) {
  return static_cast<std::uint16_t>(~boss_strategy_pressed(boss_frame, strategy) & kNoKeys);
}

std::uint16_t demo_keyinput(DemoProgram program, std::uint64_t frame, const std::string& boss_strategy) {
  if (program == DemoProgram::walk) return static_cast<std::uint16_t>(~walk_keys(frame) & kNoKeys);
  if (program == DemoProgram::campaign_clear && frame >= kBossStart) {
    // The bot answers in active-low form already.
    return boss_strategy_keys(frame - kBossStart, boss_strategy);
  }
  std::uint16_t keys = 0;
  if (frame >= kCampaignStart && program != DemoProgram::menu_only) {
    keys = campaign_keys(program, frame - kCampaignStart);
  } else {
    keys = menu_keys(frame);
  }
  return static_cast<std::uint16_t>(~keys & kNoKeys);
}

std::optional<std::uint16_t> DemoInput::step(std::uint64_t frame) {
  if (frame == last_frame_) return std::nullopt;
  last_frame_ = frame;
  return demo_keyinput(program_, frame, boss_strategy_);
}

}  // namespace korvane
