// The TCP stepping mode of a run: no window and no frame loop. The main
// thread serves the debug server; a worker runs guest code only when the
// server asks, one frame up to the next V-blank at a time or frame after
// frame, so a client can read and change the machine while it is parked.
// Also the debug server's command hook, which the observe mode shares.
#include <cstdio>
#include <string>

#include "app/battery_save.h"
#include "app/guest_jobs.h"
#include "app/run_session.h"
#include "app/session_report.h"
#include "app/stepping_control.h"
#include "debug/tcp_debug_server.h"
#include "host/touch_input.h"
#include "runtime/runtime_irq.h"
#include "runtime/runtime_yield.h"
#include "runtime/self_heal.h"
#include "runtime_iface/runtime_iface.h"
#include "runtime_iface/runtime_trace.h"

namespace korvane::run_internal {

namespace {

// Guest steps one frame may take before it counts as not reaching a V-blank.
constexpr std::uint64_t kFrameStepBudget = 2000000;
// The worker's stack guard.
constexpr std::uint64_t kWorkerStackGuard = 0x200000;

void append_to_string(void* ctx, const char* text, std::size_t size) {
  static_cast<std::string*>(ctx)->append(text, size);
}

}  // namespace

bool RunStartup::debug_command_hook(const std::string& line, std::string& reply) const {
  if (touch_tcp_command(line, reply)) return true;
  if (line.find("\"mod_cheats\"") != std::string::npos) {
    // No cheat frames are counted yet, so the status is fixed.
    reply = std::string("{\"ok\":true,\"active\":") + "false" + ",\"frames_applied\":" + "0" +
            ",\"cheats\":[" + "]}";
    return true;
  }
  if (options_.tcp_command != nullptr) {
    std::string collected;
    if (options_.tcp_command(line.c_str(), append_to_string, &collected)) {
      reply = std::move(collected);
      return true;
    }
  }
  return false;
}

int RunSession::stepping_mode() {
  // The battery flush at the end needs the save's owner, as in a frame loop.
  setup_autosave();
  gba::GbaPpu& ppu = seat_->machine().ppu;

  SteppingControl* control_ptr = nullptr;
  SteppingControl control([this, &control_ptr] {
    const std::uint64_t start = g_runtime_vblank_starts;
    for (std::uint64_t i = 0; i < kFrameStepBudget; ++i) {
      guest_step();
      if (g_runtime_vblank_starts != start) {
        if (seat_->memory_trace) seat_->memory_trace->wram_trace_frame();
        return true;
      }
      control_ptr->serve_jobs();
    }
    return false;
  });
  control_ptr = &control;
  control.start([] { host_stack_guard_arm_current(kWorkerStackGuard); });

  std::uint64_t swi_entries = 0;
  std::uint64_t vblank_irqs_raised = 0;

  debug::TcpDebugServer server;
  debug::TcpDebugServer::Context context;
  context.arm_cpu = &g_cpu;
  context.bus = &seat_->machine().bus;
  context.set_keys = [this](std::uint16_t keys) { seat_->input().debug_keys(keys); };
  context.ppu = &ppu;
  context.step = [&control] { return control.request_frame_step(); };
  context.step_inst = [this, &control] { return control.step_instruction([this] { guest_step(); }); };
  // Saves and loads first park the worker; they do not resume it, the
  // client does that with its resume command.
  context.savestate_save = [this, &control](const std::string& path, std::string& error) {
    if (!control.wait_parked()) {
      error = "core not parked (running/wedged) \xE2\x80\x94 pause first";
      return false;
    }
    return debug::save_state(path, make_snapshot_context(), &error);
  };
  context.savestate_load = [this, &control](const std::string& path, std::string& error) {
    if (!control.wait_parked()) {
      error = "core not parked (running/wedged) \xE2\x80\x94 pause first";
      return false;
    }
    return load_state_file(path, &error);
  };
  context.fp_save = [](const std::string& path) { return runtime_fp_save_file(path.c_str()); };
  // Request paths stay inside the run's state folder (the current folder
  // without --state-dir).
  context.path_root = args_.state_dir;
  context.runtime_trace = [](RuntimeTraceEntry* out, std::uint32_t n) {
    return runtime_trace_copy_recent(out, n);
  };
  context.irq_entries = &g_runtime_irq_entries;
  context.swi_entries = &swi_entries;
  context.halt_steps = &halted_steps_;
  context.vblank_irqs_raised = &vblank_irqs_raised;
  context.steps = &guest_steps_;
  context.cycles_elapsed = &g_runtime_cycles;
  context.last_step_cycles = &last_step_cycles_;
  context.sync_frames = &state_.frame_sync;
  context.misses = [] { return self_heal_misses_json(); };
  context.resume = [&control] { control.resume(); };
  context.pause = [&control] { control.pause(); };
  context.run_status = [&control, &ppu] {
    const std::uint32_t request = control.request();
    const bool idle = control.worker_idle();
    const char* run = request == SteppingControl::kFrameStep ? "stepping"
                      : request == SteppingControl::kQuit    ? "quit"
                      : request == SteppingControl::kRunning ? "running"
                                                             : "paused";
    // The machine's values are read on the worker between guest steps, so
    // they belong to one moment of the guest.
    std::uint32_t pc = 0;
    std::uint32_t cpsr = 0;
    unsigned long long frame = 0;
    unsigned long long vblank_starts = 0;
    const std::function<void()> read = [&] {
      pc = g_cpu.R[15];
      cpsr = g_cpu.cpsr;
      frame = ppu.frames;
      vblank_starts = g_runtime_vblank_starts;
    };
    if (!control.run_on_guest(read)) read();
    char text[192];
    std::snprintf(
        text, sizeof text,
        "{\"ok\":true,\"run\":\"%s\",\"parked\":%s,\"pc\":\"0x%08X\",\"cpsr\":\"0x%08X\",\"frame\":%llu,"
        "\"vblank_starts\":%llu}",
        run, idle ? "true" : "false", pc, cpsr, frame, vblank_starts);
    return std::string(text);
  };
  context.command_hook = [this](const std::string& line, std::string& reply) {
    return debug_command_hook(line, reply);
  };
  context.run_on_guest = [&control](const std::function<void()>& job) { return control.run_on_guest(job); };

  // The game's debug commands reach the worker the same way as the
  // server's own jobs, for as long as the server runs.
  GuestJobRunnerScope guest_jobs(
      [&control](const std::function<void()>& job) { return control.run_on_guest(job); });
  const bool served = server.run(args_.tcp_port, context);
  guest_jobs.release();
  control.stop();

  const int flush = seat_->autosave->flush();
  write_session_diagnostics(options_, "exit", ppu.frames);
  write_exit_dumps(seat_->machine().bus);
  runtime_.shutdown();
  std::fflush(stdout);
  return !served || flush == kFlushFailed ? 1 : 0;
}

}  // namespace korvane::run_internal
