/*
 * Turns the raw bytes of a cartridge image into a filled RomHeader and a verdict on it. parse_rom
 * checks the length, decodes the entry branch, logo area, texts and checksum, then hands the image
 * to detect_save_type for the marker scan. The verdict comes last, so a header refused for its
 * contents still carries its decoded fields and save type.
 */
#include "gba/cartridge/rom_header.h"

#include <cstring>
#include <string_view>

namespace gba {
namespace {

constexpr std::uint64_t kHeaderSize = 0xC0;
constexpr std::size_t kLogoStart = 0x04;
constexpr std::size_t kLogoEnd = 0xA0;  // exclusive
constexpr std::size_t kTitle = 0xA0;
constexpr std::size_t kTitleSize = 12;
constexpr std::size_t kGameCode = 0xAC;
constexpr std::size_t kMakerCode = 0xB0;
constexpr std::size_t kFixedValue = 0xB2;
constexpr std::size_t kUnitCode = 0xB3;
constexpr std::size_t kVersion = 0xBC;
constexpr std::size_t kComplement = 0xBD;
// A logo area with more than this many 0x00 or 0xFF bytes is taken as blank.
constexpr int kBlankLogoLimit = 140;

struct SaveSignature {
  std::string_view marker;
  SaveType type;
};

// Searched in this order at each offset.
constexpr SaveSignature kSaveSignatures[] = {
    {"EEPROM_V", SaveType::Eeprom},   {"SRAM_F_V", SaveType::Sram},       {"SRAM_V", SaveType::Sram},
    {"FLASH1M_V", SaveType::Flash1M}, {"FLASH512_V", SaveType::Flash512}, {"FLASH_V", SaveType::Flash512},
};

// The search stops 16 bytes short of the end, which also keeps every marker
// comparison inside the image.
constexpr std::uint64_t kSearchTailGuard = 16;
// The scan counts on 16 readable bytes at each offset it tests, so adding a longer marker stops
// the build.
static_assert([] {
  for (const auto& s : kSaveSignatures) {
    if (s.marker.size() > kSearchTailGuard) return false;
  }
  return true;
}());

// Each byte is widened before its shift, which keeps the top one out of int's sign bit. Bytewise
// reading needs neither alignment nor a little-endian host.
std::uint32_t load_le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

const char* save_type_name(SaveType type) {
  switch (type) {
    case SaveType::Unknown:
      return "unknown";
    case SaveType::Sram:
      return "SRAM";
    case SaveType::Flash512:
      return "Flash 64KB (512 Kbit)";
    case SaveType::Flash1M:
      return "Flash 128KB (1 Mbit)";
    case SaveType::Eeprom:
      return "EEPROM";
  }
  return "?";
}

SaveType detect_save_type(const std::uint8_t* data, std::uint64_t length, std::uint32_t* offset_out,
                          std::string* signature_out) {
  if (data == nullptr || length < kSearchTailGuard) return SaveType::Unknown;
  // The comparison is strict: a 32-byte image is tested at offsets 0, 4, 8 and 12 but not 16, and
  // a 16-byte one not at all.
  for (std::uint64_t offset = 0; offset + kSearchTailGuard < length; offset += 4) {
    const std::uint8_t* p = data + offset;
    for (const auto& sig : kSaveSignatures) {
      if (p[0] != static_cast<std::uint8_t>(sig.marker[0]) ||
          std::memcmp(p, sig.marker.data(), sig.marker.size()) != 0) {
        continue;
      }
      if (offset_out) *offset_out = static_cast<std::uint32_t>(offset);
      if (signature_out) *signature_out = std::string(sig.marker);
      return sig.type;
    }
  }
  return SaveType::Unknown;
}

RomHeader parse_rom(const std::uint8_t* data, std::uint64_t length) {
  RomHeader h;
  if (data == nullptr || length < kHeaderSize) {
    h.error = "rom smaller than header (need at least 0xC0 bytes)";
    return h;
  }

  // Only an always-executed B or BL counts as an entry branch; its target is
  // relative to the pipelined PC, two instructions past the cartridge start.
  h.entry_word = load_le32(data);
  // Bit 24, which tells BL from B, is left out of the test. 0xEA00002E passes and gives 0x08000008
  // + 0x2E * 4 = 0x080000C0, just past the header.
  if ((h.entry_word >> 28) == 0xE && ((h.entry_word >> 25) & 7) == 5) {
    h.entry_is_branch = true;
    std::uint32_t imm24 = h.entry_word & 0x00FFFFFF;
    // For a backward branch, imm24 0xFFFFFE becomes 0xFFFFFFFE, the shift makes it 0xFFFFFFF8, and
    // the wrapping sum is 0x08000000.
    std::uint32_t displacement = (imm24 ^ 0x00800000u) - 0x00800000u;  // sign-extend, mod 2^32
    h.entry_target = 0x08000008u + (displacement << 2);
  }

  int zeros = 0, ones = 0;
  for (std::size_t i = kLogoStart; i < kLogoEnd; ++i) {
    zeros += data[i] == 0x00;
    ones += data[i] == 0xFF;
  }
  h.logo_plausible = zeros <= kBlankLogoLimit && ones <= kBlankLogoLimit;

  std::size_t title_len = kTitleSize;
  while (title_len > 0 && (data[kTitle + title_len - 1] == 0x00 || data[kTitle + title_len - 1] == 0x20)) {
    --title_len;
  }
  h.title.assign(reinterpret_cast<const char*>(data + kTitle), title_len);
  h.game_code.assign(reinterpret_cast<const char*>(data + kGameCode), 4);
  h.maker_code.assign(reinterpret_cast<const char*>(data + kMakerCode), 2);
  h.fixed_value = data[kFixedValue];
  h.unit_code = data[kUnitCode];
  h.version = data[kVersion];
  h.complement = data[kComplement];

  // The stored complement at 0xBD lies outside the sum. If 0x96 is the only nonzero byte in the
  // range, 0 - 0x96 - 0x19 wraps and is cut to 0x51.
  unsigned sum = 0;
  for (std::size_t i = kTitle; i <= kVersion; ++i) sum += data[i];
  h.computed_complement = static_cast<std::uint8_t>(0u - sum - 0x19u);
  h.complement_ok = h.computed_complement == h.complement;

  h.save_type = detect_save_type(data, length, &h.save_signature_offset, &h.save_signature);

  // The first failed check supplies the error, so a later fault stays unnamed until the earlier
  // one is gone.
  if (!h.entry_is_branch) {
    h.error = "entry word is not an ARM B/BL";
  } else if (h.fixed_value != 0x96) {
    h.error = "fixed byte 0xB2 != 0x96";
  } else if (h.unit_code != 0) {
    h.error = "main unit code != 0";
  } else {
    h.valid = true;
  }
  return h;
}

}  // namespace gba
