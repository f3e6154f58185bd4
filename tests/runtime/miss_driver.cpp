// Runs a cartridge on a real machine with no translated code at all, the
// way the shell sets up the miss path:
//
//   --rom FILE     the cartridge (required); the stand-in BIOS is bound too
//   --title TEXT   the title stored for the reports (default: empty)
//   --code TEXT    the game code; names the report files (default: empty)
//   --miss ADDR    dispatches ADDR in Thumb state, LR at the idle loop
//   --frames N     guest steps until N V-blanks; prints pass=1 when the
//                  program left its pass word, else pass=0
//   --exit         the exit report and the exit coverage summary
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "driver_machine.h"
#include "gba/memory/gba_bios.h"
#include "gba/memory/gba_bus.h"
#include "gba/video/gba_ppu.h"
#include "runtime/runtime_bus_bridge.h"
#include "runtime/runtime_dispatch.h"
#include "runtime/runtime_miss.h"
#include "runtime/runtime_timing.h"
#include "runtime_iface/runtime_iface.h"
#include "runtime_iface/runtime_trace.h"

namespace {

constexpr uint32_t kIdleLoop = 0x08004010;
constexpr uint32_t kPassAddress = 0x03006000;
constexpr uint32_t kPassValue = 0x50415353;
constexpr uint32_t kSystemMode = 0x1F;
constexpr uint32_t kFlagT = 1u << 5;

int usage() {
  std::fprintf(
      stderr,
      "usage: miss_driver --rom FILE [--title TEXT] [--code TEXT] [--miss ADDR] [--frames N] [--exit]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string rom_path, title, code;
  bool have_miss = false, run_exit = false;
  uint32_t miss = 0;
  long frames = 0;
  for (int i = 1; i < argc; ++i) {
    const bool has_value = i + 1 < argc;
    if (std::strcmp(argv[i], "--rom") == 0 && has_value) {
      rom_path = argv[++i];
    } else if (std::strcmp(argv[i], "--title") == 0 && has_value) {
      title = argv[++i];
    } else if (std::strcmp(argv[i], "--code") == 0 && has_value) {
      code = argv[++i];
    } else if (std::strcmp(argv[i], "--miss") == 0 && has_value) {
      miss = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 0));
      have_miss = true;
    } else if (std::strcmp(argv[i], "--frames") == 0 && has_value) {
      frames = std::strtol(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--exit") == 0) {
      run_exit = true;
    } else {
      return usage();
    }
  }
  if (rom_path.empty()) return usage();
  korvane::test::DriverMachine* machine = korvane::test::bind_driver_machine("miss_driver", rom_path);
  if (machine == nullptr) return 2;
  gba::GbaBus& bus = machine->bus;

  // Where the BIOS leaves a cartridge: System mode, ARM, the three stacks.
  g_cpu.cpsr = kSystemMode;
  g_cpu.R[13] = 0x03007F00;
  g_cpu.r13_bank[2] = 0x03007FA0;
  g_cpu.r13_bank[3] = 0x03007FE0;
  g_cpu.R[15] = 0x08000000;
  bus.bios_readable = false;

  korvane::miss_path_startup_mode();
  korvane::miss_path_startup_reports(title.c_str(), code.c_str(), "");

  if (have_miss) {
    g_cpu.cpsr |= kFlagT;
    g_cpu.R[14] = kIdleLoop | 1;
    runtime_dispatch(miss);
  }
  if (frames > 0) {
    const uint64_t target = g_runtime_vblank_starts + static_cast<uint64_t>(frames);
    while (g_runtime_vblank_starts < target) {
      if (bus.io.halted) {
        runtime_tick(4);
      } else {
        korvane::miss_path_guest_step();
      }
    }
    std::printf("pass=%d\n", bus.read32(kPassAddress) == kPassValue ? 1 : 0);
  }
  if (run_exit) korvane::miss_path_exit_dumps();
  std::fflush(stdout);
  return 0;
}
