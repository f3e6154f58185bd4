#!/usr/bin/env bash
# Sets up, builds and runs Korvane's main job on a fresh machine.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup-deps
cmake -S . -B build -G Ninja
cmake --build build
# Until the headless run lands this checks the guest images we build (the
# stand-in BIOS and the smallest test cartridge) and runs the interpreter's
# self-checking guest program.
echo "run.sh: inspecting the built guest images"
build/tools/guest_image_info build/fixtures/bios.bin
build/tools/guest_image_info build/fixtures/smoke.gba
build/tools/gba_romhdr build/fixtures/smoke.gba
echo "run.sh: running the interpreter self-test guest program"
build/tools/armv4t_run build/fixtures/interp_selftest.bin --base 0x08000000
