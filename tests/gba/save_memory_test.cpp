// Cartridge save memory driven as a game drives it: SRAM and Flash through the
// save window, EEPROM through bit streams on page 0x0D, and the battery-save
// bytes the persistence layer reads and loads.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "bus_test_support.h"
#include "gba/cartridge/gba_save.h"
#include "gba/memory/gba_bus.h"
#include "save_test_support.h"

namespace {

using korvane::test::dma_from_eeprom;
using korvane::test::dma_to_eeprom;
using korvane::test::eeprom_answer_bytes;
using korvane::test::eeprom_read_request;
using korvane::test::eeprom_write_request;
using korvane::test::flash_command;
using korvane::test::flash_erase;
using korvane::test::flash_program;
using korvane::test::flash_select_bank;
using korvane::test::kEepromReadBits;
using korvane::test::kEepromWindow;
using korvane::test::kSaveWindow;
using korvane::test::save_machine;
using korvane::test::StderrCapture;

// Bytes that follow from their position and are never 0xFF, so an erased,
// shifted or unloaded byte shows.
std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t salt = 0) {
  // The remainder by 0xFF lies in 0..254, which keeps 0xFF out. The i >> 8 term makes blocks 256
  // bytes apart differ: with salt 0, index 0 gives 0 and index 256 gives 3329 % 255 = 14. The two
  // 64 KiB flash banks also differ by 14 (mod 255), so a read from the wrong bank is noticed. A
  // different salt changes the byte at every position.
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<std::uint8_t>((i * 13 + (i >> 8) + salt) % 0xFF);
  return bytes;
}

// A count of 0 returns true without touching the pointer. Callers rely on that when an image fills
// the whole chip and no erased tail is left to check.
bool all_ff(const std::uint8_t* bytes, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    if (bytes[i] != 0xFF) return false;
  return true;
}

// ---------------------------------------------------------------------------
// SRAM

TEST(SaveSram, ConfigureTakesOnlyTheTwoChipSizesAndStartsErased) {
  struct Case {
    std::uint64_t asked;
    std::uint64_t given;
  };
  // Sizes that are neither 0x8000 nor 0x10000 settle at 0x8000, whether too small (1000), zero, or
  // too large (0x20000).
  for (const Case c : {Case{1000, 0x8000}, Case{0x8000, 0x8000}, Case{0x10000, 0x10000}, Case{0, 0x8000},
                       Case{0x20000, 0x8000}}) {
    SCOPED_TRACE(c.asked);
    gba::GbaSave save;
    // Start from a used 64 KiB chip, so the second configure has a written byte to erase, a dirty
    // flag to clear and possibly a size to shrink.
    save.configure_sram(0x10000);
    save.sram_write(3, 0x12);
    ASSERT_TRUE(save.dirty);
    save.configure_sram(c.asked);
    EXPECT_TRUE(save.sram_enabled);
    EXPECT_EQ(save.sram_size, c.given);
    ASSERT_EQ(save.sram.size(), c.given);
    EXPECT_TRUE(all_ff(save.sram.data(), save.sram.size()));
    EXPECT_FALSE(save.dirty);
    EXPECT_EQ(save.change_count, 1u);  // never reset by configuring
  }
}

TEST(SaveSram, ImageRepeatsThroughTheWindowWithAByteWideBus) {
  auto bus = save_machine();
  bus->save.configure_sram(0x8000);

  bus->write8(kSaveWindow + 0x8005, 0x5A);  // past 32 KiB: lands at 5
  EXPECT_EQ(bus->save.sram[5], 0x5A);
  // Offset 0x10 is word aligned, so lane 0 supplies the low byte, 0x44. The other three bytes are
  // lost instead of spreading to 0x11 and beyond.
  bus->write32(kSaveWindow + 0x10, 0x11223344);  // only the addressed lane's byte arrives
  EXPECT_EQ(bus->save.sram[0x10], 0x44);
  EXPECT_EQ(bus->save.sram[0x11], 0xFF);
  bus->write16(0x0FFFFFFF, 0xBBCC);  // the window's last byte mirrors 0x7FFF; odd: the high lane
  EXPECT_EQ(bus->save.sram[0x7FFF], 0xBB);

  EXPECT_EQ(bus->read8(kSaveWindow + 5), 0x5Au);
  // 0x18005 & 0x7FFF is 5, so this reaches the 0x5A written above. A halfword read fetches one
  // byte and repeats it in both halves, which is why the neighbour at 6 does not appear.
  EXPECT_EQ(bus->read16(kSaveWindow + 0x18005), 0x5A5Au);
  // Mirrors offset 0x10, and the single byte 0x44 fills all four lanes.
  EXPECT_EQ(bus->read32(0x0F000010), 0x44444444u);
  EXPECT_EQ(bus->unmapped, 0u);
}

TEST(SaveSram, OnlyBytesThatChangeCountAsChanges) {
  gba::GbaSave save;
  save.configure_sram(0x8000);
  save.sram_write(7, 0xFF);  // erased already
  EXPECT_EQ(save.change_count, 0u);
  EXPECT_FALSE(save.dirty);
  save.sram_write(7, 0x01);
  save.sram_write(7, 0x01);
  // 7 + 0x8000 mirrors to 7 and replaces 0x01 with 0x02, a real change. With the repeated 0x01
  // ignored, the count ends at 2.
  save.sram_write(7 + 0x8000, 0x02);
  EXPECT_EQ(save.change_count, 2u);
  EXPECT_TRUE(save.dirty);
}

