// The overlay loader over a bound machine holding the translator fixture:
// start-up switches and backend choice, requests on and off the worker,
// RAM code, adoption modes, the replay set and the warm load of a seeded
// cache. TCC builds most overlays here; it takes milliseconds.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../runtime/bound_machine.h"
#include "overlay_test_support.h"
#include "runtime/overlay_loader.h"
#include "support/scoped_env.h"
#include "translator/overlay_loader.h"

namespace korvane::test {
namespace {

constexpr uint32_t kCart = 0x08000000;
constexpr uint32_t kReturn = 0x080000C0;  // in the header: only returned to
constexpr uint32_t kThumbSwitch = 0x08004100;
constexpr uint32_t kWaitFn = 0x08004400;
constexpr uint32_t kLdrPcTarget = 0x08004200;
constexpr uint32_t kIwramSource = 0x08004000;  // copied to IWRAM by the fixture, here only its ROM bytes
constexpr uint32_t kRamCode = 0x02000100;

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class LoaderTest : public testing::Test {
 protected:
  fs::path base = make_temp_dir("ovll");
  std::string config = (base / "config").string();  // the seal key's folder
  std::vector<uint8_t> image = xlate_image();
  std::unique_ptr<BoundMachine> machine;
  std::unique_ptr<ScopedEnv> env;

  void SetUp() override {
    ASSERT_FALSE(image.empty());
    overlay_loader_reset_for_tests();
    machine = std::make_unique<BoundMachine>();
    machine->bus->set_rom(image.data(), image.size());
    // Code an overlay leaves for goes through the miss path to the bridge.
    miss_standin_hold_bridge(false);
    env = std::make_unique<ScopedEnv>(
        std::initializer_list<std::pair<const char*, const char*>>{{"KORVANE_HEAL_CACHE", base.c_str()},
                                                                   {"XDG_CONFIG_HOME", config.c_str()},
                                                                   {"KORVANE_HEAL_BACKEND", "tcc"},
                                                                   {"KORVANE_SELFHEAL_RECOMPILE", nullptr},
                                                                   {"KORVANE_STRICT_STATIC", nullptr},
                                                                   {"KORVANE_SYNC_OVERLAY_HEAL", nullptr},
                                                                   {"KORVANE_RAM_OVERLAY_HEAL", nullptr},
                                                                   {"KORVANE_SELFHEAL_VERBOSE", nullptr}});
  }
  void TearDown() override {
    overlay_loader_reset_for_tests();
    machine.reset();
    env.reset();
    fs::remove_all(base);
  }

  // Starts the loader; its status line.
  std::string init() {
    testing::internal::CaptureStdout();
    overlay_loader_init("veltra_cache", "sub", nullptr);
    return testing::internal::GetCapturedStdout();
  }

  std::string cache(HealBackend backend) const { return cache_dir_for((base / "sub").string(), backend); }

  static uint64_t counter(int which) {
    uint64_t c[4] = {};
    overlay_counters(&c[0], &c[1], &c[2], &c[3]);
    return c[which];
  }
  static uint64_t installed() { return counter(0); }
  static uint64_t in_flight() { return counter(2); }
  static uint64_t failed() { return counter(3); }

  // Drains until nothing is in flight (10 s at most).
  static void settle() {
    for (int i = 0; i < 1000 && in_flight() != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      overlay_drain_ready();
    }
  }

  // Calls the overlay at pc as a translated caller would, returning to
  // kReturn; the dispatch result.
  static int call(uint32_t pc, bool thumb, uint32_t r0) {
    g_cpu.R[0] = r0;
    g_cpu.R[13] = 0x03007E00;
    g_cpu.R[14] = kReturn | (thumb ? 1u : 0u);
    g_cpu.R[15] = pc;
    g_cpu.cpsr = 0x1F | (thumb ? 0x20u : 0u);
    runtime_call_push_return(kReturn);
    const int ran = overlay_try_dispatch(pc | (thumb ? 1u : 0u), thumb ? 1 : 0);
    if (!ran) runtime_call_cancel_return(kReturn);
    return ran;
  }

  void put_ram_code(uint32_t add_immediate) {
    const uint32_t words[2] = {0xE2800000u | add_immediate, 0xE12FFF1Eu};  // add r0, r0, #imm; bx lr
    for (int w = 0; w < 2; ++w)
      for (int i = 0; i < 4; ++i)
        machine->bus->ewram[kRamCode - 0x02000000 + 4 * w + i] = static_cast<uint8_t>(words[w] >> (8 * i));
  }
};

// ---- OverlayLoader ----

class OverlayLoader : public LoaderTest {};

TEST_F(OverlayLoader, OnlyExactlyZeroFalseOrOffSwitchesSelfHealOff) {
  struct Case {
    const char* value;
    bool enabled;
  };
  const Case cases[] = {{"0", false}, {"false", false}, {"off", false}, {"OFF", true},
                        {"no", true}, {"00", true},     {"1", true},    {nullptr, true}};
  for (const Case& c : cases) {
    overlay_loader_reset_for_tests();
    env->set("KORVANE_SELFHEAL_RECOMPILE", c.value);
    const std::string out = init();
    const char* shown = c.value ? c.value : "(unset)";
    EXPECT_EQ(overlay_enabled(), c.enabled) << shown;
    EXPECT_EQ(overlay_was_enabled(), c.enabled) << shown;
    if (c.enabled)
      EXPECT_EQ(out.rfind("self_heal_recompile=ENABLED backend=tcc", 0), 0u) << out;
    else
      EXPECT_EQ(
          out,
          "self_heal_recompile=DISABLED (KORVANE_SELFHEAL_RECOMPILE=0 - pure Stage-1 interpreter bridge this "
          "session)\n");
  }
  overlay_loader_reset_for_tests();
  env->set("KORVANE_STRICT_STATIC", "1");
  EXPECT_EQ(
      init(),
      "strict_static=ENABLED self_heal_recompile=DISABLED cache_load=DISABLED interpreter_bridge=ABORT\n");
  EXPECT_FALSE(overlay_enabled());
  EXPECT_FALSE(overlay_request_compile(kThumbSwitch, true));
}

TEST_F(OverlayLoader, TheBackendSwitchChoosesTheCacheFolder) {
  struct Case {
    const char* value;
    HealBackend backend;
  };
  // Unset, the choice is automatic: g++ lies on PATH here and no TCC beside
  // the test program.
  const Case cases[] = {{"gcc", HealBackend::Gcc},
                        {"tcc", HealBackend::Tcc},
                        {"auto-no-gcc", HealBackend::Tcc},
                        {"clang", HealBackend::Gcc},
                        {nullptr, HealBackend::Gcc}};
  for (const Case& c : cases) {
    overlay_loader_reset_for_tests();
    env->set("KORVANE_HEAL_BACKEND", c.value);
    const std::string expected = std::string("self_heal_recompile=ENABLED backend=") +
                                 heal_backend_name(c.backend) + " cache=\"" + cache(c.backend) +
                                 "\" warm_loaded=0\n";
    EXPECT_EQ(init(), expected) << (c.value ? c.value : "(unset)");
    EXPECT_TRUE(fs::is_directory(cache(c.backend)));
  }
}

TEST_F(OverlayLoader, AnAsynchronousRequestIsQueuedOnceAndInstalledByTheDrain) {
  init();
  // Bit 0 is not part of the key.
  EXPECT_FALSE(overlay_request_compile(kThumbSwitch | 1, true));
  EXPECT_FALSE(overlay_request_compile(kThumbSwitch, true));
  EXPECT_EQ(in_flight(), 1u);
  EXPECT_EQ(call(kThumbSwitch, true, 2), 0);  // not installed before a drain
  settle();
  EXPECT_EQ(installed(), 1u);
  uint64_t calls = 7;
  EXPECT_TRUE(overlay_query(kThumbSwitch | 1, true, &calls));
  EXPECT_EQ(calls, 0u);
  EXPECT_FALSE(overlay_query(kThumbSwitch, false, &calls));

  // Installed: true at once, with nothing compiled again.
  const std::string before = listing(base);
  EXPECT_TRUE(overlay_request_compile(kThumbSwitch, true));
  EXPECT_EQ(listing(base), before);
  EXPECT_EQ(in_flight(), 0u);

  EXPECT_EQ(call(kThumbSwitch, true, 2), 1);
  EXPECT_EQ(g_cpu.R[0], 102u);  // case 2 of the relative table
  EXPECT_EQ(g_cpu.R[15], kReturn);
  EXPECT_TRUE(overlay_query(kThumbSwitch, true, &calls));
  EXPECT_EQ(calls, 1u);
  EXPECT_EQ(counter(1), 1u);
}

TEST_F(OverlayLoader, AFailedCompileIsNotAskedForAgain) {
  env->set("KORVANE_HEAL_TCC", "/bin/false");
  init();
  EXPECT_FALSE(overlay_request_compile(kWaitFn, false));
  settle();
  EXPECT_EQ(failed(), 1u);
  EXPECT_FALSE(overlay_request_compile(kWaitFn, false));
  EXPECT_EQ(in_flight(), 0u);
  EXPECT_EQ(failed(), 1u);
}

TEST_F(OverlayLoader, RamCodeHealsOnlyWithItsSwitchAndNeverRunsStale) {
  put_ram_code(1);
  init();
  // Without the switch, and outside work RAM, there is no image.
  EXPECT_FALSE(overlay_request_compile(kRamCode, false));
  EXPECT_EQ(failed(), 1u);
  env->set("KORVANE_RAM_OVERLAY_HEAL", "1");
  EXPECT_FALSE(overlay_request_compile(0x02040000, false));  // past the last EWRAM entry
  EXPECT_FALSE(overlay_request_compile(0x01000000, false));
  EXPECT_EQ(failed(), 3u);

  const uint32_t other = kRamCode + 0x100;
  for (int i = 0; i < 8; ++i)
    machine->bus->ewram[other - 0x02000000 + i] = machine->bus->ewram[kRamCode - 0x02000000 + i];
  EXPECT_TRUE(overlay_request_compile(other, false));  // compiled at once from a snapshot
  EXPECT_EQ(in_flight(), 0u);
  EXPECT_EQ(call(other, false, 10), 1);
  EXPECT_EQ(g_cpu.R[0], 11u);

  // The guest copies other code there: the old function must not run.
  for (int i = 0; i < 4; ++i)
    machine->bus->ewram[other - 0x02000000 + i] = static_cast<uint8_t>(0xE2800002u >> (8 * i));
  EXPECT_EQ(call(other, false, 10), 0);
  EXPECT_FALSE(overlay_query(other, false, nullptr));
  EXPECT_EQ(failed(), 3u);
  // Asked again, the new bytes get an overlay of their own.
  EXPECT_TRUE(overlay_request_compile(other, false));
  EXPECT_EQ(call(other, false, 10), 1);
  EXPECT_EQ(g_cpu.R[0], 12u);
  EXPECT_EQ(files_ending_with(cache(HealBackend::Tcc), ".dll").size(), 2u);
}

TEST_F(OverlayLoader, ShutdownAbandonsQueuedRequestsAndEndsAHungCompile) {
  const std::string compiler = std::string(KORVANE_SOURCE_DIR) + "/tests/fixtures/overlay/slow-compiler.sh";
  env->set("KORVANE_HEAL_TCC", compiler.c_str());
  env->set("KORVANE_HEAL_TIMEOUT", "1");
  env->set("OVERLAY_TEST_PID_FILE", (base / "pid").c_str());
  init();
  for (uint32_t pc : {kWaitFn, kLdrPcTarget}) EXPECT_FALSE(overlay_request_compile(pc, false));
  EXPECT_FALSE(overlay_request_compile(kThumbSwitch, true));
  EXPECT_EQ(in_flight(), 3u);
  // The worker is inside the first compile once the compiler's child runs.
  for (int i = 0; i < 500 && read_file_text(base / "pid").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(read_file_text(base / "pid").empty());
  const auto start = std::chrono::steady_clock::now();
  overlay_loader_shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(overlay_enabled());
  EXPECT_TRUE(files_ending_with(base, ".tmp").empty());
}

TEST_F(OverlayLoader, TheWarmLoadTakesOnlySealedCurrentLibrariesOncePerKey) {
  GbaOverlayCallbacks table;
  overlay_fill_callbacks(&table);
  auto seed = [&](uint32_t pc, bool thumb, HealBackend backend) {
    OverlayWorkItem item;
    item.pc = pc;
    item.thumb = thumb;
    item.image = image.data();
    item.image_size = image.size();
    item.image_base = kCart;
    OverlayCompiled out;
    std::string error;
    EXPECT_TRUE(overlay_compile_one(item, cache(backend), &table, true, backend, &out, &error)) << error;
    char stem[32];
    std::snprintf(stem, sizeof stem, "%08X_%08X_%c", out.pc, out.crc, thumb ? 't' : 'a');
    return fs::path(cache(backend)) / stem;
  };
  const fs::path good_thumb = seed(kThumbSwitch, true, HealBackend::Gcc);
  seed(kWaitFn, false, HealBackend::Gcc);
  seed(kWaitFn, false, HealBackend::Tcc);  // the same key in the other folder
  const fs::path unsealed = seed(kLdrPcTarget, false, HealBackend::Tcc);
  fs::remove(unsealed.string() + ".sum");
  const fs::path changed = seed(kIwramSource, false, HealBackend::Gcc);
  std::ofstream(changed.string() + ".dll", std::ios::app) << 'x';
  // A valid library under a name the current bytes do not have, and a name
  // one character too long.
  const fs::path gcc = cache(HealBackend::Gcc);
  fs::copy_file(good_thumb.string() + ".dll", gcc / "08004100_DEADBEEF_t.dll");
  fs::copy_file(good_thumb.string() + ".sum", gcc / "08004100_DEADBEEF_t.sum");
  fs::copy_file(good_thumb.string() + ".dll", gcc / "08004100_B619AF60_tt.dll");
  // A name for code outside every image.
  fs::copy_file(good_thumb.string() + ".dll", gcc / "02000000_B619AF60_t.dll");

  const std::string before = listing(base);
  testing::internal::CaptureStderr();
  const std::string out = init();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find(" warm_loaded=2\n"), std::string::npos) << out;
  EXPECT_EQ(overlay_active_keys(),
            (std::vector<uint64_t>{overlay_key(kThumbSwitch, true), overlay_key(kWaitFn, false)}));
  // The unsealed and the changed library are refused, each said once, and
  // deleted with their seals; everything else stays as it was.
  for (const fs::path& refused : {unsealed, changed}) {
    EXPECT_NE(err.find("self_heal: cache entry " + refused.string() + ".dll refused: "), std::string::npos)
        << err;
    EXPECT_FALSE(fs::exists(refused.string() + ".dll"));
    EXPECT_FALSE(fs::exists(refused.string() + ".sum"));
  }
  std::string kept;
  for (const std::string& line : split_lines(before))
    if (line.rfind(unsealed.string() + ".dll", 0) != 0 && line.rfind(unsealed.string() + ".sum", 0) != 0 &&
        line.rfind(changed.string() + ".dll", 0) != 0 && line.rfind(changed.string() + ".sum", 0) != 0)
      kept += line + "\n";
  EXPECT_EQ(listing(base), kept);
}

// ---- OverlayAdoption ----

class OverlayAdoption : public LoaderTest {};

TEST_F(OverlayAdoption, NoNewCompilesDropsAsynchronousRequestsButNotSynchronousOnes) {
  init();
  overlay_set_adoption_mode(OverlayAdoptionMode::NoNewCompiles);
  EXPECT_FALSE(overlay_request_compile(kThumbSwitch, true));
  EXPECT_EQ(in_flight(), 0u);
  EXPECT_EQ(failed(), 0u);
  env->set("KORVANE_SYNC_OVERLAY_HEAL", "1");
  EXPECT_TRUE(overlay_request_compile(kThumbSwitch, true));
  EXPECT_EQ(installed(), 1u);
}

TEST_F(OverlayAdoption, ParkedOverlaysRunOnlyAfterAdoption) {
  init();
  overlay_set_adoption_mode(OverlayAdoptionMode::Park);
  EXPECT_FALSE(overlay_request_compile(kWaitFn, false));
  EXPECT_FALSE(overlay_request_compile(kThumbSwitch, true));
  settle();
  EXPECT_EQ(installed(), 0u);
  EXPECT_EQ(call(kThumbSwitch, true, 1), 0);
  EXPECT_EQ(overlay_adopt_parked(),
            (std::vector<uint64_t>{overlay_key(kThumbSwitch, true), overlay_key(kWaitFn, false)}));
  EXPECT_EQ(installed(), 2u);
  EXPECT_TRUE(overlay_adopt_parked().empty());

  // Leaving park mode adopts what was parked meanwhile.
  EXPECT_FALSE(overlay_request_compile(kLdrPcTarget, false));
  settle();
  EXPECT_EQ(installed(), 2u);
  overlay_set_adoption_mode(OverlayAdoptionMode::Install);
  EXPECT_EQ(installed(), 3u);
}

// ---- OverlayReplaySet ----

class OverlayReplaySet : public LoaderTest {};

TEST_F(OverlayReplaySet, AnEmptySetPoolsEverythingAndTheOldSetComesBackWithoutCompiling) {
  env->set("KORVANE_SYNC_OVERLAY_HEAL", "1");
  init();
  ASSERT_TRUE(overlay_request_compile(kThumbSwitch, true));
  ASSERT_TRUE(overlay_request_compile(kWaitFn, false));
  const std::vector<uint64_t> keys = overlay_active_keys();
  ASSERT_EQ(keys.size(), 2u);

  std::string error;
  EXPECT_TRUE(overlay_replay_set_active({}, &error));
  EXPECT_TRUE(overlay_active_keys().empty());
  EXPECT_EQ(call(kThumbSwitch, true, 1), 0);

  fs::remove_all(base);  // a compile now would write the cache again
  EXPECT_TRUE(overlay_replay_set_active(keys, &error)) << error;
  EXPECT_EQ(overlay_active_keys(), keys);
  EXPECT_FALSE(fs::exists(base));
  EXPECT_EQ(call(kThumbSwitch, true, 1), 1);
  EXPECT_EQ(g_cpu.R[0], 101u);

  // A key nobody compiled yet is compiled on the spot.
  EXPECT_TRUE(overlay_replay_set_active({keys[0], overlay_key(kLdrPcTarget, false)}, &error)) << error;
  EXPECT_EQ(overlay_active_keys().size(), 2u);
}

TEST_F(OverlayReplaySet, AReplayCompileBesideTheWorkersCompileOfTheSameFunctionLeavesOneLibrary) {
  env->set("KORVANE_HEAL_BACKEND", "gcc");  // slow enough for the two compiles to overlap
  init();
  EXPECT_FALSE(overlay_request_compile(kThumbSwitch, true));  // the worker takes it
  std::string error;
  EXPECT_TRUE(overlay_replay_set_active({overlay_key(kThumbSwitch, true)}, &error)) << error;
  settle();
  EXPECT_EQ(installed(), 1u);
  EXPECT_EQ(failed(), 0u);
  EXPECT_TRUE(files_ending_with(base, ".tmp").empty());
  EXPECT_EQ(files_ending_with(base, ".dll").size(), 1u);
  EXPECT_EQ(files_ending_with(base, ".c").size(), 1u);
  EXPECT_EQ(call(kThumbSwitch, true, 3), 1);
  EXPECT_EQ(g_cpu.R[0], 103u);
}

TEST_F(OverlayReplaySet, KeysThatCannotBeMadeNativeAreNamed) {
  env->set("KORVANE_SELFHEAL_RECOMPILE", "off");
  init();
  std::string error;
  EXPECT_FALSE(
      overlay_replay_set_active({overlay_key(kThumbSwitch, true), overlay_key(kWaitFn, false)}, &error));
  EXPECT_EQ(error,
            "cannot make native here: 0x08004100(thumb) 0x08004400(arm) (self-heal recompile is disabled)");
  overlay_loader_reset_for_tests();
  env->set("KORVANE_SELFHEAL_RECOMPILE", nullptr);
  init();
  EXPECT_FALSE(overlay_replay_set_active({overlay_key(0x01000000, false)}, &error));
  EXPECT_EQ(error, "cannot make native here: 0x01000000(arm)");
}

}  // namespace
}  // namespace korvane::test
