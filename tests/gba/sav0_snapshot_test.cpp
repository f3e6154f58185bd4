// The SAV0 section body: its layout, round trips, the short bodies older
// states leave, and hostile bodies that must neither allocate wildly nor leave
// the save memory able to address outside its arrays.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/snapshot_stream.h"
#include "gba/cartridge/gba_save.h"
#include "gba/memory/gba_bus.h"
#include "save_test_support.h"

namespace {

using korvane::base::SnapshotReader;
using korvane::base::SnapshotWriter;
using korvane::test::kEepromWindow;
using korvane::test::kSaveWindow;

// A body written field by field from the layout, independent of serialize.
// The optional lengths replace the true length of their block.
struct Sav0Body {
  bool eeprom_enabled = false;
  bool dirty = false;
  std::uint64_t eeprom_size = 0;
  std::uint32_t address_bits = 0;
  std::uint32_t address_mask = 0;
  // Written by encode() without a length, so it must keep 8192 bytes whatever eeprom_size says;
  // otherwise all offsets after it are wrong.
  std::vector<std::uint8_t> eeprom_data = std::vector<std::uint8_t>(8192, 0xFF);
  // One byte for each bit received so far, not packed.
  std::vector<std::uint8_t> request;
  // When set, encode() writes this number in place of request.size() but leaves the block as it
  // is, which produces a length that the body contradicts.
  std::optional<std::uint32_t> request_length;
  bool reading = false;
  std::uint32_t read_address = 0;
  std::uint32_t read_position = 0;
  bool flash_enabled = false;
  std::uint64_t flash_size = 0;
  std::uint32_t bank_count = 1;
  std::uint8_t manufacturer = 0xC2;
  std::uint8_t device = 0x09;
  std::uint8_t state = 0;
  bool id_mode = false;
  std::uint8_t bank = 0;
  std::vector<std::uint8_t> flash;
  std::optional<std::uint32_t> flash_length;
  bool sram_enabled = false;
  std::uint64_t sram_size = 0;
  std::vector<std::uint8_t> sram;
  std::optional<std::uint32_t> sram_length;

  // Offsets of the length fields and of the two places a body may end early.
  std::size_t request_length_at() const { return 8210; }
  // 8214 is the position after the request length: 18 bytes of leading fields, 8192 of EEPROM data
  // and 4 for the length. The 9 that follow the bits are the reading flag and two 32-bit fields.
  std::size_t eeprom_end() const { return 8214 + request.size() + 9; }
  // The 18 bytes are the flash flag (1), size (8), bank count (4) and five single-byte fields.
  // Like the other offsets it uses the real block sizes, never a replaced length.
  std::size_t flash_length_at() const { return eeprom_end() + 18; }
  std::size_t flash_end() const { return flash_length_at() + 4 + flash.size(); }
  // Skips the SRAM flag (1) and its 64-bit size (8).
  std::size_t sram_length_at() const { return flash_end() + 9; }

