// The translated half of the bridge_demo cartridge: hand-written
// equivalents of its functions that have "translated" code, in the fixed
// per-instruction scheme, and the program table that names them (function
// entries and one interior row per later instruction, where a yield can
// resume). The other functions of the cartridge have no rows and reach the
// interpreter bridge through the miss path.
//
// Shared by bridge_driver and the runtime tests, which also share the way
// a run starts and steps frames.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/runtime_dispatch.h"

namespace gba {
class GbaBus;
}

namespace korvane::test::bridge_demo {

// Translated functions.
inline constexpr uint32_t kCaller = 0x08001000;
inline constexpr uint32_t kKeeper = 0x08001020;
inline constexpr uint32_t kLeaf = 0x08001040;
inline constexpr uint32_t kWaitVblanks = 0x08001060;
inline constexpr uint32_t kWaitLoop = 0x08001064;  // the idle loop's head
// Guest code without translations.
inline constexpr uint32_t kMiddle = 0x08001100;
inline constexpr uint32_t kSkipBack = 0x08001120;
inline constexpr uint32_t kBump = 0x08001140;
inline constexpr uint32_t kVblankHandler = 0x08001180;
inline constexpr uint32_t kSpin = 0x080011F0;
inline constexpr uint32_t kMain = 0x08001200;
// What the program leaves in IWRAM.
inline constexpr uint32_t kPassWord = 0x03006000;
inline constexpr uint32_t kPassValue = 0x50415353;
inline constexpr uint32_t kCounter = 0x03006004;
inline constexpr uint32_t kVblanks = 0x03006008;

// The table of the translated functions, for runtime_select_native_program.
extern const RuntimeNativeProgram kProgram;

// Calls of each translated function's host code since the last reset,
// resumptions included; leaf's stays 0 while the bridge interprets it.
struct HostCalls {
  uint64_t caller = 0;
  uint64_t keeper = 0;
  uint64_t leaf = 0;
  uint64_t wait_vblanks = 0;
  uint64_t wait_loop_iterations = 0;
};
HostCalls& host_calls();

// The cartridge from build/fixtures (or `path`); empty when unreadable.
std::vector<uint8_t> read_rom(const std::string& path);
// The bus, the runtime and g_cpu as the stand-in BIOS leaves them for a
// cartridge: System mode, ARM, the three stacks, R15 at the cartridge's
// start, LR at the same address. Host calls are cleared.
void start_at_cartridge(gba::GbaBus& bus);
// Guest steps (dispatch of R15, or device time while halted) until
// `frames` more V-blanks have begun.
void run_frames(gba::GbaBus& bus, uint64_t frames);

}  // namespace korvane::test::bridge_demo
