#!/usr/bin/env bash
# Sets up, builds and runs Korvane's main job on a fresh machine: the demo
# cartridge (built from tests/fixtures/demo/) for 300 frames without a
# window, ending with a picture of its last frame in build/demo-run/.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup-deps
cmake -S . -B build -G Ninja
cmake --build build
# The run's work folder: the self-heal reports land in the current folder.
mkdir -p build/demo-run
cd build/demo-run
# The build translated the demo ahead of time; its program runs it.
../korvane ../fixtures/demo.toml --no-window --frames 300 --dump-png demo-last.png
echo "run.sh: the last frame is in build/demo-run/demo-last.png"
