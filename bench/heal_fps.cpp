// Self-heal at run time: the translator fixture through its complete
// translated program, and the heal fixture (the same program with four
// functions left out) from a warm overlay cache, each headless and uncapped
// for 600 frames; then the time the loader's start-up takes over that
// cache, in this process:
//   heal frames=600 static_fps=... healed_fps=... warm_load_ms=... overlays=...
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

#include "base/checksums.h"
#include "demo_run.h"
#include "gba/memory/gba_bus.h"
#include "runtime/overlay_loader.h"
#include "runtime/runtime_bind.h"
#include "runtime/runtime_bus_bridge.h"
#include "translator/overlay_loader.h"

namespace {

constexpr int kFrames = 600;

std::optional<double> fps_of(const std::filesystem::path& work, const char* config,
                             const std::string& environment) {
  const auto text = korvane::bench::fixture_guest_fps(work, config, environment, kFrames, "--uncapped");
  if (!text) return std::nullopt;
  const double fps = std::strtod(text->c_str(), nullptr);
  if (fps <= 0) return std::nullopt;
  return fps;
}

}  // namespace

int main(int argc, char** argv) {
  korvane::platform::set_argv0(argc > 0 ? argv[0] : nullptr);
  namespace fs = std::filesystem;
  const fs::path work = korvane::bench::make_work_folder("heal_fps");
  if (work.empty()) {
    std::fprintf(stderr, "heal_fps: cannot create a work folder\n");
    return 1;
  }
  const fs::path cache = work / "cache";
  const std::string heal_env = "KORVANE_HEAL_CACHE=" + korvane::bench::shell_quoted(cache.string());
  // The first heal run fills the cache; the timed one loads it warm.
  const std::optional<double> fill = fps_of(work, "heal.toml", heal_env + " KORVANE_SYNC_OVERLAY_HEAL=1");
  const std::optional<double> statically = fps_of(work, "xlate.run.toml", "KORVANE_STRICT_STATIC=1");
  const std::optional<double> healed = fps_of(work, "heal.toml", heal_env);
  if (!fill || !statically || !healed) {
    std::fprintf(stderr, "heal_fps: a run failed\n");
    return 1;
  }

  // The loader's start-up over the warm cache, with the heal fixture's
  // cartridge on an active bus as in a run.
  std::ifstream in(fs::path(KORVANE_FIXTURES_DIR) / "heal.gba", std::ios::binary);
  const std::vector<uint8_t> rom((std::istreambuf_iterator<char>(in)), {});
  auto console = std::make_unique<korvane::Console>();
  gba::GbaBus* bus = &console->bus();
  bus->set_rom(rom.data(), rom.size());
  korvane::runtime_bind(*console);
  setenv("KORVANE_HEAL_CACHE", cache.c_str(), 1);
  const std::string sha1 = korvane::base::sha1(rom.data(), rom.size()).hex();
  // Its status line is not part of this benchmark's output.
  std::fflush(stdout);
  const int saved_stdout = dup(1);
  const int null = open("/dev/null", O_WRONLY);
  if (null >= 0) dup2(null, 1);
  const uint64_t t0 = korvane::platform::monotonic_ns();
  korvane::overlay_loader_init("veltra_cache", sha1, nullptr);
  const uint64_t t1 = korvane::platform::monotonic_ns();
  std::fflush(stdout);
  if (saved_stdout >= 0) dup2(saved_stdout, 1);
  uint64_t overlays = 0;
  korvane::overlay_counters(&overlays, nullptr, nullptr, nullptr);
  korvane::overlay_loader_shutdown();
  korvane::runtime_unbind();
  std::error_code ec;
  fs::remove_all(work, ec);

  std::printf("heal frames=%d static_fps=%.3f healed_fps=%.3f warm_load_ms=%.2f overlays=%llu\n", kFrames,
              *statically, *healed, static_cast<double>(t1 - t0) / 1e6,
              static_cast<unsigned long long>(overlays));
  return 0;
}
