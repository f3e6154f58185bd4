/*
 * Settles a cartridge's save type and size in one pass. resolve_save_configuration picks the type
 * from the strongest source present, fills in or checks the size, and writes the output only after
 * every check has passed, so a failed call leaves the caller's structure as it was. The functions
 * keep no state between calls.
 */
#include "app/save_config.h"

#include <cctype>

namespace korvane {
namespace {

// Used only in the error message; parse_save_type compares against its own literals, so a new
// keyword has to be added in both places.
constexpr const char* kKeywords = "sram|eeprom|flash512|flash1m";

// The text that names the valid sizes in the size message.
const char* expected_size_text(gba::SaveType type) {
  // Repeats the sizes of valid_save_size as text, so the two must change together.
  switch (type) {
    case gba::SaveType::Sram:
      return "32768";
    case gba::SaveType::Flash512:
      return "65536";
    case gba::SaveType::Flash1M:
      return "131072";
    case gba::SaveType::Eeprom:
      return "512 or 8192";
    default:
      return "0";
  }
}

void set_error(std::string* error, std::string message) {
  if (error != nullptr) *error = std::move(message);
}

}  // namespace

const char* save_type_source_name(SaveTypeSource source) {
  switch (source) {
    case SaveTypeSource::RomSignature:
      return "rom-signature";
    case SaveTypeSource::GameConfig:
      return "game-config";
    case SaveTypeSource::Environment:
      return "environment";
  }
  return "unknown";
}

bool parse_save_type(std::string_view text, gba::SaveType* type) {
  if (type == nullptr) return false;
  std::string lower(text);
  // std::tolower is undefined for negative values other than EOF, which a plain char may hold,
  // hence the cast to unsigned char first.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "sram") {
    *type = gba::SaveType::Sram;
  } else if (lower == "flash512") {
    *type = gba::SaveType::Flash512;
  } else if (lower == "flash1m") {
    *type = gba::SaveType::Flash1M;
  } else if (lower == "eeprom") {
    *type = gba::SaveType::Eeprom;
  } else {
    return false;
  }
  return true;
}

std::uint64_t default_save_size(gba::SaveType type) {
  switch (type) {
    case gba::SaveType::Sram:
      return 32768;
    case gba::SaveType::Flash512:
      return 65536;
    case gba::SaveType::Flash1M:
      return 131072;
    case gba::SaveType::Eeprom:
      // Of the two valid sizes the larger is the default, so a 512-byte EEPROM needs its size
      // configured.
      return 8192;
    default:
      return 0;
  }
}

bool valid_save_size(gba::SaveType type, std::uint64_t size) {
  switch (type) {
    case gba::SaveType::Unknown:
      // With no type found, a zero size passes, but a configured size such as 32768 is rejected.
      return size == 0;
    case gba::SaveType::Eeprom:
      return size == 512 || size == 8192;
    case gba::SaveType::Sram:
    case gba::SaveType::Flash512:
    case gba::SaveType::Flash1M:
      return size == default_save_size(type);
  }
  return false;
}

bool resolve_save_configuration(gba::SaveType detected, std::optional<gba::SaveType> configured,
                                std::uint64_t configured_size, const char* environment_value,
                                SaveConfiguration* out, std::string* error) {
  if (out == nullptr) {
    set_error(error, "save configuration output is null");
    return false;
  }

  SaveConfiguration result;
  if (environment_value != nullptr) {
    // Set counts, even to an empty text: a user who cleared the value
    // meant to override something and should hear that it did not work.
    if (!parse_save_type(environment_value, &result.type)) {
      // A bad override ends the call instead of falling back to the configured or detected type.
      set_error(error, std::string("unknown KORVANE_SAVE_TYPE=\"") + environment_value + "\" (expected " +
                           kKeywords + ")");
      return false;
    }
    result.source = SaveTypeSource::Environment;
  } else if (configured.has_value()) {
    result.type = *configured;
    result.source = SaveTypeSource::GameConfig;
  } else {
    result.type = detected;
    result.source = SaveTypeSource::RomSignature;
  }

  // A zero size means "the type's own"; a type outside the table has none,
  // which the check below reports like a wrong configured size.
  std::uint64_t size = configured_size != 0 ? configured_size : default_save_size(result.type);
  // An override of "flash1m" with a configured size of 65536 fails here, because Flash1M accepts
  // only 131072; with a configured size of 0 it gets 131072 and passes.
  if (!valid_save_size(result.type, size)) {
    set_error(error, "save size " + std::to_string(size) + " is incompatible with " +
                         gba::save_type_name(result.type) + " (expected " + expected_size_text(result.type) +
                         ")");
    return false;
  }
  result.size = size;
  *out = result;
  return true;
}

}  // namespace korvane
