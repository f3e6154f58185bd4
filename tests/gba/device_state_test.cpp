// The device state of one machine on real machines set up as a session sets
// them up: the emulated clock, a small cartridge and one save type each. A
// filler puts recognisable in-range values into every section; refusals are
// shown by changing one field of the machine or one byte of a saved state.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gba/link/simulation_state_codec.h"
#include "gba/machine.h"
#include "support/child_process.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Byte offsets of the sound and cartridge save sections within a saved state. They are 339 bytes
// apart, which agrees with the last sound field tested below, four bytes at offset 335. A change
// to the layout ahead of them moves both.
constexpr std::size_t kAudioAt = 396397;
constexpr std::size_t kSaveAt = 396736;
// The seed is fixed and the standard defines the output of std::mt19937, so a failing run can be
// repeated with the same bytes.
constexpr std::uint32_t kSeed = 0x5EED0096;

// The round-trip test traces a kind by its number, from 0 for kSram32 to 4 for kEeprom8k, so the
// order decides how a failure reads.
enum class SaveKind { kSram32, kFlash64, kFlash128, kEeprom512, kEeprom8k };

// Built on the first call and kept for the life of the process, so the pointer given to
// load_cartridge stays valid for every machine. Byte i holds i * 7 modulo 256; byte 37, for
// example, is 259 - 256 = 3.
const Bytes& cartridge() {
  static const Bytes rom = [] {
    Bytes r(0x4000, 0);
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<std::uint8_t>(i * 7);
    return r;
  }();
  return rom;
}

// Builds a machine that the codec accepts, with one save type configured. Tests then fill it or
// change a single condition.
std::unique_ptr<gba::Machine> make_machine(SaveKind kind = SaveKind::kSram32) {
  auto m = std::make_unique<gba::Machine>();
  m->load_cartridge(cartridge().data(), cartridge().size());
  // The codec refuses a clock on host time, so without this call neither saving nor loading would
  // succeed.
  m->bus.rtc.set_emulated_clock(0, 0);
  switch (kind) {
    case SaveKind::kSram32:
      m->bus.save.configure_sram(0x8000);
      break;
    case SaveKind::kFlash64:
      m->bus.save.configure_flash(0x10000);
      break;
    case SaveKind::kFlash128:
      m->bus.save.configure_flash(0x20000);
      break;
    case SaveKind::kEeprom512:
      m->bus.save.configure_eeprom(512);
      break;
    case SaveKind::kEeprom8k:
      m->bus.save.configure_eeprom(8192);
      break;
  }
  return m;
}

// Takes one generator output per element and keeps its low eight bits. The order of the calls
// therefore decides which values each memory receives.
template <typename Array>
void random_fill(Array& a, std::mt19937& rng) {
  for (auto& b : a) b = static_cast<std::uint8_t>(rng());
}