  // The order and widths of these calls are the format being tested. They are spelled out here so
  // that a change made to both serialize and deserialize alike is still noticed; the offsets above
  // have to change along with them.
  std::vector<std::uint8_t> encode() const {
    std::vector<std::uint8_t> out;
    // Writes the low width bytes of v, lowest first.
    auto put = [&out](std::uint64_t v, int width) {
      for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    auto block = [&out](const std::vector<std::uint8_t>& bytes) {
      out.insert(out.end(), bytes.begin(), bytes.end());
    };
    put(eeprom_enabled, 1);
    put(dirty, 1);
    put(eeprom_size, 8);
    put(address_bits, 4);
    put(address_mask, 4);
    block(eeprom_data);
    put(request_length.value_or(static_cast<std::uint32_t>(request.size())), 4);
    block(request);
    put(reading, 1);
    put(read_address, 4);
    put(read_position, 4);
    put(flash_enabled, 1);
    put(flash_size, 8);
    put(bank_count, 4);
    put(manufacturer, 1);
    put(device, 1);
    put(state, 1);
    put(id_mode, 1);
    put(bank, 1);
    put(flash_length.value_or(static_cast<std::uint32_t>(flash.size())), 4);
    block(flash);
    put(sram_enabled, 1);
    put(sram_size, 8);
    put(sram_length.value_or(static_cast<std::uint32_t>(sram.size())), 4);
    block(sram);
    return out;
  }
};

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t salt) {
  std::vector<std::uint8_t> bytes(size);
  // i * 29 alone repeats every 256 bytes. Adding i >> 9 shifts the sequence for each 512-byte
  // stretch, so data restored at a wrong multiple of 256 or from the wrong flash bank does not
  // compare equal throughout. The salt keeps the three memories apart.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 29 + (i >> 9) + salt);
  return bytes;
}

// Every field holds a value of its own, with all three backends on at once.
Sav0Body full_body() {
  Sav0Body b;
  b.eeprom_enabled = true;
  b.dirty = true;
  // 512 bytes are 64 blocks of 8, which take 6 address bits and the mask 63. A combination that
  // does not agree would be refused before the EEPROM data is read.
  b.eeprom_size = 512;
  b.address_bits = 6;
  b.address_mask = 63;
  b.eeprom_data = pattern(8192, 1);
  b.request = {1, 0, 1, 1, 0};
  b.reading = true;
  b.read_address = 0x38;
  b.read_position = 21;
  b.flash_enabled = true;
  b.flash_size = 0x20000;
  b.bank_count = 2;
  b.manufacturer = 0xC2;
  b.device = 0x09;
  b.state = 4;
  b.id_mode = true;
  b.bank = 1;
  b.flash = pattern(0x20000, 2);
  b.sram_enabled = true;
  b.sram_size = 0x8000;
  b.sram = pattern(0x8000, 3);
  return b;
}

std::vector<std::uint8_t> body_of(const gba::GbaSave& save) {
  SnapshotWriter w;
  save.serialize(w);
  return w.take();
}

// A save memory in use, different in every field from full_body().
void configure_other(gba::GbaSave& save) {
  // Sizes that full_body() does not use, so any field the loader skips keeps a value that the
  // comparison rejects.
  save.configure_sram(0x10000);
  save.configure_flash(0x10000);
  save.configure_eeprom(8192);
  save.sram_write(1, 0x11);
  save.flash[2] = 0x22;
  save.eeprom_data[3] = 0x33;
  // Cleared after the writes above, so that a true flag seen later can only come from the loaded
  // body.
  save.dirty = false;
}

// ---------------------------------------------------------------------------
// Sav0Snapshot

TEST(Sav0Snapshot, AHandMadeBodyRestoresEveryFieldAndWritesBackTheSameBytes) {
  const Sav0Body b = full_body();
  const std::vector<std::uint8_t> bytes = b.encode();
  // kSnapshotFixedBytes covers everything but the three blocks with a length: 5 request bits, the
  // flash array and the SRAM array.
  ASSERT_EQ(bytes.size(), gba::GbaSave::kSnapshotFixedBytes + 5 + 0x20000 + 0x8000);

  gba::GbaSave save;
  configure_other(save);
  SnapshotReader r(bytes.data(), bytes.size());
  save.deserialize(r);
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.at_end());

  EXPECT_TRUE(save.eeprom_enabled);
  EXPECT_TRUE(save.dirty);
  EXPECT_EQ(save.eeprom_size, 512u);
  EXPECT_EQ(save.eeprom_address_bits, 6u);
  EXPECT_EQ(save.eeprom_address_mask, 63u);
  EXPECT_TRUE(std::equal(b.eeprom_data.begin(), b.eeprom_data.end(), save.eeprom_data.begin()));
  EXPECT_EQ(save.eeprom_bits, b.request);
  EXPECT_TRUE(save.eeprom_reading);
  EXPECT_EQ(save.eeprom_read_address, 0x38u);
  EXPECT_EQ(save.eeprom_read_position, 21u);
  EXPECT_TRUE(save.flash_enabled);
  EXPECT_EQ(save.flash_size, 0x20000u);
  EXPECT_EQ(save.flash_bank_count, 2u);
  EXPECT_EQ(save.flash_device_id, 0x09);
  EXPECT_EQ(save.flash_state, 4);
  EXPECT_TRUE(save.flash_id_mode);
  EXPECT_EQ(save.flash_bank, 1);
  EXPECT_EQ(save.flash, b.flash);
  EXPECT_TRUE(save.sram_enabled);
  EXPECT_EQ(save.sram_size, 0x8000u);
  EXPECT_EQ(save.sram, b.sram);

