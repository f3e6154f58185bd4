// The MP2K sound driver: finding it in a cartridge image and describing its
// live state.
//
// Many cartridges play their music through this driver, a routine the game
// copies into RAM and calls once per frame. It mixes up to twelve sampled
// voices into the Direct Sound FIFOs and keeps its state in a SoundInfo
// record whose address it stores at 0x03007FF0 in IWRAM. The detector finds
// the RAM address of that routine so the re-mix knows which guest code to
// watch; the dump prints the SoundInfo record and its channel records as
// JSON for the debug server and the hang watchdog.
//
// Detection first looks for the driver's literal pool (five words naming the
// SoundInfo pointer's address, the SoundInfo identity, the routine's RAM
// address, VCOUNT and a constant), and only when none is found for a
// fingerprint of the driver's code, which is a setting: this program ships no
// copy of the driver, so the fingerprint search stays off until a value is
// given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace gba {

class GbaBus;

// One sound-driver match in a cartridge image. The JSON forms call the two
// fields "sound_main_off" and "sound_main_ram".
struct Mp2kSig {
  // Byte offset of the match in the image.
  std::uint64_t rom_offset = 0;
  // Guest address of the driver's main routine in RAM; bit 0 set for Thumb.
  std::uint32_t routine_address = 0;
};

// Finds up to four driver routines in a cartridge image (`rom` may be null).
// Thread-safe; repeated calls for an unchanged image answer from a cache.
std::vector<Mp2kSig> mp2k_detect(const std::uint8_t* rom, std::uint64_t size);

// Sets the fingerprint the fallback search compares 48-byte windows of code
// against (the CRC-32 of the window without its final inversion), or turns
// the fallback off with nullopt, which is how a process starts. A change
// drops the detection cache.
void mp2k_set_fingerprint(std::optional<std::uint32_t> fingerprint);

// Appends one JSON object describing the driver's SoundInfo and its twelve
// channel records to `text`, reading guest memory through the bus on the
// caller's thread. Keeps no state and takes no lock.
void mp2k_dump_live(GbaBus& bus, std::string& text);

}  // namespace gba
