#include "app/vblank_input.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "app/input_composer.h"
#include "app/run_state.h"
#include "gba/machine.h"
#include "gba/memory/gba_bus.h"
#include "gba/video/gba_ppu.h"
#include "host/touch_input.h"

namespace {

korvane::TouchFrameInfo g_seen;
// The arrays of the record live only until the hook returns.
korvane::TouchEvent g_first_event;
int g_calls = 0;
std::uint16_t g_answer = 0x3FF;

std::uint16_t input_frame(const korvane::TouchFrameInfo* info) {
  ++g_calls;
  g_seen = *info;
  if (info->event_count > 0) g_first_event = info->events[0];
  return g_answer;
}

std::uint16_t keyinput(const gba::GbaIo& io) {
  return static_cast<std::uint16_t>(io.regs[0x130] | io.regs[0x131] << 8);
}

void submit_tap(float x, float y) {
  korvane::TouchHub& hub = korvane::TouchHub::instance();
  korvane::TouchEvent e;
  e.t_ms = korvane::touch_clock_ms();
  e.phase = korvane::TouchPhase::down;
  e.dx = x;
  e.dy = y;
  e.in_view = hub.drawable_to_view(x, y, &e.vx, &e.vy);
  hub.submit(e);
}

class VblankInput : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls = 0;
    g_answer = 0x3FF;
    korvane::publish_headless_touch_presentation(console->ppu);
    // Nothing left from an earlier test.
    korvane::TouchHub::instance().drain(0, korvane::touch_clock_ms());
  }
  std::unique_ptr<gba::Machine> console = std::make_unique<gba::Machine>();
};

TEST_F(VblankInput, TheGameHookSeesTheFramesTouchesAndItsKeysJoinTheHostKeys) {
  gba::GbaIo& io = console->bus.io;
  io.set_keyinput(0x3FD);  // B held on the host
  console->ppu.frames = 7;
  submit_tap(480.0f, 320.0f);
  g_answer = 0xFFFE;  // A pressed by the game; bits above the ten keys ignored
  korvane::RunState state;
  korvane::InputComposer input(console->bus, state);
  const std::uint16_t synth = korvane::run_vblank_input(input, console->ppu, nullptr, false, input_frame);
  EXPECT_EQ(synth, 0x3FE);
  EXPECT_EQ(keyinput(io), 0x3FC) << "either source presses a key";
  ASSERT_EQ(g_calls, 1);
  EXPECT_EQ(g_seen.frame, 7u);
  EXPECT_EQ(g_seen.host_keys, 0x3FD);
  EXPECT_EQ(g_seen.view_width, 240);
  EXPECT_EQ(g_seen.drawable_width, 960);
  EXPECT_EQ(g_seen.layout_height, 640);
  EXPECT_EQ(g_seen.scale, 4);
  EXPECT_FLOAT_EQ(g_seen.px_per_mm, 16.0f);
  EXPECT_FLOAT_EQ(g_seen.view_px_per_mm, 4.0f) << "240 x 16 / 960";
  ASSERT_EQ(g_seen.event_count, 1u);
  EXPECT_FLOAT_EQ(g_first_event.vx, 120.0f) << "the headless view is shown at four times its size";
  EXPECT_FALSE(g_seen.touch_pad_visible);
}

TEST_F(VblankInput, AnOpenMenuOrAnInputReplayReleasesTheGameKeysAndStillDrainsTouches) {
  struct Case {
    const char* name;
    bool menu_open;
    bool replay;
  };
  for (const Case c : {Case{"menu open", true, false}, Case{"input replay", false, true}}) {
    gba::GbaIo& io = console->bus.io;
    io.set_keyinput(0x3FF);
    io.set_synthesized_keyinput(0x3F0);  // the game held keys the frame before
    g_calls = 0;
    g_answer = 0x000;
    submit_tap(10.0f, 10.0f);
    korvane::RunState state;
    state.input_replay_active = c.replay;
    korvane::InputComposer input(console->bus, state);
    EXPECT_EQ(korvane::run_vblank_input(input, console->ppu, nullptr, c.menu_open, input_frame), 0x3FF)
        << c.name;
    EXPECT_EQ(g_calls, 0) << c.name;
    EXPECT_EQ(keyinput(io), 0x3FF) << c.name;
    const korvane::TouchDrainResult later = korvane::TouchHub::instance().drain(1, korvane::touch_clock_ms());
    EXPECT_TRUE(later.events.empty()) << c.name << ": the tap was drained by the hook's frame";
  }
}

}  // namespace
