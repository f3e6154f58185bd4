// vornscene_shot: renders the native 3D view into a binary PPM, for checking
// by eye.
//
//   vornscene_shot --scene NAME --width W --height H --out FILE.ppm
//   vornscene_shot --state FILE --rom FILE --width W --height H --out FILE.ppm
//   vornscene_shot --list
//
// --scene draws one of the synthetic test levels (--list prints their
// names). --state draws the level held by a save state of the game, loaded
// into a machine with that cartridge image, with the camera from guest
// memory; beside it, as <out without .ppm>_game.ppm, it writes the game's
// own mode-4 picture of that state, mapped through its palette and scaled to
// the same size, so the two can be held against each other.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/file_replace.h"
#include "base/snapshot_stream.h"
#include "game/scene/vornscene.h"
#include "game/support/vorn_scenes.h"
#include "game/support/vorn_synth.h"
#include "gba/machine.h"
#include "number_arg.h"
#include "persist/snapshot.h"
#include "runtime/console.h"
#include "whole_file.h"

namespace {

// Far above any window; keeps width x height x 4 bytes well inside memory.
constexpr std::uint32_t kMaxSide = 8192;
constexpr int kGameWidth = 240;
constexpr int kGameHeight = 160;

int usage() {
  std::fprintf(stderr,
               "usage: vornscene_shot --scene NAME --width W --height H --out FILE.ppm\n"
               "       vornscene_shot --state FILE --rom FILE --width W --height H --out FILE.ppm\n"
               "       vornscene_shot --list\n");
  return 2;
}

std::uint32_t argb(std::uint16_t bgr555) {
  const auto expand = [](unsigned c5) { return (c5 << 3) | (c5 >> 2); };
  return 0xFF000000u | expand(bgr555 & 31u) << 16 | expand((bgr555 >> 5) & 31u) << 8 |
         expand((bgr555 >> 10) & 31u);
}

bool write_ppm(const std::string& path, int width, int height, const std::vector<std::uint32_t>& pixels) {
  const std::string header = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  std::vector<std::uint8_t> bytes(header.begin(), header.end());
  bytes.reserve(bytes.size() + pixels.size() * 3);
  for (std::uint32_t p : pixels) {
    bytes.push_back(static_cast<std::uint8_t>(p >> 16));
    bytes.push_back(static_cast<std::uint8_t>(p >> 8));
    bytes.push_back(static_cast<std::uint8_t>(p));
  }
  const korvane::base::ReplaceWrite written = korvane::base::write_file_replacing(path, bytes);
  if (!written.ok()) {
    std::fprintf(stderr, "vornscene_shot: cannot write %s: %s\n", path.c_str(), written.error.c_str());
    return false;
  }
  return true;
}

// The state's own save memory type and size, so that the loader, which
// refuses a state whose save memory differs from the cartridge's, sees the
// cartridge the state was saved with. Anything unexpected leaves the save
// memory alone for the loader to judge.
void match_save_memory(const std::vector<std::uint8_t>& state, gba::GbaSave& save) {
  const std::size_t size = state.size();
  if (size < korvane::debug::kHeaderBytes) return;
  const auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(state[at]) | static_cast<std::uint32_t>(state[at + 1]) << 8 |
           static_cast<std::uint32_t>(state[at + 2]) << 16 | static_cast<std::uint32_t>(state[at + 3]) << 24;
  };
  const std::uint32_t count = u32(korvane::debug::kHeaderBytes - 4);
  std::size_t at = korvane::debug::kHeaderBytes;
  for (std::uint32_t i = 0; i < count && size - at >= 8; ++i) {
    const std::uint32_t tag = u32(at);
    const std::uint32_t length = u32(at + 4);
    at += 8;
    if (length > size - at) return;
    if (tag == korvane::debug::kTagSave) {
      auto scratch = std::make_unique<gba::GbaSave>();
      korvane::base::SnapshotReader r(state.data() + at, length);
      scratch->deserialize(r);
      if (!r.ok) return;
      if (scratch->sram_enabled) save.configure_sram(scratch->sram_size);
      if (scratch->flash_enabled) save.configure_flash(scratch->flash_size);
      if (scratch->eeprom_enabled) save.configure_eeprom(scratch->eeprom_size);
      return;
    }
    at += length;
  }
}

struct Options {
  std::string scene, state, rom, out;
  std::uint32_t width = 0, height = 0;
  bool list = false;
};

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--list") {
      o.list = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "vornscene_shot: %s needs a value\n", arg.c_str());
      return false;
    }
    const char* value = argv[++i];
    if (arg == "--scene") {
      o.scene = value;
    } else if (arg == "--state") {
      o.state = value;
    } else if (arg == "--rom") {
      o.rom = value;
    } else if (arg == "--out") {
      o.out = value;
    } else if (arg == "--width" || arg == "--height") {
      const auto n = parse_number_arg(value, kMaxSide);
      if (!n || *n == 0) {
        std::fprintf(stderr, "vornscene_shot: %s must be a number from 1 to %u, not %s\n", arg.c_str(),
                     kMaxSide, value);
        return false;
      }
      (arg == "--width" ? o.width : o.height) = *n;
    } else {
      std::fprintf(stderr, "vornscene_shot: unknown option %s\n", arg.c_str());
      return false;
    }
  }
  return true;
}