  // Also covers what has no check of its own above, such as the manufacturer byte.
  EXPECT_EQ(body_of(save), bytes);
}

TEST(Sav0Snapshot, SaveLoadSaveGivesTheSameBytes) {
  auto bus = korvane::test::save_machine();
  gba::GbaSave& save = bus->save;
  // No SRAM is configured here, so its block is empty and the expected size below has only the
  // request bits and the flash array on top of the fixed part.
  save.configure_flash(0x20000);
  save.configure_eeprom(8192);
  korvane::test::flash_program(*bus, 0x1234, 0x56);
  // Leaves the chip in identification mode, a state that has to survive the round trip.
  korvane::test::flash_command(*bus, 0x90);
  korvane::test::dma_to_eeprom(*bus, korvane::test::eeprom_write_request(14, 7, {1, 2, 3, 4, 5, 6, 7, 8}));
  for (std::uint16_t bit : korvane::test::eeprom_read_request(14, 7)) bus->write16(kEepromWindow, bit);
  // Stops in the middle of a reply, so the read position is 9 when the state is saved.
  for (int i = 0; i < 9; ++i) bus->read16(kEepromWindow);
  for (int i = 0; i < 5; ++i) bus->write16(kEepromWindow, 1);  // a request half received

  const std::vector<std::uint8_t> first = body_of(save);
  EXPECT_EQ(first.size(), gba::GbaSave::kSnapshotFixedBytes + 5 + 0x20000);
  gba::GbaSave restored;
  SnapshotReader r(first.data(), first.size());
  restored.deserialize(r);
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.at_end());
  EXPECT_EQ(body_of(restored), first);
  // In identification mode address 1 returns the device byte, not the stored data.
  EXPECT_EQ(restored.flash_read(1), 0x09);  // still identifying
  // The five bits sent after the read have not ended the reply: both the position and the
  // unfinished request are kept.
  EXPECT_EQ(restored.eeprom_read_position, 9u);
}

TEST(Sav0Snapshot, ABodyEndingAfterTheEepromPartLeavesFlashAndSramAlone) {
  const Sav0Body b = full_body();
  std::vector<std::uint8_t> bytes = b.encode();
  // Cut exactly where the EEPROM part ends, one of the two places where a short body is accepted.
  bytes.resize(b.eeprom_end());

  gba::GbaSave save;
  configure_other(save);
  const std::vector<std::uint8_t> flash_before = save.flash;
  const std::vector<std::uint8_t> sram_before = save.sram;
  SnapshotReader r(bytes.data(), bytes.size());
  save.deserialize(r);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(save.eeprom_size, 512u);
  EXPECT_EQ(save.eeprom_bits, b.request);
  EXPECT_EQ(save.eeprom_read_position, 21u);
  EXPECT_TRUE(save.flash_enabled);
  // 0x10000 is the size from configure_other(), not the 0x20000 that the full body would have
  // brought.
  EXPECT_EQ(save.flash_size, 0x10000u);
  EXPECT_EQ(save.flash_state, 0);
  EXPECT_EQ(save.flash, flash_before);
  EXPECT_EQ(save.sram_size, 0x10000u);
  EXPECT_EQ(save.sram, sram_before);
}

TEST(Sav0Snapshot, ABodyEndingAfterTheFlashArrayLeavesSramAlone) {
  const Sav0Body b = full_body();
  std::vector<std::uint8_t> bytes = b.encode();
  // The second accepted end: flash is complete, and not one byte of the SRAM part follows.
  bytes.resize(b.flash_end());

  gba::GbaSave save;
  configure_other(save);
  const std::vector<std::uint8_t> sram_before = save.sram;
  SnapshotReader r(bytes.data(), bytes.size());
  save.deserialize(r);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(save.flash, b.flash);
  EXPECT_EQ(save.flash_bank, 1);
  EXPECT_EQ(save.sram_size, 0x10000u);
  EXPECT_EQ(save.sram, sram_before);
}

