/*
 * Feeds small cartridge images built in memory to the header parser and checks the decoded fields,
 * the error text and the save-type search. make_image() yields an image the parser accepts, a test
 * patches a few of its bytes, and parse() passes the vector's data and size on. In these cases a
 * large enough image is rejected for its entry word, its fixed byte or its unit code, while a
 * wrong complement or a blank logo is reported without making it invalid. Tests share no state,
 * since each builds its own vectors.
 */
#include "gba/cartridge/rom_header.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A usable header with a blank title area: entry 0xEA00002E, a logo area
// that is not blank, 0x96 at 0xB2, unit code 0. With 0x96 the only nonzero
// byte in 0xA0..0xBC the complement is -(0x96) - 0x19 = 0x51.
std::vector<std::uint8_t> make_image(std::size_t size = 0xC0) {
  // The highest index written below is 0xBD, so size must be at least 0xBE (190). The 191-byte
  // image of the first test just fits.
  std::vector<std::uint8_t> b(size, 0);
  const std::uint8_t entry[] = {0x2E, 0x00, 0x00, 0xEA};
  std::memcpy(b.data(), entry, 4);
  // Since 11 is odd, i * 11 + 5 takes no byte value twice within these 156 positions. At most one
  // byte is 0x00 and at most one is 0xFF, far from a blank logo.
  for (std::size_t i = 0x04; i < 0xA0; ++i) b[i] = static_cast<std::uint8_t>(i * 11 + 5);
  b[0xB2] = 0x96;
  b[0xBD] = 0x51;
  return b;
}

// Stores w with its lowest byte first, as the parser reads it: 0xEA00002E becomes 2E 00 00 EA, the
// same bytes make_image() puts at offset 0.
void put_word(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t w) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(w >> (8 * i));
}

// Copies exactly text.size() bytes, so embedded NULs are kept and no terminator is added. Nothing
// is resized: at + text.size() must lie within b.
void put_text(std::vector<std::uint8_t>& b, std::size_t at, const std::string& text) {
  std::memcpy(b.data() + at, text.data(), text.size());
}

gba::RomHeader parse(const std::vector<std::uint8_t>& b) { return gba::parse_rom(b.data(), b.size()); }

TEST(RomHeader, ImageShorterThanTheHeaderIsRejectedWithoutASearch) {
  // One byte short of 0xC0. The marker at 0x40 is aligned and has plenty of bytes after it, so an
  // Unknown save type shows that the search was not run at all.
  std::vector<std::uint8_t> b = make_image(191);
  put_text(b, 0x40, "SRAM_V");
  gba::RomHeader h = parse(b);
  EXPECT_FALSE(h.valid);
  EXPECT_EQ(h.error, "rom smaller than header (need at least 0xC0 bytes)");
  EXPECT_EQ(h.save_type, gba::SaveType::Unknown);
  EXPECT_EQ(h.save_signature, "");
  EXPECT_EQ(h.entry_word, 0u);
  EXPECT_FALSE(h.entry_is_branch);
  EXPECT_EQ(h.fixed_value, 0u);

  // The claimed size would be large enough, so the null pointer alone has to cause the rejection.
  gba::RomHeader null_image = gba::parse_rom(nullptr, 0x1000);
  EXPECT_FALSE(null_image.valid);
  EXPECT_EQ(null_image.error, "rom smaller than header (need at least 0xC0 bytes)");

  b.push_back(0);  // 192 bytes: parsed in full
  h = parse(b);
  EXPECT_TRUE(h.valid) << h.error;
  EXPECT_EQ(h.error, "");
  EXPECT_EQ(h.fixed_value, 0x96);
  EXPECT_EQ(h.save_type, gba::SaveType::Sram);
  EXPECT_EQ(h.save_signature_offset, 0x40u);
}