// <out> without a trailing ".ppm", then "_game.ppm".
std::string game_picture_path(const std::string& out) {
  const std::string suffix = ".ppm";
  std::string base = out;
  if (base.size() > suffix.size() && base.compare(base.size() - suffix.size(), suffix.size(), suffix) == 0)
    base.resize(base.size() - suffix.size());
  return base + "_game.ppm";
}

int render_to(const vornscene::Memory& memory, const Options& o) {
  vornscene::Options options;
  options.width = static_cast<std::int32_t>(o.width);
  options.height = static_cast<std::int32_t>(o.height);
  options.fov_scale = 1.0f;
  options.threads = 0;
  options.sprites = 1;
  options.use_camera = 0;
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(o.width) * o.height);
  if (!vornscene::render(memory, options, pixels.data())) {
    std::fprintf(stderr, "vornscene_shot: the level header was refused\n");
    return 1;
  }
  return write_ppm(o.out, options.width, options.height, pixels) ? 0 : 1;
}

int shoot_scene(const Options& o) {
  const vornsynth::NamedScene* scene = vornsynth::find_scene(o.scene);
  if (scene == nullptr) {
    std::fprintf(stderr, "vornscene_shot: no scene named %s (--list prints them)\n", o.scene.c_str());
    return 2;
  }
  auto image = std::make_unique<vornsynth::Image>();
  image->place_level(scene->build());
  return render_to(image->memory(), o);
}

int shoot_state(const Options& o) {
  std::vector<std::uint8_t> rom;
  std::vector<std::uint8_t> state;
  std::string error;
  if (!korvane::tools::read_whole_file(o.rom, rom, error) ||
      !korvane::tools::read_whole_file(o.state, state, error)) {
    std::fprintf(stderr, "vornscene_shot: %s\n", error.c_str());
    return 1;
  }
  // A console of its own that is never bound: the state's execution part
  // goes into its record, and nothing of the runtime changes.
  auto console = std::make_unique<korvane::Console>();
  gba::Machine* machine = &console->machine();
  machine->load_cartridge(rom.data(), rom.size());
  match_save_memory(state, machine->bus.save);
  korvane::debug::SnapshotContext ctx;
  ctx.bus = &machine->bus;
  ctx.ppu = &machine->ppu;
  ctx.console = console.get();
  if (!korvane::debug::load_state_bytes(state.data(), state.size(), ctx, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const gba::GbaBus& bus = machine->bus;
  std::vector<std::uint16_t> palette(bus.palette.size() / 2);
  for (std::size_t e = 0; e < palette.size(); ++e)
    palette[e] = static_cast<std::uint16_t>(bus.palette[2 * e] | bus.palette[2 * e + 1] << 8);
  const vornscene::Memory memory{bus.ewram.data(), bus.iwram.data(), rom.data(),
                                 rom.size(),       palette.data(),   bus.oam.data()};
  if (!vornscene::in_level(memory)) {
    std::fprintf(stderr, "vornscene_shot: not in a level\n");
    return 1;
  }
  const int rendered = render_to(memory, o);
  if (rendered != 0) return rendered;

  // The game's own picture: the mode-4 page the display shows.
  const std::uint32_t page = (bus.io.reg16(0) & 0x10u) != 0 ? 0xA000u : 0u;
  std::vector<std::uint32_t> game(static_cast<std::size_t>(o.width) * o.height);
  for (std::uint32_t y = 0; y < o.height; ++y) {
    const std::uint32_t gy = y * kGameHeight / o.height;
    for (std::uint32_t x = 0; x < o.width; ++x) {
      const std::uint32_t gx = x * kGameWidth / o.width;
      game[static_cast<std::size_t>(y) * o.width + x] = argb(palette[bus.vram[page + gy * kGameWidth + gx]]);
    }
  }
  return write_ppm(game_picture_path(o.out), static_cast<int>(o.width), static_cast<int>(o.height), game) ? 0
                                                                                                          : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) return usage();
  if (o.list) {
    for (const vornsynth::NamedScene& scene : vornsynth::named_scenes()) std::printf("%s\n", scene.name);
    return 0;
  }
  const bool by_scene = !o.scene.empty();
  const bool by_state = !o.state.empty() || !o.rom.empty();
  if (by_scene == by_state || (by_state && (o.state.empty() || o.rom.empty())) || o.width == 0 ||
      o.height == 0 || o.out.empty()) {
    return usage();
  }
  return by_scene ? shoot_scene(o) : shoot_state(o);
}