TEST(SaveSram, ADisabledSramReadsFFAndKeepsNothing) {
  // Nothing is configured, so the SRAM vector is empty, and both calls must return before indexing
  // it.
  gba::GbaSave save;
  EXPECT_EQ(save.sram_read(0), 0xFF);
  save.sram_write(0, 1);
  EXPECT_TRUE(save.sram.empty());
  EXPECT_EQ(save.change_count, 0u);
}

// ---------------------------------------------------------------------------
// Flash

TEST(SaveFlash, IdentificationShowsManufacturerAndDeviceUntilReset) {
  struct Case {
    std::uint64_t size;
    std::uint8_t device;
  };
  // The device byte depends on the size: 0x1C for the 64 KiB chip and 0x09 for the 128 KiB one.
  // The manufacturer byte is the same for both.
  for (const Case c : {Case{0x10000, 0x1C}, Case{0x20000, 0x09}}) {
    SCOPED_TRACE(c.size);
    auto bus = save_machine();
    bus->save.configure_flash(c.size);
    // The pattern starts 0, 13, 26, so none of the first three array bytes can be mistaken for an
    // identification answer.
    const std::vector<std::uint8_t> image = pattern(c.size);
    ASSERT_TRUE(bus->save.load_flash_bytes(image.data(), image.size()));

    flash_command(*bus, 0x90);
    EXPECT_EQ(bus->read8(kSaveWindow + 0), 0xC2u);
    EXPECT_EQ(bus->read8(kSaveWindow + 1), c.device);
    EXPECT_EQ(bus->read8(kSaveWindow + 2), 0xFFu);
    EXPECT_EQ(bus->read8(kSaveWindow + 0x10001), c.device);  // only the low 16 bits select
    // The byte-wide bus repeats the manufacturer byte. The device byte at offset 1 does not fill
    // the upper half.
    EXPECT_EQ(bus->read16(kSaveWindow), 0xC2C2u);

    // Reset needs neither the unlock writes nor a particular address. Afterwards the same offsets
    // show the array again.
    bus->write8(kSaveWindow + 0x4321, 0xF0);
    EXPECT_EQ(bus->read8(kSaveWindow + 1), image[1]);
    EXPECT_EQ(bus->read8(kSaveWindow + 2), image[2]);
  }
}

