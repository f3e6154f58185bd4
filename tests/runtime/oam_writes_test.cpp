// The rasterizer's object line index learns of OAM changes from the writes
// themselves rather than from comparing OAM on every line. A write it did
// not learn of would leave the next line drawn from the old attributes, so
// every road a change can take is tried here between two lines of one frame:
// the guest's stores as the interpreter, the entry points and translated
// code's inline stores make them, DMA, the state loaders and the host-side
// writers.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "armv4t/arm_decoder.h"
#include "armv4t/cpu_state.h"
#include "armv4t/interpreter.h"
#include "base/snapshot_stream.h"
#include "bound_machine.h"
#include "gba/link/simulation_state_codec.h"
#include "gba/machine.h"
#include "gba/memory/gba_bus.h"
#include "gba/video/gba_ppu.h"
#include "runtime/force_interp_bus.h"
#include "runtime/runtime_bus_bridge.h"
#include "runtime_iface/translated_interface.h"

namespace {

using korvane::test::BoundMachine;

constexpr std::uint32_t kOam = 0x07000000;
// The line drawn before the change; the change must show on the next one.
constexpr std::uint32_t kLine = 40;
// Object 0, a 32 x 64 sprite of palette index 1, starts at column 0 and is
// moved to column kMovedX.
constexpr std::uint16_t kAttr0 = 0x8000;  // tall shape, y = 0
constexpr std::uint16_t kAttr1 = 0xC000;  // size 3, x = 0
constexpr int kMovedX = 100;
constexpr std::uint16_t kMovedAttr1 = kAttr1 | kMovedX;

// OAM with object 0 at `attr1` and every other entry hidden.
std::array<std::uint8_t, gba::OamMemory::kSize> scene_oam(std::uint16_t attr1) {
  std::array<std::uint8_t, gba::OamMemory::kSize> oam{};
  for (unsigned n = 1; n < 128; ++n) oam[8 * n + 1] = 0x02;
  oam[0] = static_cast<std::uint8_t>(kAttr0);
  oam[1] = static_cast<std::uint8_t>(kAttr0 >> 8);
  oam[2] = static_cast<std::uint8_t>(attr1);
  oam[3] = static_cast<std::uint8_t>(attr1 >> 8);
  return oam;
}

// Objects on in mode 0 with one-dimensional mapping, object colour 1 pure
// red, object 0's tiles all colour 1.
void set_scene(gba::GbaBus& bus, std::uint16_t attr1 = kAttr1) {
  bus.write16(0x04000000, 0x1040);
  bus.write16(0x05000202, 0x001F);
  for (std::uint32_t a = 0; a < 32 * 64 / 2; a += 4) bus.write32(0x06010000 + a, 0x11111111);
  const auto oam = scene_oam(attr1);
  bus.oam.assign(0, oam.data(), oam.size());
}

// Cycles from the start of the frame to just past line `line`'s H-blank,
// when the line has been drawn.
std::uint64_t drawn_through(std::uint32_t line) {
  return std::uint64_t{line} * gba::GbaPpu::kCyclesPerLine +
         gba::GbaPpu::kHblankDot * gba::GbaPpu::kCyclesPerDot + 4;
}

bool red_at(const gba::GbaPpu& ppu, std::uint32_t line, int x) {
  const std::uint8_t* p =
      ppu.working_frame.data() + (std::size_t{line} * 240 + static_cast<std::size_t>(x)) * 3;
  return p[0] == 0xFF && p[1] == 0 && p[2] == 0;
}

// What a line shows of object 0: at column 0, at column kMovedX, or not at
// all.
enum class Shown { AtStart, Moved, Gone };

Shown shown(const gba::GbaPpu& ppu, std::uint32_t line) {
  const bool start = red_at(ppu, line, 0);
  const bool moved = red_at(ppu, line, kMovedX);
  if (start && !moved) return Shown::AtStart;
  if (moved && !start) return Shown::Moved;
  EXPECT_FALSE(start || moved) << "line " << line;
  return Shown::Gone;
}

void step_store(armv4t::Bus& bus, std::uint32_t opcode, std::uint32_t address, std::uint32_t value) {
  const std::uint32_t pc = 0x03000000;
  const armv4t::Instr in = armv4t::ArmDecoder::decode(opcode, pc);
  armv4t::CPUState s{};
  s.cpsr.mode = 0x1F;
  s.r[0] = value;
  s.r[1] = address;
  s.r[15] = pc;
  std::uint32_t cycles = 0;
  armv4t::Interpreter::step(s, bus, in, &cycles);
}

constexpr std::uint32_t kStrh = 0xE1C100B0;  // strh r0, [r1]
constexpr std::uint32_t kStr = 0xE5810000;   // str r0, [r1]
constexpr std::uint32_t kStrb = 0xE5C10000;  // strb r0, [r1]
constexpr std::uint32_t kMovedWord = kAttr0 | std::uint32_t{kMovedAttr1} << 16;

// The BUS0 body of `bus` with object 0 moved.
std::vector<std::uint8_t> moved_bus_body(const gba::GbaBus& bus) {
  korvane::base::SnapshotWriter w;
  bus.serialize(w);
  std::vector<std::uint8_t> body = w.take();
  const std::size_t oam_at =
      gba::GbaBus::kEwramSize + gba::GbaBus::kIwramSize + gba::GbaBus::kPaletteSize + gba::GbaBus::kVramSize;
  body[oam_at + 2] = static_cast<std::uint8_t>(kMovedAttr1);
  body[oam_at + 3] = static_cast<std::uint8_t>(kMovedAttr1 >> 8);
  return body;
}

struct Writer {
  const char* name;
  std::function<void(BoundMachine&)> change;
  Shown next_line;
};

TEST(ObjectMemoryWrites, EveryWriterShowsOnTheNextLineDrawn) {
  const Writer writers[] = {
      // The interpreter over the machine's bus, as the reference runs do.
      {"interpreted strh", [](BoundMachine& m) { step_store(*m.bus, kStrh, kOam + 2, kMovedAttr1); },
       Shown::Moved},
      {"interpreted str", [](BoundMachine& m) { step_store(*m.bus, kStr, kOam, kMovedWord); }, Shown::Moved},
      {"interpreted strb (OAM ignores bytes)",
       [](BoundMachine& m) { step_store(*m.bus, kStrb, kOam + 2, kMovedX); }, Shown::AtStart},
      // The forced interpreter's bus, which takes translated code's inline
      // helpers.
      {"forced-interpreter strh",
       [](BoundMachine& m) {
         korvane::ForceInterpBus bus(m.bus);
         step_store(bus, kStrh, kOam + 2, kMovedAttr1);
       },
       Shown::Moved},
      {"forced-interpreter str",
       [](BoundMachine& m) {
         korvane::ForceInterpBus bus(m.bus);
         step_store(bus, kStr, kOam, kMovedWord);
       },
       Shown::Moved},
      // Translated code: the entry points and the inline stores.
      {"bus_write_u16", [](BoundMachine&) { bus_write_u16(kOam + 2, kMovedAttr1); }, Shown::Moved},
      {"bus_write_u32", [](BoundMachine&) { bus_write_u32(kOam, kMovedWord); }, Shown::Moved},
      {"bus_write_u8", [](BoundMachine&) { bus_write_u8(kOam + 2, kMovedX); }, Shown::AtStart},
      {"inline mem_write_u16", [](BoundMachine&) { mem_write_u16(kOam + 2, kMovedAttr1); }, Shown::Moved},
      {"inline mem_write_u32", [](BoundMachine&) { mem_write_u32(kOam, kMovedWord); }, Shown::Moved},
      {"inline mem_write_u32 to a mirror",
       [](BoundMachine&) { mem_write_u32(kOam + 0x00FFFC00, kMovedWord); }, Shown::Moved},
      {"inline store with a write observer attached",
       [](BoundMachine& m) {
         static korvane::test::WriteRecorder recorder;
         m.bus->set_write_observer(&recorder);
         mem_write_u16(kOam + 2, kMovedAttr1);
         m.bus->set_write_observer(nullptr);
       },
       Shown::Moved},
      // DMA 3, immediate, one halfword from EWRAM into OAM.
      {"DMA",
       [](BoundMachine& m) {
         m.bus->write16(0x02000000, kMovedAttr1);
         m.bus->write32(0x040000D4, 0x02000000);
         m.bus->write32(0x040000D8, kOam + 2);
         m.bus->write32(0x040000DC, 0x80000001);
       },
       Shown::Moved},
      // The state loaders.
      {"BUS0 load",
       [](BoundMachine& m) {
         const std::vector<std::uint8_t> body = moved_bus_body(*m.bus);
         korvane::base::SnapshotReader r(body.data(), body.size());
         m.bus->deserialize(r);
         ASSERT_TRUE(r.ok);
       },
       Shown::Moved},
      {"session state load",
       [](BoundMachine& m) {
         // The state of a machine that is the same but for object 0's
         // place; m's own OAM is touched by nothing but the load.
         // Multiplayer states carry only the emulated clock.
         auto other = std::make_unique<gba::Machine>();
         other->load_cartridge(m.rom.data(), m.rom.size());
         other->bus.rtc.set_emulated_clock(0, 0);
         set_scene(other->bus, kMovedAttr1);
         other->advance(drawn_through(kLine));
         const std::vector<std::uint8_t> state = gba::save_device_state(other->bus, other->ppu);
         ASSERT_TRUE(gba::load_device_state(*m.bus, *m.ppu, state));
       },
       Shown::Moved},
      // Host-side writers.
      {"assign",
       [](BoundMachine& m) {
         const std::uint16_t attr1 = kMovedAttr1;
         m.bus->oam.assign(2, &attr1, 2);
       },
       Shown::Moved},
      {"fill", [](BoundMachine& m) { m.bus->oam.fill(0x02); }, Shown::Gone},
      {"untracked bytes",
       [](BoundMachine& m) {
         std::uint8_t* bytes = m.bus->oam.untracked_bytes();
         bytes[2] = static_cast<std::uint8_t>(kMovedAttr1);
       },
       Shown::Moved},
  };
  for (const Writer& w : writers) {
    SCOPED_TRACE(w.name);
    auto m = std::make_unique<BoundMachine>();
    set_scene(*m->bus);
    m->machine->advance(drawn_through(kLine));
    ASSERT_EQ(m->ppu->line, kLine);
    ASSERT_EQ(shown(*m->ppu, kLine), Shown::AtStart);
    w.change(*m);
    m->machine->advance(gba::GbaPpu::kCyclesPerLine);
    ASSERT_EQ(m->ppu->line, kLine + 1);
    EXPECT_EQ(shown(*m->ppu, kLine + 1), w.next_line);
  }
}

// The stamp is what the rasterizer trusts in place of a comparison: it must
// stay while nothing changes, move on every change, never come back and
// never be shared by two memories.
TEST(ObjectMemoryWrites, AStampNamesOneContentOfOneMemoryOnly) {
  gba::OamMemory a;
  gba::OamMemory b;
  std::vector<std::uint64_t> seen{a.stamp(), b.stamp()};
  EXPECT_NE(seen[0], 0u);
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_EQ(a.stamp(), seen[0]);
  const std::uint8_t two[2] = {1, 2};
  const std::function<void(gba::OamMemory&)> changes[] = {
      [](gba::OamMemory& m) { m.store<2>(0x3FE, 0x1234); },
      [](gba::OamMemory& m) { m.store<4>(0x3FE, 0x12345678); },
      [](gba::OamMemory& m) { m.set(7, 9); },
      [](gba::OamMemory& m) { m.fill(0); },
      [&](gba::OamMemory& m) { m.assign(0x3FF, two, 2); },
  };
  for (const auto& change : changes) {
    change(a);
    const std::uint64_t now = a.stamp();
    for (std::uint64_t earlier : seen) EXPECT_NE(now, earlier);
    seen.push_back(now);
    EXPECT_EQ(a.stamp(), now);
  }
  // A wrapped store and a clipped copy stay inside the memory.
  EXPECT_EQ(a[0x3FF], 1u);
  a.store<4>(0x3FE, 0xAABBCCDD);
  EXPECT_EQ(a[0x3FE], 0xDDu);
  EXPECT_EQ(a[0x3FF], 0xCCu);
  EXPECT_EQ(a[0], 0xBBu);
  EXPECT_EQ(a[1], 0xAAu);
  a.untracked_bytes();
  EXPECT_EQ(a.stamp(), 0u);
  a.fill(3);
  EXPECT_EQ(a.stamp(), 0u);
}

// A writer that keeps the untracked pointer can write through it long after
// it asked; every later line still follows.
TEST(ObjectMemoryWrites, AKeptUntrackedPointerIsFollowedOnEveryLine) {
  auto m = std::make_unique<BoundMachine>();
  set_scene(*m->bus);
  std::uint8_t* bytes = m->bus->oam.untracked_bytes();
  m->machine->advance(drawn_through(kLine));
  for (std::uint32_t line = kLine + 1; line < kLine + 5; ++line) {
    const bool moved = (line & 1) != 0;
    bytes[2] = static_cast<std::uint8_t>(moved ? kMovedAttr1 : kAttr1);
    m->machine->advance(gba::GbaPpu::kCyclesPerLine);
    EXPECT_EQ(shown(*m->ppu, line), moved ? Shown::Moved : Shown::AtStart) << "line " << line;
  }
}

// One thread drawing two machines in turn keeps each one's objects: the
// name of one machine's OAM never stands for the other's.
TEST(ObjectMemoryWrites, TwoMachinesDrawnInTurnOnOneThreadKeepTheirOwnObjects) {
  auto a = std::make_unique<gba::Machine>();
  auto b = std::make_unique<gba::Machine>();
  set_scene(a->bus);
  set_scene(b->bus, kMovedAttr1);
  a->advance(drawn_through(0));
  b->advance(drawn_through(0));
  for (std::uint32_t line = 1; line < 8; ++line) {
    a->advance(gba::GbaPpu::kCyclesPerLine);
    b->advance(gba::GbaPpu::kCyclesPerLine);
    EXPECT_EQ(shown(a->ppu, line), Shown::AtStart) << "line " << line;
    EXPECT_EQ(shown(b->ppu, line), Shown::Moved) << "line " << line;
  }
  // A change to one shows on its next line and leaves the other alone.
  a->bus.write16(kOam + 2, kMovedAttr1);
  b->bus.write16(kOam + 2, kAttr1);
  a->advance(gba::GbaPpu::kCyclesPerLine);
  b->advance(gba::GbaPpu::kCyclesPerLine);
  EXPECT_EQ(shown(a->ppu, 8), Shown::Moved);
  EXPECT_EQ(shown(b->ppu, 8), Shown::AtStart);
}

}  // namespace
