// Compiled like translated code (optimised in every configuration): the
// returns leave by a tail dispatch.
#include "bridge_demo_program.h"

#include <fstream>
#include <iterator>
#include <utility>

#include "gba/memory/gba_bus.h"
#include "runtime/runtime_bus_bridge.h"
#include "runtime/runtime_call_return.h"
#include "runtime/runtime_idle.h"
#include "runtime/runtime_miss.h"
#include "runtime/runtime_timing.h"
#include "runtime/runtime_yield.h"
#include "runtime_iface/runtime_iface.h"
#include "runtime_iface/runtime_trace.h"

namespace korvane::test::bridge_demo {

namespace {

constexpr uint32_t kCondCc = 3;
constexpr uint32_t kSystemMode = 0x1F;
constexpr uint32_t kCartridge = 0x08000000;

// The head of every translated instruction: its address in R15, the
// fingerprint when instruction tracing is on, the yield check; true means
// leave the function now.
inline bool leave_at(uint32_t pc) {
  g_cpu.R[15] = pc;
  if (g_runtime_insn_trace != 0) runtime_insn_fp();
  return runtime_should_yield();
}

// bl in the call-return protocol: true when control came back to `ret`.
bool call(uint32_t ret, uint32_t target) {
  g_cpu.R[14] = ret;
  runtime_call_push_return(ret);
  g_cpu.R[15] = target;
  runtime_tick(3);
  runtime_dispatch(target);
  if (g_cpu.R[15] == ret) return true;
  runtime_call_cancel_return(ret);
  return false;
}

// bx to an ARM address in the return protocol.
void return_to(uint32_t target) {
  g_cpu.R[15] = target;
  runtime_tick(3);
  if (runtime_call_should_return(target)) return;
  runtime_dispatch_with_exchange(target);
}

// 0x08001000: mov r6, lr; bl middle; bl keeper; bx r6
void caller() {
  ++host_calls().caller;
  switch (std::exchange(g_runtime_resume_pc, 0)) {
    case kCaller + 4:
      goto call_middle;
    case kCaller + 8:
      goto call_keeper;
    case kCaller + 12:
      goto leave;
    default:
      break;
  }
  if (leave_at(kCaller)) return;
  g_cpu.R[6] = g_cpu.R[14];
  runtime_tick(1);
call_middle:
  if (leave_at(kCaller + 4)) return;
  if (!call(kCaller + 8, kMiddle)) return;
call_keeper:
  if (leave_at(kCaller + 8)) return;
  if (!call(kCaller + 12, kKeeper)) return;
leave:
  if (leave_at(kCaller + 12)) return;
  return_to(g_cpu.R[6]);
}

// 0x08001020: mov r5, lr; bl skip_back; add r0, r0, #0x1000; bx r5
void keeper() {
  ++host_calls().keeper;
  switch (std::exchange(g_runtime_resume_pc, 0)) {
    case kKeeper + 4:
      goto call_skip_back;
    case kKeeper + 8:
      goto add;
    case kKeeper + 12:
      goto leave;
    default:
      break;
  }
  if (leave_at(kKeeper)) return;
  g_cpu.R[5] = g_cpu.R[14];
  runtime_tick(1);
call_skip_back:
  if (leave_at(kKeeper + 4)) return;
  if (!call(kKeeper + 8, kSkipBack)) return;
add:
  if (leave_at(kKeeper + 8)) return;
  g_cpu.R[0] += 0x1000;
  runtime_tick(1);
leave:
  if (leave_at(kKeeper + 12)) return;
  return_to(g_cpu.R[5]);
}

// 0x08001040: add r0, r0, r0; bx lr
void leaf() {
  ++host_calls().leaf;
  if (std::exchange(g_runtime_resume_pc, 0) != kLeaf + 4) {
    if (leave_at(kLeaf)) return;
    g_cpu.R[0] += g_cpu.R[0];
    runtime_tick(1);
  }
  if (leave_at(kLeaf + 4)) return;
  return_to(g_cpu.R[14]);
}

// 0x08001060: mov r6, lr
// 0x08001064: loop: bl bump; ldr r0, [r4]; cmp r0, r5; blo loop
// 0x08001074: bx r6
void wait_vblanks() {
  ++host_calls().wait_vblanks;
  switch (std::exchange(g_runtime_resume_pc, 0)) {
    case kWaitLoop:
      goto call_bump;
    case kWaitLoop + 4:
      goto load;
    case kWaitLoop + 8:
      goto compare;
    case kWaitLoop + 12:
      goto branch;
    case kWaitLoop + 16:
      goto leave;
    default:
      break;
  }
  if (leave_at(kWaitVblanks)) return;
  g_cpu.R[6] = g_cpu.R[14];
  runtime_tick(1);
  for (;;) {
  call_bump:
    if (leave_at(kWaitLoop)) return;
    if (!call(kWaitLoop + 4, kBump)) return;
  load:
    if (leave_at(kWaitLoop + 4)) return;
    g_cpu.R[0] = bus_read_u32(g_cpu.R[4]);
    runtime_tick(1 + runtime_mem_cycles(g_cpu.R[4], 4, 0) + 1);
  compare:
    if (leave_at(kWaitLoop + 8)) return;
    arm_set_nzcv_sub(g_cpu.R[0], g_cpu.R[5], g_cpu.R[0] - g_cpu.R[5]);
    runtime_tick(1);
  branch:
    if (leave_at(kWaitLoop + 12)) return;
    if (arm_cond_passes(kCondCc) == 0) {
      runtime_tick(1);
      break;
    }
    runtime_tick(3);
    ++host_calls().wait_loop_iterations;
    runtime_idle_backedge(kWaitLoop);
  }
leave:
  if (leave_at(kWaitLoop + 16)) return;
  return_to(g_cpu.R[6]);
}

// Sorted by (pc, thumb).
const DispatchEntry kTable[] = {
    {kCaller, 0, 0, caller},
    {kCaller + 4, 0, 1, caller},
    {kCaller + 8, 0, 1, caller},
    {kCaller + 12, 0, 1, caller},
    {kKeeper, 0, 0, keeper},
    {kKeeper + 4, 0, 1, keeper},
    {kKeeper + 8, 0, 1, keeper},
    {kKeeper + 12, 0, 1, keeper},
    {kLeaf, 0, 0, leaf},
    {kLeaf + 4, 0, 1, leaf},
    {kWaitVblanks, 0, 0, wait_vblanks},
    {kWaitLoop, 0, 1, wait_vblanks},
    {kWaitLoop + 4, 0, 1, wait_vblanks},
    {kWaitLoop + 8, 0, 1, wait_vblanks},
    {kWaitLoop + 12, 0, 1, wait_vblanks},
    {kWaitLoop + 16, 0, 1, wait_vblanks},
};

}  // namespace

const RuntimeNativeProgram kProgram = {kTable, sizeof kTable / sizeof kTable[0], nullptr, 0, nullptr, 0};

HostCalls& host_calls() {
  static HostCalls calls;
  return calls;
}

std::vector<uint8_t> read_rom(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void start_at_cartridge(gba::GbaBus& bus) {
  g_cpu.cpsr = kSystemMode;
  g_cpu.R[13] = 0x03007F00;
  g_cpu.r13_bank[2] = 0x03007FA0;
  g_cpu.r13_bank[3] = 0x03007FE0;
  g_cpu.R[14] = kCartridge;
  g_cpu.R[15] = kCartridge;
  bus.bios_readable = false;
  host_calls() = {};
}

void run_frames(gba::GbaBus& bus, uint64_t frames) {
  const uint64_t target = g_runtime_vblank_starts + frames;
  while (g_runtime_vblank_starts < target) {
    if (bus.io.halted) {
      runtime_tick(4);
    } else {
      korvane::miss_path_guest_step();
    }
  }
}

}  // namespace korvane::test::bridge_demo
