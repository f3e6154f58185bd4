// guest_image_info: prints the size and first instruction word of a guest
// image (cartridge or BIOS), as a quick check that a fixture was built.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s IMAGE\n", argc > 0 ? argv[0] : "guest_image_info");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "guest_image_info: cannot open %s\n", argv[1]);
    return 1;
  }
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 4) {
    std::fprintf(stderr, "guest_image_info: %s holds %zu bytes, fewer than one instruction\n", argv[1],
                 bytes.size());
    return 1;
  }
  uint32_t first = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                   static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  std::printf("image=%s size=%zu first_word=0x%08X\n", argv[1], bytes.size(), first);
  return 0;
}
