// libFuzzer harness for the cartridge header parser and the save-type
// detection that scans the whole image.
#include <cstddef>
#include <cstdint>
#include <string>

#include "gba/cartridge/rom_header.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const gba::RomHeader header = gba::parse_rom(data, size);
  (void)header;
  std::uint32_t offset = 0;
  std::string signature;
  gba::detect_save_type(data, size, &offset, &signature);
  return 0;
}