TEST(RomHeader, EntryBranchTargetIsDecodedFromAnAlwaysBOrBl) {
  struct Case {
    std::uint32_t word;
    bool is_branch;
    std::uint32_t target;
  };
  // The target is 0x08000000 + 8 + 4 * the signed low 24 bits. 0x2E gives 0xB8 + 8 = 0xC0;
  // 0xFFFFFE is -2, and -8 + 8 returns to the start; 0x800000 is the most negative value, giving
  // 0x08000000 - 0x02000000 + 8 = 0x06000008. A word that is no accepted branch leaves the target
  // at 0.
  const Case cases[] = {
      {0xEA00002E, true, 0x080000C0},  // B forwards
      {0xEBFFFFFE, true, 0x08000000},  // BL backwards
      {0xEA7FFFFF, true, 0x0A000004},  // largest forward displacement
      {0xEA800000, true, 0x06000008},  // largest backward displacement
      {0xE12FFF1E, false, 0},          // BX LR
      {0x0A00002E, false, 0},          // conditional B
      {0xFA00002E, false, 0},          // BLX, not an ARMv4T branch
      {0xE800002E, false, 0},          // block transfer, not a branch
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> b = make_image();
    put_word(b, 0, c.word);
    gba::RomHeader h = parse(b);
    EXPECT_EQ(h.entry_word, c.word);
    EXPECT_EQ(h.entry_is_branch, c.is_branch) << std::hex << c.word;
    EXPECT_EQ(h.entry_target, c.target) << std::hex << c.word;
    // The rest of the image is good, so validity depends on the entry word alone.
    EXPECT_EQ(h.valid, c.is_branch) << std::hex << c.word;
    if (!c.is_branch) {
      EXPECT_EQ(h.error, "entry word is not an ARM B/BL");
    }
  }
}

