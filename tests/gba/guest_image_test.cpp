// The checks against images built from our own guest sources: the stand-in
// BIOS and the header fixture.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "base/checksums.h"
#include "bios_fixture_digest.h"
#include "gba/cartridge/rom_header.h"
#include "gba/memory/gba_bios.h"

namespace {

std::string fixture(const char* name) { return std::string(KORVANE_FIXTURES_DIR) + "/" + name; }

// A file that cannot be opened records a failure here but does not stop the test, because a fatal
// assertion cannot sit in a function that returns a value. The caller then gets an empty vector,
// so each test asserts the size before it indexes the bytes.
std::vector<std::uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(GbaBios, StandInBiosLoadsAgainstItsConfiguredDigest) {
  const std::string path = fixture("bios.bin");
  auto bios = std::make_unique<gba::GbaBios>();
  std::string error;
  ASSERT_TRUE(bios->load_from_file(path, KORVANE_BIOS_FIXTURE_SHA1, &error)) << error;
  EXPECT_EQ(bios->sha1_hex, KORVANE_BIOS_FIXTURE_SHA1);

  const std::vector<std::uint8_t> bytes = read_bytes(path);
  ASSERT_EQ(bytes.size(), gba::kBiosSize);
  EXPECT_EQ(korvane::base::sha1(bytes.data(), bytes.size()).hex(), KORVANE_BIOS_FIXTURE_SHA1);
  // The expected word is built lowest byte first. The top byte is widened to unsigned before the
  // shift, because a value of 0x80 or more moved up by 24 would not fit a signed int.
  EXPECT_EQ(bios->read32(0), static_cast<std::uint32_t>(bytes[0] | bytes[1] << 8 | bytes[2] << 16) |
                                 static_cast<std::uint32_t>(bytes[3]) << 24);
}

TEST(RomHeader, HeaderFixtureIsValidWithAFlash1MMarker) {
  const std::vector<std::uint8_t> bytes = read_bytes(fixture("header.gba"));
  ASSERT_GE(bytes.size(), 0x200u);
  gba::RomHeader h = gba::parse_rom(bytes.data(), bytes.size());
  EXPECT_TRUE(h.valid) << h.error;
  EXPECT_EQ(h.entry_word, 0xEA00002Eu);
  // The target follows from the ARM branch above: 0x2E words are 0xB8 bytes, and the program
  // counter runs 8 ahead, so 0x08000000 + 8 + 0xB8 = 0x080000C0.
  EXPECT_EQ(h.entry_target, 0x080000C0u);
  EXPECT_EQ(h.title, "KORVANE TEST");
  EXPECT_EQ(h.game_code, "T3ST");
  EXPECT_EQ(h.maker_code, "ZZ");
  EXPECT_TRUE(h.complement_ok);
  EXPECT_TRUE(h.logo_plausible);
  EXPECT_EQ(h.save_type, gba::SaveType::Flash1M);
  EXPECT_EQ(h.save_signature, "FLASH1M_V");
  EXPECT_EQ(h.save_signature_offset, 0x100u);
}

}  // namespace
