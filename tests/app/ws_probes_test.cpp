// The widescreen probes in process, over the metatile cartridge: its
// translated draw routine runs on a real machine bound to the runtime, and
// the guest state the probes read (pointer triple, map header, main state,
// current coordinates, scroll registers) is set by the test. The probes read
// their switches once per run, so every case runs in a child process with
// its own environment and standard error caught in a file.
#include "debug/ws_probes.h"

#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/native_programs.h"
#include "base/checksums.h"
#include "gba/enhance/gba_ws_hooks.h"
#include "gba/machine.h"
#include "gba/memory/gba_bus.h"
#include "gba/video/gba_ppu.h"
#include "runtime/runtime_bind.h"
#include "runtime/runtime_bus_bridge.h"
#include "runtime/runtime_call_return.h"
#include "runtime/runtime_dispatch.h"
#include "runtime/runtime_timing.h"
#include "runtime_iface/runtime_iface.h"
#include "support/child_process.h"

namespace korvane {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

std::string fixture_path(const std::string& name) { return std::string(KORVANE_FIXTURES_DIR) + "/" + name; }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The probes' addresses the build took from the cartridge's symbol table.
std::map<std::string, std::string> addresses(const std::string& cartridge) {
  std::map<std::string, std::string> out;
  std::istringstream lines(read_file(fixture_path(cartridge + ".env")));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("export ", 0) != 0) continue;
    const std::size_t eq = line.find('=');
    out[line.substr(7, eq - 7)] = line.substr(eq + 1);
  }
  return out;
}

std::uint32_t address_of(const std::string& cartridge, const std::string& name) {
  return static_cast<std::uint32_t>(std::strtoul(addresses(cartridge).at(name).c_str(), nullptr, 0));
}

// The environment that arms the sidecar on `cartridge`, in active mode.
Env sidecar_env(const std::string& cartridge) {
  Env env;
  for (const auto& [name, value] : addresses(cartridge)) {
    if (name.rfind("KORVANE_WS_SC_", 0) == 0) env.emplace_back(name, value);
  }
  env.emplace_back("KORVANE_WS_SIDECAR", "1");
  env.emplace_back("KORVANE_WS_SC_ACTIVE", "1");
  return env;
}

// Runs `body` in a child with exactly the probe variables of `env` set (all
// others of theirs unset) and standard error going to a file the body can
// read with `stderr_text`.
std::string g_temp_dir;
std::string g_stderr_path;
std::string stderr_text() {
  std::fflush(stderr);
  return read_file(g_stderr_path);
}