TEST(SaveFlash, CommandSequencesLeadThroughTheStates) {
  struct Write {
    std::uint32_t offset;
    std::uint8_t value;
  };
  struct Case {
    const char* name;
    std::vector<Write> writes;
    // Expected flash_state after the last write: 0 is ready, 1 and 2 follow the two unlock writes,
    // 3 follows the erase prefix, 4 and 5 follow the second unlock pair, 6 waits for the byte to
    // program and 7 for the bank number.
    std::uint8_t state;
    bool id_mode;
  };
  const Write unlock1{0x5555, 0xAA};
  const Write unlock2{0x2AAA, 0x55};
  // Each row starts from a fresh chip. A write that does not fit the current state drops the
  // sequence back to 0 and is not kept as the start of a new one: after unlock1, writing 0x54
  // instead of 0x55 gives 0. Identification is a flag apart from the state, so a new unlock pair
  // reaches state 2 with id_mode still true.
  const std::vector<Case> cases = {
      {"first unlock", {unlock1}, 1, false},
      {"first unlock at the wrong address", {{0x5556, 0xAA}}, 0, false},
      {"second unlock", {unlock1, unlock2}, 2, false},
      {"wrong second unlock", {unlock1, {0x2AAA, 0x54}}, 0, false},
      {"erase prefix", {unlock1, unlock2, {0x5555, 0x80}}, 3, false},
      {"identify", {unlock1, unlock2, {0x5555, 0x90}}, 0, true},
      {"identify at the wrong address", {unlock1, unlock2, {0x1234, 0x90}}, 0, false},
      {"unknown command", {unlock1, unlock2, {0x5555, 0x77}}, 0, false},
      {"program", {unlock1, unlock2, {0x5555, 0xA0}}, 6, false},
      {"bank select", {unlock1, unlock2, {0x5555, 0xB0}}, 7, false},
      {"erase unlock", {unlock1, unlock2, {0x5555, 0x80}, unlock1}, 4, false},
      {"erase command expected", {unlock1, unlock2, {0x5555, 0x80}, unlock1, unlock2}, 5, false},
      {"erase prefix then a stray write", {unlock1, unlock2, {0x5555, 0x80}, {0x5555, 0x55}}, 0, false},
      {"reset while a command is expected", {unlock1, unlock2, {0x0042, 0xF0}}, 0, false},
      {"reset ends identification", {unlock1, unlock2, {0x5555, 0x90}, {0x0042, 0xF0}}, 0, false},
      {"commands still work while identifying",
       {unlock1, unlock2, {0x5555, 0x90}, unlock1, unlock2},
       2,
       true},
      {"reset in the erase sequence", {unlock1, unlock2, {0x5555, 0x80}, unlock1, {0x2AAA, 0xF0}}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bus = save_machine();
    bus->save.configure_flash(0x20000);
    for (const Write& w : c.writes) bus->write8(kSaveWindow + w.offset, w.value);
    EXPECT_EQ(bus->save.flash_state, c.state);
    EXPECT_EQ(bus->save.flash_id_mode, c.id_mode);
    // No row completes a program or an erase. The rows that reach state 5 or 6 stop one write
    // short, so the array must still be erased.
    EXPECT_TRUE(all_ff(bus->save.flash.data(), bus->save.flash.size()));
  }
}

TEST(SaveFlash, ProgramReplacesTheByteEvenWhenItIsTheResetValue) {
  auto bus = save_machine();
  bus->save.configure_flash(0x10000);

  flash_program(*bus, 0x0100, 0x12);
  EXPECT_EQ(bus->read8(kSaveWindow + 0x0100), 0x12u);  // no busy time
  EXPECT_EQ(bus->save.change_count, 1u);
  EXPECT_TRUE(bus->save.dirty);

  // 0xF0 as the data byte is programmed, and it replaces rather than ANDs
  // (0x12 & 0xF0 would be 0x10).
  flash_program(*bus, 0x0100, 0xF0);
  EXPECT_EQ(bus->read8(kSaveWindow + 0x0100), 0xF0u);
  // The data byte ends the command even when it is 0xF0. In state 6 it is data, not a reset.
  EXPECT_EQ(bus->save.flash_state, 0);
  EXPECT_EQ(bus->save.change_count, 2u);

  flash_program(*bus, 0x0100, 0xF0);   // same byte: no change
  flash_program(*bus, 0x10101, 0x33);  // only the low 16 bits address
  EXPECT_EQ(bus->save.flash[0x0101], 0x33);
  // Four programs have run, but the repeated 0xF0 changed nothing, so the count is 3.
  EXPECT_EQ(bus->save.change_count, 3u);
}

TEST(SaveFlash, NewChipReadsFfAndWideStoresProgramTheAddressedLane) {
  auto bus = save_machine();
  bus->save.configure_flash(0x10000);
  EXPECT_EQ(bus->read32(kSaveWindow + 0x1234), 0xFFFFFFFFu);

  // The command leaves the chip waiting for one data byte, and the next store supplies it whatever
  // its width. The command has to be sent again before the second store.
  flash_command(*bus, 0xA0);
  bus->write16(kSaveWindow + 0x0101, 0x3456);  // odd: the high byte
  flash_command(*bus, 0xA0);
  // 0x0202 & 3 is 2, so bits 16 to 23 of the word, 0x22, are programmed. The byte at 0x0203 stays
  // erased because one store programs one byte.
  bus->write32(kSaveWindow + 0x0202, 0x11223344);  // lane 2
  EXPECT_EQ(bus->save.flash[0x0101], 0x34);
  EXPECT_EQ(bus->save.flash[0x0202], 0x22);
  EXPECT_EQ(bus->save.flash[0x0203], 0xFF);
}

TEST(SaveFlash, ProgrammingWhileIdentifyingLandsInTheArray) {
  auto bus = save_machine();
  bus->save.configure_flash(0x20000);
  flash_command(*bus, 0x90);
  flash_program(*bus, 0x0001, 0x44);
  // The program command worked but did not clear the identification flag, so offset 1 still shows
  // the device byte. The 0x44 becomes visible after the reset below.
  EXPECT_EQ(bus->read8(kSaveWindow + 1), 0x09u);  // still identifying
  bus->write8(kSaveWindow, 0xF0);
  EXPECT_EQ(bus->read8(kSaveWindow + 1), 0x44u);
}

TEST(SaveFlash, SectorEraseClearsOneSectorOfTheSelectedBankAndCountsOnce) {
  auto bus = save_machine();
  bus->save.configure_flash(0x20000);
  const std::vector<std::uint8_t> image = pattern(0x20000, 1);
  ASSERT_TRUE(bus->save.load_flash_bytes(image.data(), image.size()));

  flash_select_bank(*bus, 1);
  // The sector is 4 KiB and is chosen by the top four bits of the offset: 0x1234 falls in
  // 0x1000..0x1FFF. With bank 1 selected that is 0x11000..0x11FFF in the array.
  flash_erase(*bus, 0x1234, 0x30);
  // Neither loading the image nor selecting the bank counted. The erase adds one change however
  // many bytes it clears.
  EXPECT_EQ(bus->save.change_count, 1u);
  EXPECT_TRUE(bus->save.dirty);
  const std::vector<std::uint8_t>& flash = bus->save.flash;
  EXPECT_TRUE(all_ff(flash.data() + 0x11000, 0x1000));
  // The bytes just before and just after the sector show that the erase stops exactly at both
  // edges.
  EXPECT_EQ(flash[0x10FFF], image[0x10FFF]);
  EXPECT_EQ(flash[0x12000], image[0x12000]);
  EXPECT_EQ(flash[0x01000], image[0x01000]);  // bank 0 untouched
  EXPECT_EQ(bus->read8(kSaveWindow + 0x1000), 0xFFu);
  EXPECT_EQ(bus->read8(kSaveWindow + 0x0FFF), image[0x10FFF]);

  // Unlike programming, an erase counts without comparing old and new bytes.
  flash_erase(*bus, 0x1000, 0x30);  // already erased, still a change
  EXPECT_EQ(bus->save.change_count, 2u);
}

TEST(SaveFlash, ChipEraseClearsBothBanksAndCountsOnce) {
  auto bus = save_machine();
  bus->save.configure_flash(0x20000);
  const std::vector<std::uint8_t> image = pattern(0x20000);
  ASSERT_TRUE(bus->save.load_flash_bytes(image.data(), image.size()));
  // Bank 0 is still selected here, yet all 0x20000 bytes are cleared, so a chip erase does not
  // depend on the bank.
  flash_erase(*bus, 0x5555, 0x10);
  EXPECT_TRUE(all_ff(bus->save.flash.data(), bus->save.flash.size()));
  EXPECT_EQ(bus->save.change_count, 1u);
  EXPECT_EQ(bus->save.flash_state, 0);
}

TEST(SaveFlash, BankSelectMasksWithTheBankCount) {
  struct Case {
    std::uint64_t size;
    std::uint8_t value;
    std::uint8_t bank;
  };
  // The bank is the written value masked with the bank count less one. For two banks 3 & 1 = 1, 2
  // & 1 = 0 and 0xFF & 1 = 1. With a single bank the mask is 0, so the result is bank 0.
  for (const Case c : {Case{0x20000, 3, 1}, Case{0x20000, 2, 0}, Case{0x20000, 0xFF, 1}, Case{0x10000, 3, 0},
                       Case{0x10000, 1, 0}}) {
    // The conversion to int prints the bank value as a number. Streamed as it is, a uint8_t would
    // come out as a character.
    SCOPED_TRACE(testing::Message() << c.size << " " << int{c.value});
    auto bus = save_machine();
    bus->save.configure_flash(c.size);
    const std::vector<std::uint8_t> image = pattern(c.size, 7);
    ASSERT_TRUE(bus->save.load_flash_bytes(image.data(), image.size()));
    flash_select_bank(*bus, c.value);
    EXPECT_EQ(bus->save.flash_bank, c.bank);
    EXPECT_EQ(bus->save.flash_state, 0);
    // With salt 7 the byte at 0x0123 is 221 in bank 0 and 235 in bank 1, so this read tells which
    // bank is really mapped.
    EXPECT_EQ(bus->read8(kSaveWindow + 0x0123), image[c.bank * 0x10000u + 0x0123]);
  }
}

// ---------------------------------------------------------------------------
// EEPROM

TEST(SaveEeprom, ConfigureSettlesSizeAndAddressWidth) {
  struct Case {
    std::uint64_t asked;
    std::uint64_t size;
    std::uint32_t bits;
    std::uint32_t mask;
  };
  // The mask is the number of 8-byte blocks less one: 512 / 8 - 1 = 63 and 8192 / 8 - 1 = 1023.
  // Addresses take 6 bits up to 512 bytes and 14 above, so 1024 already has the long form. Both 0
  // and 9000 settle at 8192.
  for (const Case c : {Case{0, 8192, 14, 1023}, Case{512, 512, 6, 63}, Case{8192, 8192, 14, 1023},
                       Case{9000, 8192, 14, 1023}, Case{256, 256, 6, 31}, Case{1024, 1024, 14, 127}}) {
    SCOPED_TRACE(c.asked);
    gba::GbaSave save;
    save.configure_eeprom(8192);
    // Leave a written byte, a half-sent request, a running read and the dirty flag behind, so each
    // reset checked below has something to undo.
    save.eeprom_data[9] = 0;
    save.eeprom_bits = {1, 1};
    save.eeprom_reading = true;
    save.eeprom_read_position = 5;
    save.dirty = true;
    save.configure_eeprom(c.asked);
    EXPECT_TRUE(save.eeprom_enabled);
    EXPECT_EQ(save.eeprom_size, c.size);
    EXPECT_EQ(save.eeprom_address_bits, c.bits);
    EXPECT_EQ(save.eeprom_address_mask, c.mask);
    EXPECT_TRUE(all_ff(save.eeprom_data.data(), save.eeprom_data.size()));
    EXPECT_TRUE(save.eeprom_bits.empty());
    EXPECT_FALSE(save.eeprom_reading);
    EXPECT_EQ(save.eeprom_read_position, 0u);
    EXPECT_FALSE(save.dirty);
  }
}

TEST(SaveEeprom, ReadRequestClockedBitByBitAnswersFourZerosThenTheBlock) {
  auto bus = save_machine();
  bus->save.configure_eeprom(512);
  const std::vector<std::uint8_t> image = pattern(512);
  ASSERT_TRUE(bus->save.load_eeprom_bytes(image.data(), image.size()));

  EXPECT_EQ(bus->read16(kEepromWindow), 1u);  // idle
  // The request is nine bits: 1, 1, six address bits and a closing bit. Block 2 starts at byte 2 *
  // 8 = 16.
  for (std::uint16_t bit : eeprom_read_request(6, 2)) bus->write16(kEepromWindow, bit);
  std::vector<std::uint16_t> answer;
  // The offset moves on by a halfword each time, yet the bits arrive in order: the chip's own
  // position decides which bit comes next, not the address read.
  for (std::uint32_t i = 0; i < kEepromReadBits; ++i) answer.push_back(bus->read16(kEepromWindow + 2 * i));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(answer[i], 0u) << i;
  const std::array<std::uint8_t, 8> bytes = eeprom_answer_bytes(answer);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(bytes[i], image[16 + i]) << i;
  EXPECT_EQ(bus->read16(kEepromWindow), 1u);  // the 69th read
  EXPECT_EQ(bus->read32(kEepromWindow), 1u);
  EXPECT_EQ(bus->unmapped, 0u);
}

TEST(SaveEeprom, OnlyBitZeroOfAWriteCountsAndReadsZeroExtend) {
  auto bus = save_machine();
  bus->save.configure_eeprom(512);
  // 0x80 makes the first data bit 1 and the next one 0, so the reads below can tell the start of
  // the data from the four leading zeros and from the idle 1.
  bus->save.eeprom_data[0] = 0x80;
  // 0xFFFE and 0x0002 carry a 0 in bit 0, 0x0003 a 1.
  for (std::uint16_t v : {0x0003, 0x0003, 0xFFFE, 0x0002, 0x0002, 0xFFFE, 0x0002, 0xFFFE, 0xFFFF})
    bus->write16(kEepromWindow + 0x100, v);
  // The nine values carry the bits 1, 1, 0, 0, 0, 0, 0, 0, 1: a read of block 0. The closing bit
  // is 1 here and the request is still accepted.
  EXPECT_TRUE(bus->save.eeprom_reading);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(bus->read32(kEepromWindow), 0u);
  EXPECT_EQ(bus->read32(kEepromWindow), 1u);  // bit 7 of byte 0
  // A byte read also takes one bit from the stream: bit 6 of 0x80, which is 0.
  EXPECT_EQ(bus->read8(kEepromWindow), 0u);
}

TEST(SaveEeprom, WriteThenReadByDmaRoundTripsABlockInTransmissionOrder) {
  auto bus = save_machine();
  bus->save.configure_eeprom(8192);
  const std::array<std::uint8_t, 8> data = {0x01, 0x23, 0x45, 0x67, 0xFF, 0xAB, 0xCD, 0xEF};

  // 81 units make up this request: 2 command bits, 14 address bits, 64 data bits and a closing
  // bit. Block 1000 starts at byte 8000.
  dma_to_eeprom(*bus, eeprom_write_request(14, 1000, data));
  EXPECT_EQ(bus->save.change_count, 7u);  // 0xFF was there already
  EXPECT_TRUE(bus->save.dirty);
  EXPECT_TRUE(bus->save.eeprom_bits.empty());
  EXPECT_EQ(bus->read16(kEepromWindow), 1u);  // ready at once

  const std::vector<std::uint8_t> file = bus->save.eeprom_bytes();
  ASSERT_EQ(file.size(), 8192u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(file[8000 + i], data[i]) << i;

  dma_to_eeprom(*bus, eeprom_read_request(14, 1000));
  const std::vector<std::uint16_t> answer = dma_from_eeprom(*bus);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(answer[i], 0u);
  EXPECT_EQ(eeprom_answer_bytes(answer), data);
  // Fetching the whole 68-bit answer ends the read by itself, with no closing write.
  EXPECT_FALSE(bus->save.eeprom_reading);

  // An address above the mask wraps: block 1024 + 3 is block 3.
  dma_to_eeprom(*bus, eeprom_write_request(14, 1027, data));
  EXPECT_EQ(bus->save.eeprom_data[24], 0x01);
}

TEST(SaveEeprom, ARequestStartingWithZeroIsDroppedAndCancelsARead) {
  auto bus = save_machine();
  bus->save.configure_eeprom(512);
  // With a zero byte here, a read that was still running would answer 0 at the end of the test, so
  // the final 1 proves that it was cancelled.
  bus->save.eeprom_data[0] = 0x00;
  for (std::uint16_t bit : eeprom_read_request(6, 0)) bus->write16(kEepromWindow, bit);
  for (int i = 0; i < 10; ++i) bus->read16(kEepromWindow);
  ASSERT_TRUE(bus->save.eeprom_reading);

  bus->write16(kEepromWindow, 0);
  EXPECT_TRUE(bus->save.eeprom_reading);  // one bit decides nothing yet
  // The second bit completes the pair 0, 1. Since it does not start with 1 it is no command, so
  // the buffer is emptied and the unfinished read is ended with it.
  bus->write16(kEepromWindow, 1);
  EXPECT_TRUE(bus->save.eeprom_bits.empty());
  EXPECT_FALSE(bus->save.eeprom_reading);
  EXPECT_EQ(bus->read16(kEepromWindow), 1u);
}

TEST(SaveEeprom, WriteBytesPastTheSizeAreDropped) {
  gba::GbaSave save;
  save.configure_eeprom(512);
  // The data buffer keeps its full length, so the limit tested here is eeprom_size and not the end
  // of the vector.
  save.eeprom_size = 4;  // smaller than a block: only a restored state does this
  for (std::uint16_t bit : eeprom_write_request(6, 0, {1, 2, 3, 4, 5, 6, 7, 8})) save.eeprom_write_bit(bit);
  EXPECT_EQ(save.eeprom_data[3], 4);
  EXPECT_EQ(save.eeprom_data[4], 0xFF);
  // The four bytes that fit differ from 0xFF and each count. The four dropped ones do not.
  EXPECT_EQ(save.change_count, 4u);

  for (std::uint16_t bit : eeprom_read_request(6, 0)) save.eeprom_write_bit(bit);
  std::vector<std::uint16_t> answer;
  for (std::uint32_t i = 0; i < kEepromReadBits; ++i) answer.push_back(save.eeprom_read_bit());
  // Bytes past the size answer as 0, although the buffer itself holds 0xFF there.
  const std::array<std::uint8_t, 8> expected = {1, 2, 3, 4, 0, 0, 0, 0};
  EXPECT_EQ(eeprom_answer_bytes(answer), expected);
}

TEST(SaveEeprom, RequestLengthsSwitchBetweenTheTwoParts) {
  struct Case {
    std::uint64_t size;
    std::uint32_t units;
    bool changed;
    std::uint64_t new_size;
  };
  // The telling lengths are 9 = 2 + 6 + 1 and 73 = 2 + 6 + 64 + 1 for the small part, 17 = 2 + 14
  // + 1 and 81 = 2 + 14 + 64 + 1 for the large one. Near misses such as 8 and 16 must change
  // nothing, nor must 0x89, whose low seven bits are 9, so the whole count has to be compared.
  const std::vector<Case> cases = {
      {8192, 9, true, 512},      {8192, 73, true, 512},  {8192, 17, false, 8192},
      {8192, 81, false, 8192},   {8192, 8, false, 8192}, {8192, 0x10000, false, 8192},
      {8192, 0x89, false, 8192}, {512, 17, true, 8192},  {512, 81, true, 8192},
      {512, 9, false, 512},      {512, 73, false, 512},  {512, 16, false, 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " " << c.units);
    gba::GbaSave save;
    save.configure_eeprom(c.size);
    const std::vector<std::uint8_t> image = pattern(c.size);
    ASSERT_TRUE(save.load_eeprom_bytes(image.data(), image.size()));
    // A half-sent request and a running read show the side effect of a switch: they are dropped
    // when the part changes and kept when it does not.
    save.eeprom_bits = {1, 1, 0};
    save.eeprom_reading = true;
    save.eeprom_read_position = 3;

    EXPECT_EQ(save.eeprom_observe_request_length(c.units), c.changed);
    EXPECT_EQ(save.eeprom_size, c.new_size);
    EXPECT_EQ(save.eeprom_address_bits, c.new_size == 512 ? 6u : 14u);
    EXPECT_EQ(save.eeprom_address_mask, c.new_size == 512 ? 63u : 1023u);
    EXPECT_EQ(save.eeprom_bits.empty(), c.changed);
    EXPECT_EQ(save.eeprom_reading, !c.changed);
    // The first 512 bytes stay; everything past the smaller part is erased.
    const std::size_t kept = c.changed ? 512 : c.size;
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + kept, save.eeprom_data.begin()));
    EXPECT_TRUE(all_ff(save.eeprom_data.data() + kept, 8192 - kept));
  }
  gba::GbaSave disabled;
  EXPECT_FALSE(disabled.eeprom_observe_request_length(9));
}

