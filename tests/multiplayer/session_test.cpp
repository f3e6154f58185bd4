// The session's construction, its accessors and the scheduler's contract
// with its caller: errors that change nothing, halted machines, the wake-up
// delay, nesting, and the caller's runtime state on every way out.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "multiplayer/gba_session.h"
#include "runtime/runtime_bind.h"
#include "runtime/runtime_bus_bridge.h"
#include "runtime/runtime_context.h"
#include "runtime/runtime_timing.h"
#include "runtime_iface/translated_interface.h"
#include "session_fixture.h"

namespace korvane::test {
namespace {

constexpr uint32_t kKeyInput = 0x130;

TEST(MultiplayerSession, RefusedConfigurationsAndUnknownNamesThrow) {
  GbaSessionConfig one = link_config({7, 3}, {7, 3}, {7, 3});
  one.machines.pop_back();
  one.links.clear();
  one.input_seats = {7};
  EXPECT_EQ(thrown_message<std::invalid_argument>([&] { GbaMultiplayerSession s(one); }),
            "multiplayer session requires two to four machines, one input seat each");

  GbaMultiplayerSession cable(link_config({7, 3, 9}, {9, 7, 3}, {3, 9, 7}));
  EXPECT_EQ(thrown_message<std::out_of_range>([&] { cable.machine(99); }), "unknown GBA machine ID");
  EXPECT_THROW(cable.input_machine(3), std::out_of_range);
  EXPECT_EQ(&cable.input_machine(0), &cable.machine(3));
  EXPECT_EQ(&cable.input_machine(2), &cable.machine(7));

  GbaMultiplayerSession wireless(link_config({7, 3}, {3, 7}, {7, 3}, GbaLinkMedium::wireless));
  EXPECT_EQ(thrown_message<std::logic_error>([&] { wireless.cable(); }), "wireless session has no cable");
}

TEST(MultiplayerSession, PortsFollowTheLinkGroupNotTheSessionOrder) {
  GbaMultiplayerSession s(link_config({7, 3, 9}, {9, 7, 3}, {3, 9, 7}));
  ASSERT_EQ(s.machine_count(), 3u);
  EXPECT_EQ(s.machine_at(0).id, 7u);
  EXPECT_EQ(s.machine_at(1).id, 3u);
  EXPECT_EQ(s.machine_at(2).id, 9u);
  const uint32_t ports[] = {9, 7, 3};
  for (uint64_t i = 0; i < 3; ++i) {
    GbaInstance& m = s.machine(ports[i]);
    EXPECT_EQ(m.serial_endpoint, &s.cable().endpoint(i)) << "port " << i;
    EXPECT_EQ(m.bus().io.serial.device(), m.serial_endpoint) << "port " << i;
    EXPECT_TRUE(m.machine().schedule_matches_devices());
  }
  // A machine as built: Supervisor mode with interrupts masked, the RAM
  // dispatch boundary in its context, nothing else.
  const GbaInstance& m = s.machine(3);
  EXPECT_EQ(m.context().cpu.cpsr, 0xD3u);
  EXPECT_EQ(m.context().cpu.R[15], 0u);
  EXPECT_EQ(m.context().ram_dispatch_notice, &runtime_session_ram_dispatch_boundary);
  EXPECT_EQ(m.context().session_dispatch_hook, nullptr);
  EXPECT_EQ(m.timing().cycles, 0u);
  EXPECT_EQ(m.alu_override_slice_safe, 0u);
  EXPECT_EQ(s.clock(), 0u);
  EXPECT_FALSE(s.slice_mode);
  EXPECT_TRUE(s.return_yield);
  EXPECT_TRUE(s.owned_device_ticks);
  EXPECT_EQ(s.link_lookahead, 0u);
  // The cable's blob: its header and one record per port.
  EXPECT_EQ(s.link_state().size(), gba::GbaLinkHub::kStateHeaderBytes + 3 * gba::GbaLinkHub::kStatePortBytes);
}

TEST(MultiplayerSession, InputRowsMustCoverEverySeat) {
  auto s = link_session(link_config({7, 3}, {3, 7}, {3, 7}));
  const std::array<uint16_t, 1> short_row{0x001};
  const uint16_t before = s->machine(3).bus().io.reg16(kKeyInput);
  EXPECT_EQ(thrown_message<std::invalid_argument>([&] { s->run_frame(short_row); }),
            "input row does not cover every session seat");
  EXPECT_EQ(s->clock(), 0u);
  EXPECT_EQ(s->machine(3).bus().io.reg16(kKeyInput), before);

  // Seat 0 drives machine 3: A (bit 0) with bit 10 set, which no key has.
  const std::array<uint16_t, 2> row{0x0401, 0x0002};
  s->run_frame(row);
  EXPECT_EQ(s->clock(), GbaMultiplayerSession::kFrameCycles);
  EXPECT_EQ(s->machine(3).bus().io.reg16(kKeyInput) & 0x3FF, 0x3FEu);
  EXPECT_EQ(s->machine(7).bus().io.reg16(kKeyInput) & 0x3FF, 0x3FDu);
}

TEST(MultiplayerSession, TheClockNeverRunsBackwardsAndAnEqualTargetReturnsAtOnce) {
  auto s = link_session(link_config({7, 3}, {7, 3}, {7, 3}));
  s->run_until(1000);
  CallerConsole caller;
  const CallerState state;
  EXPECT_EQ(thrown_message<std::invalid_argument>([&] { s->run_until(999); }),
            "session clock cannot run backwards");
  const uint64_t dispatches = s->counters().dispatches;
  s->run_until(1000);
  EXPECT_EQ(s->clock(), 1000u);
  EXPECT_EQ(s->counters().dispatches, dispatches);
  state.expect_unchanged("equal target");
  s->run_until(5000);
  state.expect_unchanged("a run");
}

TEST(MultiplayerSession, HaltedMachinesOnlyAdvanceTheirDevicesAndWakeFourCyclesLater) {
  auto s = link_session(link_config({7, 3}, {7, 3}, {7, 3}));
  for (uint64_t i = 0; i < 2; ++i) s->machine_at(i).bus().io.halted = true;
  s->run_until(20000);
  EXPECT_EQ(s->clock(), 20000u);
  EXPECT_EQ(s->counters().dispatches, 0u);
  // From device event to device event: the video unit alone has one every
  // H-blank and line end.
  EXPECT_GT(s->counters().passes, 20000u / 1232);
  for (uint64_t i = 0; i < 2; ++i) EXPECT_EQ(s->machine_at(i).machine().scheduler().now(), 20000u);

  GbaInstance& m = s->machine(3);
  m.bus().io.write16(0x200, 0x0001);  // IE: V-blank
  m.bus().io.request_irq(0x0001);
  s->run_until(20004);
  EXPECT_FALSE(m.bus().io.halted);
  EXPECT_EQ(m.timing().cycles, 20004u);
  EXPECT_EQ(s->counters().dispatches, 0u);
  s->run_until(20005);
  EXPECT_EQ(s->counters().dispatches, 1u);
  EXPECT_TRUE(s->machine(7).bus().io.halted);
}

// Runs `action` from inside the session, at the first frame the video unit
// finishes.
class FrameObserver : public gba::GbaPpu::PresentationObserver {
 public:
  explicit FrameObserver(std::function<void()> action) : action_(std::move(action)) {}
  void scanline(const gba::GbaPpu&, unsigned, uint16_t, const uint8_t*, const uint8_t*, const uint8_t*,
                const uint8_t*) override {}
  void frame_ready() override {
    if (done_) return;
    done_ = true;
    action_();
  }
  void restored() override {}

