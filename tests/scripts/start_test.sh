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
# Versions come from the real tool: setup compares the installed libwebm1's
# with the stamp of the muxer headers it fetched before (the source tree's).
cat >"$stubs/dpkg-query" <<'STUB'
#!/bin/sh
case "$*" in *'Version}'*) exec /usr/bin/dpkg-query "$@" ;; esac
echo "install ok installed"
STUB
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
[[ $out == *"--show"* ]] || fail "--help does not name --show: $out"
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

# --show takes no value and may come before -- (after it, it is the sample
# host's); like the demo it builds first (here the stand-in build fails,
# which shows it got that far), with the web peer's node packages among the
# targets.
for args in "--show" "--show -- --log-level 4" "-- --show"; do
  rm -rf "$calls" "$tree"
  # shellcheck disable=SC2086
  start $args
  [[ $status -ne 0 && $err == *"the build failed"* ]] || fail "'$args': not built: $status, $err"
  grep -q -- '^--build .*netns_node_peers' "$calls" || fail "'$args': the node packages are not built: $(cat "$calls")"
done
for args in "--show --bogus" "--bogus --show" "--show=1" "--show stray"; do
  rm -rf "$calls" "$tree"
  # shellcheck disable=SC2086
  start $args
  [[ $status -ne 0 && -z $out && $err == *"$help_text"* ]] || fail "'$args' was accepted: $status, $out"
  [[ ! -e $calls && ! -e $tree ]] || fail "'$args' configured or built"
done

# --show on a built tree (stand-ins for the local cloud and the sample host,
# which record how they were started): plain http on loopback serving the
# web peer, the host painting the pattern at the mode closest to the
# request, the page's address printed; it runs until it is told to stop, and
# then nothing of it is left.
rm -rf "$calls" "$tree"
mkdir -p "$tree/tools/local-cloud" "$tree/tools/sample-host"
cat >"$tree/tools/local-cloud/local-cloud" <<'STUB'
#!/usr/bin/env bash
echo "$*" >"$FAKE_CALLS.cloud"
echo $$ >>"$FAKE_CALLS.pids"
echo "rest http://127.0.0.1:8123"
echo "gateway ws://127.0.0.1:8124/"
exec sleep 600
STUB
cat >"$tree/tools/sample-host/sample-host" <<'STUB'
#!/usr/bin/env bash
echo "$* $ZP_REST_ORIGIN $ZP_GATEWAY_URL ${ZP_EXTRA_CA_FILE:-no-ca} $ZP_TEST_DESKTOP_PAINT" >"$FAKE_CALLS.host"
echo $$ >>"$FAKE_CALLS.pids"
echo "connection-id 1000"
echo "request 1001 web-peer"
exec sleep 600
STUB
chmod +x "$tree/tools/local-cloud/local-cloud" "$tree/tools/sample-host/sample-host"
PATH="$stubs:$PATH" FAKE_CALLS="$calls" FAKE_BUILD_STATUS=0 ZEPHANE_DEMO_BUILD_DIR="$tree" \
  "$root/scripts/start" --show -- --log-level 4 >"$tmp/out" 2>"$tmp/err" &
show_pid=$!
# The address comes once both are up (a safety net of 30 s only).
timeout 30 grep -q -m1 '^open: ' <(tail -n +1 --pid="$show_pid" -f "$tmp/out") || fail "--show printed no address: $(cat "$tmp/out" "$tmp/err")"
timeout 30 grep -q -m1 '^request 1001 web-peer' <(tail -n +1 --pid="$show_pid" -f "$tmp/out") || fail "--show did not pass on the host's lines"
kill -TERM "$show_pid"
show_status=0
wait "$show_pid" || show_status=$?
out="$(cat "$tmp/out")"
[[ $show_status -eq 130 ]] || fail "--show stopped with $show_status: $out $(cat "$tmp/err")"
[[ $out == *"open:           http://127.0.0.1:8123/watch/?host=1000&key=pk_web&gateway=ws://127.0.0.1:8124/"* ]] ||
  fail "--show: not the page's address: $out"
grep -q -- "--plain --address 127.0.0.1 --web-root $root/tools/web-peer " "$calls.cloud" ||
  fail "--show: the local cloud was started as: $(cat "$calls.cloud")"
[[ "$(cat "$calls.host")" == "--resolution closest --log-level 4 http://127.0.0.1:8123 ws://127.0.0.1:8124/ no-ca pattern" ]] ||
  fail "--show: the sample host was started as: $(cat "$calls.host")"
while read -r pid; do
  if kill -0 "$pid" 2>/dev/null; then
    fail "--show left process $pid behind"
    kill "$pid"
  fi
done <"$calls.pids"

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
