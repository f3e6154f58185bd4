// The link-cable test cartridge as the session benchmarks run it: its image,
// the stand-in BIOS and the cartridge's translated program.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/native_programs.h"
#include "base/checksums.h"
#include "gba/memory/gba_bios.h"

struct LinkcableFixture {
  std::vector<uint8_t> rom;
  std::string sha1;
  gba::GbaBios bios;
  const RuntimeNativeProgram* program = nullptr;
};

// False, with a line on stderr that names the benchmark, when the fixtures
// have not been built or the image has no translated program.
inline bool load_linkcable_fixture(const char* bench, LinkcableFixture* out) {
  const std::string dir = KORVANE_FIXTURES_DIR;
  std::ifstream in(dir + "/linkcable.gba", std::ios::binary);
  out->rom.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  std::string error;
  if (out->rom.empty() || !out->bios.load_from_file(dir + "/bios.bin", "", &error)) {
    std::fprintf(stderr, "%s: build the fixtures first (%s)\n", bench, error.c_str());
    return false;
  }
  out->sha1 = korvane::base::sha1(out->rom.data(), out->rom.size()).hex();
  const korvane::LinkedNativeProgram* linked = korvane::select_native_program_for_image(out->sha1);
  if (linked == nullptr) {
    std::fprintf(stderr, "%s: linkcable.gba has no translated program\n", bench);
    return false;
  }
  out->program = linked->program;
  return true;
}