 private:
  std::function<void()> action_;
  bool done_ = false;
};

TEST(MultiplayerSession, ASessionCannotRunInsideItself) {
  auto s = link_session(link_config({7, 3}, {7, 3}, {7, 3}));
  std::string message = "not called";
  FrameObserver observer(
      [&] { message = thrown_message<std::logic_error>([&] { s->run_until(s->clock() + 10); }); });
  s->machine(7).ppu().observer = &observer;
  s->run_until(GbaMultiplayerSession::kFrameCycles);
  s->machine(7).ppu().observer = nullptr;
  EXPECT_EQ(message, "nested multiplayer session execution");
  EXPECT_EQ(s->clock(), GbaMultiplayerSession::kFrameCycles);
}

TEST(MultiplayerSession, EveryWayOutRestoresTheCallersRuntimeState) {
  for (const bool with_console : {true, false}) {
    SCOPED_TRACE(with_console ? "caller console bound" : "nothing bound");
    auto s = link_session(link_config({7, 3}, {7, 3}, {7, 3}));
    s->slice_mode = true;
    std::unique_ptr<CallerConsole> caller;
    if (with_console) caller = std::make_unique<CallerConsole>();
    if (!with_console) {
      runtime_unbind();
      g_cpu = {};
      g_cpu.R[4] = 0xBEEF0004;
      g_cpu.cpsr = 0x1F;
    }
    const CallerState state;
    FrameObserver observer([] { throw std::runtime_error("observer failed"); });
    s->machine(3).ppu().observer = &observer;
    EXPECT_EQ(
        thrown_message<std::runtime_error>([&] { s->run_until(2 * GbaMultiplayerSession::kFrameCycles); }),
        "observer failed");
    s->machine(3).ppu().observer = nullptr;
    state.expect_unchanged("after an exception");
    EXPECT_LT(s->clock(), 2 * GbaMultiplayerSession::kFrameCycles);
    // The session carries on from where it stopped.
    s->run_until(2 * GbaMultiplayerSession::kFrameCycles);
    state.expect_unchanged("after a run");
  }
}

TEST(MultiplayerSession, DispatchesThatNeverMoveTheCpuEndTheRun) {
  // A dispatch gate that takes every dispatch: the CPU never leaves the
  // clock, so no pass can advance it.
  auto s = link_session(link_config({7, 3}, {7, 3}, {7, 3}));
  s->machine(3).context().session_dispatch_hook = [](uint32_t, bool) { return true; };
  CallerConsole caller;
  const CallerState state;
  EXPECT_EQ(thrown_message<std::logic_error>([&] { s->run_until(1000); }),
            "GBA dispatch made no cycle progress");
  EXPECT_EQ(s->clock(), 0u);
  EXPECT_EQ(s->counters().passes, 0u);
  state.expect_unchanged("after no progress");
}

TEST(MultiplayerSession, HooksThatWatchSingleInstructionsKeepSlicesOff) {
  // With a function-entry or BIOS emulation hook on a machine, slice mode
  // dispatches exactly as single-instruction mode does.
  const auto dispatches = [](bool slices, bool hook) {
    auto s = link_session(link_config({7, 3}, {7, 3}, {7, 3}));
    s->slice_mode = slices;
    if (hook) {
      s->machine(7).context().function_entry_hook = [](uint32_t) {};
      s->machine(3).context().bios_hle_hook = [](uint32_t, uint32_t) { return 0; };
    }
    const std::array<uint16_t, 2> row{0, 0};
    for (int f = 0; f < 3; ++f) s->run_frame(row);
    return s->counters().dispatches;
  };
  const uint64_t single = dispatches(false, true);
  EXPECT_EQ(dispatches(true, true), single);
  EXPECT_LT(dispatches(true, false), single);
}

TEST(MultiplayerSession, DestroyingASessionDetachesEveryEndpointFirst) {
  // A transfer in flight and adapters in use: an endpoint that outlived its
  // machine, or detached from a freed one, would be a use after free.
  for (const GbaLinkMedium medium : {GbaLinkMedium::cable, GbaLinkMedium::wireless}) {
    const std::vector<uint32_t> ids = {7, 3};
    auto s = link_session(link_config(ids, {3, 7}, ids, medium));
    const std::array<uint16_t, 2> row{0, 0};
    for (int f = 0; f < 3; ++f) s->run_frame(row);
    s->run_until(s->clock() + 2000);
    s.reset();
  }
}

}  // namespace
}  // namespace korvane::test
