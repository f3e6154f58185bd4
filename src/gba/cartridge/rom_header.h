// A look at a cartridge image before the machine is built: the 0xC0-byte
// header at [0, 0xC0) (entry branch, logo area, title and codes, fixed byte,
// unit code, version, complement) and the kind of battery-save memory the
// game expects, found from the marker strings save libraries leave in ROM.
// Nothing here keeps state.
#pragma once

#include <cstdint>
#include <string>

namespace gba {

enum class SaveType : std::uint32_t {
  Unknown = 0,
  Sram = 1,
  Flash512 = 2,
  Flash1M = 3,
  Eeprom = 4,
};
static_assert(sizeof(SaveType) == 4);

// A constant text for logs; "?" for a value outside the enumeration.
const char* save_type_name(SaveType type);

struct RomHeader {
  std::uint32_t entry_word = 0;    // first word, the ARM instruction at the entry
  std::uint32_t entry_target = 0;  // where the entry branch goes; 0 when it is none
  bool entry_is_branch = false;    // unconditional ARM B or BL
  std::string title;               // 0xA0..0xAB without trailing NUL and space bytes
  std::string game_code;           // 0xAC..0xAF as stored
  std::string maker_code;          // 0xB0..0xB1 as stored
  std::uint8_t fixed_value = 0;    // 0xB2, must be 0x96
  std::uint8_t unit_code = 0;      // 0xB3, must be 0
  std::uint8_t version = 0;        // 0xBC
  std::uint8_t complement = 0;     // 0xBD as stored
  std::uint8_t computed_complement = 0;
  bool complement_ok = false;
  bool logo_plausible = false;  // the logo area 0x04..0x9F is not blank
  SaveType save_type = SaveType::Unknown;
  std::uint32_t save_signature_offset = 0;  // 0 when no marker was found
  std::string save_signature;               // empty when no marker was found
  bool valid = false;
  std::string error;  // why the header is unusable; empty when valid
};

// Decodes and judges the header. Only a missing entry branch, a wrong fixed
// byte or a nonzero unit code make it invalid; the complement and the logo
// are recorded for the caller and never fatal.
RomHeader parse_rom(const std::uint8_t* data, std::uint64_t length);

// Searches 4-byte-aligned offsets for the first save-library marker; markers
// starting within the last 16 bytes are not considered. On a match, stores
// the offset and marker text through the outputs that are non-null; without
// one, returns Unknown and leaves the outputs alone.
SaveType detect_save_type(const std::uint8_t* data, std::uint64_t length, std::uint32_t* offset_out,
                          std::string* signature_out);

}  // namespace gba