TEST(Sav0Snapshot, ABodyCutAnywhereElseFailsTheReader) {
  const Sav0Body b = full_body();
  const std::vector<std::uint8_t> bytes = b.encode();
  // Around every field boundary of the fixed part and the blocks.
  std::vector<std::size_t> cuts;
  // 18 is where the EEPROM array begins.
  for (std::size_t at : {std::size_t{0}, std::size_t{18}, b.request_length_at(), b.eeprom_end(),
                         b.flash_length_at(), b.flash_end(), b.sram_length_at(), bytes.size()}) {
    for (std::size_t d = 0; d < 24; ++d) {
      // Takes the lengths from 12 below each boundary to 11 above it. The first condition keeps
      // the unsigned subtraction from wrapping near 0, and the second leaves out the complete
      // body, which would load. Repeated lengths do no harm.
      if (at + d >= 12 && at + d - 12 < bytes.size()) cuts.push_back(at + d - 12);
    }
  }
  for (std::size_t cut : cuts) {
    SCOPED_TRACE(cut);
    gba::GbaSave save;
    configure_other(save);
    SnapshotReader r(bytes.data(), cut);
    save.deserialize(r);
    // Exactly these two lengths pass. One byte more or less is an error, not a shorter accepted
    // form.
    const bool allowed_end = cut == b.eeprom_end() || cut == b.flash_end();
    EXPECT_EQ(r.ok, allowed_end);
  }
}

TEST(Sav0Snapshot, ShortBlocksFollowTheReaderRules) {
  const Sav0Body b = full_body();
  const std::vector<std::uint8_t> bytes = b.encode();

  // EEPROM bytes only partly there: all zero, nothing of them consumed.
  {
    gba::GbaSave save;
    configure_other(save);
    // All 18 leading bytes but only 100 of the 8192 EEPROM bytes. The 100 still remaining show
    // that the reader did not move into a block it could not complete.
    SnapshotReader r(bytes.data(), 18 + 100);
    save.deserialize(r);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.remaining(), 100u);
    for (std::uint8_t byte : save.eeprom_data) ASSERT_EQ(byte, 0);
  }
  // The bit-buffer length itself missing: the buffer is emptied.
  {
    gba::GbaSave save;
    configure_other(save);
    // Filled first, so that the empty buffer below is the work of the load.
    save.eeprom_bits = {1, 1, 0};
    SnapshotReader r(bytes.data(), b.request_length_at() + 2);
    save.deserialize(r);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(save.eeprom_bits.empty());
  }
  // A length the body cannot supply: the vector stays as it was and none of
  // its bytes are consumed.
  {
    gba::GbaSave save;
    configure_other(save);
    const std::vector<std::uint8_t> sram_before = save.sram;
    // The length field promises 0x8000 bytes and 100 follow.
    const std::size_t cut = b.sram_length_at() + 4 + 100;
    SnapshotReader r(bytes.data(), cut);
    save.deserialize(r);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.remaining(), 100u);
    EXPECT_EQ(save.sram, sram_before);
    // Parts read before the failure stay loaded. A failed load is not rolled back, so a caller has
    // to look at r.ok and not rely on the old state.
    EXPECT_EQ(save.flash, b.flash);
  }
}

// ---------------------------------------------------------------------------
// Sav0Hostile

struct Hostile {
  const char* name;
  Sav0Body body;
  // Where reading stops: nothing past this offset is consumed.
  std::size_t stops_at;
};

