#include "app/observe_mode.h"

#include <cstdio>
#include <string>

#include "app/guest_jobs.h"
#include "app/run_startup.h"
#include "runtime/self_heal.h"
#include "runtime_iface/runtime_iface.h"
#include "runtime_iface/runtime_trace.h"

namespace korvane {

void ObserveServer::start(int port, debug::TcpDebugServer::Context context) {
  thread_ = std::thread([this, port, context = std::move(context)] { server_.run(port, context); });
}

void ObserveServer::stop() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace korvane

namespace korvane::run_internal {

void RunStartup::start_observe_server() {
  const int port = args_.tcp_observe_port;
  gba::GbaPpu& ppu = seat_->machine().ppu;
  debug::TcpDebugServer::Context context;
  context.arm_cpu = &g_cpu;
  context.bus = &seat_->machine().bus;
  context.set_keys = [this](std::uint16_t keys) { seat_->input().debug_keys(keys); };
  context.ppu = &ppu;
  // No stepping here: the frame loop runs the guest.
  context.savestate_save = [this](const std::string& path, std::string& reply) {
    return observer_requests_.post(true, path, &reply);
  };
  context.savestate_load = [this](const std::string& path, std::string& reply) {
    return observer_requests_.post(false, path, &reply);
  };
  // Request paths stay inside the run's state folder (the current folder
  // without --state-dir).
  context.path_root = args_.state_dir;
  context.runtime_trace = [](RuntimeTraceEntry* out, std::uint32_t n) {
    return runtime_trace_copy_recent(out, n);
  };
  context.misses = [] { return self_heal_misses_json(); };
  context.pause = [this] { observer_paused_.exchange(true); };
  context.resume = [this] { observer_paused_.exchange(false); };
  context.run_status = [this, &ppu] {
    // "paused" only once the frame loop holds in its pause, not as soon as
    // the pause was asked for.
    const bool parked = parked_.load();
    // The machine's values are read on the main thread between frames, so
    // they belong to one moment of the guest.
    std::uint32_t pc = 0;
    unsigned long long frame = 0;
    unsigned long long vblank_starts = 0;
    const std::function<void()> read = [&] {
      pc = g_cpu.R[15];
      frame = ppu.frames;
      vblank_starts = g_runtime_vblank_starts;
    };
    if (!observer_requests_.run_on_main(read)) read();
    char text[192];
    std::snprintf(
        text, sizeof text,
        "{\"ok\":true,\"run\":\"%s\",\"parked\":%s,\"pc\":\"0x%08X\",\"frame\":%llu,\"vblank_starts\":%llu}",
        parked ? "paused" : "windowed", parked ? "true" : "false", pc, frame, vblank_starts);
    return std::string(text);
  };
  context.command_hook = [this](const std::string& line, std::string& reply) {
    return debug_command_hook(line, reply);
  };
  context.run_on_guest = [this](const std::function<void()>& job) {
    return observer_requests_.run_on_main(job);
  };

  // The game's debug commands reach the main loop through the same slot,
  // from before the server starts until it has been stopped and joined; the
  // guard closes the slot first, so a command then is refused.
  set_guest_job_runner(
      [this](const std::function<void()>& job) { return observer_requests_.run_on_main(job); });
  observe_guard_.set_stop([this] {
    if (observe_) observe_->stop();
    set_guest_job_runner({});
  });
  observe_ = std::make_unique<ObserveServer>();
  observe_->start(port, std::move(context));
  std::fprintf(
      stderr,
      "[korvane:runtime] windowed observe TCP on 127.0.0.1:%d (reads, touch_*, game commands, queued "
      "savestates, pause/resume; no step)\n",
      port);
}

}  // namespace korvane::run_internal