TEST(SaveEeprom, ChannelThreeTransferShrinksTheEepromAndSaysSo) {
  auto bus = save_machine();
  bus->save.configure_eeprom(8192);
  // The capture has to be in place before the transfer, because the message is printed while the
  // transfer runs.
  StderrCapture capture;
  dma_to_eeprom(*bus, eeprom_read_request(6, 5));
  EXPECT_EQ(capture.text(),
            "[korvane:save] EEPROM part taken from the game's requests: 4 Kbit (9-bit request, 512 bytes)\n");
  EXPECT_EQ(bus->save.eeprom_size, 512u);
  // The 9 bits were taken as a 6-bit read request.
  EXPECT_TRUE(bus->save.eeprom_reading);
  // The part must switch before the bits are taken, since nine bits do not complete a request with
  // 14 address bits. Block 5 then gives byte address 5 * 8 = 40.
  EXPECT_EQ(bus->save.eeprom_read_address, 40u);
}

TEST(SaveEeprom, TheSameTransferOnChannelZeroSaysNothing) {
  auto bus = save_machine();
  bus->save.configure_eeprom(8192);
  StderrCapture capture;
  // The same nine bits leave the size alone on channel 0, so a request's length is not taken as a
  // hint there.
  dma_to_eeprom(*bus, eeprom_read_request(6, 5), 0);
  EXPECT_EQ(capture.text(), "");
  EXPECT_EQ(bus->save.eeprom_size, 8192u);
}

