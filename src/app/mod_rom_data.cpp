#include "app/mod_rom_data.h"

#include <array>
#include <cstring>

#include "base/checksums.h"

namespace korvane::mod_rom_data_internal {
namespace {

constexpr std::size_t kHeaderSize = 192;

bool fail(std::string* error, const char* message) {
  if (error != nullptr) *error = message;
  return false;
}

bool valid_namespace(const char* text) {
  for (const char* p = text; *p != '\0'; ++p) {
    char c = *p;
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool prepare(const RunOptions& options, std::vector<std::uint8_t>& rom, std::string* prepared_sha1,
             std::string* error, const ModNativeProgramProfile** profile) {
  if (profile != nullptr) *profile = nullptr;
  if (options.prepare_rom == nullptr) return true;
  if (prepared_sha1 == nullptr || rom.size() < kHeaderSize) {
    return fail(error, "Invalid cartridge image for ROM preparation");
  }

  std::array<std::uint8_t, kHeaderSize> header;
  std::memcpy(header.data(), rom.data(), kHeaderSize);
  const char* message = nullptr;
  int result = options.prepare_rom(rom.data(), rom.size(), &message, error);
  bool known = result == kPrepareUnchanged || result == kPrepared || result == kPreparedNeedsProgram;
  if (!known || std::memcmp(header.data(), rom.data(), kHeaderSize) != 0) {
    bool has_message = message != nullptr && message[0] != '\0';
    return fail(error, has_message ? message : "Invalid preparation result or modified cartridge header");
  }
  if (result == kPrepareUnchanged) return true;

  std::string digest = base::sha1(rom.data(), rom.size()).hex();
  if (result == kPrepared) {
    *prepared_sha1 = std::move(digest);
    return true;
  }

  if (profile == nullptr || options.native_profiles == nullptr) {
    return fail(error, "Prepared image has no compiled native program catalog");
  }
  const ModNativeProgramProfile* match = nullptr;
  for (std::size_t i = 0; i < options.native_profile_count; ++i) {
    const ModNativeProgramProfile& entry = options.native_profiles[i];
    if (entry.sha1 == nullptr || digest != entry.sha1) continue;
    // A second entry for the same image is refused even when the first is
    // sound: which program the player gets must not depend on table order.
    if (match != nullptr || entry.program == nullptr || entry.program->table == nullptr ||
        entry.program->entry_count == 0) {
      return fail(error, "Invalid or ambiguous compiled native program profile");
    }
    if (entry.save_namespace == nullptr || entry.save_namespace[0] == '\0') {
      return fail(error, "Compiled native program requires a battery-save namespace");
    }
    if (!valid_namespace(entry.save_namespace)) {
      return fail(error, "Invalid compiled native program save namespace");
    }
    match = &entry;
  }
  if (match == nullptr) return fail(error, "Prepared cartridge has no exact compiled native program");
  *profile = match;
  *prepared_sha1 = std::move(digest);
  return true;
}

}  // namespace korvane::mod_rom_data_internal
