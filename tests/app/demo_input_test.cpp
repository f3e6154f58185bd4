#include "app/demo_input.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "gba/gba_io.h"

namespace korvane {
namespace {

// The keys a program holds at a frame, as a set of pressed keys.
std::uint16_t pressed(DemoProgram program, std::uint64_t frame) {
  return static_cast<std::uint16_t>(~demo_keyinput(program, frame, "") & kNoKeys);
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
      // The boss bot takes over and, in this build, presses nothing.
      {"campaign-clear", 14500, 0},
      {"campaign-clear", 20000, 0},
  };
  for (const KeyCase& c : cases) {
    EXPECT_EQ(pressed(demo_program_from_name(c.program), c.frame), c.keys) << c.program << " at frame " << c.frame;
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
    EXPECT_EQ(pressed(program, 9036), kKeyA) << name;  // no campaign routine
    EXPECT_EQ(pressed(program, 20000), pressed(program, 20000 % 144)) << name;
  }
}

TEST(DemoInput, StepSetsTheHostKeysOncePerNewFrame) {
  gba::GbaIo io;
  DemoInput demo(DemoProgram::walk, "");
  demo.step(io, 2);
  EXPECT_EQ(io.host_keys, static_cast<std::uint16_t>(~kKeyRight & kNoKeys));
  // Something else changes the keys within the same frame: the demo leaves
  // them until the next frame.
  io.set_keyinput(kNoKeys);
  demo.step(io, 2);
  EXPECT_EQ(io.host_keys, kNoKeys);
  demo.step(io, 180);
  EXPECT_EQ(io.host_keys, static_cast<std::uint16_t>(~(kKeyDown | kKeyA) & kNoKeys));
}

}  // namespace
}  // namespace korvane