TEST(SaveEeprom, AnEightyOneUnitTransferGrowsTheEepromKeepingItsBytes) {
  auto bus = save_machine();
  bus->save.configure_eeprom(512);
  const std::vector<std::uint8_t> image = pattern(512, 3);
  ASSERT_TRUE(bus->save.load_eeprom_bytes(image.data(), image.size()));
  const std::array<std::uint8_t, 8> data = {8, 7, 6, 5, 4, 3, 2, 1};

  StderrCapture capture;
  // The switch to 14 address bits comes before the data is stored, so block 100 lands at 100 * 8 =
  // 800, beyond the old 512 bytes. Block 101 follows at 808.
  dma_to_eeprom(*bus, eeprom_write_request(14, 100, data));
  dma_to_eeprom(*bus, eeprom_write_request(14, 101, data));  // already large: no switch
  EXPECT_EQ(
      capture.text(),
      "[korvane:save] EEPROM part taken from the game's requests: 64 Kbit (81-bit request, 8192 bytes)\n");

  EXPECT_EQ(bus->save.eeprom_size, 8192u);
  const std::uint8_t* bytes = bus->save.eeprom_data.data();
  EXPECT_TRUE(std::equal(image.begin(), image.end(), bytes));
  // The gap between the old image and block 100 must be erased, as must everything after block
  // 101, which ends at 816.
  EXPECT_TRUE(all_ff(bytes + 512, 800 - 512));
  EXPECT_TRUE(std::equal(data.begin(), data.end(), bytes + 800));
  EXPECT_TRUE(std::equal(data.begin(), data.end(), bytes + 808));
  EXPECT_TRUE(all_ff(bytes + 816, 8192 - 816));
}

