#!/usr/bin/env bash
# Sets up, builds and runs Korvane's main job on a fresh machine: the demo
# cartridge (built from tests/fixtures/demo/). With a display it plays in a
# window until the window is closed; without one it runs 300 frames
# headless. Either way it ends with a picture of its last frame in
# build-run/demo-run/.
#
# A Release build of its own in build-run/, without the tests, so that this
# and ./test.sh (the sanitizer build in build/) never rebuild each other's
# tree. It builds only what the run needs; the benchmarks are configured
# here too and built on request (cmake --build build-run --target demo_fps).
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup-deps
cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_TESTS=OFF
cmake --build build-run --target korvane fixture_demo_toml
# The run's work folder: the self-heal reports land in the current folder.
mkdir -p build-run/demo-run
cd build-run/demo-run
# The build translated the demo ahead of time; its program runs it. A
# display is one SDL can open (X11 or Wayland), or a video driver named
# outright in SDL_VIDEODRIVER.
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ] || [ -n "${SDL_VIDEODRIVER:-}" ]; then
  ../korvane ../fixtures/demo.toml --dump-png demo-last.png
else
  ../korvane ../fixtures/demo.toml --no-window --frames 300 --dump-png demo-last.png
fi
echo "run.sh: the last frame is in build-run/demo-run/demo-last.png"
