#include "gba/machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "base/snapshot_stream.h"
#include "bus_test_support.h"
#include "dma_test_support.h"
#include "gba/io/gba_serial.h"

namespace {

using gba::EventSource;
using gba::Machine;
using gba::Scheduler;
using korvane::test::program_dma;
using korvane::test::RecordingObserver;
namespace dma = korvane::test::dma;

constexpr std::uint32_t kIo = 0x04000000;
constexpr std::uint32_t kEwram = 0x02000000;
constexpr std::uint32_t kIwram = 0x03000000;
constexpr std::uint32_t kFifoA = kIo + 0x0A0;
constexpr std::uint32_t kHblankCycle = gba::GbaPpu::kHblankDot * gba::GbaPpu::kCyclesPerDot;

// A serial peer that asks for a tick at a fixed distance.
class PeriodicPeer : public gba::GbaSerialDevice {
 public:
  std::uint32_t period = 300;
  std::uint16_t read16(std::uint32_t) const override { return 0; }
  void write16(std::uint32_t, std::uint16_t, std::uint16_t) override {}
  void tick(std::uint32_t) override {}
  std::uint32_t cycles_until_event() const override { return period; }
};

TEST(Machine, WiresItsUnitsOnceAndAttachesCartridgeAndSerialPeerThroughItself) {
  auto m = std::make_unique<Machine>();
  EXPECT_EQ(m->bus.machine, m.get());
  EXPECT_EQ(m->io().ppu, &m->ppu);
  EXPECT_EQ(m->io().dma_bus, &m->bus);
  EXPECT_EQ(m->io().audio, &m->bus.audio);

  // DMA started through the I/O page moves the machine's own memory.
  m->bus.write32(kEwram, 0xCAFEF00D);
  program_dma(m->bus, 3, kEwram, kIwram, 2, dma::kEnable);
  EXPECT_EQ(m->bus.read32(kIwram), 0xCAFEF00Du);

  const std::vector<std::uint8_t> rom = korvane::test::synthetic_rom();
  m->load_cartridge(rom.data(), rom.size());
  EXPECT_EQ(m->bus.rom, rom.data());
  EXPECT_EQ(m->bus.read8(0x08000010), rom[0x10]);

  PeriodicPeer peer;
  m->advance(10);
  m->attach_serial(&peer);
  EXPECT_EQ(peer.owner, &m->io());
  EXPECT_EQ(m->scheduler().event_at(EventSource::Serial), 10u + 300);
  m->attach_serial(nullptr);
  EXPECT_EQ(peer.owner, nullptr);
  EXPECT_EQ(m->scheduler().event_at(EventSource::Serial), Scheduler::kNever);
}

TEST(Machine, ATimerOverflowAndAnHblankOnTheSameCycleRunTheTimersWorkFirst) {
  auto m = std::make_unique<Machine>();
  gba::GbaBus& bus = m->bus;
  // Timer 0 overflows exactly at the first H-blank and feeds FIFO A through
  // DMA 1; DMA 0 copies a halfword at every H-blank.
  bus.write16(kEwram, 0x1234);
  program_dma(bus, 1, kEwram, kFifoA, 0, dma::kEnable | dma::kSpecial | dma::kWord | dma::kRepeat);
  program_dma(bus, 0, kEwram, kIwram, 1, dma::kEnable | dma::kHblank);
  // The timer counts from 2 cycles after the store that starts it.
  bus.write16(kIo + 0x100, static_cast<std::uint16_t>(0x10000 - (kHblankCycle - 2)));
  bus.write16(kIo + 0x102, 0x0080);
  ASSERT_EQ(m->scheduler().event_at(EventSource::Timers), kHblankCycle);
  ASSERT_EQ(m->scheduler().event_at(EventSource::Video), kHblankCycle);

  RecordingObserver observer;
  bus.set_write_observer(&observer);
  m->advance(kHblankCycle);
  bus.set_write_observer(nullptr);

  std::vector<std::uint32_t> order;
  for (const korvane::test::ObservedWrite& w : observer.writes) {
    if (w.address == kFifoA || w.address == kIwram) order.push_back(w.address);
  }
  ASSERT_EQ(order.size(), 5u);
  EXPECT_EQ(order, (std::vector<std::uint32_t>{kFifoA, kFifoA, kFifoA, kFifoA, kIwram}));
  EXPECT_EQ(bus.read16(kIwram), 0x1234u);
  EXPECT_TRUE(m->schedule_matches_devices());
}

TEST(Machine, ARegisterWriteThatMovesATimersOverflowReschedulesIt) {
  auto m = std::make_unique<Machine>();
  gba::GbaBus& bus = m->bus;
  auto timers_at = [&] { return m->scheduler().event_at(EventSource::Timers); };
  EXPECT_EQ(timers_at(), Scheduler::kNever);

  bus.write16(kIo + 0x100, 0xFF00);
  bus.write16(kIo + 0x102, 0x00C0);  // running, interrupt on overflow
  EXPECT_EQ(timers_at(), 2u + 256) << "counting from 2 cycles after the start";
  m->advance(100);
  EXPECT_EQ(timers_at(), 2u + 256) << "advancing leaves a pending event where it was";

  // Stopped, then started again with the 64-cycle prescaler: the overflow
  // moves later, counted from the restart.
  bus.write16(kIo + 0x102, 0x0000);
  EXPECT_EQ(timers_at(), Scheduler::kNever);
  bus.write16(kIo + 0x102, 0x00C1);
  EXPECT_EQ(timers_at(), 100u + 256 * 64);
  EXPECT_TRUE(m->schedule_matches_devices());

  // A word write that starts timer 1 with a nearer overflow.
  bus.write32(kIo + 0x104, 0x00C0FFF0);
  EXPECT_EQ(timers_at(), 118u);
  m->advance(17);
  EXPECT_EQ(m->io().if_reg() & 0x0010, 0u);
  m->advance(1);
  EXPECT_EQ(m->io().if_reg() & 0x0010, 0x0010u);
  EXPECT_EQ(timers_at(), 118u + 16) << "the overflow scheduled the next one";
  EXPECT_TRUE(m->schedule_matches_devices());
}

TEST(Machine, ClientSeesTheLatchTheVblankAndTheFrameWrapsInOrder) {
  struct Recorder : gba::MachineClient {
    std::vector<char> calls;
    void frame_latched() override { calls.push_back('L'); }
    void vblank_started(bool wrapped) override { calls.push_back(wrapped ? 'W' : 'V'); }
    void frame_wrapped() override { calls.push_back('F'); }
  } recorder;
  auto m = std::make_unique<Machine>();
  m->set_client(&recorder);
  m->bus.write16(kIo + 0x004, 0x0008);  // V-blank interrupt
  m->advance(2 * gba::GbaPpu::kCyclesPerFrame);
  EXPECT_EQ(recorder.calls, (std::vector<char>{'L', 'V', 'F', 'L', 'V', 'F'}));
  EXPECT_EQ(m->ppu.frames, 2u);
  EXPECT_EQ(m->io().if_reg() & 1, 1);
  EXPECT_EQ(m->scheduler().now(), 2u * gba::GbaPpu::kCyclesPerFrame);
  EXPECT_TRUE(m->schedule_matches_devices());
}

// What a machine looks like between two advances: the clock, the pending
// events, and the state each unit's events change.
std::vector<std::uint64_t> probe(const Machine& m) {
  const gba::GbaIo& io = m.io();
  std::vector<std::uint64_t> p = {m.scheduler().now(),
                                  io.if_reg(),
                                  m.ppu.line,
                                  m.ppu.dot,
                                  m.ppu.vcount,
                                  m.ppu.cycle_remainder,
                                  io.reg16(0x100),
                                  io.reg16(0x104),
                                  io.reg16(0x108),
                                  m.bus.audio.cycle_accumulator,
                                  m.bus.audio.samples_generated,
                                  m.bus.audio.fifo[0].count,
                                  static_cast<std::uint64_t>(io.dma.stall())};
  for (std::uint32_t i = 0; i < gba::kEventSources; ++i)
    p.push_back(m.scheduler().event_at(static_cast<EventSource>(i)));
  return p;
}

std::vector<std::uint8_t> whole_state(const Machine& m) {
  korvane::base::SnapshotWriter w;
  m.bus.serialize(w);
  m.io().serialize(w);
  m.bus.audio.serialize(w);
  m.ppu.serialize(w);
  std::vector<std::uint8_t> bytes = w.take();
  bytes.insert(bytes.end(), m.ppu.working_frame.begin(), m.ppu.working_frame.end());
  return bytes;
}

// V-blank, H-blank and V-count 100; V-blank and V-count 200, so that the
// H-blanks below the picture and most line ends are quiet; V-blank only,
// with the V-count line at 0, where the frame wraps.
constexpr std::uint16_t kEveryVideoIrq = 0x0038 | (100u << 8);
constexpr std::uint16_t kVblankAndVcountIrq = 0x0028 | (200u << 8);
constexpr std::uint16_t kVblankIrqMatchAt0 = 0x0008;

struct SliceSetup {
  const char* name;
  // DISPSTAT: the interrupts the video unit requests and the V-count line.
  std::uint16_t dispstat;
  bool sound;
  bool dma;
  // Which DMA reads the counter of timer 2 rather than memory.
  bool sound_dma_from_timer;
  bool hblank_dma_from_timer;
};

// A machine that draws a different picture on every line, requests every
// timer interrupt and the video interrupts the set-up names, and, as it
// says, plays two square channels and FIFO A (fed by sound DMA) and copies
// at every H-blank.
std::unique_ptr<Machine> busy_machine(const SliceSetup& setup, std::uint32_t seed) {
  auto m = std::make_unique<Machine>();
  gba::GbaBus& bus = m->bus;
  // The clock's saved time is the host's unless pinned: two machines saved
  // a moment apart would differ in it.
  bus.rtc.set_emulated_clock(0, 0);
  std::mt19937 random(seed);
  for (std::uint8_t& byte : bus.vram) byte = static_cast<std::uint8_t>(random());
  for (std::uint32_t i = 0; i < 0x400; ++i) bus.write32(kEwram + 4 * i, static_cast<std::uint32_t>(random()));
  bus.write16(kIo + 0x000, 0x0403);  // mode 3, BG2
  bus.write16(kIo + 0x004, setup.dispstat);
  if (setup.sound) {
    bus.write16(kIo + 0x084, 0x0080);
    bus.write16(kIo + 0x080, 0xFF77);
    bus.write16(kIo + 0x082, 0x0B06);  // PSG and FIFO A at full volume, FIFO A on timer 0
    bus.write16(kIo + 0x062, 0xF780);
    bus.write16(kIo + 0x064, 0x8500);
    bus.write16(kIo + 0x068, 0xA0C0);
    bus.write16(kIo + 0x06C, 0x8700);
  }
  if (setup.dma) {
    constexpr std::uint32_t kTimer2 = kIo + 0x108;
    program_dma(bus, 1, setup.sound_dma_from_timer ? kTimer2 : kEwram, kFifoA, 0,
                dma::kEnable | dma::kSpecial | dma::kWord | dma::kRepeat | dma::kDestFixed |
                    (setup.sound_dma_from_timer ? dma::kSrcFixed : dma::kSrcIncrement));
    program_dma(bus, 0, setup.hblank_dma_from_timer ? kTimer2 : kEwram + 0x800, kIwram, 4,
                dma::kEnable | dma::kHblank | dma::kRepeat |
                    (setup.hblank_dma_from_timer ? dma::kSrcFixed : dma::kSrcIncrement));
  }
  bus.write16(kIo + 0x100, 0xFD00);  // timer 0: 768 cycles, interrupt
  bus.write16(kIo + 0x102, 0x00C0);
  bus.write16(kIo + 0x104, 0xFFF0);  // timer 1 counts timer 0's overflows
  bus.write16(kIo + 0x106, 0x00C4);
  bus.write16(kIo + 0x108, 0xFF9D);  // timer 2: 99 ticks of 64 cycles
  bus.write16(kIo + 0x10A, 0x00C1);
  return m;
}

// Slices that run past events whose work waits for the slice's end give
// the machine the same state, after every advance, as slices cut at every
// event: the other machine is never advanced past its nearest event.
TEST(Machine, SlicesThatRunPastEventsGiveTheStateOfSlicesCutAtEachOne) {
  constexpr SliceSetup kSetups[] = {
      {"silent, no DMA", kEveryVideoIrq, false, false, false, false},
      {"sound, no DMA", kEveryVideoIrq, true, false, false, false},
      {"H-blank DMA from a timer", kEveryVideoIrq, true, true, false, true},
      {"sound DMA from a timer", kEveryVideoIrq, true, true, true, false},
      {"quiet lines, no DMA", kVblankAndVcountIrq, true, false, false, false},
      {"quiet lines, DMA", kVblankAndVcountIrq, true, true, false, false},
      {"quiet lines, sound DMA from a timer", kVblankAndVcountIrq, true, true, true, false},
      {"V-count match without its interrupt, DMA", kVblankIrqMatchAt0, true, true, false, false}};
  constexpr std::uint64_t kCycles = gba::GbaPpu::kCyclesPerFrame + 40000;
  for (const SliceSetup& setup : kSetups) {
    const std::uint32_t seed = 0x5EED0 + static_cast<std::uint32_t>(&setup - kSetups);
    std::printf("[ seed     ] %s: %u\n", setup.name, seed);
    const auto batched = busy_machine(setup, seed);
    const auto cut = busy_machine(setup, seed);
    std::mt19937 random(seed);
    std::uint64_t done = 0;
    while (done < kCycles) {
      // Mostly what the cycle accounting asks for, a batch that goes a few
      // cycles past the nearest event; sometimes one that ends on the
      // video event after the next, and lines at a time.
      const std::uint32_t kind = random() % 10;
      const std::uint64_t next = batched->cycles_until_next_event();
      const std::uint64_t to_following_video_event = batched->ppu.dot < gba::GbaPpu::kHblankDot ? 224 : 1008;
      const std::uint64_t batch = kind < 5    ? next + random() % 48
                                  : kind == 5 ? next + to_following_video_event
                                  : kind < 9  ? 1 + random() % 1500
                                              : 1500 + random() % 5000;
      batched->advance(batch);
      for (std::uint64_t left = batch; left > 0;) {
        const std::uint64_t step = std::min<std::uint64_t>(left, cut->cycles_until_next_event());
        cut->advance(step);
        left -= step;
      }
      done += batch;
      ASSERT_EQ(probe(*batched), probe(*cut)) << setup.name << " after " << done << " cycles";
    }
    EXPECT_EQ(whole_state(*batched), whole_state(*cut)) << setup.name;
    EXPECT_TRUE(batched->schedule_matches_devices()) << setup.name;
    EXPECT_GT(batched->bus.audio.samples_generated, 0u);
  }
}

// Timer overflows that only step a FIFO fall inside slices; their samples
// land in the slots of their own cycles, and the overflows that refill a
// FIFO, request an interrupt or drive a cascade still end one: the machine
// ends up as one advanced in steps that never pass an overflow.
TEST(Machine, OverflowsThatOnlyStepAFifoGiveTheStateOfStepsToEachOverflow) {
  struct FifoCase {
    const char* name;
    std::uint16_t soundcnt_h;
    // Timers 0 and 1: reload and control (0 for a stopped timer).
    std::uint16_t reload[2];
    std::uint16_t control[2];
    bool fifo_b_dma;
    std::uint16_t soundbias;
  };
  constexpr FifoCase kCases[] = {
      {"FIFO A on timer 0, as the demo plays it", 0x0B06, {0xFBD8, 0}, {0x0080, 0}, false, 0x0200},
      {"both FIFOs on timer 0 at 262,144 slots", 0xBB0E, {0xFE00, 0}, {0x0080, 0}, true, 0xC200},
      {"FIFO A on timer 0, FIFO B on timer 1", 0xDB0E, {0xFD00, 0xFE80}, {0x0080, 0x0081}, true, 0x4200},
      {"timer 1 counting timer 0's overflows with an interrupt",
       0x0B06,
       {0xFE00, 0xFFF0},
       {0x0080, 0x00C4},
       false,
       0x0200},
      {"FIFO A on a prescaled timer 1", 0x0F06, {0, 0xFFF8}, {0, 0x0081}, false, 0x8200}};
  constexpr std::uint64_t kCycles = 2 * gba::GbaPpu::kCyclesPerFrame;
  for (const FifoCase& c : kCases) {
    const std::uint32_t seed = 0xF1F0 + static_cast<std::uint32_t>(&c - kCases);
    std::printf("[ seed     ] %s: %u\n", c.name, seed);
    const auto build = [&] {
      auto m = std::make_unique<Machine>();
      gba::GbaBus& bus = m->bus;
      bus.rtc.set_emulated_clock(0, 0);
      std::mt19937 random(seed);
      for (std::uint32_t i = 0; i < 0x2000; ++i)
        bus.write32(kEwram + 4 * i, static_cast<std::uint32_t>(random()));
      bus.write16(kIo + 0x084, 0x0080);
      bus.write16(kIo + 0x088, c.soundbias);
      bus.write16(kIo + 0x080, 0x1177);
      bus.write16(kIo + 0x062, 0xA080);
      bus.write16(kIo + 0x064, 0x8000 | 1797);
      bus.write16(kIo + 0x082, c.soundcnt_h);
      constexpr std::uint16_t kSound =
          dma::kEnable | dma::kSpecial | dma::kWord | dma::kRepeat | dma::kDestFixed;
      program_dma(bus, 1, kEwram, kFifoA, 0, kSound);
      if (c.fifo_b_dma) program_dma(bus, 2, kEwram + 0x4000, kFifoA + 4, 0, kSound);
      for (int t = 0; t < 2; ++t) {
        if (c.control[t] == 0) continue;
        bus.write16(kIo + 0x100 + 4 * t, c.reload[t]);
        bus.write16(kIo + 0x102 + 4 * t, c.control[t]);
      }
      return m;
    };
    const auto batched = build();
    const auto stepped = build();
    std::mt19937 random(seed);
    std::uint64_t done = 0;
    while (done < kCycles) {
      const std::uint64_t batch = 1 + random() % 6000;
      batched->advance(batch);
      for (std::uint64_t left = batch; left > 0;) {
        const std::uint64_t step = std::min<std::uint64_t>(
            {left, stepped->cycles_until_next_event(), stepped->io().cycles_until_next_timer_event()});
        // An overflow that refills a FIFO or requests an interrupt is the
        // timers' scheduled event, so that the CPU's charge stops at it.
        const std::uint64_t runs = stepped->io().dma.channel(1).runs + stepped->io().dma.channel(2).runs;
        const std::uint16_t requests = stepped->io().if_reg() & 0x0078;
        const bool scheduled =
            stepped->scheduler().event_at(EventSource::Timers) == stepped->scheduler().now() + step;
        stepped->io().interrupts.acknowledge(0x0078);
        stepped->advance(step);
        const bool worked = stepped->io().dma.channel(1).runs + stepped->io().dma.channel(2).runs != runs ||
                            (stepped->io().if_reg() & 0x0078) != 0;
        EXPECT_TRUE(scheduled || !worked) << c.name << " at " << stepped->scheduler().now();
        stepped->io().request_irq(requests);
        left -= step;
      }
      done += batch;
      ASSERT_EQ(probe(*batched), probe(*stepped)) << c.name << " after " << done << " cycles";
    }
    EXPECT_EQ(whole_state(*batched), whole_state(*stepped)) << c.name;
    EXPECT_TRUE(batched->schedule_matches_devices()) << c.name;
    EXPECT_GT(batched->io().dma.channel(1).runs, 10u) << c.name;
    // The refills, not every overflow, end the batched machine's slices.
    EXPECT_LT(batched->counts().slices, stepped->counts().slices) << c.name;
  }
}

// A halted CPU's wait passes, in one advance, only events after which the
// CPU could not wake: a walk that stops at every event meets no interrupt
// request, DMA stall or client call before the wait's end, stops as often
// as the wait says, and leaves the machine in the same state.
TEST(Machine, AHaltedWaitPassesOnlyEventsAfterWhichTheCpuCannotWake) {
  struct Client : gba::MachineClient {
    int calls = 0;
    void frame_latched() override { ++calls; }
    void vblank_started(bool) override { ++calls; }
    void frame_wrapped() override { ++calls; }
  };
  struct WaitCase {
    SliceSetup setup;
    bool timers;
  };
  constexpr WaitCase kCases[] = {
      {{"sound DMA, V-blank interrupt", kVblankIrqMatchAt0, true, true, false, false}, true},
      {{"sound DMA, V-blank interrupt, no timers", kVblankIrqMatchAt0, true, true, false, false}, false},
      {{"V-blank and V-count interrupts, no timers", kVblankAndVcountIrq, true, false, false, false}, false},
      {{"every video interrupt", kEveryVideoIrq, true, true, false, true}, true},
      {{"sound DMA from a timer", kVblankIrqMatchAt0, true, true, true, false}, true}};
  for (const WaitCase& c : kCases) {
    const std::uint32_t seed = 0x4A17 + static_cast<std::uint32_t>(&c - kCases);
    std::printf("[ seed     ] %s: %u\n", c.setup.name, seed);
    const auto waited = busy_machine(c.setup, seed);
    const auto walked = busy_machine(c.setup, seed);
    Client waited_client;
    Client walked_client;
    waited->set_client(&waited_client);
    walked->set_client(&walked_client);
    if (!c.timers) {
      for (Machine* m : {waited.get(), walked.get()}) {
        for (std::uint32_t control = 0x102; control < 0x110; control += 4) m->bus.write16(kIo + control, 0);
      }
    }
    std::mt19937 random(seed);
    std::uint32_t most_events = 0;
    for (std::uint64_t done = 0; done < 2 * gba::GbaPpu::kCyclesPerFrame;) {
      const std::uint32_t limit = 1 + random() % gba::GbaPpu::kCyclesPerFrame;
      const Machine::HaltedWait wait = waited->halted_wait(limit);
      ASSERT_GE(wait.cycles, 1u);
      ASSERT_LE(wait.cycles, limit);
      waited->advance(wait.cycles);

      const std::uint16_t requests = walked->io().if_reg();
      const std::int32_t stall = walked->io().dma.stall();
      const int calls = walked_client.calls;
      std::uint32_t stops = 0;
      bool at_an_event = false;
      for (std::uint64_t left = wait.cycles; left > 0;) {
        const std::uint64_t next = walked->cycles_until_next_event();
        const std::uint64_t step = std::min<std::uint64_t>(left, next);
        walked->advance(step);
        left -= step;
        ++stops;
        at_an_event = step == next;
        if (left == 0) break;
        ASSERT_EQ(walked->io().if_reg(), requests) << c.setup.name << " at stop " << stops;
        ASSERT_EQ(walked->io().dma.stall(), stall) << c.setup.name << " at stop " << stops;
        ASSERT_EQ(walked_client.calls, calls) << c.setup.name << " at stop " << stops;
      }
      done += wait.cycles;
      ASSERT_EQ(stops, wait.events) << c.setup.name << " after " << done << " cycles";
      if (wait.cycles < limit) {
        ASSERT_TRUE(at_an_event) << "a wait short of its limit ends at an event";
      }
      ASSERT_EQ(probe(*waited), probe(*walked)) << c.setup.name << " after " << done << " cycles";
      most_events = std::max(most_events, wait.events);
    }
    EXPECT_EQ(whole_state(*waited), whole_state(*walked)) << c.setup.name;
    EXPECT_EQ(waited_client.calls, walked_client.calls) << c.setup.name;
    EXPECT_TRUE(waited->schedule_matches_devices()) << c.setup.name;
    if (c.setup.sound_dma_from_timer) {
      EXPECT_EQ(most_events, 1u) << "a sound transfer that reads a register stops the wait at every event";
    } else {
      EXPECT_GT(most_events, 2u) << c.setup.name;
    }
  }
}

}  // namespace