TEST(SaveEeprom, CommandAddressAndFinishReadFollowTheBuffer) {
  gba::GbaSave save;
  save.configure_eeprom(512);
  // The first two bits are the command, and the address is read from the six after them, highest
  // bit first: 32 + 8 + 2 + 1 = 43.
  save.eeprom_bits = {1, 1, 1, 0, 1, 0, 1, 1};  // 6 address bits: 0b101011
  EXPECT_EQ(save.command_address(), 43u);
  save.eeprom_address_mask = 0x0F;
  // The mask is applied to the finished number: 43 & 0x0F = 11.
  EXPECT_EQ(save.command_address(), 11u);
  // The result is a byte address, the masked block times eight: 11 * 8 = 88. The call also starts
  // the read at position 0 and empties the buffer.
  EXPECT_EQ(save.finish_eeprom_read(), 88u);
  EXPECT_TRUE(save.eeprom_reading);
  EXPECT_EQ(save.eeprom_read_address, 88u);
  EXPECT_EQ(save.eeprom_read_position, 0u);
  EXPECT_TRUE(save.eeprom_bits.empty());
}

TEST(SaveEeprom, ADisabledEepromIgnoresBitsAndReadsOne) {
  gba::GbaSave save;
  save.eeprom_write_bit(1);
  EXPECT_TRUE(save.eeprom_bits.empty());
  EXPECT_EQ(save.eeprom_read_bit(), 1);
}

