// The sound-driver detector over hand-made images (literal pools, the
// fingerprint fallback, the cache) and the live dump over a bus holding a
// SoundInfo record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/checksums.h"
#include "bus_test_support.h"
#include "gba/enhance/gba_m4a.h"
#include "gba/memory/gba_bus.h"

namespace {

using Sigs = std::vector<std::pair<std::uint64_t, std::uint32_t>>;

// Flattens each signature to a plain pair, because whole lists of pairs compare and print with
// EXPECT_EQ. The order the detector returned is kept, so the expected tables below are
// order-sensitive.
Sigs detect(const std::vector<std::uint8_t>& image) {
  Sigs out;
  for (const gba::Mp2kSig& s : gba::mp2k_detect(image.data(), image.size()))
    out.emplace_back(s.rom_offset, s.routine_address);
  return out;
}

// Stores the low byte first whatever the host's byte order: 0x03000101 at 0x1008 becomes the bytes
// 01 01 00 03. Nothing checks the range, so four bytes must exist from `at` on.
void put32(std::vector<std::uint8_t>& image, std::size_t at, std::uint32_t value) {
  for (int b = 0; b < 4; ++b) image[at + b] = static_cast<std::uint8_t>(value >> (8 * b));
}

// The driver's literal pool naming `routine`, at `at`.
void put_pool(std::vector<std::uint8_t>& image, std::size_t at, std::uint32_t routine) {
  // Five words, 20 bytes in all. A pool at 0x1000 has its routine word at 0x1008 and its last word
  // at 0x1010, and the tests patch those offsets directly.
  put32(image, at, 0x03007FF0);
  put32(image, at + 4, 0x68736D53);
  put32(image, at + 8, routine);
  put32(image, at + 12, 0x04000006);
  put32(image, at + 16, 0x350);
}

std::vector<std::uint8_t> image_with_pool(std::uint32_t routine, std::size_t size = 0x2000,
                                          std::size_t at = 0x1000) {
  // Everything outside the pool stays zero, so only the pool can produce a match. `size` must be
  // at least `at` + 20, which makes 0x1014 the smallest image for the default offset.
  std::vector<std::uint8_t> image(size, 0);
  put_pool(image, at, routine);
  return image;
}

// The process-wide fingerprint, set for one test and cleared after it.
class FingerprintSetting {
 public:
  // The value is held by scope, so a failed assertion that leaves the test early still clears it.
  // Otherwise later tests would run with the fallback switched on.
  explicit FingerprintSetting(std::uint32_t value) { gba::mp2k_set_fingerprint(value); }
  ~FingerprintSetting() { gba::mp2k_set_fingerprint(std::nullopt); }
};

// A 48-byte stretch of made-up code that appears nowhere else in the images.
std::vector<std::uint8_t> code_window() {
  // The bytes begin 0x41, 0x5E, 0x7B. Because 29 is odd, the 48 values all differ, so the window
  // cannot match a shifted copy of itself.
  std::vector<std::uint8_t> w(48);
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = static_cast<std::uint8_t>(i * 29 + 0x41);
  return w;
}

std::uint32_t fingerprint_of(const std::vector<std::uint8_t>& window) {
  // The detector's fingerprint is the bitwise complement of what crc32 returns, so a plain CRC
  // would match nothing here. The length is fixed at 48, and a shorter window would be read past
  // its end.
  return ~korvane::base::crc32(window.data(), 48);
}

TEST(Mp2kDetect, LiteralPoolScanAcceptsOnlyRamRoutinesOnceEach) {
  std::vector<std::uint8_t> wrong_constant = image_with_pool(0x03000101);
  // 0x1010 is the pool's fifth word; 0x350 becomes 0x351 while the other four words still match.
  put32(wrong_constant, 0x1010, 0x351);
  std::vector<std::uint8_t> twice = image_with_pool(0x03000101);
  // The second pool names the same routine, and the table expects only the lower offset to be
  // reported.
  put_pool(twice, 0x1800, 0x03000101);
  std::vector<std::uint8_t> five(0x2000, 0);
  // Pools at 0x100 to 0x500 name five different routines, so the duplicate rule plays no part. The
  // expected list stops after the fourth, which pins the limit on results and their order by
  // offset.
  for (std::uint32_t k = 0; k < 5; ++k) put_pool(five, 0x100 + 0x100 * k, 0x02000000 + 0x40 * k);
  // 0x1014 is 0x1000 + 20, so the pool ends exactly with the image. Dropping one byte leaves 19 of
  // its 20 bytes, which must neither match nor be read past.
  std::vector<std::uint8_t> cut = image_with_pool(0x03000101, 0x1014);
  cut.pop_back();
  std::vector<std::uint8_t> unaligned = image_with_pool(0x03000101);
  // This pool names another routine than the aligned one. Had it named the same routine, the
  // duplicate rule would hide a match at 0x1802 and the row would prove nothing.
  put_pool(unaligned, 0x1802, 0x03000201);

  struct Row {
    const char* what;
    std::vector<std::uint8_t> image;
    Sigs expected;
  };
  // An odd address is a Thumb routine, while an even one has to be a multiple of 4 to be ARM code.
  // So 0x03000102 is refused although it lies in IWRAM, and 0x08000101 is refused for its region
  // although its low bit is fine.
  const Row rows[] = {
      {"Thumb routine in IWRAM", image_with_pool(0x03000101), {{0x1000, 0x03000101}}},
      {"ARM routine in EWRAM", image_with_pool(0x02010000), {{0x1000, 0x02010000}}},
      {"even routine not word-aligned", image_with_pool(0x03000102), {}},
      {"routine in the cartridge space", image_with_pool(0x08000101), {}},
      {"another constant word", wrong_constant, {}},
      {"pool ending at the last byte", image_with_pool(0x03000101, 0x1014), {{0x1000, 0x03000101}}},
      {"pool cut by the end of the image", cut, {}},
      {"pool at an offset that is not a multiple of 4", unaligned, {{0x1000, 0x03000101}}},
      {"two pools naming one routine", twice, {{0x1000, 0x03000101}}},
      {"five pools",
       five,
       {{0x100, 0x02000000}, {0x200, 0x02000040}, {0x300, 0x02000080}, {0x400, 0x020000C0}}},
      {"19 bytes", std::vector<std::uint8_t>(19, 0), {}},
  };
  for (const Row& row : rows) EXPECT_EQ(detect(row.image), row.expected) << row.what;
  // A null image gives an empty result even when the size claims 0x2000 bytes.
  EXPECT_TRUE(gba::mp2k_detect(nullptr, 0x2000).empty());
}

TEST(Mp2kDetect, AnImageChangedInPlaceIsScannedAgain) {
  // A machine rebuilt with another cartridge of the same size may reuse the
  // buffer; the cache must not hand it the previous cartridge's driver.
  std::vector<std::uint8_t> image = image_with_pool(0x03000101);
  EXPECT_EQ(detect(image), (Sigs{{0x1000, 0x03000101}}));
  // The repeated call on unchanged bytes must give the same answer whether it comes from the cache
  // or from a new scan.
  EXPECT_EQ(detect(image), (Sigs{{0x1000, 0x03000101}}));
  // Only the routine word changes. Address and size stay as they were, so a cache that compared
  // just those two would still answer 0x03000101.
  put32(image, 0x1008, 0x03004001);
  EXPECT_EQ(detect(image), (Sigs{{0x1000, 0x03004001}}));
  // Breaking the first word removes the only match. An empty result has to replace the remembered
  // one too.
  put32(image, 0x1000, 0);
  EXPECT_EQ(detect(image), Sigs{});
}

TEST(Mp2kDetect, SettingAttachedToABusReachesTheSoundUnit) {
  const std::vector<std::uint8_t> image = image_with_pool(0x03000101);
  auto bus = korvane::test::make_bus();
  // Attaching the image is the only step taken here: the signatures must be in the sound unit by
  // the time set_rom returns, with no call to the detector by the test.
  bus->set_rom(image.data(), image.size());
  ASSERT_EQ(bus->audio.shadow_sigs.size(), 1u);
  EXPECT_EQ(bus->audio.shadow_sigs[0].rom_offset, 0x1000u);
  EXPECT_EQ(bus->audio.shadow_sigs[0].routine_address, 0x03000101u);
}

TEST(Mp2kDetect, FingerprintSearchTakesTheRoutineAfterTheFirstEqualWindow) {
  const std::vector<std::uint8_t> window = code_window();
  // Even but not word-aligned, so a search over multiples of 4 would miss it.
  constexpr std::size_t kAt = 0x202;
  // Puts the window at kAt and the routine word 116 bytes after the window's start. `size` must be
  // at least kAt + 48 for the copy to fit.
  auto with_window = [&](std::size_t size, std::uint32_t routine) {
    std::vector<std::uint8_t> image(size, 0);
    std::copy(window.begin(), window.end(), image.begin() + kAt);
    // The word covers bytes 116 to 119 after kAt, so it is written only when all four fit. For
    // size kAt + 119 it is left out, and the detector has to turn down the image for the same
    // missing byte.
    if (kAt + 120 <= size) put32(image, kAt + 116, routine);
    return image;
  };
  // The first window leads to a cartridge address and the one at 0x800 to a good IWRAM routine.
  // The expected result is empty: the search ends at the first equal window and does not go on to
  // a better one.
  std::vector<std::uint8_t> second_window_good = with_window(0x1000, 0x08000001);
  std::copy(window.begin(), window.end(), second_window_good.begin() + 0x800);
  put32(second_window_good, 0x800 + 116, 0x03000101);
  // Both methods would succeed on this image with different answers, which shows that the pool
  // scan has priority.
  std::vector<std::uint8_t> pool_and_window = with_window(0x2000, 0x02000201);
  put_pool(pool_and_window, 0x1000, 0x03000101);

  // Without a fingerprint set the fallback never runs.
  EXPECT_EQ(detect(with_window(0x1000, 0x03001235)), Sigs{});

  // Declared after the check above, which needs the fingerprint unset, and alive until the end of
  // the test so that the whole table runs with it set.
  const FingerprintSetting setting(fingerprint_of(window));
  struct Row {
    const char* what;
    std::vector<std::uint8_t> image;
    Sigs expected;
  };
  // The sizes count from kAt: 120 bytes just hold the routine word, 119 cut its last byte, and 52
  // leave four bytes behind the 48-byte window.
  const Row rows[] = {
      {"routine word inside the image", with_window(0x1000, 0x03001235), {{kAt, 0x03001235}}},
      {"routine word ending at the last byte", with_window(kAt + 120, 0x02000100), {{kAt, 0x02000100}}},
      {"routine word past the end", with_window(kAt + 119, 0x03001235), {}},
      {"window with nothing after it", with_window(kAt + 52, 0), {}},
      {"routine outside RAM at the first window", second_window_good, {}},
      {"a literal pool wins", pool_and_window, {{0x1000, 0x03000101}}},
  };
  for (const Row& row : rows) EXPECT_EQ(detect(row.image), row.expected) << row.what;
}

// ---------------------------------------------------------------------------
// Live dump

constexpr std::uint32_t kSoundInfo = 0x03001000;

void poke32(gba::GbaBus& bus, std::uint32_t address, std::uint32_t value) { bus.write32(address, value); }

// The parts of a channel record that differ between voices. put_channel fills the remaining fields
// with constants.
struct ChannelRecord {
  std::uint8_t status;
  std::uint8_t type;
  std::uint32_t count;
  std::uint32_t wave;
};

void put_channel(gba::GbaBus& bus, int index, const ChannelRecord& ch) {
  // Records of 64 bytes follow an 80-byte header, so record 4 starts at 0x03001000 + 80 + 256 =
  // 0x03001150.
  const std::uint32_t r = kSoundInfo + 80 + 64 * index;
  bus.write8(r, ch.status);
  bus.write8(r + 1, ch.type);
  // These constants come back in the dump as vol_r 100, vol_l 90 and env 200, and the 0x4000 below
  // as freq 16384. They differ from one another so that a swapped field shows.
  bus.write8(r + 2, 100);
  bus.write8(r + 3, 90);
  bus.write8(r + 9, 200);
  poke32(bus, r + 24, ch.count);
  poke32(bus, r + 32, 0x4000);
  poke32(bus, r + 36, ch.wave);
}

// The channel objects of a dump, one string each.
std::vector<std::string> channel_objects(const std::string& dump) {
  // Cuts the array at each closing brace, which works only while a channel object contains no
  // nested object and no brace inside a string. A dump without a channel list gives an empty
  // vector.
  std::vector<std::string> out;
  const std::size_t start = dump.find("\"channels\":[");
  if (start == std::string::npos) return out;
  // 12 is the length of the searched text, so `at` lands on the first object's opening brace. The
  // loop ends at the closing bracket.
  std::size_t at = start + 12;
  while (at < dump.size() && dump[at] == '{') {
    const std::size_t end = dump.find('}', at);
    out.push_back(dump.substr(at, end + 1 - at));
    at = end + 1;
    if (at < dump.size() && dump[at] == ',') ++at;
  }
  return out;
}

// A machine whose driver plays five voices: a looped cartridge wave, a
// voice with an unmapped wave address, an idle record with garbage, a PSG
// voice with garbage, and a wave in IWRAM whose end runs past IWRAM.
class Mp2kDump : public testing::Test {
 protected:
  // The bus comes from its in-class initializer, so it exists before this body runs. Tests then
  // change single fields of this state and dump again.
  Mp2kDump() : rom(0x400, 0) {
    // Wave header in the cartridge at 0x100: looped, start 0x40, 0x800
    // samples.
    rom[0x102] = 0x00;
    // Byte 3 of the header carries the loop mark, and the dump reports it as "loop":true. Loop
    // start and size follow at offsets 8 and 12.
    rom[0x103] = 0x40;
    put32(rom, 0x108, 0x40);
    put32(rom, 0x10C, 0x800);
    bus->set_rom(rom.data(), rom.size());
    poke32(*bus, 0x03007FF0, kSoundInfo);
    poke32(*bus, kSoundInfo, 0x68736D54);
    // Three raw values that the dump must convert: reverb 0xFF is shown as 127, maximum channels 0
    // as 1, and master volume 0x1F as 15.
    bus->write8(kSoundInfo + 5, 0xFF);
    bus->write8(kSoundInfo + 6, 0);
    bus->write8(kSoundInfo + 7, 0x1F);
    poke32(*bus, kSoundInfo + 16, 224);
    poke32(*bus, kSoundInfo + 20, 13379);
    put_channel(*bus, 0, {0x80, 0, 0x300, 0x08000100});
    put_channel(*bus, 1, {0x03, 0, 0x300, 0x01000000});
    put_channel(*bus, 2, {0x00, 0, 0xDEADBEEF, 0xDEADBEEF});
    put_channel(*bus, 3, {0x40, 1, 0x12345678, 0x00000010});
    // IWRAM's last bytes through its last mirror: the header reads wrap to
    // offset 0x7F00, the samples run past the end of the region.
    put_channel(*bus, 4, {0x80, 0, 0x200, 0x03FFFF00});
    // 0x03FFFF00 wraps to IWRAM offset 0x7F00, so loop start and size are read from 0x7F08 and
    // 0x7F0C. With a 16-byte header the 0x100 samples would end at 0x04000010, beyond the region's
    // end at 0x04000000.
    poke32(*bus, 0x03007F08, 0);
    poke32(*bus, 0x03007F0C, 0x100);
  }

