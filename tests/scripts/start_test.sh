#!/usr/bin/env bash
# start_test.sh <source tree>: runs scripts/start with stand-ins for cmake
# (which records its calls and fails the build as told) and for the package
# tools (everything reads as installed), and checks what it says and does.
set -uo pipefail
root="$1"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
stubs="$tmp/bin"
mkdir -p "$stubs"

# cmake: a configure makes the tree's files; a build prints $FAKE_BUILD_OUTPUT
# and exits with $FAKE_BUILD_STATUS.
cat >"$stubs/cmake" <<'STUB'
#!/usr/bin/env bash
echo "$*" >>"$FAKE_CALLS"
if [[ $1 == --build ]]; then
  printf '%b' "${FAKE_BUILD_OUTPUT:-}"
  exit "${FAKE_BUILD_STATUS:-1}"
fi
while (($#)); do
  if [[ $1 == -B ]]; then mkdir -p "$2" && touch "$2/build.ninja" "$2/CMakeCache.txt"; fi
  shift
done
STUB
printf '#!/bin/sh\necho "install ok installed"\n' >"$stubs/dpkg-query"
printf '#!/bin/sh\nexit 0\n' >"$stubs/npm"
for tool in apt-get sudo; do printf '#!/bin/sh\necho "%s must not run" >&2\nexit 99\n' "$tool" >"$stubs/$tool"; done
chmod +x "$stubs"/*

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

tree="$tmp/tree"
calls="$tmp/calls"
# start <args...>: runs scripts/start; sets status, out, err.
start() {
  status=0
  PATH="$stubs:$PATH" FAKE_CALLS="$calls" ZEPHANE_DEMO_BUILD_DIR="$tree" \
    "$root/scripts/start" "$@" >"$tmp/out" 2>"$tmp/err" || status=$?
  out="$(cat "$tmp/out")"
  err="$(cat "$tmp/err")"
}

# --help: what it builds, on standard output, and nothing done.
rm -f "$calls"
start --help
[[ $status -eq 0 ]] || fail "--help: exit $status"
for target in libzephane.so sample-host local-cloud test-peer; do
  [[ $out == *"$target"* ]] || fail "--help does not name $target: $out"
done
[[ $out == *"--help"* && -z $err ]] || fail "--help: out '$out', err '$err'"
[[ ! -e $calls ]] || fail "--help ran cmake: $(cat "$calls")"

# Anything but --help or -- is refused before anything is installed or built.
help_text="$out"
for args in "--bogus" "stray" "-x --help" "--log-level 4"; do
  rm -f "$calls"
  # shellcheck disable=SC2086
  start $args
  [[ $status -ne 0 ]] || fail "'$args' was accepted"
  [[ -z $out ]] || fail "'$args' printed on standard output: $out"
  [[ $err == *"$help_text"* ]] || fail "'$args' did not print the help on standard error: $err"
  [[ ! -e $calls && ! -e $tree ]] || fail "'$args' configured or built"
done

# A failed build names the failing target and the log; cmake's status is
# not taken for success.
for case in \
  "runtime/CMakeFiles/zp_runtime.dir/Unity/unity_0_cxx.cxx.o|zp_runtime" \
  "tools/sample-host/sample-host|sample-host" \
  "[code=1] abi/libzephane.so|libzephane.so"; do
  output="${case%|*}"
  target="${case#*|}"
  rm -rf "$calls" "$tree"
  FAKE_BUILD_OUTPUT="[1/9] Building x\nFAILED: $output\nerror: it broke\nninja: build stopped: subcommand failed.\n" \
    FAKE_BUILD_STATUS=1 start
  [[ $status -ne 0 ]] || fail "failed build ($output): exit 0"
  [[ $err == *"failed in $target"* ]] || fail "failed build ($output) does not name $target: $err"
  [[ $err == *"$tree/build.log"* && -f $tree/build.log ]] || fail "failed build ($output): no log path: $err"
  grep -q "error: it broke" "$tree/build.log" || fail "failed build ($output): the log lacks the compiler's message"
  [[ $out == *"FAILED: "* ]] || fail "failed build ($output): the build's output was not shown"
done

# A second run with nothing changed goes straight to the build: no configure.
rm -rf "$calls" "$tree"
start
start
configures="$(grep -c -- ' -B ' "$calls")"
builds="$(grep -c -- '^--build ' "$calls")"
[[ $configures -eq 1 && $builds -eq 2 ]] || fail "two runs: $configures configures, $builds builds: $(cat "$calls")"
# The same tree with other options (left from an earlier version) is configured again.
echo "-DOTHER=ON" >"$tree/zephane-options.txt"
start
[[ "$(grep -c -- ' -B ' "$calls")" -eq 2 ]] || fail "changed options: not configured again"

# The first line says what it builds and how long a first build takes.
first="$(head -n 1 <<<"$out")"
[[ $first == *sample-host* && $first == *minutes* ]] || fail "first line: $first"

if ((failures)); then
  echo "$failures failures"
  exit 1
fi
echo "scripts/start: all checks passed"