// ---------------------------------------------------------------------------
// Battery-save bytes

enum class Backend { Sram, Flash, Eeprom };

// These three helpers pick the calls for one backend, so the same table of cases can run against
// all of them. The backends not chosen stay as they were.
void configure(gba::GbaSave& save, Backend backend, std::uint64_t size) {
  if (backend == Backend::Sram) save.configure_sram(size);
  if (backend == Backend::Flash) save.configure_flash(size);
  if (backend == Backend::Eeprom) save.configure_eeprom(size);
}

bool load(gba::GbaSave& save, Backend backend, const std::uint8_t* data, std::uint64_t length) {
  if (backend == Backend::Sram) return save.load_sram_bytes(data, length);
  if (backend == Backend::Flash) return save.load_flash_bytes(data, length);
  return save.load_eeprom_bytes(data, length);
}

std::vector<std::uint8_t> bytes_of(const gba::GbaSave& save, Backend backend) {
  if (backend == Backend::Sram) return save.sram_bytes();
  if (backend == Backend::Flash) return save.flash_bytes();
  return save.eeprom_bytes();
}

TEST(SaveBytes, ImagesUpToTheSizeLoadWithTheRestErasedAndLongerOnesAreRefused) {
  struct Case {
    const char* name;
    Backend backend;
    std::uint64_t size;
    std::uint64_t length;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"sram short", Backend::Sram, 0x8000, 4000, true},
      {"sram full", Backend::Sram, 0x10000, 0x10000, true},
      {"sram too long", Backend::Sram, 0x8000, 40000, false},
      {"flash short", Backend::Flash, 0x20000, 0x10000, true},
      {"flash too long", Backend::Flash, 0x10000, 0x10001, false},
      {"eeprom full", Backend::Eeprom, 512, 512, true},
      {"eeprom too long", Backend::Eeprom, 512, 513, false},
      {"eeprom empty file", Backend::Eeprom, 8192, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gba::GbaSave save;
    configure(save, c.backend, c.size);
    // Salts 5 and 9 make the old and new images differ at every position, so a refused load that
    // copied even one byte would show.
    const std::vector<std::uint8_t> before = pattern(c.size, 5);
    ASSERT_TRUE(load(save, c.backend, before.data(), before.size()));
    // Set by hand because loading clears the flag. A load that is taken must clear it again, and a
    // refused one must leave it set.
    save.dirty = true;

    const std::vector<std::uint8_t> image = pattern(c.length, 9);
    EXPECT_EQ(load(save, c.backend, image.data(), image.size()), c.taken);
    const std::vector<std::uint8_t> after = bytes_of(save, c.backend);
    ASSERT_EQ(after.size(), c.size);
    if (c.taken) {
      EXPECT_TRUE(std::equal(image.begin(), image.end(), after.begin()));
      EXPECT_TRUE(all_ff(after.data() + c.length, c.size - c.length));
      EXPECT_FALSE(save.dirty);
    } else {
      EXPECT_EQ(after, before);
      EXPECT_TRUE(save.dirty);
    }
  }
}

