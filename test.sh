#!/usr/bin/env bash
# Sets up, builds (with AddressSanitizer and UndefinedBehaviorSanitizer) and
# runs every test.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup-deps
cmake -S . -B build -G Ninja -DKORVANE_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
# The build's output is kept in build/build.log for scripts/check-warnings
# (CI fails on a warning about our own code).
cmake --build build 2>&1 | tee build/build.log
ctest --test-dir build --output-on-failure -j "$(nproc)"
