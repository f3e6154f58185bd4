// The demo cartridge (build/fixtures/demo.gba) on a whole machine: the
// reference interpreter over the bus with the stand-in BIOS, and the
// machine advancing its devices between instructions. These tests pin what the main job and the run's tests
// rely on: the header, the battery record, the per-frame key log, the scene
// timing and the sound streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "armv4t/arm_decoder.h"
#include "armv4t/cpu_state.h"
#include "armv4t/interpreter.h"
#include "armv4t/thumb_decoder.h"
#include "gba/cartridge/rom_header.h"
#include "gba/machine.h"
#include "gba/memory/gba_bios.h"
#include "gba/memory/gba_bus.h"
#include "gba/video/gba_ppu.h"

namespace {

constexpr std::uint32_t kSramBytes = 32768;
constexpr std::uint32_t kKeyLogOffset = 0x100;
constexpr std::uint16_t kNoKeys = 0x3FF;
constexpr std::uint32_t kFramesPerScene = 120;

std::vector<std::uint8_t> read_fixture(const char* name) {
  const std::string path = std::string(KORVANE_FIXTURES_DIR) + "/" + name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One console running the demo from power-on. Frame n of the demo is the
// console's frame n: it starts at the n-th frame wrap (frame 0 at power-on)
// and the demo handles it once that frame's V-blank has begun.
class DemoMachine : private gba::MachineClient {
 public:
  explicit DemoMachine(const std::vector<std::uint8_t>& sram = {})
      : rom_(read_fixture("demo.gba")),
        bios_(std::make_unique<gba::GbaBios>()),
        machine_(std::make_unique<gba::Machine>()) {
    std::string error;
    EXPECT_TRUE(bios_->load_from_file(std::string(KORVANE_FIXTURES_DIR) + "/bios.bin", "", &error)) << error;
    machine_->bus.bios = bios_.get();
    machine_->load_cartridge(rom_.data(), rom_.size());
    machine_->bus.save.configure_sram(kSramBytes);
    if (!sram.empty()) {
      EXPECT_TRUE(machine_->bus.save.load_sram_bytes(sram.data(), sram.size()));
    }
    machine_->set_client(this);
    // Power-on: Supervisor mode, interrupts masked, ARM, at the reset vector.
    cpu_.cpsr.mode = armv4t::kModeSupervisor;
    cpu_.cpsr.i = true;
    cpu_.cpsr.f = true;
  }

  gba::GbaBus& bus() { return machine_->bus; }
  gba::GbaPpu& ppu() { return machine_->ppu; }

  // Called at power-on and at every frame wrap with the number of the frame
  // that begins.
  void on_frame_start(std::function<void(std::uint64_t)> hook) {
    frame_start_ = std::move(hook);
    if (frame_start_) frame_start_(0);
  }

  // Runs until the demo has handled frame `frame` and not yet the next one:
  // to the start of V-blank in frame `frame` + 1.
  bool run_through_frame(std::uint64_t frame) {
    while (vblanks_ < frame + 2) {
      if (!step()) return false;
      if (check_schedule_ && !machine_->schedule_matches_devices()) ++schedule_mismatches_;
    }
    return true;
  }

  std::uint16_t dispcnt() { return bus().io.read16(0); }

  // Checks after every step that the machine's schedule is where the
  // devices themselves put their next events; the count of steps that found
  // it elsewhere.
  void check_schedule() { check_schedule_ = true; }
  std::uint64_t schedule_mismatches() const { return schedule_mismatches_; }
  const gba::Machine& machine() const { return *machine_; }

 private:
  void frame_latched() override { ++vblanks_; }
  void vblank_started(bool frame_wrapped) override {
    if (frame_wrapped) frame_wrapped_now();
  }
  void frame_wrapped() override { frame_wrapped_now(); }
  void frame_wrapped_now() {
    if (frame_start_) frame_start_(ppu().frames);
  }

  // One instruction, or while halted the way to the machine's next event,
  // then the interrupt if one is due.
  bool step() {
    gba::GbaBus& bus = machine_->bus;
    gba::GbaIo& io = bus.io;
    if (io.halted) {
      machine_->advance(machine_->cycles_until_next_event());
      if ((io.ie() & io.if_reg()) != 0) io.halted = false;
      return take_interrupt();
    }
    const std::uint32_t pc = cpu_.r[15];
    bus.bios_readable = pc < gba::kBiosSize;
    bus.open_bus_pc = pc;
    bus.open_bus_thumb = cpu_.thumb;
    const armv4t::Instr in = cpu_.thumb ? armv4t::ThumbDecoder::decode(bus.read16(pc & ~1u), pc)
                                        : armv4t::ArmDecoder::decode(bus.read32(pc & ~3u), pc);
    std::uint32_t cycles = 0;
    switch (armv4t::Interpreter::step(cpu_, bus, in, &cycles)) {
      case armv4t::StepResult::Swi:
        armv4t::Interpreter::enter_swi(cpu_, pc + (cpu_.thumb ? 2 : 4), cpu_.thumb);
        break;
      case armv4t::StepResult::Undefined:
      case armv4t::StepResult::NotImplemented:
        ADD_FAILURE() << "the demo ran an instruction the interpreter does not execute at 0x" << std::hex
                      << pc;
        return false;
      default:
        break;
    }
    machine_->advance(cycles + static_cast<std::uint32_t>(io.dma.take_stall()));
    return take_interrupt();
  }

  bool take_interrupt() {
    if (bus().io.irq_pending() && !cpu_.cpsr.i) armv4t::Interpreter::enter_irq(cpu_, cpu_.r[15]);
    return true;
  }

  std::vector<std::uint8_t> rom_;
  std::unique_ptr<gba::GbaBios> bios_;
  std::unique_ptr<gba::Machine> machine_;
  armv4t::CPUState cpu_{};
  std::uint64_t vblanks_ = 0;
  std::function<void(std::uint64_t)> frame_start_;
  bool check_schedule_ = false;
  std::uint64_t schedule_mismatches_ = 0;
};

std::uint32_t sram_word(const gba::GbaBus& bus, std::uint32_t at) {
  const std::vector<std::uint8_t>& s = bus.save.sram;
  return s[at] | s[at + 1] << 8 | s[at + 2] << 16 | static_cast<std::uint32_t>(s[at + 3]) << 24;
}

std::string sram_text(const gba::GbaBus& bus, std::uint32_t at, std::uint32_t length) {
  return std::string(bus.save.sram.begin() + at, bus.save.sram.begin() + at + length);
}

// Distinct colours of the latched 240 x 160 picture.
std::size_t picture_colours(const gba::GbaPpu& ppu) {
  std::set<std::uint32_t> colours;
  const std::uint8_t* p = ppu.latched_framebuffer();
  for (std::size_t i = 0; i < gba::GbaPpu::kConsoleImageBytes; i += 3)
    colours.insert(static_cast<std::uint32_t>(p[i]) << 16 | p[i + 1] << 8 | p[i + 2]);
  return colours.size();
}

TEST(DemoCartridge, HeaderNamesTheDemoAndAsksForSram) {
  const std::vector<std::uint8_t> rom = read_fixture("demo.gba");
  ASSERT_GE(rom.size(), 0xC0u);
  const gba::RomHeader h = gba::parse_rom(rom.data(), rom.size());
  EXPECT_TRUE(h.valid) << h.error;
  EXPECT_TRUE(h.entry_is_branch);
  EXPECT_EQ(h.entry_target, 0x080000C0u);
  EXPECT_EQ(h.title, "KORVANE DEMO");
  EXPECT_EQ(h.game_code, "KDMO");
  EXPECT_EQ(h.fixed_value, 0x96);
  EXPECT_EQ(h.unit_code, 0);
  EXPECT_TRUE(h.complement_ok);
  EXPECT_TRUE(h.logo_plausible);
  EXPECT_EQ(h.save_type, gba::SaveType::Sram);
  EXPECT_EQ(h.save_signature, "SRAM_V");
  ASSERT_NE(h.save_signature_offset, 0u);
  EXPECT_EQ(h.save_signature_offset % 4, 0u);
  EXPECT_EQ(std::string(rom.begin() + h.save_signature_offset, rom.begin() + h.save_signature_offset + 9),
            "SRAM_V113");
}

TEST(DemoCartridge, BootRecordCountsBootsOverTheSameSram) {
  std::vector<std::uint8_t> sram;
  for (std::uint32_t boot = 1; boot <= 2; ++boot) {
    DemoMachine machine(sram);
    ASSERT_TRUE(machine.run_through_frame(0));
    EXPECT_EQ(sram_text(machine.bus(), 0, 4), "KDMO") << "boot " << boot;
    EXPECT_EQ(sram_word(machine.bus(), 4), boot);
    sram = machine.bus().save.sram_bytes();
  }

  // A save whose magic is gone starts counting again.
  sram[1] = 'X';
  DemoMachine machine(sram);
  ASSERT_TRUE(machine.run_through_frame(0));
  EXPECT_EQ(sram_text(machine.bus(), 0, 4), "KDMO");
  EXPECT_EQ(sram_word(machine.bus(), 4), 1u);
}

// One key held per frame, a different one each frame, so a record in the
// wrong slot or from the wrong frame shows.
std::uint16_t keys_of_frame(std::uint64_t frame) {
  return static_cast<std::uint16_t>(kNoKeys & ~(1u << (frame % 10)));
}

TEST(DemoCartridge, StoresKeyinputOfEveryFrameAndShowsTheHeldKey) {
  DemoMachine machine;
  machine.on_frame_start([&](std::uint64_t frame) { machine.bus().io.set_keyinput(keys_of_frame(frame)); });
  const std::uint64_t last = 300;
  ASSERT_TRUE(machine.run_through_frame(last));

  // The log keeps the newest 256 frames, each at 0x100 + 2 * (frame mod 256).
  const std::vector<std::uint8_t>& sram = machine.bus().save.sram;
  for (std::uint64_t frame = last - 255; frame <= last; ++frame) {
    const std::uint32_t at = kKeyLogOffset + 2 * static_cast<std::uint32_t>(frame % 256);
    ASSERT_EQ(sram[at] | sram[at + 1] << 8, keys_of_frame(frame)) << "frame " << frame;
  }

  // Ten lamps along the bottom (objects 8-17), palette 1 for the held key
  // and palette 2 for the others.
  const std::uint32_t held = last % 10;
  for (std::uint32_t key = 0; key < 10; ++key) {
    const std::uint32_t object = 8 + key;
    const std::uint16_t attr2 = static_cast<std::uint16_t>(machine.bus().oam[object * 8 + 4] |
                                                           machine.bus().oam[object * 8 + 5] << 8);
    EXPECT_EQ(attr2 >> 12, key == held ? 1 : 2) << "key " << key;
  }
}

TEST(DemoCartridge, ScenesSwitchModesEveryHundredTwentyFrames) {
  struct Case {
    std::uint64_t frame;
    std::uint16_t mode;
    std::uint16_t layers;  // DISPCNT bits 8-12
  };
  const Case cases[] = {
      {0, 0, 0x13},
      {kFramesPerScene - 1, 0, 0x13},
      {kFramesPerScene, 1, 0x14},
      {2 * kFramesPerScene - 1, 1, 0x14},
      {2 * kFramesPerScene, 3, 0x14},
      {3 * kFramesPerScene - 1, 3, 0x14},
      {3 * kFramesPerScene, 0, 0x13},
  };
  DemoMachine machine;
  std::uint64_t dma3_runs = 0;
  for (const Case& c : cases) {
    ASSERT_TRUE(machine.run_through_frame(c.frame));
    const std::uint16_t dispcnt = machine.dispcnt();
    EXPECT_EQ(dispcnt & 7, c.mode) << "frame " << c.frame;
    EXPECT_EQ(dispcnt >> 8 & 0x1F, c.layers) << "frame " << c.frame;
    // Every scene start copies its tiles, maps or bitmap and palette with
    // DMA 3, and every frame the object table.
    EXPECT_GT(machine.bus().io.dma.channel(3).runs, dma3_runs) << "frame " << c.frame;
    dma3_runs = machine.bus().io.dma.channel(3).runs;
  }
}

TEST(DemoCartridge, EveryScenePaintsAMovingPicture) {
  DemoMachine machine;
  const std::uint64_t scene_middle[] = {60, 180, 300};
  for (const std::uint64_t frame : scene_middle) {
    // The picture of frame n is latched at the V-blank that starts the
    // demo's handling of it; two frames apart it must have changed.
    ASSERT_TRUE(machine.run_through_frame(frame));
    const std::vector<std::uint8_t> before(
        machine.ppu().latched_framebuffer(),
        machine.ppu().latched_framebuffer() + gba::GbaPpu::kConsoleImageBytes);
    EXPECT_GE(picture_colours(machine.ppu()), 16u) << "frame " << frame;
    ASSERT_TRUE(machine.run_through_frame(frame + 2));
    EXPECT_FALSE(std::equal(before.begin(), before.end(), machine.ppu().latched_framebuffer()))
        << "frame " << frame;
  }
}

TEST(DemoCartridge, TheMachinesScheduleFollowsEveryDeviceThroughTheFirstScenes) {
  // The demo programs timers, DMA, sound and the display interrupts from its
  // own code and handlers; the schedule must never miss one of those writes.
  DemoMachine machine;
  machine.check_schedule();
  ASSERT_TRUE(machine.run_through_frame(kFramesPerScene + 10));
  EXPECT_EQ(machine.schedule_mismatches(), 0u);
  EXPECT_NE(machine.machine().scheduler().event_at(gba::EventSource::Timers), gba::Scheduler::kNever)
      << "the demo's sound timer runs";
}

TEST(DemoCartridge, TimerZeroAndDmaOneStreamTheSampleTableIntoFifoA) {
  struct FifoRecorder : gba::BusWriteObserver {
    std::vector<std::uint8_t> bytes;
    bool on_bus_write(gba::BusWriteRegion, std::uint32_t, std::uint32_t address, std::uint8_t width,
                      std::uint32_t, std::uint32_t value) override {
      if (address == 0x040000A0 && width == 4)
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
      return false;
    }
  } fifo;
  DemoMachine machine;
  machine.bus().set_write_observer(&fifo);
  ASSERT_TRUE(machine.run_through_frame(10));
  machine.bus().set_write_observer(nullptr);

  // Ten frames at 264 samples a frame, give or take the FIFO's read-ahead.
  EXPECT_GE(fifo.bytes.size(), 10u * 264);
  EXPECT_LE(fifo.bytes.size(), 12u * 264);
  // The stream starts with the table: a triangle of 24 samples, -48 rising
  // by 8, then 48 falling by 8.
  ASSERT_GE(fifo.bytes.size(), 48u);
  for (std::uint32_t i = 0; i < 48; ++i) {
    const std::uint32_t p = i % 24;
    const int expected = p < 12 ? -48 + 8 * static_cast<int>(p) : 48 - 8 * static_cast<int>(p - 12);
    ASSERT_EQ(static_cast<std::int8_t>(fifo.bytes[i]), expected) << "sample " << i;
  }
  EXPECT_GT(machine.bus().io.dma.channel(1).runs, 0u);
  EXPECT_GT(machine.bus().audio.fifo[0].count, 0u);

  // Channel 1 plays the first scene's note, a 50 % square.
  EXPECT_TRUE(machine.bus().audio.ch1.square.active);
  EXPECT_EQ(machine.bus().audio.ch1.square.frequency, 1750);
  EXPECT_EQ(machine.bus().audio.ch1.square.duty, 2);
}

}  // namespace
