#include "app/battery_save.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/file_replace.h"
#include "gba/cartridge/gba_save.h"

namespace korvane {

namespace {

namespace fs = std::filesystem;

int fail(const std::string& text, std::string* error) {
  std::fprintf(stderr, "[korvane:runtime] %s\n", text.c_str());
  std::fflush(stderr);
  if (error != nullptr) *error = text;
  return kFlushFailed;
}

// Whether a pre-shrink backup is there to keep: a regular file of one of
// the sizes a save memory has. Anything else (a 0-byte file from a run
// killed while copying, say) is no backup and is made again.
bool valid_backup(const fs::path& backup) {
  std::error_code ec;
  if (!fs::is_regular_file(backup, ec)) return false;
  const std::uintmax_t size = fs::file_size(backup, ec);
  if (ec) return false;
  for (std::uintmax_t legal : {512u, 8192u, 32768u, 65536u, 131072u})
    if (size == legal) return true;
  return false;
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
  return flush_battery_save(save, save_path, quiet, error, base::default_file_ops());
}

int flush_battery_save(gba::GbaSave& save, const std::string& save_path, bool quiet, std::string* error,
                       base::FileOps& ops) {
  std::vector<std::uint8_t> bytes;
  if (!backend_bytes(save, &bytes)) return kFlushNothing;
  if (save_path.empty() || !save.dirty) return kFlushNothing;

  // A folder, device or FIFO at the save path is refused before anything is
  // written; a link is followed to the file it names.
  std::string resolved;
  std::string refusal;
  if (!base::replace_target(save_path, &resolved, &refusal))
    return fail("save not written: " + refusal, error);
  const fs::path target(resolved);
  std::error_code ec;
  const std::uintmax_t existing = fs::file_size(target, ec);
  if (!ec && bytes.size() < existing) {
    const fs::path backup(save_path + ".prev-size.bak");
    if (!valid_backup(backup)) {
      // Copied under a temporary name and renamed into place, so a run
      // killed during the copy leaves no partial backup that a later run
      // would keep as the pre-shrink image.
      const std::string partial = save_path + ".prev-size.bak.tmp";
      ops.remove(partial);
      ops.remove(backup.string());
      std::error_code copy_ec = ops.copy(target.string(), partial);
      if (!copy_ec) copy_ec = ops.rename(partial, backup.string());
      if (copy_ec) {
        ops.remove(partial);
        return fail("save not written: could not back up " + save_path + " before shrinking it (" +
                        copy_ec.message() + ")",
                    error);
      }
    }
  }

  const fs::path parent = fs::path(resolved).parent_path();
  if (!parent.empty()) {
    std::error_code dir_ec;
    fs::create_directories(parent, dir_ec);
    if (dir_ec) {
      return fail("could not create save directory " + parent.string() + ": " + dir_ec.message(), error);
    }
  }
  // The temporary file is named for this process ("<save>.<pid>.<n>.tmp"),
  // so two runs on one save never write one temporary file; what a killed
  // run left is removed once that run is gone.
  base::remove_stale_temporaries(resolved);
  const base::ReplaceWrite written = base::write_file_replacing(resolved, bytes, {}, ops);
  switch (written.step) {
    case base::ReplaceWrite::Step::kDone:
      break;
    case base::ReplaceWrite::Step::kRefused:
      return fail("save not written: " + written.error, error);
    case base::ReplaceWrite::Step::kOpen:
      return fail("could not open save file for write " + written.temporary + " (" + written.error + ")",
                  error);
    case base::ReplaceWrite::Step::kWrite:
      return fail("could not write save file " + written.temporary + " (" + written.error + ")", error);
    case base::ReplaceWrite::Step::kReplace:
      std::fprintf(stderr, "[korvane:runtime] save %s\n", written.error.c_str());
      std::fflush(stderr);
      if (error != nullptr) *error = "save " + written.error;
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
