// gba_romhdr: prints what the program reads from a cartridge header, and the
// save type it would pick, as one line of key=value pairs.
#include <cstdio>
#include <string>
#include <vector>

#include "gba/cartridge/rom_header.h"
#include "whole_file.h"

namespace {

// Header texts are raw bytes; quote them and escape what would not print
// or would end the quoted value.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argc > 0 ? argv[0] : "gba_romhdr");
    return 2;
  }
  std::vector<std::uint8_t> bytes;
  std::string error;
  if (!korvane::tools::read_whole_file(argv[1], bytes, error)) {
    std::fprintf(stderr, "gba_romhdr: %s\n", error.c_str());
    return 1;
  }
  gba::RomHeader h = gba::parse_rom(bytes.data(), bytes.size());
  std::printf(
      "valid=%d error=%s title=%s game_code=%s maker_code=%s entry_target=0x%08X complement_ok=%d "
      "logo_plausible=%d save_type=%s save_signature=%s save_signature_offset=0x%X\n",
      h.valid ? 1 : 0, quoted(h.error).c_str(), quoted(h.title).c_str(), quoted(h.game_code).c_str(),
      quoted(h.maker_code).c_str(), h.entry_target, h.complement_ok ? 1 : 0, h.logo_plausible ? 1 : 0,
      quoted(gba::save_type_name(h.save_type)).c_str(), quoted(h.save_signature).c_str(),
      h.save_signature_offset);
  return 0;
}
