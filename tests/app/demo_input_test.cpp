#include "app/demo_input.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "gba/io/gba_io.h"

namespace korvane {
namespace {

// The keys a program holds at a frame, as a set of pressed keys.
std::uint16_t pressed(DemoProgram program, std::uint64_t frame) {
  return static_cast<std::uint16_t>(~demo_keyinput(program, frame, kDefaultBossStrategy) & kNoKeys);
}

struct KeyCase {
  const char* program;
  std::uint64_t frame;
  std::uint16_t keys;
};

TEST(DemoInput, ProgramsPressTheirKeysAtTheirFrames) {
  const KeyCase cases[] = {
      // The walker turns every 180 frames and presses A twice a second.
      {"walk", 0, kKeyRight | kKeyA},
      {"walk", 1, kKeyRight | kKeyA},
      {"walk", 2, kKeyRight},
      {"walk", 180, kKeyDown | kKeyA},
      {"walk", 9000, kKeyLeft | kKeyA},
      // The campaign routines follow the menu pattern until frame 9,000.
      {"campaign-combat", 8999, 0},
      {"campaign-combat", 8988, kKeyRight},
      {"campaign-combat", 9030, kKeyRight | kKeyA | kKeyL},
      {"campaign-combat", 9036, kKeyRight | kKeyB | kKeyA | kKeyL},
      {"campaign-combat", 9051, kKeyRight},
      {"campaign-traverse", 9000, kKeyRight | kKeyB | kKeyL},
      {"campaign-traverse", 9018, kKeyRight | kKeyA | kKeyL},
      {"campaign-traverse", 9074, kKeyRight | kKeyL},
      {"campaign-traverse", 9075, kKeyRight},
      {"campaign-safe", 9020, kKeyRight | kKeyA | kKeyB},
      {"campaign", 9180, kKeyDown | kKeyA},
      {"campaign-clear", 14499, kKeyRight},
      // The boss bot takes over: the default strategy jumps at t = 18.
      {"campaign-clear", 14500, 0},
      {"campaign-clear", 14518, kKeyA},
      {"campaign-clear", 14530, kKeyA | kKeyR},
  };
  for (const KeyCase& c : cases) {
    EXPECT_EQ(pressed(demo_program_from_name(c.program), c.frame), c.keys)
        << c.program << " at frame " << c.frame;
  }
}

TEST(DemoInput, UnknownOrEmptyNameGivesTheMenuPatternAtEveryFrame) {
  for (const char* name : {"", "Walk", "nonsense"}) {
    const DemoProgram program = demo_program_from_name(name);
    EXPECT_EQ(program, DemoProgram::menu_only) << name;
    EXPECT_EQ(pressed(program, 0), kKeyStart) << name;
    EXPECT_EQ(pressed(program, 6), 0) << name;  // released for 6 frames
    EXPECT_EQ(pressed(program, 12), kKeyA) << name;
    EXPECT_EQ(pressed(program, 143 - 11), kKeyB) << name;  // last entry of the cycle
    EXPECT_EQ(pressed(program, 144), kKeyStart) << name;   // and round again
    EXPECT_EQ(pressed(program, 9036), kKeyA) << name;      // no campaign routine
    EXPECT_EQ(pressed(program, 20000), pressed(program, 20000 % 144)) << name;
  }
}

// The keys a strategy presses at boss frame t.
std::uint16_t boss_pressed(const char* strategy, std::uint64_t t) {
  return static_cast<std::uint16_t>(~boss_strategy_keys(t, strategy) & kNoKeys);
}

TEST(BossStrategy, WardenAttemptChangesPhaseAtItsBoundaries) {
  const struct {
    std::uint64_t t;
    std::uint16_t keys;
  } cases[] = {
      {0, 0},
      {18, kKeyA},
      {30, kKeyA | kKeyR},
      {38, kKeyA},
      {5499, 0},  // the opening duel's last frame
      {5500, kKeyRight},
      {5553, kKeyRight},
      {5554, kKeyA},  // the volley: 4 of every 12 frames
      {5558, 0},
      {6193, kKeyA},
      {6202, 0},  // the second duel counts its window from 6,200
      {6218, kKeyA},
      {6230, kKeyA | kKeyR},
      {9699, kKeyA},
      {9704, 0},  // the second volley
      {9712, kKeyA},
      {9819, 0},
      {9820, kKeyRight},  // the run past it
      {9838, kKeyRight | kKeyA},
      {9870, kKeyRight | kKeyB},
      {9889, kKeyRight},
      {9890, 0},
      {9892, kKeyB},
      {9958, kKeyA},
  };
  for (const auto& c : cases) EXPECT_EQ(boss_pressed("warden_attempt", c.t), c.keys) << "t=" << c.t;
}

TEST(BossStrategy, NamedStrategiesAndTheDefaultRowPressTheirKeys) {
  const struct {
    const char* strategy;
    std::uint64_t t;
    std::uint16_t keys;
  } cases[] = {
      {"stand_fire", 0, kKeyB},
      {"stand_fire", 3, 0},
      {"jump_fire", 18, kKeyA},
      {"jump_fire", 20, kKeyA | kKeyB},
      {"retreat_jump_fire", 0, kKeyLeft | kKeyB},
      {"retreat_jump_fire", 179, kKeyLeft},
      {"retreat_jump_fire", 180, kKeyB},
      {"jump_slash", 30, kKeyA | kKeyB},
      {"jump_slash", 36, kKeyA},
      {"charge_jump", 0, kKeyB},
      {"charge_jump", 30, kKeyB | kKeyA},
      {"charge_jump", 65, kKeyB | kKeyA},
      {"charge_jump", 66, kKeyB},
      {"charge_jump", 71, kKeyB},
      {"charge_jump", 72, 0},
      {"charge_jump", 240 + 71, kKeyB},
      {"blade_jump", 37, kKeyA | kKeyR},
      {"blade_jump", 38, kKeyA},
      {"blade_charge_jump", 30, kKeyR | kKeyA},
      {"blade_charge_jump", 71, kKeyR},
      {"blade_charge_jump", 72, 0},
      // Any other name, the empty one and a name in other case too.
      {"", 0, kKeyRight | kKeyB},
      {"Warden_attempt", 18, kKeyRight | kKeyA},
      {"nonsense", 21, kKeyRight | kKeyA | kKeyB},
      {"nonsense", 50, kKeyRight | kKeyB},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(boss_pressed(c.strategy, c.t), c.keys) << c.strategy << " t=" << c.t;
  }
}

TEST(DemoInput, StepGivesTheHostKeysOncePerNewFrame) {
  DemoInput demo(DemoProgram::walk, "");
  EXPECT_EQ(demo.step(2), static_cast<std::uint16_t>(~kKeyRight & kNoKeys));
  // Within the same frame the demo gives nothing, so whatever else set the
  // keys meanwhile stays until the next frame.
  EXPECT_EQ(demo.step(2), std::nullopt);
  EXPECT_EQ(demo.step(180), static_cast<std::uint16_t>(~(kKeyDown | kKeyA) & kNoKeys));
}

}  // namespace
}  // namespace korvane