// Recognisable values inside every range the codec checks.
void fill(gba::Machine& m, std::uint32_t seed) {
  // The generator is local, so two machines of the same save type filled from the same seed get
  // equal contents.
  std::mt19937 rng(seed);
  gba::GbaBus& bus = m.bus;
  random_fill(bus.ewram, rng);
  random_fill(bus.iwram, rng);
  random_fill(bus.palette, rng);
  random_fill(bus.vram, rng);
  for (std::size_t i = 0; i < bus.oam.size(); ++i) bus.oam.set(i, static_cast<std::uint8_t>(rng()));
  bus.last_bios_read = 0xE3A00012;
  bus.bios_readable = false;
  bus.bios_latch = 0xE129F000;
  bus.open_bus_pc = 0x08000124;
  bus.open_bus_thumb = true;
  bus.memctl = 0x0E000020;

  gba::GbaIo& io = bus.io;
  // The register file keeps the DMA and timer controls idle; the timers and
  // channels get their own state below.
  random_fill(io.regs, rng);
  // The control halfwords of the four DMA channels lie 12 bytes apart, at 0xBA, 0xC6, 0xD2 and
  // 0xDE. Clearing both bytes removes any enable bit that the random fill set.
  for (std::uint32_t c = 0; c < 4; ++c) {
    io.regs[0xBA + 12 * c] = 0;
    io.regs[0xBB + 12 * c] = 0;
  }
  // This setting differs from the power-on one, which makes the game pak wait of a filled machine
  // differ from a fresh one once the table is rebuilt. The test of leftover bytes needs that
  // difference.
  io.regs[0x204] = 0x14;  // WAITCNT
  io.regs[0x205] = 0x40;
  io.regs[0x301] = 0;  // HALTCNT
  io.host_keys = 0x3F0;
  io.synth_keys = 0x3FE;
  // The third number is the timer control: 0xC1 counts by 64, 0x84 counts overflows of the timer
  // before it, 0x02 is stopped at 256 and 0x83 counts by 1024. The last number stays below the
  // divider: 17 under 64, 100 under 256, 1000 under 1024.
  const gba::GbaTimers::State timers[4] = {{0xFF00, 0xFF10, 0x00C1, 17},
                                           {0xFFF0, 0xFFF8, 0x0084, 0},
                                           {0x1234, 0x2345, 0x0002, 100},
                                           {0, 5, 0x0083, 1000}};
  for (int t = 0; t < 4; ++t) io.timers.restore(t, timers[t]);
  for (int c = 0; c < 4; ++c) {
    // Works on a copy and writes it back through restore(), so the fields not named here keep
    // their present values.
    gba::GbaDma::Channel ch = io.dma.channel(c);
    ch.source = 0x02000000u + 0x100u * static_cast<std::uint32_t>(c);
    ch.destination = 0x03000000u + 0x40u * static_cast<std::uint32_t>(c);
    io.dma.restore(c, ch);
  }
  io.serial.restore_transfer(true, 300);
  io.dma.set_stall(12);
  bus.waits->n16[2] = 3;
  bus.waits->prefetch_head = 0x08000100;
  // Has to follow the WAITCNT bytes written above, because the wait table is rebuilt from that
  // register.
  bus.refresh_waitstates();

  gba::GbaAudio& a = bus.audio;
  a.ch1.square.active = 1;
  a.ch1.square.duty = 2;
  a.ch1.square.length = 40;
  a.ch1.square.env_initial = 12;
  a.ch1.square.env_step = 3;
  a.ch1.square.volume = 11;
  a.ch1.square.frequency = 1800;
  a.ch1.square.freq_timer = 100;
  a.ch1.square.duty_pos = 5;
  a.ch1.sweep_shift = 2;
  a.ch1.sweep_time = 4;
  a.ch2.active = 1;
  a.ch2.volume = 9;
  a.ch2.frequency = 1500;
  a.ch3.active = 1;
  a.ch3.dac_enable = 1;
  a.ch3.two_banks = 1;
  a.ch3.bank_select = 1;
  a.ch3.length = 200;
  a.ch3.volume_code = 2;
  a.ch3.frequency = 2000;
  // The highest position the codec accepts; the range test shows 64 refused.
  a.ch3.position = 63;
  for (int i = 0; i < 32; ++i) a.wave_ram[i] = static_cast<std::uint8_t>(0x11 * (i % 16));
  a.ch4.active = 1;
  a.ch4.volume = 7;
  a.ch4.divisor_code = 5;
  a.ch4.shift_clock = 9;
  // The noise register is 15 bits wide, so values must stay below 0x8000.
  a.ch4.lfsr = 0x4321;
  a.master_enable = 1;
  a.volume_left = 7;
  a.volume_right = 5;
  // Stored as a boolean, so only 0 and 1 can be read back.
  for (auto& r : a.route) r = 1;
  a.psg_ratio = 2;
  for (int f = 0; f < 2; ++f) {
    // Gives each word of both queues a pattern with four different bytes, which exposes swapped
    // bytes. The largest factor is 9, giving 0x09121B24, so nothing overflows.
    for (int w = 0; w < 8; ++w) a.fifo[f].words[w] = 0x01020304u * static_cast<std::uint32_t>(w + 1 + f);
    a.fifo[f].write = 3;
    a.fifo[f].read = 3;
    // Equal read and write indices fit an empty queue as well as a full one. The count of 8 is
    // what marks it as full.
    a.fifo[f].count = 8;
    a.fifo[f].shift_word = 0x00A0B0C0;
    a.fifo[f].bytes_remaining = 4;
    for (int s = 0; s < 16; ++s) a.fifo[f].samples[s] = static_cast<std::int8_t>(s - 8);
  }
  a.a_left = a.a_full = a.b_right = a.b_timer = 1;
  a.soundbias = 0x200;
  a.cycles_per_sample = 512;
  // The top of the accepted range: one sample event spans 1024 cycles, or two slots of the 512 set
  // above, and 1025 is refused.
  a.cycle_accumulator = 1024;

  gba::GbaSave& s = bus.save;
  // Only the storage of the configured save type is filled. The frames are filled later from the
  // same generator, so their contents also depend on the save type.
  if (s.sram_enabled) random_fill(s.sram, rng);
  if (s.flash_enabled) {
    random_fill(s.flash, rng);
    s.flash_state = 2;
    // The last bank is the highest valid index: 0 with one bank, 1 with two.
    s.flash_bank = static_cast<std::uint8_t>(s.flash_bank_count - 1);
  }
  if (s.eeprom_enabled) {
    random_fill(s.eeprom_data, rng);
    s.eeprom_bits = {1, 1, 0, 1};
    s.eeprom_reading = true;
    s.eeprom_read_address = 16;
    s.eeprom_read_position = 5;
  }
  s.dirty = true;

  gba::GbaRtc& r = bus.rtc;
  r.active = true;
  r.state = 1;
  r.command = 0x65;
  r.bit_index = 3;
  r.byte_index = 2;
  r.byte_count = 7;
  for (int i = 0; i < 7; ++i) r.data[i] = static_cast<std::uint8_t>(0x10 + i);
  r.reg = 2;
  r.lsb_first = true;
  r.status = 0x40;
  // A negative offset shows whether the sign survives being stored as bytes.
  r.offset_seconds = -5;
  r.emulated_cycles = 999;

  bus.gpio.written = 5;
  bus.gpio.driven = 3;
  bus.gpio.direction = 7;
  bus.gpio.read_enable = true;

  gba::GbaPpu& p = m.ppu;
  // The position has to stay inside the console's timing of 228 lines of 308 dots, with a cycle
  // remainder below 4. vcount is set to the same line.
  p.line = 100;
  p.dot = 50;
  p.cycle_remainder = 2;
  p.vcount = 100;
  p.frames = 77;
  p.latched = true;
  p.affine[0] = {-1000, 2000, true, false, true, false};
  p.affine[1] = {3, -4, false, true, false, true};
  // The two images draw in turn from the generator, so they differ and a mix-up between them would
  // show in the round trip.
  for (std::size_t i = 0; i < gba::SimulationStateCodec::kFrameRegion; ++i) {
    p.working_frame[i] = static_cast<std::uint8_t>(rng());
    p.latched_frame[i] = static_cast<std::uint8_t>(rng());
  }
}

