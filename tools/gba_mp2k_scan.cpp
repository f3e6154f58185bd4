// Lists the sound-driver routines found in a cartridge image, one JSON line
// per match: gba_mp2k_scan FILE.
#include <cstdio>
#include <string>
#include <vector>

#include "gba/enhance/gba_m4a.h"
#include "whole_file.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: gba_mp2k_scan FILE\n");
    return 1;
  }
  std::vector<std::uint8_t> image;
  std::string error;
  if (!korvane::tools::read_whole_file(argv[1], image, error)) {
    std::fprintf(stderr, "gba_mp2k_scan: %s\n", error.c_str());
    return 1;
  }
  for (const gba::Mp2kSig& sig : gba::mp2k_detect(image.data(), image.size())) {
    std::printf("{\"sound_main_off\":%llu,\"sound_main_ram\":%u}\n",
                static_cast<unsigned long long>(sig.rom_offset), sig.routine_address);
  }
  return 0;
}