std::vector<Hostile> hostile_bodies() {
  std::vector<Hostile> out;
  // change edits a good body and stop then returns the offset where reading must end. stop has to
  // run after change, because the offsets depend on the block sizes that change may alter.
  auto add = [&out](const char* name, auto change, auto stop) {
    Sav0Body b;
    b.eeprom_enabled = true;
    // 8192 bytes are 1024 blocks of 8, so mask 1023 agrees with the size although an address is
    // sent as 14 bits.
    b.eeprom_size = 8192;
    b.address_bits = 14;
    b.address_mask = 1023;
    b.sram_enabled = true;
    b.sram_size = 0x8000;
    b.sram = std::vector<std::uint8_t>(0x8000, 0x5A);
    change(b);
    out.push_back({name, b, stop(b)});
  };
  add(
      "bit buffer of 0xFFFFFFFF bits", [](Sav0Body& b) { b.request_length = 0xFFFFFFFF; },
      [](const Sav0Body& b) { return b.request_length_at() + 4; });
  // The longest request has 2 + 14 + 64 + 1 = 81 bits. All 82 bytes are really there, so the limit
  // has to refuse them and not a shortage of data.
  add(
      "bit buffer longer than any request", [](Sav0Body& b) { b.request = std::vector<std::uint8_t>(82, 1); },
      [](const Sav0Body& b) { return b.request_length_at() + 4; });
  add(
      "flash array of 0xFFFFFFFF bytes", [](Sav0Body& b) { b.flash_length = 0xFFFFFFFF; },
      [](const Sav0Body& b) { return b.flash_length_at() + 4; });
  // The array's own length is truthful here, but it does not match the size given for an enabled
  // chip. Accepting it would let positions up to 0xFFFF index 16 bytes.
  add(
      "enabled flash with a 16-byte array",
      [](Sav0Body& b) {
        b.flash_enabled = true;
        b.flash_size = 0x10000;
        b.flash = std::vector<std::uint8_t>(16, 0);
      },
      [](const Sav0Body& b) { return b.flash_length_at() + 4; });
  add(
      "sram array of 0xFFFFFFFF bytes", [](Sav0Body& b) { b.sram_length = 0xFFFFFFFF; },
      [](const Sav0Body& b) { return b.sram_length_at() + 4; });
  add(
      "sram size 65536 with a 16-byte array",
      [](Sav0Body& b) {
        b.sram_size = 0x10000;
        b.sram = std::vector<std::uint8_t>(16, 0x5A);
      },
      [](const Sav0Body& b) { return b.sram_length_at() + 4; });
  // Size and array agree with each other, yet an enabled memory without any bytes is refused.
  add(
      "enabled sram of size 0",
      [](Sav0Body& b) {
        b.sram_size = 0;
        b.sram.clear();
      },
      [](const Sav0Body& b) { return b.sram_length_at() + 4; });
  // Refused after the mask at offset 18, before any EEPROM data is consumed.
  add(
      "eeprom size 0x100000 with 14 address bits", [](Sav0Body& b) { b.eeprom_size = 0x100000; },
      [](const Sav0Body&) { return std::size_t{18}; });
  add(
      "address width 40",
      [](Sav0Body& b) {
        b.address_bits = 40;
        b.address_mask = 0xFFFFFFFF;
      },
      [](const Sav0Body&) { return std::size_t{18}; });
  return out;
}

// Every offset of the Flash banks byte by byte, then the whole window in
// strides, in every width; then 100,000 EEPROM bits, written and read.
void hammer(gba::GbaBus& bus, std::uint32_t seed) {
  // Asserts nothing: an access outside an array shows only as a crash or under a memory checker.
  // Writing the low address byte everywhere also passes through the addresses of the flash
  // commands.
  for (std::uint32_t offset = 0; offset < 0x20000; ++offset) {
    bus.write8(kSaveWindow + offset, static_cast<std::uint8_t>(offset));
    (void)bus.read8(kSaveWindow + offset);
  }
  // The stride 0x3F1 is odd, so the addresses run through every alignment for the 16-bit and
  // 32-bit accesses.
  for (std::uint64_t address = kSaveWindow; address < 0x10000000; address += 0x3F1) {
    const auto a = static_cast<std::uint32_t>(address);
    bus.write16(a, static_cast<std::uint16_t>(a));
    bus.write32(a, a);
    (void)bus.read16(a);
    (void)bus.read32(a);
  }
  (void)bus.read32(0x0FFFFFFF);
  // The last address of the window, where a 32-bit access is unaligned and would run over the end
  // if it were not brought back.
  bus.write32(0x0FFFFFFF, 1);

  // The same seed gives the same bits, so a failing run can be repeated from the printed number.
  std::mt19937 rng(seed);
  for (int i = 0; i < 100000; ++i) {
    bus.write16(kEepromWindow, static_cast<std::uint16_t>(rng()));
    (void)bus.read16(kEepromWindow);
  }
}

