#include "app/battery_save.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "app/file_replace.h"
#include "gba/gba_save.h"

namespace korvane {

namespace {

namespace fs = std::filesystem;

int fail(const std::string& text, std::string* error) {
  std::fprintf(stderr, "[korvane:runtime] %s\n", text.c_str());
  std::fflush(stderr);
  if (error != nullptr) *error = text;
  return kFlushFailed;
}

// The image of the backend a cartridge uses; false when none is enabled.
bool backend_bytes(const gba::GbaSave& save, std::vector<std::uint8_t>* out) {
  if (save.sram_enabled) {
    *out = save.sram_bytes();
  } else if (save.eeprom_enabled) {
    *out = save.flash_enabled ? save.flash_bytes() : save.eeprom_bytes();
  } else if (save.flash_enabled) {
    *out = save.flash_bytes();
  } else {
    return false;
  }
  return true;
}

}  // namespace

int flush_battery_save(gba::GbaSave& save, const std::string& save_path, bool quiet, std::string* error) {
  std::vector<std::uint8_t> bytes;
  if (!backend_bytes(save, &bytes)) return kFlushNothing;
  if (save_path.empty() || !save.dirty) return kFlushNothing;

  const fs::path target(save_path);
  std::error_code ec;
  const std::uintmax_t existing = fs::file_size(target, ec);
  if (!ec && bytes.size() < existing) {
    const fs::path backup(save_path + ".prev-size.bak");
    std::error_code exists_ec;
    if (!fs::exists(backup, exists_ec)) {
      std::error_code copy_ec;
      if (!fs::copy_file(target, backup, fs::copy_options::none, copy_ec) || copy_ec) {
        const std::string reason = copy_ec ? copy_ec.message() : std::string("copy failed");
        return fail("save not written: could not back up " + save_path + " before shrinking it (" + reason + ")",
                    error);
      }
    }
  }

  const std::string temporary = save_path + ".tmp";
  const fs::path parent = fs::path(temporary).parent_path();
  if (!parent.empty()) {
    std::error_code dir_ec;
    fs::create_directories(parent, dir_ec);
    if (dir_ec) {
      return fail("could not create save directory " + parent.string() + ": " + dir_ec.message(), error);
    }
  }
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return fail("could not open save file for write " + temporary, error);
    if (!bytes.empty()) out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) return fail("could not write save file " + temporary, error);
  }

  std::string replace_error;
  if (!debug::replace_file_preserving(temporary, save_path, &replace_error)) {
    std::fprintf(stderr, "[korvane:runtime] save %s\n", replace_error.c_str());
    std::fflush(stderr);
    if (error != nullptr) *error = "save " + replace_error;
    return kFlushFailed;
  }

  save.dirty = false;
  if (!quiet) {
    std::printf("save_flushed path=\"%s\" size=%zu\n", save_path.c_str(), bytes.size());
    std::fflush(stdout);
  }
  return kFlushWritten;
}

}  // namespace korvane
