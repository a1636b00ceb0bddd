#!/usr/bin/env bash
# synthetic_capture_guard.sh <source tree>: a tree asked for the synthetic
# capture engine refuses to configure unless it is a test tree, whatever its
# build type. The refusal comes before the packages are looked for, so each
# case costs a compiler check (once) and no build.
set -uo pipefail
root="$1"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
failures=0
for type in Release RelWithDebInfo MinSizeRel Debug ""; do
  status=0
  cmake -S "$root" -B "$tmp/tree" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DZEPHANE_SANITIZE=OFF -DZEPHANE_TSAN=OFF \
    -DZEPHANE_TEST_TREE=OFF -DZEPHANE_SYNTHETIC_CAPTURE=ON >"$tmp/out" 2>&1 || status=$?
  if [[ $status -eq 0 ]] || ! grep -q "ZEPHANE_SYNTHETIC_CAPTURE is for test trees" "$tmp/out"; then
    echo "FAIL: build type '${type}' without sanitizers or ZEPHANE_TEST_TREE took the synthetic engine:"
    cat "$tmp/out"
    failures=$((failures + 1))
  fi
done
((failures == 0)) && echo "every build type refused the synthetic engine outside a test tree"
exit $((failures > 0))
