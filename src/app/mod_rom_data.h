// Lets a game rewrite its cartridge image after loading and before the
// machine is built, and pick the compiled native program that belongs to the
// rewritten image. The game's callback may change anything but the 192-byte
// cartridge header, which the machine, the save detection and the player's
// tools all read; a changed header or an unknown answer stops the run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/run_options.h"

namespace korvane {

// The parts of a compiled native program that are checked before it is
// chosen: a program without a table or entries cannot run anything.
struct ModNativeProgram {
  const void* table = nullptr;
  std::uint32_t entry_count = 0;
};

// One entry of a launch record's catalog. Games may lay further fields after
// these; none are read here.
struct ModNativeProgramProfile {
  const char* sha1 = nullptr;  // of the prepared image, 40 lower-case hex digits
  const ModNativeProgram* program = nullptr;
  // Keeps the battery saves of prepared images apart from the plain game's;
  // it becomes part of a file name, hence the narrow alphabet [a-z0-9-].
  const char* save_namespace = nullptr;
};

namespace mod_rom_data_internal {

// The callback's answers.
inline constexpr int kPrepareUnchanged = 0;      // use the image; keep the loaded digest
inline constexpr int kPrepared = 1;              // the prepared image's digest replaces it
inline constexpr int kPreparedNeedsProgram = 3;  // as 1, and a catalog program is required

// Runs the launch record's preparation callback, if any, over `rom`.
// True: `prepared_sha1` holds the new digest for answers 1 and 3 and is left
// alone for 0; `profile` (when given) holds the catalog entry for answer 3
// and null otherwise. False with a message in `error` when given; the image
// may have been changed by then and must not be used.
bool prepare(const RunOptions& options, std::vector<std::uint8_t>& rom, std::string* prepared_sha1,
             std::string* error, const ModNativeProgramProfile** profile);

}  // namespace mod_rom_data_internal
}  // namespace korvane