  std::string dump() {
    std::string text;
    gba::mp2k_dump_live(*bus, text);
    return text;
  }

  // Declared before the bus, so it is destroyed after it. The bus reads this buffer in place, as
  // the wave header test relies on, so the vector must not be resized once attached.
  std::vector<std::uint8_t> rom;
  std::unique_ptr<gba::GbaBus> bus = korvane::test::make_bus();
};

TEST_F(Mp2kDump, PointerOutsideWorkRamGivesTheShortObject) {
  // The reason gives the pointer in hexadecimal and sound_info gives the same value in decimal:
  // 0x08001000 is 134221824.
  const struct {
    std::uint32_t pointer;
    const char* text;
  } rows[] = {
      {0x08001000,
       R"({"ok":true,"live":false,"reason":"SoundInfo ptr 0x08001000 out of RAM","sound_info":134221824})"},
      {0, R"({"ok":true,"live":false,"reason":"SoundInfo ptr 0x00000000 out of RAM","sound_info":0})"},
      {0x04000006,
       R"({"ok":true,"live":false,"reason":"SoundInfo ptr 0x04000006 out of RAM","sound_info":67108870})"},
  };
  for (const auto& row : rows) {
    poke32(*bus, 0x03007FF0, row.pointer);
    // The bracket already in the string must survive, because the dump appends to its output
    // instead of replacing it.
    std::string text = "[";
    gba::mp2k_dump_live(*bus, text);
    EXPECT_EQ(text, std::string("[") + row.text);
  }
}

TEST_F(Mp2kDump, HeaderShowsTheFieldsAsTheDriverMeansThem) {
  // The channel maximum is held between 1 and 12: 0 becomes 1, 12 stays, 13 becomes 12. Of the two
  // ident values, 0x68736D54 is reported live and 0x68736D53, one lower, is not, yet both get the
  // full object.
  const struct {
    std::uint8_t max_chans;
    std::uint32_t ident;
    const char* prefix;
  } rows[] = {
      {0, 0x68736D54,
       R"({"ok":true,"sound_info":50335744,"ident":1752395092,"live":true,"master_vol":15,"reverb":127,)"
       R"("max_chans":1,"pcm_freq":13379,"spv":224,"channels":[)"},
      {12, 0x68736D53,
       R"({"ok":true,"sound_info":50335744,"ident":1752395091,"live":false,"master_vol":15,"reverb":127,)"
       R"("max_chans":12,"pcm_freq":13379,"spv":224,"channels":[)"},
      {13, 0x68736D54,
       R"({"ok":true,"sound_info":50335744,"ident":1752395092,"live":true,"master_vol":15,"reverb":127,)"
       R"("max_chans":12,"pcm_freq":13379,"spv":224,"channels":[)"},
  };
  for (const auto& row : rows) {
    bus->write8(kSoundInfo + 6, row.max_chans);
    poke32(*bus, kSoundInfo, row.ident);
    const std::string text = dump();
    EXPECT_EQ(text.substr(0, std::string(row.prefix).size()), row.prefix);
    // Every record is listed whatever the maximum says.
    EXPECT_EQ(channel_objects(text).size(), 12u) << text;
  }
}

TEST_F(Mp2kDump, ChannelsReportWaveChecksAndCorruption) {
  const std::string text = dump();
  const std::vector<std::string> ch = channel_objects(text);
  ASSERT_EQ(ch.size(), 12u) << text;
  EXPECT_EQ(
      ch[0],
      R"({"ch":0,"active":true,"status":128,"type":0,"vol_r":100,"vol_l":90,"env":200,"count":768,)"
      R"("freq":16384,"wav":134217984,"wav_region_ok":true,"wav_hdr_ok":true,"wav_size":2048,"wav_loop":64,)"
      R"("loop":true,"corrupt":false})");
  // Status 3 counts as active just as 0x80 does. With the wave address unmapped, the header fields
  // are reported as zero and the voice is corrupt.
  EXPECT_EQ(
      ch[1],
      R"({"ch":1,"active":true,"status":3,"type":0,"vol_r":100,"vol_l":90,"env":200,"count":768,)"
      R"("freq":16384,"wav":16777216,"wav_region_ok":false,"wav_hdr_ok":false,"wav_size":0,"wav_loop":0,)"
      R"("loop":false,"corrupt":true})");
  // An idle record's wave address fails the region check, but corruption is charged to active
  // voices only.
  EXPECT_NE(ch[2].find(R"("active":false,)"), std::string::npos) << ch[2];
  EXPECT_NE(ch[2].find(R"("wav_region_ok":false,)"), std::string::npos) << ch[2];
  EXPECT_NE(ch[2].find(R"("corrupt":false})"), std::string::npos) << ch[2];
  // A PSG voice carries no wave, whatever its wave word holds.
  EXPECT_NE(ch[3].find(R"("active":true,"status":64,"type":1,)"), std::string::npos) << ch[3];
  EXPECT_NE(ch[3].find(R"("corrupt":false})"), std::string::npos) << ch[3];
  // Region and header both pass here, so the corrupt mark comes from where the samples end.
  EXPECT_NE(ch[4].find(R"("wav_region_ok":true,"wav_hdr_ok":true,"wav_size":256,"wav_loop":0,"loop":false,)"
                       R"("corrupt":true})"),
            std::string::npos)
      << ch[4];
  // The fixture never writes these records, so they show what zeroed memory gives.
  for (int i = 5; i < 12; ++i) {
    EXPECT_EQ(
        ch[i],
        "{\"ch\":" + std::to_string(i) +
            R"(,"active":false,"status":0,"type":0,"vol_r":0,"vol_l":0,"env":0,"count":0,"freq":0,)"
            R"("wav":0,"wav_region_ok":false,"wav_hdr_ok":false,"wav_size":0,"wav_loop":0,"loop":false,)"
            R"("corrupt":false})");
  }
  // The closing text is 21 characters with "true" and 22 with "false", hence the two different
  // lengths in this test.
  EXPECT_EQ(text.substr(text.size() - 21), R"(],"any_corrupt":true})");

  // Silencing the two broken voices leaves nothing corrupt.
  bus->write8(kSoundInfo + 80 + 64 * 1, 0);
  // Only the status byte is cleared. The bad wave addresses stay in the records, so being inactive
  // is what lifts the mark.
  bus->write8(kSoundInfo + 80 + 64 * 4, 0);
  const std::string quiet = dump();
  EXPECT_EQ(quiet.substr(quiet.size() - 22), R"(],"any_corrupt":false})");
}

TEST_F(Mp2kDump, WaveHeaderChecksSizeAgainstItsLimitsAndLoopStart) {
  // Sizes 1 to 0x1000000 pass, and the loop start may equal the size but not exceed it. The first
  // row has size 1 with a channel count of 0x300 and is still accepted, so the count is not
  // weighed against the size.
  const struct {
    std::uint32_t loop_start;
    std::uint32_t size;
    bool ok;
  } rows[] = {
      {0, 1, true},  {0x800, 0x800, true},  {0, 0x1000000, true},
      {0, 0, false}, {0x801, 0x800, false}, {0, 0x1000001, false},
  };
  for (const auto& row : rows) {
    // The cartridge buffer is edited without attaching it again, and the next dump must read the
    // new header.
    put32(rom, 0x108, row.loop_start);
    put32(rom, 0x10C, row.size);
    const std::string ch0 = channel_objects(dump()).at(0);
    EXPECT_NE(ch0.find(std::string("\"wav_hdr_ok\":") + (row.ok ? "true" : "false")), std::string::npos)
        << row.loop_start << " " << row.size;
    // Channel 0 is active with a mapped wave address, so the header check alone decides whether it
    // is corrupt.
    EXPECT_NE(ch0.find(std::string("\"corrupt\":") + (row.ok ? "false" : "true")), std::string::npos) << ch0;
  }
}

}  // namespace
