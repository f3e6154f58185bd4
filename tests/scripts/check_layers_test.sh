#!/usr/bin/env bash
# Drives scripts/check-layers over small trees of its own: an upward include
# must fail and name the file and line, downward and same-layer includes must
# pass, and a folder the table does not know must fail rather than slip by.
set -euo pipefail
script="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

make_tree() {
  rm -rf "$work/tree"
  mkdir -p "$work/tree/src/platform" "$work/tree/src/gba" "$work/tree/src/app" "$work/tree/src/runtime" \
    "$work/tree/tests/gba"
  echo '#pragma once' > "$work/tree/src/platform/env_switch.h"
  echo '#pragma once' > "$work/tree/src/app/run_options.h"
  echo '#pragma once' > "$work/tree/src/runtime/runtime_iface.h"
  echo '#pragma once' > "$work/tree/src/runtime/runtime_dispatch.h"
  printf '#include "gba/gba_io.h"\n#include "platform/env_switch.h"\n#include "runtime/runtime_iface.h"\n' \
    > "$work/tree/src/gba/gba_io.cpp"
  echo '#pragma once' > "$work/tree/src/gba/gba_io.h"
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
  "app/run_options.h|src/gba/gba_io.cpp:4: includes app/run_options.h (app)"
  "runtime/runtime_dispatch.h|src/gba/gba_io.cpp:4: includes runtime/runtime_dispatch.h (runtime engine)"
)
for c in "${cases[@]}"; do
  header="${c%%|*}"
  expected="${c#*|}"
  make_tree
  printf '#include "%s"\n' "$header" >> "$work/tree/src/gba/gba_io.cpp"
  if "$script" "$work/tree" > "$work/out" 2>/dev/null; then fail "upward include of $header passed"; fi
  grep -qF "$expected" "$work/out" || fail "expected '$expected', got: $(cat "$work/out")"
done

# Source code must not reach into test code.
make_tree
echo '#pragma once' > "$work/tree/tests/gba/scenes.h"
printf '#include "gba/scenes.h"\n' >> "$work/tree/src/gba/gba_io.cpp"
if "$script" "$work/tree" > "$work/out" 2>/dev/null; then fail "an include of test code passed"; fi
grep -qF "src/gba/gba_io.cpp:4: includes test or tool code gba/scenes.h" "$work/out" || fail "got: $(cat "$work/out")"

make_tree
mkdir -p "$work/tree/src/widgets"
if "$script" "$work/tree" > "$work/out" 2>/dev/null; then fail "an unknown folder passed"; fi
grep -qF "src/widgets: folder has no place" "$work/out" || fail "got: $(cat "$work/out")"
echo "check_layers_test: ok"