TEST(SaveBytes, LoadsRefuseADisabledBackendAndNullData) {
  const std::uint8_t byte = 1;
  for (Backend backend : {Backend::Sram, Backend::Flash, Backend::Eeprom}) {
    SCOPED_TRACE(static_cast<int>(backend));
    gba::GbaSave off;
    // One byte would fit a configured chip of any kind, so the refusal comes from the backend
    // being off.
    EXPECT_FALSE(load(off, backend, &byte, 1));
    EXPECT_TRUE(bytes_of(off, backend).empty());

    gba::GbaSave save;
    configure(save, backend, 0x10000);
    // The contents are read back instead of assumed, because a backend may settle on another size
    // than the one asked for, as an EEPROM asked for 9000 bytes does.
    const std::vector<std::uint8_t> before = bytes_of(save, backend);
    save.dirty = true;
    // Null is refused when a length comes with it, and the old bytes and the dirty flag survive.
    // Null with length 0 is accepted below.
    EXPECT_FALSE(load(save, backend, nullptr, 1));
    EXPECT_TRUE(save.dirty);
    EXPECT_EQ(bytes_of(save, backend), before);
    EXPECT_TRUE(load(save, backend, nullptr, 0));  // an empty file: all erased
    EXPECT_FALSE(save.dirty);
  }
}

TEST(SaveBytes, LoadingEndsFlashCommandsAndEepromTransfers) {
  gba::GbaSave save;
  save.configure_flash(0x20000);
  // Bank 1, a pending program and identification mode are all set. Each would spoil use after the
  // load: offset 0 would show an erased byte or the manufacturer byte, and the next write would be
  // taken as data.
  save.flash_bank = 1;
  save.flash_state = 6;
  save.flash_id_mode = true;
  const std::uint8_t byte = 0x42;
  ASSERT_TRUE(save.load_flash_bytes(&byte, 1));
  EXPECT_EQ(save.flash_bank, 0);
  EXPECT_EQ(save.flash_state, 0);
  EXPECT_FALSE(save.flash_id_mode);
  EXPECT_EQ(save.flash_read(0), 0x42);

  // The same object now gets an EEPROM as well, left in the middle of both a request and a read,
  // so the load has to clear the buffer, the flag, the address and the position.
  save.configure_eeprom(512);
  save.eeprom_bits = {1, 0, 1};
  save.eeprom_reading = true;
  save.eeprom_read_address = 16;
  save.eeprom_read_position = 9;
  ASSERT_TRUE(save.load_eeprom_bytes(&byte, 1));
  EXPECT_TRUE(save.eeprom_bits.empty());
  EXPECT_FALSE(save.eeprom_reading);
  EXPECT_EQ(save.eeprom_read_address, 0u);
  EXPECT_EQ(save.eeprom_read_position, 0u);
  EXPECT_EQ(save.eeprom_data[0], 0x42);
  // The buffer is 8192 bytes long even for the 512-byte part, and the load erases all of it past
  // the image.
  EXPECT_TRUE(all_ff(save.eeprom_data.data() + 1, 8191));
}

TEST(SaveBytes, FlashBytesHoldBankZeroThenBankOne) {
  auto bus = save_machine();
  bus->save.configure_flash(0x20000);
  // 0xA0 is also the program command's own value, but as the data byte it is stored like any
  // other.
  flash_program(*bus, 0x0010, 0xA0);
  flash_select_bank(*bus, 1);
  flash_program(*bus, 0x0010, 0xB1);
  const std::vector<std::uint8_t> file = bus->save.flash_bytes();
  ASSERT_EQ(file.size(), 0x20000u);
  EXPECT_EQ(file[0x00010], 0xA0);
  // A byte's place in the file is bank * 0x10000 + offset, so the same offset 0x0010 in bank 1 is
  // found at 0x10010.
  EXPECT_EQ(file[0x10010], 0xB1);
}

TEST(SaveBytes, EepromBytesAreTheAddressablePartOnly) {
  gba::GbaSave save;
  save.configure_eeprom(512);
  save.eeprom_data[511] = 1;
  // Index 512 exists in the buffer but lies just past the 512-byte part, so the saved file must
  // end before it.
  save.eeprom_data[512] = 2;
  const std::vector<std::uint8_t> file = save.eeprom_bytes();
  ASSERT_EQ(file.size(), 512u);
  EXPECT_EQ(file[511], 1);
}

}  // namespace
