// Writes the seed corpora of the fuzz harnesses into DIR/<harness>/: a
// state of a fresh machine, run and generator configurations using every
// table, battery saves of each kind and a cartridge header. Run by the fuzz
// build; nothing here comes from outside the project.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/snapshot.h"
#include "game/support/vorn_synth.h"
#include "gba/gba_bus.h"
#include "gba/gba_ppu.h"
#include "gba/machine.h"
#include "runtime/runtime_bus_bridge.h"
#include "runtime/runtime_iface.h"

namespace fs = std::filesystem;

namespace {

void write(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void write(const fs::path& path, const std::string& text) {
  write(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

std::vector<std::uint8_t> state_seed() {
  static gba::Machine machine;
  gba::GbaBus& bus = machine.bus;
  gba::GbaPpu& ppu = machine.ppu;
  bus.save.configure_sram(32768);
  bus.rtc.set_emulated_clock(0, 0);
  korvane::set_active_bus(&bus);
  korvane::set_active_ppu(&ppu);
  runtime_init(&bus);
  g_cpu.cpsr = 0x1F;
  g_cpu.R[15] = 0x08000000;
  korvane::debug::SnapshotContext ctx;
  ctx.bus = &bus;
  ctx.ppu = &ppu;
  std::vector<std::uint8_t> bytes;
  std::string error;
  korvane::debug::save_state_bytes(&bytes, ctx, &error);
  return bytes;
}

// A cartridge header: the entry branch, the fixed byte, a title and code.
std::vector<std::uint8_t> header_seed() {
  std::vector<std::uint8_t> rom(0x200, 0);
  rom[0] = 0x2E, rom[1] = 0x00, rom[2] = 0x00, rom[3] = 0xEA;  // b 0x080000C0
  const std::string title = "KORVANE FUZZKFZZ01";
  for (std::size_t i = 0; i < title.size(); ++i) rom[0xA0 + i] = static_cast<std::uint8_t>(title[i]);
  rom[0xB2] = 0x96;
  const std::string marker = "SRAM_V113";
  for (std::size_t i = 0; i < marker.size(); ++i) rom[0x100 + i] = static_cast<std::uint8_t>(marker[i]);
  return rom;
}

// IWRAM and the start of EWRAM of the synthetic levels: the empty one and
// the benchmark grid.
std::vector<std::uint8_t> scene_seed(const vornsynth::Level& level) {
  vornsynth::Image image;
  image.place_level(level);
  std::vector<std::uint8_t> bytes(image.iwram.begin(), image.iwram.end());
  bytes.insert(bytes.end(), image.ewram.begin(), image.ewram.begin() + 0x10000);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds DIR\n");
    return 2;
  }
  const fs::path dir = argv[1];
  write(dir / "fuzz_state" / "fresh.state", state_seed());
  write(
      dir / "fuzz_run_config" / "game.toml",
      "[game]\nname = \"Vorn Kessa Advance\"\ndefault_region = \"eu\"\n[rom]\nsha1 = "
      "\"0123456789abcdef0123456789abcdef01234567\"\ncrc32 = 0x1234ABCD\npath = \"game.gba\"\n[bios]\npath = "
      "\"bios.bin\"\n[save]\ntype = \"flash\"\nsize = 131072\npath = \"saves/game.sav\"\n[video]\nscale = 3\n"
      "internal_resolution = 2\nwidescreen = 40\n[audio]\nshadow = true\n");
  write(dir / "fuzz_generator_config" / "gen.toml",
        "entry = 0x08000000\nentry_mode = \"arm\"\nresume_every_instruction = false\n"
        "[[extra_func]]\naddr = 0x08000100\nmode = \"thumb\"\nname = \"helper\"\n"
        "[[data]]\nstart = 0x08001000\nend = 0x08001100\n"
        "[[jump_table]]\naddr = 0x08002000\ncount = 4\nformat = \"abs32\"\nstride = 4\nentries_mode = "
        "\"auto\"\n"
        "[[thumb_rel_table]]\ntable = 0x08003000\nentry_size = 2\ncount = 8\nbase = 0x08003000\n"
        "[[ram_template]]\nsource = 0x08004000\nsize = 16\nmode = \"arm\"\n"
        "[[exclude]]\naddr = 0x08005000\nreason = \"data\"\n");
  for (std::uint8_t kind = 0; kind < 5; ++kind) {
    const std::size_t sizes[] = {32768, 65536, 131072, 512, 8192};
    std::vector<std::uint8_t> file(sizes[kind] + 1, 0xFF);
    file[0] = kind;
    write(dir / "fuzz_battery_save" / ("kind" + std::to_string(kind) + ".sav"), file);
  }
  write(dir / "fuzz_rom_header" / "header.gba", header_seed());
  write(dir / "fuzz_vornscene" / "empty_level.bin", scene_seed(vornsynth::Level{}));
  write(dir / "fuzz_vornscene" / "grid_level.bin", scene_seed(vornsynth::benchmark_level()));
  return 0;
}