TEST(Sav0Hostile, BodiesFailAtOnceWithoutGrowingAnyVector) {
  for (const Hostile& h : hostile_bodies()) {
    SCOPED_TRACE(h.name);
    const std::vector<std::uint8_t> bytes = h.body.encode();
    auto bus = korvane::test::save_machine();
    gba::GbaSave& save = bus->save;
    save.configure_sram(0x8000);
    // Smaller than the 8192 bytes in the bodies, so the checks below have to hold both when the
    // EEPROM fields were loaded and when they were refused.
    save.configure_eeprom(512);
    save.eeprom_bits = {1, 1};
    // Capacities are compared, not sizes: a vector that grew for a false length and shrank again
    // would keep its larger capacity.
    const std::size_t bits_capacity = save.eeprom_bits.capacity();
    const std::size_t flash_capacity = save.flash.capacity();
    const std::size_t sram_capacity = save.sram.capacity();

    SnapshotReader r(bytes.data(), bytes.size());
    save.deserialize(r);
    EXPECT_FALSE(r.ok);
    // Reading stops right after the field that gives the body away; the block behind it is not
    // skipped.
    EXPECT_EQ(r.remaining(), bytes.size() - h.stops_at);
    EXPECT_EQ(save.eeprom_bits.capacity(), bits_capacity);
    EXPECT_EQ(save.flash.capacity(), flash_capacity);
    EXPECT_EQ(save.sram.capacity(), sram_capacity);
    // The backend that the body could not describe is as it was.
    EXPECT_EQ(save.sram.size(), 0x8000u);
    EXPECT_LE(save.eeprom_size, 8192u);
    // Whichever part failed, the width is one of the two real ones, so later requests can still be
    // decoded.
    EXPECT_TRUE(save.eeprom_address_bits == 6 || save.eeprom_address_bits == 14);

    const std::uint32_t seed = 0x5A70 + static_cast<std::uint32_t>(bytes.size());
    std::printf("seed %u\n", seed);
    // A failed load has to leave a machine that can still be used, so the memories are exercised
    // after each body.
    hammer(*bus, seed);
  }
}

// Whatever values a state holds, no access leaves the arrays: SRAM is
// indexed by its own length, EEPROM bytes are checked against 8 KiB as well
// as the size, Flash positions against the array.
TEST(Sav0Hostile, SizesThatDisagreeWithTheArraysNeverReachOutsideThem) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*set)(gba::GbaSave&);
  };
  // The fields are set directly, past the checks of configure and deserialize, so the access
  // functions have to cope on their own.
  const Case cases[] = {
      {"sram size 0 over a 16-byte array",
       [](gba::GbaSave& s) {
         s.sram_enabled = true;
         s.sram_size = 0;
         s.sram.assign(16, 0);
       }},
      {"sram size 65536 over an empty array",
       [](gba::GbaSave& s) {
         s.sram_enabled = true;
         s.sram_size = 0x10000;
         s.sram.clear();
       }},
      {"flash of 16 bytes on bank 7 of many",
       [](gba::GbaSave& s) {
         s.flash_enabled = true;
         s.flash_size = 0x20000;
         // This count times 64 KiB does not fit in 32 bits, and bank 7 would begin at 0x70000, far
         // beyond the 16 bytes present.
         s.flash_bank_count = 0x80000000u;
         s.flash_bank = 7;
         s.flash.assign(16, 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bus = korvane::test::save_machine();
    c.set(bus->save);
    // Applied to every row: a size beyond the 8192-byte array, a width that 32 bits cannot hold
    // and a full mask, with a read already past the end of a normal reply.
    bus->save.eeprom_enabled = true;
    bus->save.eeprom_size = 0x100000;
    bus->save.eeprom_address_bits = 40;
    bus->save.eeprom_address_mask = 0xFFFFFFFF;
    bus->save.eeprom_read_position = 1000;
    bus->save.eeprom_reading = true;
    // More bits than the longest request of 81, so the code that collects a request meets a buffer
    // that is already too full.
    bus->save.eeprom_bits.assign(200, 1);

    const std::uint32_t seed = 0xB17;
    std::printf("seed %u\n", seed);
    hammer(*bus, seed);
    // Erases and a bank change with all bits set run after the random traffic, since they touch
    // whole ranges and not single bytes.
    korvane::test::flash_erase(*bus, 0x5555, 0x30);
    korvane::test::flash_select_bank(*bus, 0xFF);
    korvane::test::flash_erase(*bus, 0x1234, 0x30);
    // Neither part matches a 40-bit address, and the file is at most 8 KiB.
    EXPECT_FALSE(bus->save.eeprom_observe_request_length(81));
    // 81 bits is a write with a 14-bit address, and 9 is a read with a 6-bit one (2 + 6 + 1).
    // Either would normally tell the two sizes apart.
    EXPECT_FALSE(bus->save.eeprom_observe_request_length(9));
    EXPECT_EQ(bus->save.eeprom_bytes().size(), 8192u);
  }
}

}  // namespace
