// gba_bios_check: loads a BIOS dump as the program does and says whether it
// would be accepted, optionally against an expected SHA-1.
#include <cstdio>
#include <string>

#include "gba/memory/gba_bios.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s FILE [EXPECTED_SHA1]\n", argc > 0 ? argv[0] : "gba_bios_check");
    return 2;
  }
  // The image is 16 KiB; keep it off the stack.
  static gba::GbaBios bios;
  std::string error;
  if (!bios.load_from_file(argv[1], argc == 3 ? argv[2] : "", &error)) {
    std::printf("%s\n", error.c_str());
    return 1;
  }
  std::printf("loaded=1 sha1=%s\n", bios.sha1_hex.c_str());
  return 0;
}
