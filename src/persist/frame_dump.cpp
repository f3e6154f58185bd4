#include "persist/frame_dump.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/picture_writers.h"
#include "gba/enhance/gba_high_resolution_frame.h"
#include "gba/memory/gba_bus.h"
#include "gba/video/gba_ppu.h"
#include "platform/env_switch.h"

namespace korvane {

FrameDumpSettings read_frame_dump_settings() {
  FrameDumpSettings s;
  if (env::present("KORVANE_FRAMEDUMP_DIR")) s.dir = env::text("KORVANE_FRAMEDUMP_DIR");
  if (auto start = env::unsigned_value("KORVANE_FRAMEDUMP_START")) s.start = *start;
  if (auto count = env::decimal_value("KORVANE_FRAMEDUMP_COUNT")) s.count = *count;
  return s;
}

FrameDumpSettings frame_dump_settings() {
  static env::Cached<FrameDumpSettings> cached(read_frame_dump_settings);
  return cached.get();
}

std::string frame_dump_path(const std::string& dir, uint64_t frame) {
  char number[32];
  std::snprintf(number, sizeof number, "%06" PRIu64, frame);
  return dir + "/f_" + number + ".png";
}

int run_exit_captures(const ExitCaptureRequest& request, const debug::SnapshotContext& ctx,
                      bool* state_failed) {
  if (state_failed != nullptr) *state_failed = false;
  if (!request.dump_state.empty()) {
    std::string error;
    if (!debug::save_state(request.dump_state, ctx, &error)) {
      std::fprintf(stderr, "Final diagnostic snapshot failed: %s\n", error.c_str());
      if (state_failed != nullptr) *state_failed = true;
      return 1;
    }
  }
  if (request.dump_bmp.empty() && request.dump_png.empty()) return 0;
  if (ctx.bus == nullptr || ctx.ppu == nullptr) return 0;

  const gba::GbaPpu& ppu = *ctx.ppu;
  gba::GbaBus& bus = *ctx.bus;
  uint32_t width = ppu.view_width();
  uint32_t height = ppu.view_height();
  std::vector<uint8_t> picture(size_t{width} * height * 3, 0);
  const gba::GbaHighResolutionFrame* high = ppu.high_resolution.get();
  // In its active mode the widescreen sidecar fills the margins first, and
  // the picture is drawn afresh so that it shows them.
  const bool sidecar_active = width > 240 && request.fill_margins != nullptr && request.fill_margins();
  if (sidecar_active) {
    ppu.render(picture.data(), bus.io.read16(0), bus.io.regs.data(), bus.vram.data(), bus.oam.data(),
               bus.palette.data());
  } else if (high != nullptr && high->pixels() != nullptr) {
    // The enlarged picture is what the run showed last.
    width = high->width * high->scale;
    height = high->height * high->scale;
    picture.assign(high->pixels(), high->pixels() + size_t{width} * height * 3);
  } else if (ppu.latched) {
    std::memcpy(picture.data(), ppu.latched_framebuffer(), picture.size());
  } else {
    ppu.render(picture.data(), bus.io.read16(0), bus.io.regs.data(), bus.vram.data(), bus.oam.data(),
               bus.palette.data());
  }
  // A picture that could not be written is a failed output: the run says so
  // in its exit code, after writing every other result it was asked for.
  int code = 0;
  if (!request.dump_bmp.empty() && !base::write_bmp(request.dump_bmp, picture.data(), width, height)) {
    std::fprintf(stderr, "[korvane:runtime] failed to write %s\n", request.dump_bmp.c_str());
    code = 1;
  }
  if (!request.dump_png.empty() && !base::write_png(request.dump_png, picture.data(), width, height)) {
    std::fprintf(stderr, "[korvane:runtime] failed to write %s\n", request.dump_png.c_str());
    code = 1;
  }
  return code;
}

}  // namespace korvane
