// finder_callbacks: function discovery over the demo cartridge and the
// translator fixture from their entries, with the callback window off and
// over the whole cartridge. A whole-image run with every callback analysis
// must stay bounded; the figures show what the window costs.
//
//   image=<file> window=off|on functions=<n> callback_seeds=<n> ms=<time>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "translator/function_finder.h"

namespace {

constexpr uint32_t kCartBase = 0x08000000;

}  // namespace

int main() {
  int status = 0;
  for (const char* name : {"demo.gba", "xlate.gba"}) {
    const std::string path = std::string(KORVANE_FIXTURES_DIR) + "/" + name;
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (image.empty()) {
      std::fprintf(stderr, "finder_callbacks: cannot read %s\n", path.c_str());
      status = 1;
      continue;
    }
    for (const bool window : {false, true}) {
      const auto start = std::chrono::steady_clock::now();
      korvane::FunctionFinder finder(image.data(), image.size(), kCartBase);
      if (window) {
        finder.callback_window_start = kCartBase;
        finder.callback_window_end = kCartBase + static_cast<uint32_t>(image.size());
      }
      finder.add_seed(korvane::FunctionSeed{kCartBase, korvane::CpuMode::Arm, "", 0, false, false});
      finder.run(UINT64_MAX);
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      std::printf("image=%s window=%s functions=%zu callback_seeds=%" PRIu64 " ms=%.2f\n", name,
                  window ? "on" : "off", finder.functions().size(), finder.counters().callback_seeds, ms);
    }
  }
  return status;
}
