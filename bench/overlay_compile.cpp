// Self-heal compile costs: every function the finder finds from the demo
// cartridge's entry, compiled once into a fresh cache per backend, then
// loaded again from it (a hit: finder, emission, checksums, seal check,
// load). One line per backend:
//   overlay_compile backend=gcc functions=N median_ms=… p90_ms=… max_ms=… hit_median_ms=…
#include "translator/overlay_compile.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "translator/function_finder.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kCart = 0x08000000;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

}  // namespace

int main(int argc, char** argv) {
  korvane::platform::set_argv0(argc > 0 ? argv[0] : nullptr);
  const std::string rom = argc > 1 ? argv[1] : std::string(KORVANE_FIXTURES_DIR) + "/demo.gba";
  std::ifstream in(rom, std::ios::binary);
  const std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), {});
  if (image.empty()) {
    std::fprintf(stderr, "overlay_compile: cannot read %s\n", rom.c_str());
    return 1;
  }

  korvane::FunctionFinder finder(image.data(), image.size(), kCart);
  korvane::FunctionSeed seed;
  seed.address = kCart;
  finder.add_seed(seed);
  finder.run(100000);
  std::vector<std::pair<uint32_t, bool>> functions;
  for (const korvane::Function& f : finder.functions())
    functions.emplace_back(f.entry, f.mode == korvane::CpuMode::Thumb);

  GbaOverlayCallbacks table;
  korvane::overlay_fill_callbacks(&table);
  char pattern[] = "/tmp/korvane_overlay_bench_XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const fs::path base = pattern;

  for (korvane::HealBackend backend : {korvane::HealBackend::Gcc, korvane::HealBackend::Tcc}) {
    const std::string dir = korvane::cache_dir_for(base.string(), backend);
    std::vector<double> compile_ms, hit_ms;
    size_t failed = 0;
    for (const auto& [pc, thumb] : functions) {
      korvane::OverlayWorkItem item;
      item.pc = pc;
      item.thumb = thumb;
      item.image = image.data();
      item.image_size = image.size();
      item.image_base = kCart;
      korvane::OverlayCompiled out;
      std::string error;
      uint64_t t0 = korvane::platform::monotonic_ns();
      if (!korvane::overlay_compile_one(item, dir, &table, true, backend, &out, &error)) {
        ++failed;
        std::fprintf(stderr, "overlay_compile: %08X %s: %s\n", pc, thumb ? "thumb" : "arm", error.c_str());
        continue;
      }
      compile_ms.push_back(static_cast<double>(korvane::platform::monotonic_ns() - t0) / 1e6);
      t0 = korvane::platform::monotonic_ns();
      if (korvane::overlay_compile_one(item, dir, &table, false, backend, &out, &error))
        hit_ms.push_back(static_cast<double>(korvane::platform::monotonic_ns() - t0) / 1e6);
    }
    std::printf(
        "overlay_compile backend=%s functions=%zu median_ms=%.2f p90_ms=%.2f max_ms=%.2f hit_median_ms=%.3f"
        "%s\n",
        korvane::heal_backend_name(backend), compile_ms.size(), percentile(compile_ms, 0.5),
        percentile(compile_ms, 0.9),
        compile_ms.empty() ? 0.0 : *std::max_element(compile_ms.begin(), compile_ms.end()),
        percentile(hit_ms, 0.5), failed ? (" failed=" + std::to_string(failed)).c_str() : "");
    std::fflush(stdout);
  }
  fs::remove_all(base);
  return 0;
}