// The message of the codec's reader on `m`, empty when it reads every byte.
std::string load_error(gba::Machine& m, const Bytes& bytes) {
  // Calls the codec directly because load_device_state reports only true or false. A refusal can
  // leave the machine partly overwritten, so a test that needs clean contents must use another
  // machine afterwards.
  gba::SimulationArchive<true> a{std::span<const std::uint8_t>(bytes)};
  try {
    gba::SimulationStateCodec::visit(a, m.bus, m.ppu);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  // The reader does not object to trailing bytes by itself, so the position it reached is compared
  // with the input's size.
  return a.position == bytes.size() ? "" : "bytes left over";
}

// Returns the writer's message, or an empty string when saving succeeds. Exceptions of other types
// pass through and fail the test.
std::string save_error(const gba::Machine& m) {
  try {
    (void)gba::save_device_state(m.bus, m.ppu);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

// Writes the value low byte first, as the state stores it: 1024 as four bytes becomes 00 04 00 00.
// The caller must leave room for sizeof(T) bytes at the offset.
template <typename T>
void poke(Bytes& b, std::size_t at, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i)
    b[at + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i));
}

// Where the clock begins in a state of the filled SRAM machine.
std::size_t rtc_at(const gba::Machine& m) {
  const auto& s = m.bus.save;
  // The constant covers the fixed part of the save section and the three sizes its variable parts.
  // With 32768 bytes of SRAM and the other two empty, the clock begins at 396736 + 8258 + 32768 =
  // 437762.
  return kSaveAt + 8258 + s.sram.size() + s.eeprom_bits.size() + s.flash.size();
}

TEST(DeviceState, AFreshMachineHasTheFixedLayout) {
  auto m = make_machine();
  // A marker value, stored low byte first, that shows whether the sound section begins where
  // kAudioAt says.
  m->bus.audio.soundbias = 0x3ABC;
  const Bytes b = gba::save_device_state(m->bus, m->ppu);
  // The sum of the parts: the clock at 437762, 62 bytes of clock, 4 of GPIO and 230447 of video.
  ASSERT_EQ(b.size(), 668275u);
  EXPECT_EQ(b[kAudioAt + 261] | b[kAudioAt + 262] << 8, 0x3ABC);
  EXPECT_EQ(b[kSaveAt], 1);  // SRAM enabled
  EXPECT_EQ(b[kSaveAt + 1] | b[kSaveAt + 2] << 8, 0x8000);
  // The length in front of the SRAM contents, separate from the configured size checked just
  // above. The contents themselves follow at offset 13.
  EXPECT_EQ(b[kSaveAt + 9] | b[kSaveAt + 10] << 8, 0x8000);
}

// A saved state must load into a machine of another save type, save again to the same bytes, and
// then behave like the original. Running both machines on finds state that the format leaves out
// but the devices depend on.
TEST(DeviceState, EverySaveTypeRoundTripsAndRunsOnAlike) {
  std::printf("filler seed 0x%08X\n", kSeed);
  const SaveKind kinds[] = {SaveKind::kSram32, SaveKind::kFlash64, SaveKind::kFlash128, SaveKind::kEeprom512,
                            SaveKind::kEeprom8k};
  for (SaveKind kind : kinds) {
    SCOPED_TRACE(static_cast<int>(kind));
    auto a = make_machine(kind);
    fill(*a, kSeed);
    const Bytes first = gba::save_device_state(a->bus, a->ppu);
    // The receiver starts out on another save type, which the state replaces.
    auto b = make_machine(kind == SaveKind::kSram32 ? SaveKind::kEeprom512 : SaveKind::kSram32);
    // The message is evaluated only on failure, when it reads the state again to find out why it
    // was refused.
    ASSERT_TRUE(gba::load_device_state(b->bus, b->ppu, first)) << load_error(*b, first);
    EXPECT_EQ(gba::save_device_state(b->bus, b->ppu), first);
    // The schedule is derived from the devices, so loading has to rebuild it; the wait table
    // checked next is derived as well.
    EXPECT_TRUE(b->schedule_matches_devices());
    EXPECT_EQ(b->bus.waits->n16[8], a->bus.waits->n16[8]);
    // Over two frames of 280896 cycles, enough to pass through several V-blanks.
    a->advance(600000);
    b->advance(600000);
    const Bytes later = gba::save_device_state(a->bus, a->ppu);
    // Without this check, two machines that stood still would satisfy the comparison below.
    EXPECT_NE(later, first);
    EXPECT_EQ(gba::save_device_state(b->bus, b->ppu), later);
  }
}

TEST(DeviceState, LeftoverOrMissingBytesLoadAsFalse) {
  auto a = make_machine();
  fill(*a, kSeed);
  Bytes state = gba::save_device_state(a->bus, a->ppu);

  auto b = make_machine();
  const std::uint8_t gamepak_wait = b->bus.waits->n16[8];
  // The check after the load can only show that the table was left alone if the two machines'
  // waits differ beforehand.
  ASSERT_NE(gamepak_wait, a->bus.waits->n16[8]);
  state.push_back(0);
  EXPECT_FALSE(gba::load_device_state(b->bus, b->ppu, state));
  // The machine was overwritten, but its wait table was not rebuilt from it.
  EXPECT_EQ(b->bus.io.regs[0x204], 0x14);
  EXPECT_EQ(b->bus.waits->n16[8], gamepak_wait);

  // Removes the byte added above and one real byte, leaving the state one byte short.
  state.resize(state.size() - 2);
  auto c = make_machine();
  EXPECT_FALSE(gba::load_device_state(c->bus, c->ppu, state));
}

// The first table damages the saved bytes and reads them; the second damages a machine and saves
// it. Several cases come in pairs on either side of a limit, where an empty message means the
// value is accepted.
TEST(DeviceState, RefusalsAndRangeChecks) {
  auto filled = make_machine();
  fill(*filled, kSeed);
  const Bytes good = gba::save_device_state(filled->bus, filled->ppu);
  const std::size_t rtc = rtc_at(*filled);
  const std::size_t gpio = rtc + 62;
  const std::size_t video = gpio + 4;
  // Ties the offsets computed above to the real size, so a shifted layout stops the test here and
  // not in a puzzling case below.
  ASSERT_EQ(good.size(), video + 230447);

  // Byte surgery on the saved state, read by a fresh receiver.
  struct LoadCase {
    const char* name;
    std::size_t at;
    std::uint32_t value;
    unsigned width;
    const char* message;
  };
  const LoadCase loads[] = {
      {"prescaler remainder 1024", 396340, 1024, 4, "invalid I/O timer state"},
      {"prescaler remainder 1023", 396352, 1023, 4, ""},
      {"clock bit index 8", rtc + 9, 8, 1, "invalid emulated RTC state"},
      {"clock bit index 7", rtc + 9, 7, 1, ""},
      {"GPIO direction 16", gpio + 2, 16, 1, "invalid GPIO state"},
      {"GPIO direction 15", gpio + 2, 15, 1, ""},
      {"line 228", video, 228, 4, "invalid PPU phase"},
      {"dot 308", video + 4, 308, 4, "invalid PPU phase"},
      {"cycle remainder 4", video + 8, 4, 4, "invalid PPU phase"},
      {"EWRAM wait 0", 395282, 0, 1, "invalid EWRAM wait state"},
      {"SRAM vector 0x7FFF", kSaveAt + 9, 0x7FFF, 4, "invalid cartridge save state"},
  };
  for (const LoadCase& c : loads) {
    SCOPED_TRACE(c.name);
    Bytes b = good;
    if (c.width == 4)
      poke<std::uint32_t>(b, c.at, c.value);
    else
      poke<std::uint8_t>(b, c.at, static_cast<std::uint8_t>(c.value));
    // The length now promises one byte less, so one byte of SRAM contents is removed too.
    // Otherwise the sections after it would be read one byte early and the refusal could come from
    // the wrong check.
    if (std::string(c.name) == "SRAM vector 0x7FFF") b.erase(b.begin() + kSaveAt + 13);
    // A new receiver for each case, because a refused read has already stored the sections before
    // the bad one.
    auto m = make_machine();
    EXPECT_EQ(load_error(*m, b), c.message);
  }

  // A changed source machine, refused on saving.
  struct SaveCase {
    const char* name;
    void (*change)(gba::Machine&);
    const char* message;
  };
  // Two of these cases exceed a vector's bound by one, at 131073 and 129. The case that changes
  // nothing is the control: it shows that a filled machine saves without a message.
  const SaveCase saves[] = {
      {"EWRAM wait 0", [](gba::Machine& m) { m.bus.waits->n16[2] = 0; }, "invalid EWRAM wait state"},
      {"SRAM vector 0x7FFF", [](gba::Machine& m) { m.bus.save.sram.resize(0x7FFF); },
       "invalid cartridge save state"},
      {"SRAM vector 131073", [](gba::Machine& m) { m.bus.save.sram.resize(131073); },
       "state vector exceeds bound"},
      {"command bits 129", [](gba::Machine& m) { m.bus.save.eeprom_bits.resize(129); },
       "state vector exceeds bound"},
      {"one Flash bank, bank 1",
       [](gba::Machine& m) {
         // With a single bank only index 0 is valid, so bank 1 lies just past the end.
         m.bus.save.flash_bank_count = 1;
         m.bus.save.flash_bank = 1;
       },
       "invalid cartridge save state"},
      {"Flash off", [](gba::Machine& m) { (void)m; }, ""},
      {"clock on host time", [](gba::Machine& m) { m.bus.rtc.emulated = false; },
       "invalid emulated RTC state"},
      {"short working frame", [](gba::Machine& m) { m.ppu.working_frame.resize(115199); },
       "invalid state region"},
      {"short latched frame", [](gba::Machine& m) { m.ppu.latched_frame.resize(1000); },
       "invalid state region"},
      {"active gyro", [](gba::Machine& m) { m.bus.gyro.active = true; },
       "cartridge peripheral is not qualified for multiplayer"},
      {"view margin", [](gba::Machine& m) { m.ppu.top = 8; },
       "expanded view is not qualified for multiplayer"},
  };
  for (const SaveCase& c : saves) {
    SCOPED_TRACE(c.name);
    auto m = make_machine();
    // Filling comes before the change. In the other order the filler would overwrite some of the
    // changes and would write past the end of a shortened frame.
    fill(*m, kSeed);
    c.change(*m);
    EXPECT_EQ(save_error(*m), c.message);
  }
}

// The receiver's own condition decides here, since the state itself is good. An untouched first
// byte of EWRAM shows that the refusal came before any memory was stored.
TEST(DeviceState, AnUnqualifiedReceiverRefusesBeforeReadingAnything) {
  auto a = make_machine();
  fill(*a, kSeed);
  const Bytes state = gba::save_device_state(a->bus, a->ppu);
  struct Case {
    const char* name;
    void (*change)(gba::Machine&);
  };
  const Case cases[] = {
      {"view margin", [](gba::Machine& m) { m.ppu.left = 16; }},
      {"active gyro", [](gba::Machine& m) { m.bus.gyro.active = true; }},
      {"active solar sensor", [](gba::Machine& m) { m.bus.solar.active = true; }},
      {"page mapper", [](gba::Machine& m) { m.bus.matrix.enabled = true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = make_machine();
    c.change(*b);
    const std::uint8_t first = b->bus.ewram[0];
    // The state begins with EWRAM. If both bytes were equal, an overwritten memory would look
    // untouched.
    ASSERT_NE(first, state[0]);
    EXPECT_FALSE(gba::load_device_state(b->bus, b->ppu, state));
    EXPECT_EQ(b->bus.ewram[0], first);
  }
}

// ---------------------------------------------------------------------------
// The sound unit's section

TEST(AudioState, RangesOfTheSampleEventFifosAndChannels) {
  auto a = make_machine();
  fill(*a, kSeed);  // SOUNDBIAS 0x200, period 512, event cycles 1024, FIFOs full, wave position 63
  const Bytes good = gba::save_device_state(a->bus, a->ppu);
  struct Case {
    const char* name;
    std::size_t at;
    std::uint32_t value;
    unsigned width;
    const char* message;
  };
  // Offsets count from the start of the sound section. The queues take 56 bytes each, at 141 and
  // 197: eight words, then the write index at 32, read index at 33, count at 34 and bytes left at
  // 39. The slot limit of 16 is 1024 cycles divided by the shortest period, 64.
  const Case cases[] = {
      {"slot period 256", 263, 256, 4, ""},
      {"slot period 1024", 263, 1024, 4, "invalid audio channel state"},
      {"FIFO A count 9", 141 + 34, 9, 1, "invalid audio FIFO state"},
      {"FIFO B bytes left 5", 197 + 39, 5, 1, "invalid audio FIFO state"},
      {"FIFO A write index 8", 141 + 32, 8, 1, "invalid audio FIFO state"},
      {"event cycles 1025", 267, 1025, 4, "invalid audio channel state"},
      {"slots mixed 17", 335, 17, 4, "invalid audio channel state"},
      {"wave position 64", 68, 64, 1, "invalid audio channel state"},
      {"wave bank 2", 56, 2, 1, "invalid audio channel state"},
      {"channel 2 duty 4", 23 + 1, 4, 1, "invalid audio channel state"},
      {"noise shift 16", 105 + 9, 16, 1, "invalid audio channel state"},
      {"channel 3 volume code 4", 60, 4, 1, "invalid audio channel state"},
      {"PSG volume code 4", 140, 4, 1, "invalid audio channel state"},
      {"envelope volume 16", 7, 16, 1, "invalid audio channel state"},
      {"noise envelope step 8", 105 + 5, 8, 1, "invalid audio channel state"},
      {"left PSG volume 8", 130, 8, 1, "invalid audio channel state"},
      {"channel 1 frequency timer 32768", 10, 32768, 4, "invalid audio channel state"},
      {"channel 1 frequency timer 32767", 10, 32767, 4, ""},
      {"noise shift register 0x8000", 105 + 10, 0x8000, 2, "invalid audio channel state"},
      {"route byte 2", 132, 2, 1, "invalid state boolean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = good;
    if (c.width == 4)
      poke<std::uint32_t>(b, kAudioAt + c.at, c.value);
    else if (c.width == 2)
      poke<std::uint16_t>(b, kAudioAt + c.at, static_cast<std::uint16_t>(c.value));
    else
      poke<std::uint8_t>(b, kAudioAt + c.at, static_cast<std::uint8_t>(c.value));
    auto m = make_machine();
    EXPECT_EQ(load_error(*m, b), c.message);
  }
  // The writer checks the same ranges.
  a->bus.audio.ch3.volume_code = 4;
  EXPECT_EQ(save_error(*a), "invalid audio channel state");
  // Back to a valid code, so that the next refusal can only come from the queue.
  a->bus.audio.ch3.volume_code = 1;
  a->bus.audio.fifo[1].count = 9;
  EXPECT_EQ(save_error(*a), "invalid audio FIFO state");
}

// Saves in the middle of a sample event, when some output slots are mixed and others are not, and
// requires both machines to publish the same samples when the event ends.
TEST(AudioState, ALoadedMachineFinishesTheSampleEventAsTheFirst) {
  auto a = make_machine();
  fill(*a, kSeed);
  // Sixteen output slots per event.
  a->bus.audio.soundbias = 0xC200;
  // Matches the resolution bits of SOUNDBIAS set above: 1024 / 64 = 16 slots. The counters are
  // cleared so that the event starts from a known point.
  a->bus.audio.cycles_per_sample = 64;
  a->bus.audio.cycle_accumulator = 0;
  a->bus.audio.slots_done = 0;
  // Five whole events and 700 cycles of the sixth, which is time for ten full slots of 64 cycles.
  a->advance(1024 * 5 + 700);
  // A sound register write mixes the slots whose time has passed.
  a->bus.write16(0x04000080, 0xFF77);
  // Together these two checks prove that the event is only partly mixed; at either end the test
  // would miss the case it is meant for.
  ASSERT_GT(a->bus.audio.slots_done, 0u);
  ASSERT_LT(a->bus.audio.slots_done, 1024 / a->bus.audio.cycles_per_sample);
  const Bytes state = gba::save_device_state(a->bus, a->ppu);
  auto b = make_machine();
  ASSERT_TRUE(gba::load_device_state(b->bus, b->ppu, state));
  // Only what the rest of the event publishes is compared.
  a->bus.audio.ring_read = a->bus.audio.ring_write;
  // Moving the read index up to the write index drops the samples queued earlier, which only the
  // first machine has produced by running.
  b->bus.audio.ring_read = b->bus.audio.ring_write;
  // The cycles left until the event ends: 324 if 700 have accumulated.
  const std::uint32_t rest = 1024 - a->bus.audio.cycle_accumulator;
  a->advance(rest);
  b->advance(rest);
  // Room for 32 stereo pairs although 16 are expected, so a machine that publishes too many is
  // noticed by the count.
  std::int16_t fa[64] = {}, fb[64] = {};
  const std::uint32_t na = a->bus.audio.drain_stereo_samples(fa, 32);
  const std::uint32_t nb = b->bus.audio.drain_stereo_samples(fb, 32);
  ASSERT_EQ(na, 1024 / a->bus.audio.cycles_per_sample);
  ASSERT_EQ(nb, na);
  bool any = false;
  for (std::uint32_t i = 0; i < 2 * na; ++i) {
    EXPECT_EQ(fb[i], fa[i]) << "sample " << i;
    // Two silent outputs would also be equal, so at least one sample must be nonzero.
    any = any || fa[i] != 0;
  }
  EXPECT_TRUE(any);
}

#ifdef KORVANE_FIXTURES_DIR
// A machine whose sound driver remix is armed may be neither saved nor loaded into. The setting
// comes from the environment, so the body runs through in_child with the variable set to 1.
TEST(AudioState, TheSoundDriverRemixIsRefusedBothWays) {
  korvane::test::in_child("KORVANE_AUDIO_SHADOW", "1", [] {
    std::ifstream in(std::string(KORVANE_FIXTURES_DIR) + "/sound_driver.gba", std::ios::binary);
    ASSERT_TRUE(in.good());
    const Bytes image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    testing::internal::CaptureStderr();
    auto armed = std::make_unique<gba::Machine>();
    armed->load_cartridge(image.data(), image.size());
    // With the clock already emulated, the refusal below cannot be the one for host time.
    armed->bus.rtc.set_emulated_clock(0, 0);
    (void)testing::internal::GetCapturedStderr();
    // If the cartridge did not arm the remix, the refusals below would have nothing to act on.
    ASSERT_TRUE(armed->bus.audio.shadow_armed);
    EXPECT_EQ(save_error(*armed), "audio shadow is not qualified for multiplayer");

    // The state comes from an ordinary machine and is valid, so the refusal has to come from the
    // receiver.
    auto plain = make_machine();
    fill(*plain, kSeed);
    const Bytes state = gba::save_device_state(plain->bus, plain->ppu);
    const std::uint8_t first = armed->bus.ewram[0];
    EXPECT_EQ(load_error(*armed, state), "audio shadow is not qualified for multiplayer");
    // The sound section comes after the memories, which the reader has
    // already stored; the whole load still reports false.
    auto again = std::make_unique<gba::Machine>();
    testing::internal::CaptureStderr();
    again->load_cartridge(image.data(), image.size());
    again->bus.rtc.set_emulated_clock(0, 0);
    (void)testing::internal::GetCapturedStderr();
    EXPECT_FALSE(gba::load_device_state(again->bus, again->ppu, state));
    (void)first;
  });
}
#endif

}  // namespace
