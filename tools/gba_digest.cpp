// gba_digest: prints the SHA-1, CRC-32 and size of a file the way the program
// identifies cartridge and BIOS dumps.
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "base/checksums.h"
#include "whole_file.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argc > 0 ? argv[0] : "gba_digest");
    return 2;
  }
  std::vector<std::uint8_t> bytes;
  std::string error;
  if (!korvane::tools::read_whole_file(argv[1], bytes, error)) {
    std::fprintf(stderr, "gba_digest: %s\n", error.c_str());
    return 1;
  }
  std::printf("sha1=%s crc32=%08" PRIx32 " size=%zu\n",
              korvane::base::sha1(bytes.data(), bytes.size()).hex().c_str(),
              korvane::base::crc32(bytes.data(), bytes.size()), bytes.size());
  return 0;
}