void in_child(const Env& env, const std::function<void()>& body) {
  korvane::test::in_child([&] {
    for (const char* name :
         {"KORVANE_WS_SIDECAR", "KORVANE_WS_SC_ACTIVE", "KORVANE_WS_SC_LOGDM", "KORVANE_WS_SC_DRAWMETATILE",
          "KORVANE_WS_SC_TILEMAP_PTRS", "KORVANE_WS_SC_MAPHEADER", "KORVANE_WS_SC_GMAIN",
          "KORVANE_WS_SC_CB2_OVERWORLD", "KORVANE_WS_SC_CURCOORDS", "KORVANE_WS_PROBE_DRAWMETATILE",
          "KORVANE_WS_PROBE_FIELDCAMERA", "KORVANE_WS_PROBE_GMAIN", "KORVANE_WS_PROBE_CB2_OVERWORLD"}) {
      unsetenv(name);
    }
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    char dir[] = "/tmp/korvane_ws_probe_XXXXXX";
    g_temp_dir = mkdtemp(dir);
    g_stderr_path = g_temp_dir + "/stderr.txt";
    const int fd = open(g_stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::fflush(stderr);
    const int saved = dup(2);
    dup2(fd, 2);
    body();
    std::fflush(stderr);
    dup2(saved, 2);
    std::error_code ec;
    std::filesystem::remove_all(g_temp_dir, ec);
  });
}

// Where the test puts the field: the camera's top-left world tile.
constexpr int kOriginX = 40;
constexpr int kOriginY = 20;
constexpr std::uint32_t kGameMaps[3] = {0x0600E000, 0x0600E800, 0x0600F000};
constexpr std::uint32_t kScratchMaps[3] = {0x0600C000, 0x0600C800, 0x0600D000};

// The entry the cartridge's draw routine writes for a world tile.
std::uint16_t world_entry(int layer, int wx, int wy) {
  return static_cast<std::uint16_t>(layer << 12 | (wy & 15) << 6 | (wx & 63));
}

// The metatile cartridge on a machine bound to the runtime, with its
// translated program selected, and the guest state of the walking field.
class Field {
 public:
  explicit Field(const std::string& cartridge = "metatile") : cartridge_(cartridge) {
    rom_ = read_bytes(fixture_path(cartridge + ".gba"));
    machine_->load_cartridge(rom_.data(), rom_.size());
    korvane::runtime_bind(*console_);
    runtime_init(bus_);
    EXPECT_NE(select_native_program_for_image(korvane::base::sha1(rom_.data(), rom_.size()).hex()), nullptr);
    g_cpu = ArmCpuState{};
    g_cpu.cpsr = 0x1F;
    g_cpu.R[13] = 0x03007F00;

    for (int i = 0; i < 3; ++i) write32(address("KORVANE_WS_SC_TILEMAP_PTRS") + 4 * i, kGameMaps[i]);
    write32(address("KORVANE_WS_SC_MAPHEADER"), 0x08000200);
    walking(true);
    place_camera(kOriginX, kOriginY);
  }
  ~Field() {
    runtime_shutdown();
    korvane::runtime_unbind();
  }

  gba::GbaBus& bus() { return *bus_; }
  gba::GbaPpu& ppu() { return *ppu_; }
  std::uint32_t address(const std::string& name) const { return address_of(cartridge_, name); }

  // The main state's callback: the walking routine or some other state.
  void walking(bool on) {
    write32(address("KORVANE_WS_SC_GMAIN") + 4,
            on ? (address("KORVANE_WS_SC_CB2_OVERWORLD") | 1) : 0x08000301);
  }
  // Current coordinates and scroll as the cartridge sets them for a camera
  // whose top-left world tile is (x, y).
  void place_camera(int x, int y) {
    const std::uint32_t coords = address("KORVANE_WS_SC_CURCOORDS");
    write16(coords, static_cast<std::uint16_t>(x + 14));
    write16(coords + 2, static_cast<std::uint16_t>(y + 9));
    for (int layer = 1; layer <= 3; ++layer) {
      bus_->io.write16(static_cast<std::uint32_t>(0x10 + 4 * layer),
                       static_cast<std::uint16_t>((x - 12) * 8 & 0x1FF));
      bus_->io.write16(static_cast<std::uint32_t>(0x12 + 4 * layer),
                       static_cast<std::uint16_t>((y - 14) * 8 & 0x1FF));
    }
  }

  std::uint8_t* ram(std::uint32_t address) {
    if (address >= 0x06000000) return bus_->vram.data() + (address - 0x06000000);
    if (address >= 0x03000000) return bus_->iwram.data() + (address - 0x03000000);
    return bus_->ewram.data() + (address - 0x02000000);
  }
  std::uint16_t read16(std::uint32_t address) {
    std::uint16_t v = 0;
    std::memcpy(&v, ram(address), 2);
    return v;
  }
  std::uint32_t read32(std::uint32_t address) {
    std::uint32_t v = 0;
    std::memcpy(&v, ram(address), 4);
    return v;
  }
  void write16(std::uint32_t address, std::uint16_t v) { std::memcpy(ram(address), &v, 2); }
  void write32(std::uint32_t address, std::uint32_t v) { std::memcpy(ram(address), &v, 4); }

 private:
  std::string cartridge_;
  std::vector<std::uint8_t> rom_;
  std::unique_ptr<korvane::Console> console_ = std::make_unique<korvane::Console>();
  gba::Machine* machine_ = &console_->machine();
  gba::GbaBus* bus_ = &machine_->bus;
  gba::GbaPpu* ppu_ = &machine_->ppu;

  static std::vector<std::uint8_t> read_bytes(const std::string& path) {
    const std::string text = read_file(path);
    return std::vector<std::uint8_t>(text.begin(), text.end());
  }
};

std::string report_value(const std::string& report, const std::string& key) {
  const std::size_t at = report.find(key + "=");
  if (at == std::string::npos) return "";
  const std::size_t from = at + key.size() + 1;
  return report.substr(from, report.find_first_of(" \n", from) - from);
}

std::string temp_report() { return g_temp_dir + "/report.txt"; }

// ---------------------------------------------------------------------------

TEST(WsSidecar, WithoutTheSwitchNothingIsArmedAndEveryCallReturnsAtOnce) {
  for (const char* value : {static_cast<const char*>(nullptr), "0", "", "no"}) {
    SCOPED_TRACE(value != nullptr ? value : "(unset)");
    Env env = sidecar_env("metatile");
    env.erase(env.begin() + static_cast<std::ptrdiff_t>(env.size() - 2));  // KORVANE_WS_SIDECAR
    if (value != nullptr) env.emplace_back("KORVANE_WS_SIDECAR", value);
    in_child(env, [] {
      Field field;
      const std::vector<std::uint8_t> vram(field.bus().vram.begin(), field.bus().vram.end());
      const ArmCpuState cpu = g_cpu;
      g_ws_pillarbox = 7;
      ws_sidecar_init_from_env();
      EXPECT_FALSE(ws_sidecar_enabled());
      EXPECT_FALSE(ws_sidecar_active_mode());
      EXPECT_EQ(g_runtime_fn_entry_hook, nullptr);
      EXPECT_EQ(g_ws_tilemap_provider, nullptr);
      ws_sidecar_sync_frame();
      ws_sidecar_active_fill();
      ws_probes_frame(1, 320);
      std::uint16_t entry = 0;
      EXPECT_FALSE(ws_sidecar_tilemap_entry(1, 248, 0, &entry));
      EXPECT_FALSE(ws_sidecar_dump(temp_report().c_str(), 40));
      EXPECT_EQ(g_ws_pillarbox, 7);
      EXPECT_EQ(std::memcmp(&cpu, &g_cpu, sizeof cpu), 0);
      EXPECT_TRUE(std::equal(vram.begin(), vram.end(), field.bus().vram.begin()));
      EXPECT_EQ(stderr_text(), "");
    });
  }
}

TEST(WsSidecar, TheDrawRoutineAloneIsNotEnoughToArm) {
  const Env env = {{"KORVANE_WS_SIDECAR", "1"},
                   {"KORVANE_WS_SC_DRAWMETATILE", addresses("metatile").at("KORVANE_WS_SC_DRAWMETATILE")}};
  in_child(env, [] {
    Field field;
    ws_sidecar_init_from_env();
    EXPECT_FALSE(ws_sidecar_enabled());
    EXPECT_EQ(g_runtime_fn_entry_hook, nullptr);
    EXPECT_EQ(g_ws_tilemap_provider, nullptr);
    EXPECT_EQ(stderr_text(), "[ws-sidecar] NOT armed: need KORVANE_WS_SC_DRAWMETATILE and _TILEMAP_PTRS\n");
  });
}

TEST(WsSidecar, ArmingOverAnotherEntryHookWarnsAndTakesItOver) {
  Env env = sidecar_env("metatile");
  env.emplace_back("KORVANE_WS_PROBE_DRAWMETATILE",
                   addresses("metatile").at("KORVANE_WS_PROBE_DRAWMETATILE"));
  in_child(env, [] {
    Field field;
    ws_probes_startup(true);
    EXPECT_TRUE(ws_provenance_armed());
    EXPECT_TRUE(ws_sidecar_enabled());
    EXPECT_TRUE(ws_sidecar_active_mode());
    EXPECT_NE(g_runtime_fn_entry_hook, nullptr);
    EXPECT_EQ(g_ws_tilemap_provider, &ws_sidecar_provider_adapter);
    const std::string text = stderr_text();
    EXPECT_NE(text.find("[ws-probe] armed: "), std::string::npos) << text;
    EXPECT_NE(text.find("[ws-sidecar] WARNING: fn-entry hook already installed by another probe; sidecar "
                        "overriding\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("[ws-sidecar] armed: "), std::string::npos) << text;
  });
}

TEST(WsSidecar, OutsideTheWalkingStateTheFillPillarboxesAndDrawsNothing) {
  in_child(sidecar_env("metatile"), [] {
    Field field;
    field.walking(false);
    ws_sidecar_init_from_env();
    ASSERT_TRUE(ws_sidecar_enabled());
    const std::vector<std::uint8_t> vram(field.bus().vram.begin(), field.bus().vram.end());
    g_ws_pillarbox = 0;
    ws_sidecar_active_fill();
    EXPECT_EQ(g_ws_pillarbox, 1);
    EXPECT_TRUE(std::equal(vram.begin(), vram.end(), field.bus().vram.begin()));
    std::uint16_t entry = 0;
    EXPECT_FALSE(ws_sidecar_tilemap_entry(1, 248, 0, &entry));

    // Back in the field the pillarbox goes and the margins are drawn.
    field.walking(true);
    ws_sidecar_active_fill();
    EXPECT_EQ(g_ws_pillarbox, 0);
    EXPECT_TRUE(ws_sidecar_tilemap_entry(1, 248, 0, &entry));
  });
}

TEST(WsSidecar, TheProviderAnswersMarginTilesOnlyOnceAFillHasSetTheCamera) {
  in_child(sidecar_env("metatile"), [] {
    Field field;
    ws_sidecar_init_from_env();
    std::uint16_t entry = 0;
    EXPECT_FALSE(ws_sidecar_tilemap_entry(1, 248, 0, &entry));
    EXPECT_EQ(ws_sidecar_provider_adapter(1, 248, 0, &entry), 2);

    ws_sidecar_active_fill();
    struct Case {
      int layer, x, y, wx, wy;
    };
    // Console positions in the margins and the world tiles the camera at
    // (40, 20) puts there.
    const Case cases[] = {
        {1, 240, 0, kOriginX + 30, kOriginY},        {1, 279, 159, kOriginX + 34, kOriginY + 19},
        {1, -1, 0, kOriginX - 1, kOriginY},          {1, -40, 77, kOriginX - 5, kOriginY + 9},
        {2, 255, 40, kOriginX + 31, kOriginY + 5},   {3, -8, -8, kOriginX - 1, kOriginY - 1},
        {3, 300, 170, kOriginX + 37, kOriginY + 21},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "layer " << c.layer << " at (" << c.x << ", " << c.y << ")");
      entry = 0;
      EXPECT_EQ(ws_sidecar_provider_adapter(c.layer, c.x, c.y, &entry), 1);
      EXPECT_EQ(entry, world_entry(c.layer, c.wx, c.wy));
    }
    // BG0 is not the game's field, and far outside the filled span the
    // rasterizer keeps the console's own entry.
    EXPECT_EQ(ws_sidecar_provider_adapter(0, 248, 0, &entry), 2);
    EXPECT_EQ(ws_sidecar_provider_adapter(1, 600, 0, &entry), 2);
    EXPECT_FALSE(ws_sidecar_tilemap_entry(1, 248, 0, nullptr));
  });
}

TEST(WsSidecar, ACachedMetatileIsNotDrawnAgain) {
  in_child(sidecar_env("metatile"), [] {
    Field field;
    ws_sidecar_init_from_env();
    const std::string path = temp_report();
    const auto active_calls = [&] {
      EXPECT_TRUE(ws_sidecar_dump(path.c_str(), 40));
      const std::string report = read_file(path);
      std::remove(path.c_str());
      return report_value(report, "active_calls");
    };
    // 13 rows of 9 margin metatiles (4 left, 5 right of the 15 on screen).
    ws_sidecar_active_fill();
    EXPECT_EQ(active_calls(), "117");
    ws_sidecar_active_fill();
    EXPECT_EQ(active_calls(), "117");
    // One metatile to the right: the column that left the screen on the
    // left and the new one on the far right are drawn, 13 rows each.
    field.place_camera(kOriginX + 2, kOriginY);
    ws_sidecar_active_fill();
    EXPECT_EQ(active_calls(), "143");
  });
}

TEST(WsSidecar, AFillPutsBackTheRegistersTheTripleAndTheScratchMaps) {
  in_child(sidecar_env("metatile"), [] {
    Field field;
    ws_sidecar_init_from_env();
    for (int i = 0; i < 16; ++i) g_cpu.R[i] = 0x11111111u * static_cast<std::uint32_t>(i) + 3;
    g_cpu.R[13] = 0x03007E00;
    g_cpu.cpsr = 0x6000001F;
    g_cpu.spsr_bank[1] = 0x1234;
    for (std::uint32_t map : kScratchMaps) {
      for (std::uint32_t i = 0; i < 128; ++i) field.ram(map)[i] = static_cast<std::uint8_t>(i * 7 + map);
    }
    // The guest is waiting for V-blank, as it is between frames.
    field.bus().io.halted = true;
    const ArmCpuState cpu = g_cpu;
    const std::uint32_t triple = field.address("KORVANE_WS_SC_TILEMAP_PTRS");
    const std::array<std::uint32_t, 3> words = {field.read32(triple), field.read32(triple + 4),
                                                field.read32(triple + 8)};
    std::array<std::vector<std::uint8_t>, 3> scratch;
    for (int i = 0; i < 3; ++i)
      scratch[i].assign(field.ram(kScratchMaps[i]), field.ram(kScratchMaps[i]) + 128);
    const std::uint64_t cycles = g_runtime_cycles;

    ws_sidecar_active_fill();

    EXPECT_EQ(std::memcmp(&cpu, &g_cpu, sizeof cpu), 0);
    EXPECT_EQ(field.read32(triple), words[0]);
    EXPECT_EQ(field.read32(triple + 4), words[1]);
    EXPECT_EQ(field.read32(triple + 8), words[2]);
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(std::equal(scratch[i].begin(), scratch[i].end(), field.ram(kScratchMaps[i])))
          << "map " << i;
    }
    EXPECT_TRUE(field.bus().io.halted);
    EXPECT_EQ(g_runtime_shadow_tick, 0u);
    // Guest time did not move for the routine's work.
    EXPECT_EQ(g_runtime_cycles, cycles);
    // And the routine did run to its end for every block.
    std::uint16_t entry = 0;
    EXPECT_EQ(ws_sidecar_provider_adapter(3, 279, 159, &entry), 1);
    EXPECT_EQ(entry, world_entry(3, kOriginX + 34, kOriginY + 19));
  });
}

TEST(WsSidecar, WithTheTripleInEwramTheGamesMapsAreUntouched) {
  in_child(sidecar_env("metatile_ewram"), [] {
    Field field("metatile_ewram");
    const std::uint32_t triple = field.address("KORVANE_WS_SC_TILEMAP_PTRS");
    ASSERT_EQ(triple >> 24, 0x02u);
    ws_sidecar_init_from_env();
    for (std::uint32_t map : kGameMaps) {
      for (std::uint32_t i = 0; i < 0x800; ++i) field.ram(map)[i] = static_cast<std::uint8_t>(i ^ 0x5A);
    }
    const std::vector<std::uint8_t> maps(field.ram(kGameMaps[0]), field.ram(kGameMaps[0]) + 0x1800);

    ws_sidecar_active_fill();

    EXPECT_TRUE(std::equal(maps.begin(), maps.end(), field.ram(kGameMaps[0])));
    EXPECT_EQ(field.read32(triple), kGameMaps[0]);
    EXPECT_EQ(field.read32(triple + 8), kGameMaps[2]);
    // The cache holds what the routine drew, not the scratch maps' old bytes.
    std::uint16_t entry = 0;
    EXPECT_EQ(ws_sidecar_provider_adapter(2, -16, 8, &entry), 1);
    EXPECT_EQ(entry, world_entry(2, kOriginX - 2, kOriginY + 1));
  });
}

TEST(WsSidecar, ATripleOutsideWorkRamTurnsTheFillOffAndSaysSoOnce) {
  Env env = sidecar_env("metatile");
  for (auto& [name, value] : env) {
    if (name == "KORVANE_WS_SC_TILEMAP_PTRS") value = "0x0600A000";
  }
  in_child(env, [] {
    Field field;
    ws_sidecar_init_from_env();
    ASSERT_TRUE(ws_sidecar_enabled());
    const std::vector<std::uint8_t> vram(field.bus().vram.begin(), field.bus().vram.end());
    const std::string before = stderr_text();
    ws_sidecar_active_fill();
    ws_sidecar_active_fill();
    EXPECT_EQ(stderr_text().substr(before.size()),
              "[ws-sidecar] active fill off: pointer triple not in RAM\n");
    EXPECT_TRUE(std::equal(vram.begin(), vram.end(), field.bus().vram.begin()));
    std::uint16_t entry = 0;
    EXPECT_EQ(ws_sidecar_provider_adapter(1, 248, 0, &entry), 2);
  });
}

TEST(WsSidecar, PassiveModeCopiesTheCellsTheGameDrewIntoTheCache) {
  Env env = sidecar_env("metatile");
  env.pop_back();  // KORVANE_WS_SC_ACTIVE
  env.emplace_back("KORVANE_WS_SC_LOGDM", "1");
  in_child(env, [] {
    Field field;
    ws_sidecar_init_from_env();
    ASSERT_FALSE(ws_sidecar_active_mode());
    // The game draws metatile (20, 10) at cell 33 * 2 through the translated
    // routine, whose entry calls the hook.
    g_cpu.R[0] = 0x08000200;
    g_cpu.R[1] = 66;
    g_cpu.R[2] = 20;
    g_cpu.R[3] = 10;
    g_cpu.R[14] = 0xF0000001;
    g_cpu.cpsr |= 0x20;
    runtime_call_push_return(0xF0000001);
    runtime_dispatch(field.address("KORVANE_WS_SC_DRAWMETATILE") | 1);
    runtime_call_cancel_return(0xF0000001);
    EXPECT_EQ(field.read16(kGameMaps[0] + 2 * 66), world_entry(1, 40, 20));
    EXPECT_NE(stderr_text().find("[ws-dm] off=66 col=2 row=2 mtx=20 mty=10 wtileTL=(40,20)\n"),
              std::string::npos)
        << stderr_text();

    ws_probes_frame(5, 240);
    ws_probes_frame(5, 240);  // the same frame again: no second sync
    const std::string path = temp_report();
    ASSERT_TRUE(ws_sidecar_dump(path.c_str(), 0));
    const std::string report = read_file(path);
    std::remove(path.c_str());
    EXPECT_EQ(report.rfind("# widescreen sidecar verify report\n", 0), 0u) << report;
    EXPECT_EQ(report_value(report, "draws"), "1");
    EXPECT_EQ(report_value(report, "syncs"), "1");
    EXPECT_EQ(report_value(report, "cache_filled"), "4/2048");
    EXPECT_EQ(report_value(report, "active_calls"), "0");
    // Passive mode never sets a camera, so the provider keeps refusing.
    std::uint16_t entry = 0;
    EXPECT_FALSE(ws_sidecar_tilemap_entry(1, 248, 0, &entry));
  });
}

// Draws the screen as the cartridge's walking state does for a camera at
// world tile (x, y): scroll, then every metatile on screen through the
// translated routine.
void draw_screen(Field& field, int x, int y) {
  field.place_camera(x, y);
  const std::uint32_t routine = field.address("KORVANE_WS_SC_DRAWMETATILE") | 1;
  for (int my = y >> 1; my <= (y * 8 + 159) >> 4; ++my) {
    for (int mx = x >> 1; mx <= (x * 8 + 239) >> 4; ++mx) {
      g_cpu.R[0] = 0x08000200;
      g_cpu.R[1] = static_cast<std::uint32_t>(((2 * my - 14) & 31) * 32 + ((2 * mx - 12) & 31));
      g_cpu.R[2] = static_cast<std::uint32_t>(mx);
      g_cpu.R[3] = static_cast<std::uint32_t>(my);
      g_cpu.R[14] = 0xF0000001;
      g_cpu.cpsr |= 0x20;
      runtime_call_push_return(0xF0000001);
      runtime_dispatch(routine);
      runtime_call_cancel_return(0xF0000001);
    }
  }
}

// The view as RGB888 rows, (240 + left + right) x 160.
std::vector<std::uint8_t> picture(Field& field) {
  gba::GbaBus& bus = field.bus();
  std::vector<std::uint8_t> out(static_cast<std::size_t>((240 + field.ppu().left + field.ppu().right)) * 160 *
                                3);
  field.ppu().render(out.data(), bus.io.regs[0] | bus.io.regs[1] << 8, bus.io.regs.data(), bus.vram.data(),
                     bus.oam.data(), bus.palette.data());
  return out;
}

// Columns [from, from + count) of every row of a picture `width` wide.
std::vector<std::uint8_t> columns(const std::vector<std::uint8_t>& rgb, int width, int from, int count) {
  std::vector<std::uint8_t> out;
  for (int row = 0; row < 160; ++row) {
    const auto start = rgb.begin() + (row * width + from) * 3;
    out.insert(out.end(), start, start + count * 3);
  }
  return out;
}

TEST(WsSidecar, AWidenedPictureContinuesTheWorldIntoItsMargins) {
  in_child(sidecar_env("metatile"), [] {
    Field field;
    gba::GbaBus& bus = field.bus();
    // One solid colour per tile number, so neighbouring world tiles and
    // tiles 32 columns apart all differ on screen.
    for (std::uint32_t t = 0; t < 1024; ++t) {
      const std::uint32_t colour = 1 + t % 15;
      for (std::uint32_t i = 0; i < 32; ++i)
        bus.vram[t * 32 + i] = static_cast<std::uint8_t>(colour | colour << 4);
    }
    for (int i = 1; i < 16; ++i) {
      const std::uint16_t bgr = static_cast<std::uint16_t>(2 * i | (31 - 2 * i) << 5 | (i & 3) << 12);
      bus.palette[2 * (16 + i)] = static_cast<std::uint8_t>(bgr);
      bus.palette[2 * (16 + i) + 1] = static_cast<std::uint8_t>(bgr >> 8);
    }
    bus.io.write16(0x0A, 28 << 8);  // BG1: character block 0, screen block 28
    bus.io.write16(0x00, 0x0200);   // mode 0, BG1 only
    ws_sidecar_init_from_env();
    ASSERT_TRUE(ws_sidecar_enabled());

    // The same world five tiles further right, drawn by the game at 240 x
    // 160: what the widened view's right margin must show.
    draw_screen(field, kOriginX + 5, kOriginY);
    const std::vector<std::uint8_t> further = picture(field);
    draw_screen(field, kOriginX - 5, kOriginY);
    const std::vector<std::uint8_t> before = picture(field);

    draw_screen(field, kOriginX, kOriginY);
    field.ppu().set_view_margins(40, 40, 0, 0);
    g_ws_tilemap_provider = nullptr;
    const std::vector<std::uint8_t> ring = picture(field);
    g_ws_tilemap_provider = &ws_sidecar_provider_adapter;
    ws_probes_frame(1, (240 + field.ppu().left + field.ppu().right));
    const std::vector<std::uint8_t> wide = picture(field);

    // Console columns 40..279 of the wide view are world columns 45..74,
    // and its left margin holds world columns 35..39.
    EXPECT_TRUE(columns(wide, 320, 80, 240) == columns(further, 240, 0, 240));
    EXPECT_TRUE(columns(wide, 320, 0, 40) == columns(before, 240, 0, 40));
    // The ring alone repeats the screen's own map columns there instead.
    EXPECT_FALSE(columns(ring, 320, 280, 40) == columns(further, 240, 200, 40));
    EXPECT_EQ(g_ws_pillarbox, 0);
  });
}

// ---------------------------------------------------------------------------

Env provenance_env() {
  Env env;
  for (const auto& [name, value] : addresses("metatile")) {
    if (name.rfind("KORVANE_WS_PROBE_", 0) == 0) env.emplace_back(name, value);
  }
  return env;
}

// Calls the hook as a translated entry of the draw routine would.
void draw(std::uint32_t pc, std::uint32_t cell, int mx, int my) {
  g_cpu.R[1] = cell;
  g_cpu.R[2] = static_cast<std::uint32_t>(mx);
  g_cpu.R[3] = static_cast<std::uint32_t>(my);
  g_runtime_fn_entry_hook(pc);
}

TEST(WsProvenance, WithoutTheDrawRoutineNothingIsArmed) {
  in_child({}, [] {
    Field field;
    ws_provenance_init_from_env();
    EXPECT_FALSE(ws_provenance_armed());
    EXPECT_EQ(g_runtime_fn_entry_hook, nullptr);
    EXPECT_FALSE(ws_provenance_dump(temp_report().c_str(), 0));
    EXPECT_EQ(stderr_text(), "");
  });
}

TEST(WsProvenance, TheReportMarksEachColumnByTheMetatileThatOwnsIt) {
  in_child(provenance_env(), [] {
    Field field;
    ws_provenance_init_from_env();
    ASSERT_TRUE(ws_provenance_armed());
    EXPECT_NE(stderr_text().find("[ws-probe] armed: "), std::string::npos);
    const std::uint32_t routine = field.address("KORVANE_WS_PROBE_DRAWMETATILE");
    // BG1 at map column 2, row 0; the world's metatile m sits at columns
    // 2m - 78 and 2m - 77: a row of 16 metatiles fills the screen's 30
    // columns and two more.
    field.bus().io.write16(0x14, 2 * 8);
    field.bus().io.write16(0x16, 0);
    for (int m = 40; m < 56; ++m) draw(routine | 1, static_cast<std::uint32_t>((2 * m - 78) & 31), m, 7);
    // Another routine's entry is not a draw.
    draw(routine + 0x40, 6, 99, 99);
    // Column 6 (screen column 4) drawn again for the wrong place.
    draw(routine, 6, 90, 7);
    const std::string path = temp_report();
    ASSERT_TRUE(ws_provenance_dump(path.c_str(), 16));
    const std::string report = read_file(path);
    std::remove(path.c_str());
    EXPECT_EQ(report.rfind("# widescreen tilemap-provenance report\n", 0), 0u) << report;
    EXPECT_NE(report.find("draws_recorded=17 extra_px=16\n"), std::string::npos) << report;
    EXPECT_NE(report.find("BG1 HOFS=16 VOFS=0 (tilecol=2 tilerow=0)\n"), std::string::npos) << report;
    EXPECT_NE(report.find("base_col=2 base_row=0 ref_world_x=40 extra_tiles=2\n"), std::string::npos)
        << report;
    EXPECT_NE(report.find("   0        2   (40,7)  40  green(ok)\n"), std::string::npos) << report;
    EXPECT_NE(report.find("   4        6   (90,7)  42  RED(wrong-owner)\n"), std::string::npos) << report;
    // The left margin shows the ring's columns 0 and 1, which hold the far
    // right of the screen; the right margin comes round to them again.
    EXPECT_NE(report.find("  -2        0   (55,7)  39  RED(wrong-owner)  <margin>\n"), std::string::npos)
        << report;
    EXPECT_NE(report.find("  30        0   (55,7)  55  YELLOW(alias)  <margin>\n"), std::string::npos)
        << report;
    EXPECT_NE(report.find("SUMMARY: span=34 tiles  green=28  alias=2  wrong=4  untracked=0\n"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("central(30 tiles): correct=28 incorrect=2   margins(4 tiles): "
                          "seam(alias|wrong|untracked)=4\n"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("272"), std::string::npos);
    // Every draw marks four cells, the last one wrapping the map's corner.
    draw(routine, 1023, 1, 1);
    ASSERT_TRUE(ws_provenance_dump(path.c_str(), 0));
    const std::string wrapped = read_file(path);
    std::remove(path.c_str());
    EXPECT_NE(wrapped.find("valid_slots=65/1024"), std::string::npos) << wrapped;
    EXPECT_NE(stderr_text().find("[ws-probe] wrote " + path + " (draws=18 alias=0)\n"), std::string::npos);
  });
}

TEST(WsProvenance, TheDumpRefusesWithoutPathMachineOrWritableFile) {
  in_child(provenance_env(), [] {
    {
      Field field;
      ws_provenance_init_from_env();
      EXPECT_FALSE(ws_provenance_dump(nullptr, 0));
      EXPECT_FALSE(ws_provenance_dump("", 0));
      EXPECT_FALSE(ws_provenance_dump("/nonexistent-folder/report.txt", 0));
    }
    EXPECT_FALSE(ws_provenance_dump(temp_report().c_str(), 0));
  });
}

}  // namespace
}  // namespace korvane
