#!/usr/bin/env bash
# Drives scripts/check-layers over small trees of its own: an upward include
# or library link must fail and name the file and line, downward and
# same-layer ones must pass, and a folder the table does not know must fail
# rather than slip by.
set -euo pipefail
script="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

make_tree() {
  rm -rf "$work/tree"
  mkdir -p "$work/tree/src/platform" "$work/tree/src/gba/io" "$work/tree/src/app" "$work/tree/src/runtime" \
    "$work/tree/src/runtime_iface" "$work/tree/tests/gba"
  echo '#pragma once' > "$work/tree/src/platform/env_switch.h"
  echo '#pragma once' > "$work/tree/src/app/run_options.h"
  echo '#pragma once' > "$work/tree/src/app/runtime.h"
  echo '#pragma once' > "$work/tree/src/runtime_iface/runtime_iface.h"
  echo '#pragma once' > "$work/tree/src/runtime/runtime_dispatch.h"
  printf '#include "gba/io/gba_io.h"\n#include "platform/env_switch.h"\n#include "runtime_iface/runtime_iface.h"\n' \
    > "$work/tree/src/gba/io/gba_io.cpp"
  echo '#pragma once' > "$work/tree/src/gba/io/gba_io.h"
  printf 'korvane_library(korvane_platform\n  SOURCES env_switch.cpp)\n' > "$work/tree/src/platform/CMakeLists.txt"
  printf 'korvane_library(korvane_app\n  SOURCES run_options.cpp\n  DEPS korvane_gba)\n' \
    > "$work/tree/src/app/CMakeLists.txt"
  printf '# The console.\nkorvane_library(korvane_gba\n  SOURCES io/gba_io.cpp\n  DEPS korvane_platform)\n' \
    > "$work/tree/src/gba/CMakeLists.txt"
  # Tests may include anything.
  printf '#include "app/run_options.h"\n' > "$work/tree/tests/gba/io_test.cpp"
}

fail() {
  echo "check_layers_test: $*" >&2
  exit 1
}

make_tree
"$script" "$work/tree" > "$work/out" || fail "a downward tree was refused: $(cat "$work/out")"

cases=(
  "app/runtime.h|src/gba/io/gba_io.cpp:4: includes app/runtime.h (app)"
  "app/run_options.h|src/gba/io/gba_io.cpp:4: includes app/run_options.h (app config)"
  "runtime/runtime_dispatch.h|src/gba/io/gba_io.cpp:4: includes runtime/runtime_dispatch.h (runtime engine)"
)
for c in "${cases[@]}"; do
  header="${c%%|*}"
  expected="${c#*|}"
  make_tree
  printf '#include "%s"\n' "$header" >> "$work/tree/src/gba/io/gba_io.cpp"
  if "$script" "$work/tree" > "$work/out" 2>/dev/null; then fail "upward include of $header passed"; fi
  grep -qF "$expected" "$work/out" || fail "expected '$expected', got: $(cat "$work/out")"
done

# The launch configuration has a row of its own below the multiplayer layer:
# a multiplayer file may include it, but not the rest of its folder.
make_tree
mkdir -p "$work/tree/src/multiplayer"
printf '#include "app/run_options.h"\n' > "$work/tree/src/multiplayer/launch.cpp"
"$script" "$work/tree" > "$work/out" || fail "the launch configuration was refused: $(cat "$work/out")"
printf '#include "app/runtime.h"\n' >> "$work/tree/src/multiplayer/launch.cpp"
if "$script" "$work/tree" > "$work/out" 2>/dev/null; then fail "an include of the run passed"; fi
grep -qF "src/multiplayer/launch.cpp:2: includes app/runtime.h (app)" "$work/out" || fail "got: $(cat "$work/out")"
make_tree
mkdir -p "$work/tree/src/multiplayer"
printf 'korvane_library(korvane_app_config\n  SOURCES run_config.cpp\n  DEPS korvane_gba)\n' \
  >> "$work/tree/src/app/CMakeLists.txt"
printf 'korvane_library(korvane_multiplayer\n  SOURCES launch.cpp\n  DEPS korvane_app_config)\n' \
  > "$work/tree/src/multiplayer/CMakeLists.txt"
"$script" "$work/tree" > "$work/out" || fail "a link of the launch configuration was refused: $(cat "$work/out")"
sed -i 's/DEPS korvane_app_config/DEPS korvane_app_config korvane_app/' "$work/tree/src/multiplayer/CMakeLists.txt"
if "$script" "$work/tree" > "$work/out" 2>/dev/null; then fail "a link of the run passed"; fi
grep -qF "korvane_multiplayer links korvane_app (app), above its own layer (multiplayer)" "$work/out" ||
  fail "got: $(cat "$work/out")"

# Source code must not reach into test code.
make_tree
echo '#pragma once' > "$work/tree/tests/gba/scenes.h"
printf '#include "gba/scenes.h"\n' >> "$work/tree/src/gba/io/gba_io.cpp"
if "$script" "$work/tree" > "$work/out" 2>/dev/null; then fail "an include of test code passed"; fi
grep -qF "src/gba/io/gba_io.cpp:4: includes test or tool code gba/scenes.h" "$work/out" || fail "got: $(cat "$work/out")"

# A library may link only what its folder's row allows.
make_tree
sed -i 's/DEPS korvane_platform/DEPS korvane_platform korvane_app/' "$work/tree/src/gba/CMakeLists.txt"
if "$script" "$work/tree" > "$work/out" 2>/dev/null; then fail "an upward link passed"; fi
grep -qF "src/gba/CMakeLists.txt:2: korvane_gba links korvane_app (app), above its own layer (gba)" "$work/out" ||
  fail "got: $(cat "$work/out")"

# Every folder with sources needs its own row, sub-folders too.
make_tree
mkdir -p "$work/tree/src/gba/widgets"
echo '#pragma once' > "$work/tree/src/gba/widgets/widget.h"
if "$script" "$work/tree" > "$work/out" 2>/dev/null; then fail "an unknown sub-folder passed"; fi
grep -qF "src/gba/widgets: folder has no place" "$work/out" || fail "got: $(cat "$work/out")"

make_tree
mkdir -p "$work/tree/src/widgets"
if "$script" "$work/tree" > "$work/out" 2>/dev/null; then fail "an unknown folder passed"; fi
grep -qF "src/widgets: folder has no place" "$work/out" || fail "got: $(cat "$work/out")"
echo "check_layers_test: ok"
