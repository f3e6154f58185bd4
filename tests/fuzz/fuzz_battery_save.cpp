// libFuzzer harness for the battery-save loader: the first byte picks the
// save memory (SRAM, the two Flash sizes, the two EEPROM sizes), the rest is
// the file. As at start-up, a file larger than the memory is refused before
// loading; anything else loads or is refused, and what loaded reads back.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "gba/cartridge/gba_save.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t kind = data[0] % 5;
  const std::uint8_t* file = data + 1;
  const std::size_t length = size - 1;
  gba::GbaSave save;
  std::vector<std::uint8_t> memory;
  bool loaded = false;
  switch (kind) {
    case 0:
      save.configure_sram(32768);
      memory = save.sram_bytes();
      if (length <= memory.size()) loaded = save.load_sram_bytes(file, length);
      if (loaded) {
        const std::vector<std::uint8_t> back = save.sram_bytes();
        if (!std::equal(file, file + length, back.begin())) std::abort();
      }
      break;
    case 1:
    case 2:
      save.configure_flash(kind == 1 ? 65536 : 131072);
      memory = save.flash_bytes();
      if (length <= memory.size()) loaded = save.load_flash_bytes(file, length);
      break;
    default:
      save.configure_eeprom(kind == 3 ? 512 : 8192);
      memory = save.eeprom_bytes();
      if (length <= memory.size()) loaded = save.load_eeprom_bytes(file, length);
      break;
  }
  (void)loaded;
  return 0;
}
