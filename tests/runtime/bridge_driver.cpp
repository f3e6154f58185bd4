// Runs the bridge_demo cartridge on a real machine with the stand-in BIOS
// and the cartridge's hand-written translated functions, the miss path set
// up as the shell sets it up:
//
//   --rom FILE      the cartridge (required)
//   --frames N      guest steps (dispatch of R15) for N V-blanks; prints
//                   pass=1 when the program left its pass word, else pass=0,
//                   then the exit report
//   --budget-test   one pending return, then the bridge on the spin loop
//                   with a budget of 1,000 instructions; prints
//                   "result=R depth_before=D depth_after=D"
//   --runaway       dispatches the spin loop at top level with LR pointing
//                   elsewhere; the bridge ends the process
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bridge_demo_program.h"
#include "driver_machine.h"
#include "gba/memory/gba_bios.h"
#include "gba/memory/gba_bus.h"
#include "gba/video/gba_ppu.h"
#include "runtime/runtime_bus_bridge.h"
#include "runtime/runtime_call_return.h"
#include "runtime/runtime_dispatch.h"
#include "runtime/runtime_miss.h"
#include "runtime_iface/runtime_iface.h"
#include "runtime_iface/runtime_trace.h"

namespace {

namespace demo = korvane::test::bridge_demo;

constexpr uint64_t kBudget = 1000;
constexpr size_t kTitleOffset = 0xA0;
constexpr size_t kTitleLength = 12;
constexpr size_t kCodeOffset = 0xAC;
constexpr size_t kCodeLength = 4;

int usage() {
  std::fprintf(stderr, "usage: bridge_driver --rom FILE (--frames N | --budget-test | --runaway)\n");
  return 2;
}

// A positive decimal count, or 0 for anything else.
long parse_frames(const char* text) {
  errno = 0;
  char* end = nullptr;
  const long n = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || n <= 0) return 0;
  return n;
}

// Header text up to its first NUL, or empty when the cartridge is too short.
std::string header_text(const std::vector<uint8_t>& rom, size_t offset, size_t length) {
  if (rom.size() < offset + length) return {};
  std::string out;
  for (size_t i = 0; i < length && rom[offset + i] != 0; ++i)
    out.push_back(static_cast<char>(rom[offset + i]));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string rom_path;
  long frames = 0;
  bool budget_test = false, runaway = false;
  for (int i = 1; i < argc; ++i) {
    const bool has_value = i + 1 < argc;
    if (std::strcmp(argv[i], "--rom") == 0 && has_value) {
      rom_path = argv[++i];
    } else if (std::strcmp(argv[i], "--frames") == 0 && has_value) {
      frames = parse_frames(argv[++i]);
      if (frames == 0) {
        std::fprintf(stderr, "bridge_driver: --frames wants a positive count, not '%s'\n", argv[i]);
        return 2;
      }
    } else if (std::strcmp(argv[i], "--budget-test") == 0) {
      budget_test = true;
    } else if (std::strcmp(argv[i], "--runaway") == 0) {
      runaway = true;
    } else {
      return usage();
    }
  }
  if (rom_path.empty() || (frames > 0) + budget_test + runaway != 1) return usage();

  korvane::test::DriverMachine* machine = korvane::test::bind_driver_machine("bridge_driver", rom_path);
  if (machine == nullptr) return 2;
  gba::GbaBus& bus = machine->bus;
  runtime_select_native_program(&demo::kProgram);
  demo::start_at_cartridge(bus);

  korvane::miss_path_startup_mode();
  const std::string title = header_text(machine->rom, kTitleOffset, kTitleLength);
  const std::string code = header_text(machine->rom, kCodeOffset, kCodeLength);
  korvane::miss_path_startup_reports(title.c_str(), code.c_str(), "");

  if (frames > 0) {
    demo::run_frames(bus, static_cast<uint64_t>(frames));
    std::printf("pass=%d\n", bus.read32(demo::kPassWord) == demo::kPassValue ? 1 : 0);
    std::fflush(stdout);
    korvane::miss_path_exit_dumps();
  } else if (budget_test) {
    runtime_call_push_return(demo::kMain);
    const uint32_t before = runtime_call_stack_depth();
    const int result = runtime_bridge_interpret(demo::kSpin, 0, 0, kBudget);
    std::printf("result=%d depth_before=%u depth_after=%u\n", result, before, runtime_call_stack_depth());
  } else {
    g_cpu.R[14] = demo::kMain;
    runtime_dispatch(demo::kSpin);
    // The bridge must not come back from a spin loop.
    std::fprintf(stderr, "bridge_driver: the bridge returned from the spin loop at R15=0x%08X\n",
                 g_cpu.R[15]);
    return 1;
  }
  std::fflush(stdout);
  return 0;
}
