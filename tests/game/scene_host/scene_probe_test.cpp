// The scene write probe over a real bus: guest writes through write8 and
// write16 and through the translated code's entry points, with R15 and the
// CPSR mode set in g_cpu, and the scene hooks' probe steps with the report
// they write every 100 passes. VORN_SCENE_PROBE is read at static
// initialisation, so the cases that need it set it before their child
// process starts; the probe is process-wide, so every case runs in a child.
#include "game/scene_probe.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "game/scene_host.h"
#include "gba/memory/gba_bus.h"
#include "runtime/console.h"
#include "runtime/runtime_bind.h"
#include "runtime_iface/function_entry_plugins.h"
#include "runtime_iface/translated_interface.h"
#include "support/child_process.h"
#include "support/scoped_env.h"
#include "support/test_files.h"

namespace {

namespace host = vornscenehost;
using korvane::test::in_child;
using korvane::test::lines_of;

constexpr std::uint32_t kWriter = 0x08001000;

void write_from(gba::GbaBus& bus, std::uint32_t pc, std::uint32_t mode, std::uint32_t address,
                std::uint8_t value) {
  g_cpu.R[15] = pc;
  g_cpu.cpsr = mode;
  bus.write8(address, value);
}

TEST(SceneProbe, EntriesByInstructionAndPage) {
  in_child([] {
    gba::GbaBus bus;
    host::probe_attach(bus);
    ASSERT_EQ(bus.write_observer, host::g_probe.get());
    write_from(bus, kWriter, 0x1F, 0x02000100, 1);
    write_from(bus, kWriter, 0x1F, 0x020001FF, 0);  // the old value: not a change
    write_from(bus, kWriter, 0x1F, 0x02000200, 3);
    g_cpu.R[15] = kWriter + 2;
    bus.write16(0x030000FE, 0x1234);
    const auto& stats = host::g_probe->stats();
    ASSERT_EQ(stats.size(), 3u);
    const host::ProbeStat& first = stats.at(host::SceneProbe::key(kWriter, 0x02000100));
    EXPECT_EQ(first.lo, 0x02000100u);
    EXPECT_EQ(first.hi, 0x020001FFu);
    EXPECT_EQ(first.n, 2u);
    EXPECT_EQ(first.changed, 1u);
    const host::ProbeStat& second = stats.at(host::SceneProbe::key(kWriter, 0x02000200));
    EXPECT_EQ(second.lo, 0x02000200u);
    EXPECT_EQ(second.hi, 0x02000200u);
    EXPECT_EQ(second.n, 1u);
    // A halfword's highest byte.
    const host::ProbeStat& half = stats.at(host::SceneProbe::key(kWriter + 2, 0x030000FE));
    EXPECT_EQ(half.lo, 0x030000FEu);
    EXPECT_EQ(half.hi, 0x030000FFu);
    // The writes went through.
    EXPECT_EQ(bus.ewram[0x100], 1);
    EXPECT_EQ(bus.ewram[0x200], 3);
    EXPECT_EQ(bus.iwram[0xFF], 0x12);
    EXPECT_TRUE(host::probe_detach());
    EXPECT_EQ(bus.write_observer, nullptr);
    EXPECT_FALSE(host::probe_detach());
    bus.write8(0x02000300, 1);
    EXPECT_EQ(host::g_probe->stats().size(), 3u);
  });
}

TEST(SceneProbe, ModesAreTheWritersProcessorModeBits) {
  in_child([] {
    struct Case {
      std::uint32_t cpsr;
      std::uint32_t modes;
    };
    const Case cases[] = {{0x1F, 0x8000}, {0x12, 0x4}, {0x10, 0x1}, {0x3F, 0x8000}};
    gba::GbaBus bus;
    host::probe_attach(bus);
    std::uint32_t pc = kWriter;
    for (const Case& c : cases) {
      write_from(bus, pc, c.cpsr, 0x02000000, 1);
      EXPECT_EQ(host::g_probe->stats().at(host::SceneProbe::key(pc, 0x02000000)).modes, c.modes)
          << std::hex << c.cpsr;
      pc += 4;
    }
    // One instruction run in two modes keeps both bits.
    write_from(bus, kWriter, 0x12, 0x02000000, 2);
    EXPECT_EQ(host::g_probe->stats().at(host::SceneProbe::key(kWriter, 0x02000000)).modes, 0x8004u);
  });
}

// A bound console in BG mode 4 whose scenes the hooks see.
struct ProbeWorld {
  korvane::Console console;
  ProbeWorld() {
    korvane::runtime_bind(console);
    bus().io.write16(0, 0x0404);
    vorn_scene_frame_start();
  }
  ~ProbeWorld() { korvane::runtime_unbind(); }
  gba::GbaBus& bus() { return console.bus(); }
  bool enter(std::uint32_t pc) {
    g_cpu.R[14] = 0x08001235;
    g_cpu.R[15] = pc;
    g_cpu.cpsr = 0x3F;
    return gba_mod_function_entry(pc | 1, 1, &g_cpu);
  }
  // One scene: its start, a byte written by the game's code (through the
  // translated code's entry point, which takes the direct work-RAM path
  // unless an observer is attached) and its end.
  void scene() {
    ASSERT_FALSE(enter(host::kSceneStartPc));
    g_cpu.R[15] = kWriter;
    bus_write_u8(0x02000104, host::g_probe_passes & 0xFF);
    enter(host::kSceneEndPc);
  }
};

TEST(SceneProbe, ReportAfterTheHundredthSceneInBgMode4) {
  // The child process inherits the path and runs this case again from the
  // top: it writes where its parent looks.
  std::optional<korvane::test::TempDir> dir;
  std::string path;
  if (host::g_probe_path == nullptr) {
    dir.emplace();
    path = dir->path("probe.txt");
  } else {
    path = host::g_probe_path;
  }
  korvane::test::ScopedEnv env{{"VORN_SCENE_PROBE", path.c_str()}};
  in_child([] {
    ASSERT_NE(host::g_probe_path, nullptr);
    const std::string report = host::g_probe_path;
    ProbeWorld w;
    // Scenes outside BG mode 4 attach nothing and count no pass.
    w.bus().io.write16(0, 0x0403);
    w.scene();
    EXPECT_EQ(host::g_probe_passes, 0u);
    EXPECT_EQ(host::g_probe, nullptr);
    w.bus().io.write16(0, 0x0404);
    for (int i = 0; i < 99; ++i) w.scene();
    EXPECT_EQ(host::g_probe_passes, 99u);
    EXPECT_FALSE(korvane::test::file_exists(report.c_str()));
    // While a scene runs the probe sits in the slot.
    ASSERT_FALSE(w.enter(host::kSceneStartPc));
    EXPECT_EQ(w.bus().write_observer, host::g_probe.get());
    w.enter(host::kSceneEndPc);
    EXPECT_EQ(w.bus().write_observer, nullptr);
    EXPECT_EQ(host::g_probe_passes, 100u);
    const std::vector<std::string> lines = lines_of(korvane::test::read_text(report));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "passes 100");
    EXPECT_EQ(lines[1], "pc 08001000 lo 02000104 hi 02000104 n 99 changed 98 modes 8000");
    // A scene end without an attach counts no pass.
    w.enter(host::kSceneEndPc);
    EXPECT_EQ(host::g_probe_passes, 100u);
  });
  EXPECT_EQ(korvane::test::read_text(path).rfind("passes 100\npc 08001000 ", 0), 0u);
}

TEST(SceneProbe, WithoutAReportPathTheScenesAttachNothing) {
  korvane::test::ScopedEnv env{{"VORN_SCENE_PROBE", nullptr}};
  in_child([] {
    EXPECT_EQ(host::g_probe_path, nullptr);
    ProbeWorld w;
    w.scene();
    EXPECT_EQ(host::g_probe, nullptr);
    EXPECT_EQ(host::g_probe_passes, 0u);
  });
}

}  // namespace