TEST(RomHeader, TitleDropsOnlyTrailingNulAndSpaceBytes) {
  struct Case {
    std::string area;  // 12 bytes
    std::string title;
  };
  // Trailing NULs and spaces go in any mixture, but a NUL or space with text after it stays.
  // Strings holding a NUL are built with an explicit length, because construction from a plain
  // literal would stop at the NUL.
  const Case cases[] = {
      {std::string("VORNKESS") + 'A' + std::string(3, '\0'), "VORNKESSA"},
      {std::string(12, ' '), ""},
      {std::string(12, '\0'), ""},
      {std::string("VORN KESSA") + ' ' + '\0', "VORN KESSA"},
      {std::string("AB\0CD", 5) + std::string(7, ' '), std::string("AB\0CD", 5)},
      {"VORNKESSAADV", "VORNKESSAADV"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(c.area.size(), 12u);
    std::vector<std::uint8_t> b = make_image();
    put_text(b, 0xA0, c.area);
    put_text(b, 0xAC, "    ");  // a game code of spaces must not join the title
    EXPECT_EQ(parse(b).title, c.title);
  }
}

TEST(RomHeader, CodesAndBytesAreCopiedAsStored) {
  std::vector<std::uint8_t> b = make_image();
  // The codes are not trimmed as the title is: the NUL and the space inside the game code and the
  // trailing space of the maker code must all come back.
  put_text(b, 0xAC, std::string("A\0 C", 4));
  put_text(b, 0xB0, "0 ");
  b[0xBC] = 0x07;
  gba::RomHeader h = parse(b);
  EXPECT_EQ(h.game_code, std::string("A\0 C", 4));
  EXPECT_EQ(h.maker_code, "0 ");
  EXPECT_EQ(h.version, 0x07);
  EXPECT_EQ(h.unit_code, 0);
}

TEST(RomHeader, FirstFailingCheckNamesTheError) {
  struct Case {
    std::uint32_t entry;
    std::uint8_t fixed;
    std::uint8_t unit;
    const char* error;
  };
  // The rows fix the order of the checks: entry word, then fixed byte, then unit code. The last
  // row breaks all three and still reports the entry word.
  const Case cases[] = {
      {0xEA00002E, 0x96, 0x01, "main unit code != 0"},
      {0xEA00002E, 0x00, 0x00, "fixed byte 0xB2 != 0x96"},
      {0xEA00002E, 0x00, 0x01, "fixed byte 0xB2 != 0x96"},
      {0xE12FFF1E, 0x00, 0x01, "entry word is not an ARM B/BL"},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> b = make_image();
    put_word(b, 0, c.entry);
    b[0xB2] = c.fixed;
    b[0xB3] = c.unit;
    gba::RomHeader h = parse(b);
    EXPECT_FALSE(h.valid);
    EXPECT_EQ(h.error, c.error);
  }
}

TEST(RomHeader, ComplementIsCheckedButNeverFatal) {
  std::vector<std::uint8_t> b = make_image();
  gba::RomHeader h = parse(b);
  EXPECT_EQ(h.computed_complement, 0x51);
  EXPECT_TRUE(h.complement_ok);

  // 0x41 at 0xA0 as well: -(0x96 + 0x41) - 0x19 = 0x10.
  b[0xA0] = 'A';
  h = parse(b);
  EXPECT_EQ(h.complement, 0x51);
  EXPECT_EQ(h.computed_complement, 0x10);
  EXPECT_FALSE(h.complement_ok);
  EXPECT_TRUE(h.valid);
  // Storing the computed value makes the two agree again.
  b[0xBD] = 0x10;
  EXPECT_TRUE(parse(b).complement_ok);

  // Bytes past 0xBD are not part of the sum.
  b[0xBE] = 0xFF;
  b[0xBF] = 0x12;
  EXPECT_TRUE(parse(b).complement_ok);
}

TEST(RomHeader, LogoIsImplausibleOnlyWhenMostlyBlank) {
  struct Case {
    int zeros;
    int ffs;
    bool plausible;
  };
  // The logo area has 156 bytes, and 140 equal blank bytes are still accepted while 141 are not.
  // Zeros and 0xFF bytes are counted apart: with 140 zeros and 16 0xFF bytes the whole area is
  // blank, yet neither count passes 140.
  const Case cases[] = {
      {140, 0, true}, {141, 0, false}, {0, 140, true}, {0, 141, false}, {140, 16, true}, {156, 0, false},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> b = make_image();
    // 0x5A elsewhere is neither blank value.
    for (std::size_t i = 0x04; i < 0xA0; ++i) b[i] = 0x5A;
    for (int i = 0; i < c.zeros; ++i) b[0x04 + i] = 0x00;
    // Filled from the end backwards, so that in the 140 + 16 row the two runs meet without
    // overlapping.
    for (int i = 0; i < c.ffs; ++i) b[0x9F - i] = 0xFF;
    gba::RomHeader h = parse(b);
    EXPECT_EQ(h.logo_plausible, c.plausible) << c.zeros << " zeros, " << c.ffs << " 0xFF";
    EXPECT_TRUE(h.valid);
  }
}

TEST(RomHeader, SaveMarkersAreFoundAtTheEarliestAlignedOffset) {
  struct Marker {
    std::size_t at;
    const char* text;
  };
  struct Case {
    std::vector<Marker> markers;
    gba::SaveType type;
    std::uint32_t offset;
    const char* signature;
  };
  // Position in the image decides, not the kind of marker, as the first two rows show by swapping
  // offsets. 0x102 is not a multiple of four and is skipped, even when a later aligned marker
  // exists. The version letter is part of the match, so "FLASH_" alone finds nothing.
  const Case cases[] = {
      {{{0x100, "FLASH1M_V"}, {0x200, "EEPROM_V"}}, gba::SaveType::Flash1M, 0x100, "FLASH1M_V"},
      {{{0x200, "FLASH1M_V"}, {0x100, "EEPROM_V"}}, gba::SaveType::Eeprom, 0x100, "EEPROM_V"},
      {{{0x102, "FLASH1M_V"}}, gba::SaveType::Unknown, 0, ""},
      {{{0x102, "EEPROM_V"}, {0x300, "SRAM_V"}}, gba::SaveType::Sram, 0x300, "SRAM_V"},
      {{{0x100, "SRAM_F_V"}}, gba::SaveType::Sram, 0x100, "SRAM_F_V"},
      {{{0x100, "FLASH512_V"}}, gba::SaveType::Flash512, 0x100, "FLASH512_V"},
      {{{0x100, "FLASH_V"}}, gba::SaveType::Flash512, 0x100, "FLASH_V"},
      {{{0x100, "FLASH_"}}, gba::SaveType::Unknown, 0, ""},
      // Offsets that leave 20 and 16 bytes after them: only the first counts.
      {{{0x3EC, "EEPROM_V"}}, gba::SaveType::Eeprom, 0x3EC, "EEPROM_V"},
      {{{0x3F0, "EEPROM_V"}}, gba::SaveType::Unknown, 0, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> b = make_image(0x400);
    for (const Marker& m : c.markers) put_text(b, m.at, m.text);
    // Preset values prove that a search without a result leaves both outputs unwritten. The parsed
    // header reports 0 and an empty signature in that case.
    std::uint32_t offset = 0xDEADBEEF;
    std::string signature = "untouched";
    gba::SaveType type = gba::detect_save_type(b.data(), b.size(), &offset, &signature);
    EXPECT_EQ(type, c.type) << c.signature;
    if (c.type == gba::SaveType::Unknown) {
      EXPECT_EQ(offset, 0xDEADBEEFu);
      EXPECT_EQ(signature, "untouched");
    } else {
      EXPECT_EQ(offset, c.offset);
      EXPECT_EQ(signature, c.signature);
    }
    EXPECT_EQ(gba::detect_save_type(b.data(), b.size(), nullptr, nullptr), c.type);

    gba::RomHeader h = parse(b);
    EXPECT_EQ(h.save_type, c.type);
    EXPECT_EQ(h.save_signature_offset, c.offset);
    EXPECT_EQ(h.save_signature, c.signature);
  }
}

TEST(RomHeader, TinyOrNullImagesHaveNoSaveType) {
  const std::string marker = "SRAM_V";
  // A marker counts only if more than 16 bytes remain from its offset, so 17 bytes is the smallest
  // image that can match and 16 already fails, although the marker itself has six.
  std::vector<std::uint8_t> b(17, 0);
  put_text(b, 0, marker);
  std::uint32_t offset = 7;
  EXPECT_EQ(gba::detect_save_type(b.data(), 17, &offset, nullptr), gba::SaveType::Sram);
  EXPECT_EQ(offset, 0u);
  // Set once for the three failing calls below; the check after the last one covers them all.
  offset = 7;
  EXPECT_EQ(gba::detect_save_type(b.data(), 16, &offset, nullptr), gba::SaveType::Unknown);
  EXPECT_EQ(gba::detect_save_type(b.data(), 6, &offset, nullptr), gba::SaveType::Unknown);
  EXPECT_EQ(gba::detect_save_type(nullptr, 1024, &offset, nullptr), gba::SaveType::Unknown);
  EXPECT_EQ(offset, 7u);
}

TEST(RomHeader, SaveTypesHaveTheirNames) {
  EXPECT_STREQ(gba::save_type_name(gba::SaveType::Unknown), "unknown");
  EXPECT_STREQ(gba::save_type_name(gba::SaveType::Sram), "SRAM");
  EXPECT_STREQ(gba::save_type_name(gba::SaveType::Flash512), "Flash 64KB (512 Kbit)");
  EXPECT_STREQ(gba::save_type_name(gba::SaveType::Flash1M), "Flash 128KB (1 Mbit)");
  EXPECT_STREQ(gba::save_type_name(gba::SaveType::Eeprom), "EEPROM");
  // Values without a name yield a printable string, not a null pointer.
  EXPECT_STREQ(gba::save_type_name(static_cast<gba::SaveType>(5)), "?");
  EXPECT_STREQ(gba::save_type_name(static_cast<gba::SaveType>(0xFFFFFFFFu)), "?");
}

}  // namespace
