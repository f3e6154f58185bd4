// Shutdown of a run, in its fixed order: hooks off, captures, the battery
// save, the summary, the final state and picture, statistics, exit reports,
// the runtime, and the exit code.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "app/battery_save.h"
#include "app/run_session.h"
#include "app/session_report.h"
#include "debug/ws_probes.h"
#include "gba/enhance/gba_high_resolution_frame.h"
#include "gba/enhance/gba_ws_hooks.h"
#include "platform/env_switch.h"
#include "platform/platform.h"
#include "runtime/runtime_timing.h"
#include "runtime/runtime_yield.h"
#include "runtime_iface/runtime_iface.h"
#include "runtime_iface/runtime_trace.h"

namespace korvane::run_internal {

namespace {

std::size_t count_nonzero(const std::uint8_t* data, std::size_t size) {
  return static_cast<std::size_t>(std::count_if(data, data + size, [](std::uint8_t b) { return b != 0; }));
}

}  // namespace

void RunSession::write_mmio_dump() const {
  const char* path = env::raw("KORVANE_MMIO_DUMP");
  if (path == nullptr || *path == '\0') return;
  std::FILE* out = std::fopen(path, "w");
  if (out == nullptr) {
    std::fprintf(stderr, "[korvane:runtime] failed to write %s\n", path);
    return;
  }
  std::fprintf(out, "idx,cycle,pc,addr,value,size\n");
  const std::uint64_t oldest = seat_->machine().bus.io.mmio_capture.oldest();
  const std::uint64_t total = seat_->machine().bus.io.mmio_capture.total();
  std::vector<gba::MmioCapEntry> chunk(4096);
  std::uint64_t next = oldest;
  while (next < total) {
    std::uint64_t first = next;
    const std::uint64_t count =
        seat_->machine().bus.io.mmio_capture.query(next, chunk.size(), chunk.data(), first);
    if (count == 0) break;
    for (std::uint64_t i = 0; i < count; ++i) {
      const gba::MmioCapEntry& e = chunk[i];
      std::fprintf(out, "%llu,%llu,0x%08x,0x%08x,0x%x,%u\n", static_cast<unsigned long long>(first + i),
                   static_cast<unsigned long long>(e.cycle), e.pc, e.address, e.value, e.width);
    }
    next = first + count;
  }
  std::fclose(out);
  std::fprintf(stderr, "[mmio-dump] wrote %llu..%llu -> %s\n", static_cast<unsigned long long>(oldest),
               static_cast<unsigned long long>(total), path);
}

void RunSession::print_statistics() const {
  const gba::GbaBus& bus = seat_->machine().bus;
  const gba::GbaPpu& ppu = seat_->machine().ppu;
  if (const gba::GbaHighResolutionFrame* high = ppu.high_resolution.get(); high != nullptr) {
    // The effective size is the enlarged picture once one was latched, else
    // the view as the console draws it.
    const bool shown = high->pixels() != nullptr;
    const unsigned effective_w = shown ? high->scale * high->width : ppu.view_width();
    const unsigned effective_h = shown ? high->scale * high->height : ppu.view_height();
    const auto hd_presented = static_cast<unsigned long long>(presenter_->high_resolution_presents());
    std::printf(
        "presentation scale=%u effective=%ux%u complete_frames=%llu affine_lines=%llu samples=%llu "
        "hd_presented=%llu\n",
        high->scale, effective_w, effective_h, static_cast<unsigned long long>(high->complete_frames),
        static_cast<unsigned long long>(high->affine_lines), static_cast<unsigned long long>(high->samples),
        hd_presented);
    std::printf(
        "presentation_jobs deferred=%u captured_lines=%llu cpu_materializations=%llu "
        "canonical_shared_lines=%llu\n",
        high->deferred ? 1u : 0u, static_cast<unsigned long long>(high->rows_recorded),
        static_cast<unsigned long long>(high->composites),
        static_cast<unsigned long long>(high->native_lines));
  }
  std::printf(
      "\nfinal_pc=0x%08x unmapped=%zu io_unhandled=%zu steps=%llu cycles=%llu ppu_vcount=%u ppu_frames=%llu "
      "frames_presented=%d\n",
      g_cpu.R[15], static_cast<std::size_t>(bus.unmapped), static_cast<std::size_t>(bus.io.io_unhandled),
      static_cast<unsigned long long>(guest_steps_), static_cast<unsigned long long>(halted_cycles_),
      static_cast<unsigned>(ppu.vcount), static_cast<unsigned long long>(ppu.frames), frames_presented_);
  std::printf("pal_nonzero=%zu/1024 vram_nonzero=%zu/98304 oam_nonzero=%zu/1024\n",
              count_nonzero(bus.palette.data(), bus.palette.size()),
              count_nonzero(bus.vram.data(), bus.vram.size()), count_nonzero(bus.oam.data(), bus.oam.size()));
  const gba::Machine::Counts& counts = seat_->machine().counts();
  std::printf("device_advances=%llu device_slices=%llu device_event_slices=%llu\n",
              static_cast<unsigned long long>(counts.advances),
              static_cast<unsigned long long>(counts.slices),
              static_cast<unsigned long long>(counts.event_slices));
  if (bus.matrix.enabled) {
    std::printf("matrix_maps=%u matrix_highest_physical_end=0x%08x\n", bus.matrix.remap_count,
                bus.matrix.mapped_end);
  }
}

int RunSession::shutdown() {
  loop_end_ns_ = platform::monotonic_ns();
  runtime_set_frame_present_hook({});
  runtime_set_host_service_hook({});

  if (frame_phase_) frame_phase_->write_csv(frame_phase_path_);
  write_mmio_dump();

  // The observe server stops before the window closes: its slot is closed
  // first, so a request still waiting is answered "shutting down".
  observe_guard_.release();

  // The window goes before the battery save is written, so a run that hangs
  // on a slow disk does not leave a frozen window behind.
  // The settings menu is detached and destroyed while its window still exists.
  menu_.reset();
  if (window_) window_->close();

  gba::GbaBus& bus = seat_->machine().bus;
  gba::GbaPpu& ppu = seat_->machine().ppu;
  const int flush = seat_->autosave->flush();
  bus.audio.log_shadow_summary("exit");
  // The suspend marker says a suspend state is waiting to be resumed; a run
  // that ends normally leaves none behind, one the system ended keeps it.
  seat_->autosave->remove_marker_unless_kept();

  if (args_.frames >= 0) {
    const double seconds = static_cast<double>(loop_end_ns_ - loop_start_ns_) / 1e9;
    const std::uint64_t frames = ppu.frames - start_frame_;
    std::printf(
        "%s start_frame=%llu end_frame=%llu presented=%llu view_width=%u uncapped=%u seconds=%.6f "
        "guest_fps=%.3f "
        "present_fps=%.3f\n",
        windowed_ ? "bounded_window" : "bounded_run", static_cast<unsigned long long>(start_frame_),
        static_cast<unsigned long long>(ppu.frames), static_cast<unsigned long long>(frames_presented_),
        ppu.view_width(), static_cast<unsigned>(args_.uncapped), seconds,
        seconds > 0 ? static_cast<double>(frames) / seconds : 0.0,
        seconds > 0 ? static_cast<double>(frames_presented_) / seconds : 0.0);
    std::fflush(stdout);
  }

  write_session_diagnostics(options_, "exit", ppu.frames);
  if (seat_->recorder) seat_->recorder->shutdown();
  finish_diagnostics();

  ExitCaptureRequest captures;
  captures.dump_state = args_.dump_state;
  captures.dump_bmp = args_.dump_bmp;
  captures.dump_png = args_.dump_png;
  // In its active mode the widescreen sidecar fills a widened view's margins
  // before the final picture is drawn.
  captures.fill_margins = [] {
    if (!ws_sidecar_enabled() || !ws_sidecar_active_mode()) return false;
    ws_sidecar_active_fill();
    return true;
  };
  bool state_failed = false;
  const int capture_code = run_exit_captures(captures, make_snapshot_context(), &state_failed);
  if (capture_code != 0 && exit_code_ == 0) exit_code_ = capture_code;
  if (!state_failed) {
    print_statistics();
    ws_probes_exit_reports(static_cast<int>(g_ws_extra));
  }
  std::fflush(stdout);

  // A final state that could not be saved skips the exit dumps with the
  // pictures: the run already failed, and what it leaves should not look
  // like a complete session.
  if (!state_failed) write_exit_dumps(bus);
  runtime_.shutdown();

  if (exit_code_ != 0) return exit_code_;
  return flush == kFlushFailed ? 1 : 0;
}

}  // namespace korvane::run_internal
