// RAM cheats from KORVANE_CHEATS: fixed values written into work RAM at the
// start of every emulated frame. Meant for validating a scene or a fix, not
// for play; a run with cheats never records a diagnostic replay.
//
// The list is "ADDR:BITS:VALUE" tokens (hexadecimal address and value,
// decimal width 8, 16 or 32) separated by ';'. A bad token or one that does
// not lie wholly inside EWRAM or IWRAM is reported and skipped; the others
// still apply.
#pragma once

#include <cstdint>
#include <vector>

namespace gba {
class GbaBus;
}

namespace korvane {

struct RamCheat {
  std::uint8_t* host = nullptr;  // inside the bus's EWRAM or IWRAM
  std::uint32_t bytes = 0;       // 1, 2 or 4
  std::uint32_t value = 0;
};

// Reads the list (null or empty: no cheats, nothing printed). Each refused
// token prints one line on standard error; a non-empty list ends with the
// "cheats=ENABLED" line.
std::vector<RamCheat> parse_ram_cheats(const char* text, gba::GbaBus& bus);

// Writes each value, least significant byte first, in list order.
void apply_ram_cheats(const std::vector<RamCheat>& cheats);

}  // namespace korvane
