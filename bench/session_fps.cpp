// Frames per second of a two-machine session of the link-cable cartridge on
// the cable: once with slices (and the cable's lookahead of 2,048 cycles),
// where the scheduler and the slice-safety test run per pass and per
// instruction, and once with single instructions. Also the passes and the
// binds (dispatch and device binds) the sliced run took per frame.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "gba/memory/gba_bios.h"
#include "linkcable_fixture.h"
#include "multiplayer/gba_session.h"
#include "platform/platform.h"

namespace {

constexpr uint64_t kFrames = 600;

struct RunFigures {
  double fps = 0;
  korvane::GbaMultiplayerSession::Counters counters;
};

RunFigures run(LinkcableFixture& f, bool slices) {
  korvane::GbaSessionConfig config;
  config.machines = {{7, "linkcable", f.sha1, 0}, {3, "linkcable", f.sha1, 0}};
  config.links = {{static_cast<uint8_t>(korvane::GbaLinkMedium::cable), {3, 7}}};
  config.input_seats = {7, 3};
  korvane::GbaMultiplayerSession session(config);
  attach_linkcable(session, f);
  session.slice_mode = slices;
  session.link_lookahead = slices ? 2048 : 0;
  std::vector<uint16_t> row(2);
  const uint64_t start = korvane::platform::monotonic_ns();
  for (uint64_t f = 0; f < kFrames; ++f) {
    row[0] = static_cast<uint16_t>(f & 0x3FF);
    row[1] = static_cast<uint16_t>((f * 7) & 0x3FF);
    session.run_frame(row);
  }
  const double seconds = static_cast<double>(korvane::platform::monotonic_ns() - start) / 1e9;
  return {static_cast<double>(kFrames) / seconds, session.counters()};
}

}  // namespace

int main() {
  LinkcableFixture f;
  if (!load_linkcable_fixture("session_fps", &f)) return 1;
  const RunFigures sliced = run(f, true);
  const RunFigures single = run(f, false);
  std::printf(
      "session machines=2 frames=%llu slice_fps=%.1f single_fps=%.1f passes_per_frame=%.1f "
      "binds_per_frame=%.1f\n",
      static_cast<unsigned long long>(kFrames), sliced.fps, single.fps,
      static_cast<double>(sliced.counters.passes) / kFrames,
      static_cast<double>(sliced.counters.binds) / kFrames);
  return 0;
}
