// What the video unit keeps from line to line of DISPCNT and the windows:
// the windows' vertical ranges as a flag per window that opens at the line
// equal to the top edge and closes at the line equal to the bottom edge,
// whatever the edges are when a line is drawn; and a background's enable
// bit, which shows the background only once it has been set for three line
// starts, while clearing it hides the background at once.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "gba/machine.h"

namespace {

using gba::GbaPpu;
using gba::Machine;

constexpr std::uint32_t kIo = 0x04000000;
constexpr std::uint32_t kCyclesPerLine = GbaPpu::kCyclesPerLine;

// The backdrop is red; inside WIN0 it is darkened to black, outside it is
// left alone, so every line of the latched frame says whether WIN0 covered
// it.
void set_scene(Machine& m) {
  m.bus.write16(0x05000000, 0x001F);
  m.bus.write16(kIo + 0x000, 0x2000);  // mode 0, nothing but WIN0
  m.bus.write16(kIo + 0x040, 0x00F0);  // WIN0H: every column
  m.bus.write16(kIo + 0x048, 0x0020);  // WININ: effects inside WIN0
  m.bus.write16(kIo + 0x04A, 0x0000);  // WINOUT: none outside
  m.bus.write16(kIo + 0x050, 0x00E0);  // darken the backdrop
  m.bus.write16(kIo + 0x054, 16);
}

void set_win0v(Machine& m, std::uint32_t top, std::uint32_t bottom) {
  m.bus.write16(kIo + 0x044, static_cast<std::uint16_t>(top << 8 | bottom));
}

// Advances to the start of `line` of the frame under way (or the next).
void run_to_line(Machine& m, std::uint32_t line) {
  while (m.ppu.line != line || m.ppu.dot != 0 || m.ppu.cycle_remainder != 0)
    m.advance(
        m.ppu.line == line ? 1 : kCyclesPerLine - GbaPpu::kCyclesPerDot * m.ppu.dot - m.ppu.cycle_remainder);
}

// One letter per line of the latched frame: 'w' inside WIN0, '.' outside.
std::string covered_lines(const Machine& m) {
  std::string lines;
  for (int l = 0; l < 160; ++l) {
    const std::uint8_t* px = m.ppu.latched_framebuffer() + l * 240 * 3;
    lines += px[0] == 0 ? 'w' : '.';
  }
  return lines;
}

std::string span(int from, int to) {
  std::string lines(160, '.');
  for (int l = from; l < to; ++l) lines[static_cast<std::size_t>(l)] = 'w';
  return lines;
}

TEST(WindowRange, OpensAtTheTopEdgeAndClosesAtTheBottomEdge) {
  Machine m;
  set_scene(m);
  set_win0v(m, 20, 140);
  run_to_line(m, 0);
  run_to_line(m, 160);
  EXPECT_EQ(covered_lines(m), span(20, 140));
}

TEST(WindowRange, TopEdgeMovedAboveTheCurrentLineOpensNothingThatFrame) {
  Machine m;
  set_scene(m);
  set_win0v(m, 100, 140);
  run_to_line(m, 0);
  run_to_line(m, 60);
  set_win0v(m, 20, 140);  // line 20 has passed, line 100 no longer opens it
  run_to_line(m, 160);
  EXPECT_EQ(covered_lines(m), span(0, 0));
  // The next frame meets line 20 again.
  run_to_line(m, 0);
  run_to_line(m, 160);
  EXPECT_EQ(covered_lines(m), span(20, 140));
}

TEST(WindowRange, BottomEdgeMovedAboveTheCurrentLineKeepsTheRangeOpen) {
  Machine m;
  set_scene(m);
  set_win0v(m, 20, 100);
  run_to_line(m, 0);
  run_to_line(m, 60);
  set_win0v(m, 20, 40);  // line 40 has passed: nothing closes it this frame
  run_to_line(m, 160);
  EXPECT_EQ(covered_lines(m), span(20, 160));
  // Open through the V-blank and the next frame's top lines, up to line 40.
  run_to_line(m, 0);
  run_to_line(m, 160);
  EXPECT_EQ(covered_lines(m), span(0, 40));
}

TEST(WindowRange, EqualEdgesGiveAnEmptyWindow) {
  Machine m;
  set_scene(m);
  set_win0v(m, 50, 50);
  run_to_line(m, 0);
  run_to_line(m, 160);
  EXPECT_EQ(covered_lines(m), span(0, 0));
}

// Mode 3 with a green bitmap over a red backdrop: 'b' where BG2 shows.
void set_bitmap_scene(Machine& m) {
  m.bus.write16(0x05000000, 0x001F);
  for (std::uint32_t i = 0; i < 240 * 160; ++i) m.bus.write16(0x06000000 + 2 * i, 0x03E0);
  m.bus.write16(kIo + 0x000, 0x0003);  // mode 3, BG2 off
}

std::string shown_lines(const Machine& m) {
  std::string lines;
  for (int l = 0; l < 160; ++l) {
    const std::uint8_t* px = m.ppu.latched_framebuffer() + l * 240 * 3;
    lines += px[1] != 0 ? 'b' : '.';
  }
  return lines;
}

TEST(BackgroundEnable, ShowsALayerThreeLinesAfterItsBitIsSetAndHidesItAtOnce) {
  Machine m;
  set_bitmap_scene(m);
  run_to_line(m, 0);
  run_to_line(m, 60);
  m.bus.write16(kIo + 0x000, 0x0403);  // BG2 on during line 60
  run_to_line(m, 100);
  m.bus.write16(kIo + 0x000, 0x0003);  // and off during line 100
  run_to_line(m, 120);
  m.bus.write16(kIo + 0x000, 0x0403);
  run_to_line(m, 160);
  std::string expected(160, '.');
  for (int l = 63; l < 100; ++l) expected[static_cast<std::size_t>(l)] = 'b';
  for (int l = 123; l < 160; ++l) expected[static_cast<std::size_t>(l)] = 'b';
  EXPECT_EQ(shown_lines(m), expected);
  // Set through the V-blank: the whole next frame shows it.
  run_to_line(m, 0);
  run_to_line(m, 160);
  EXPECT_EQ(shown_lines(m), std::string(160, 'b'));
}

}  // namespace
