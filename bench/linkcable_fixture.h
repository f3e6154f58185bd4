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
#include "multiplayer/gba_session.h"
#include "multiplayer/gba_session_config.h"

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

// A session of `machines` consoles of the cartridge, machine IDs 1 to n on
// one cable, every machine an input seat.
inline korvane::GbaSessionConfig linkcable_session_config(const LinkcableFixture& f, uint32_t machines) {
  korvane::GbaSessionConfig config;
  std::vector<uint32_t> ids;
  for (uint32_t id = 1; id <= machines; ++id) {
    config.machines.push_back({id, "linkcable", f.sha1, 0});
    ids.push_back(id);
  }
  config.links = {{static_cast<uint8_t>(korvane::GbaLinkMedium::cable), ids}};
  config.input_seats = ids;
  return config;
}

// Every machine of the session gets the BIOS, the cartridge with its 32 KiB
// of SRAM and the translated program.
inline void attach_linkcable(korvane::GbaMultiplayerSession& session, LinkcableFixture& f) {
  for (uint64_t i = 0; i < session.machine_count(); ++i) {
    korvane::GbaInstance& m = session.machine_at(i);
    m.bus().bios = &f.bios;
    m.machine().load_cartridge(f.rom.data(), f.rom.size());
    m.bus().save.configure_sram(32768);
    m.console.set_program(f.program);
  }
}
