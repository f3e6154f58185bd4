// Which battery-save memory a cartridge gets, how large it is, and why.
//
// Three sources can name the type: the marker text the cartridge header scan
// finds, the game's configuration file, and a per-run override from the
// environment; the later one wins. A configured size constrains whichever
// source chose the type, so a configuration that names only a size still
// catches a cartridge whose detected type cannot have it. Netplay checks
// sizes with the same table so that every player's save agrees.
//
// Nothing here reads the environment: the caller passes the override's
// value (null when the variable is unset).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gba/cartridge/rom_header.h"

namespace korvane {

enum class SaveTypeSource : std::uint32_t {
  RomSignature = 0,  // detected from the cartridge
  GameConfig = 1,    // the configuration file's [save] type
  Environment = 2,   // the per-run override
};
static_assert(sizeof(SaveTypeSource) == 4);

// "rom-signature", "game-config", "environment"; "unknown" otherwise.
const char* save_type_source_name(SaveTypeSource source);

struct SaveConfiguration {
  gba::SaveType type = gba::SaveType::Unknown;
  std::uint64_t size = 0;
  SaveTypeSource source = SaveTypeSource::RomSignature;
};

// "sram", "eeprom", "flash512" or "flash1m" in any letter case. False for an
// unknown keyword or a null output, which is then left unchanged.
bool parse_save_type(std::string_view text, gba::SaveType* type);

// The size a type gets when nothing names one; 0 for no save memory and for
// values outside the enumeration.
std::uint64_t default_save_size(gba::SaveType type);

// EEPROM comes in 512 and 8192 bytes, every other kind in its one size, and a
// cartridge without save memory has size 0.
bool valid_save_size(gba::SaveType type, std::uint64_t size);

// The environment value over the configured type over the detected one; a
// non-zero configured size must suit the chosen type, a zero one takes the
// type's default. False with a message for an unknown override, an
// unsuitable size or a null output.
bool resolve_save_configuration(gba::SaveType detected, std::optional<gba::SaveType> configured,
                                std::uint64_t configured_size, const char* environment_value,
                                SaveConfiguration* out, std::string* error);

}  // namespace korvane
