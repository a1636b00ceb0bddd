# shellcheck shell=bash
# Sourced by the scripts: the one place that knows how each build tree is
# configured. configure_<tree> <dir> configures that tree (cmake's own output
# hidden, its errors shown).

zephane_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

# zephane_configure <dir> <cmake options...>
zephane_configure() {
  local dir="$1"
  shift
  cmake -S "$zephane_root" -B "$dir" -G Ninja "$@" >/dev/null
}

# Every test under AddressSanitizer and UBSan (scripts/build's tree).
configure_asan() {
  zephane_configure "$1" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEPHANE_SANITIZE=ON -DZEPHANE_WERROR=ON
}

# The build hosts ship; configure_release <dir> <local-cloud executable for
# the C interface's tests>.
configure_release() {
  zephane_configure "$1" -DCMAKE_BUILD_TYPE=Release -DZEPHANE_WERROR=ON -DZEPHANE_BENCH=ON \
    -DZEPHANE_LOCAL_CLOUD="$2"
}

# configure_tsan <dir> [<tree whose local cloud and test peer the scenarios
# run>]: the races looked for are the library's, which the sample host
# carries; without a tree the tools are built here, instrumented.
configure_tsan() {
  local tools=()
  if [[ -n ${2:-} ]]; then
    tools=(-DZEPHANE_LOCAL_CLOUD="$2/tools/local-cloud/local-cloud" -DZEPHANE_TEST_PEER="$2/tools/test-peer/test-peer")
  fi
  zephane_configure "$1" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEPHANE_TSAN=ON -DZEPHANE_WERROR=ON "${tools[@]}"
}

configure_bench() {
  zephane_configure "$1" -DCMAKE_BUILD_TYPE=Release -DZEPHANE_SANITIZE=OFF -DZEPHANE_TSAN=OFF -DZEPHANE_BENCH=ON
}

# libFuzzer needs clang.
configure_fuzz() {
  CC=clang-14 CXX=clang++-14 zephane_configure "$1" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEPHANE_FUZZ=ON \
    -DZEPHANE_BENCH=OFF
}

# The demo's tree: optimised, line tables only (enough for a backtrace, and
# the links stay quick), no sanitizers, and the desktop painter the demo
# streams, which only a test tree may build.
demo_options=(
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
  -DZEPHANE_SANITIZE=OFF -DZEPHANE_TSAN=OFF -DZEPHANE_FUZZ=OFF -DZEPHANE_BENCH=OFF
  -DZEPHANE_TEST_TREE=ON -DZEPHANE_SYNTHETIC_CAPTURE=ON -DZEPHANE_WERROR=ON
)
# The targets the demo runs; the sample host brings in libzephane.so, and
# netns_node_peers installs playwright-core, through which the web peer's
# driver runs Chromium.
# shellcheck disable=SC2034 # scripts/start builds them
demo_targets=(zephane sample-host local-cloud test-peer netns_node_peers)

# Configures only when the tree is new or its options changed: otherwise
# ninja itself re-runs cmake where a CMakeLists.txt changed, and a second
# start goes straight to the build's no-op.
configure_demo() {
  local dir="$1" stamp="$1/zephane-options.txt"
  local wanted
  wanted="$(printf '%s\n' "${demo_options[@]}")"
  if [[ -f "$dir/build.ninja" && -f "$dir/CMakeCache.txt" && -f "$stamp" && "$(cat "$stamp")" == "$wanted" ]]; then
    return 0
  fi
  rm -f "$stamp"
  zephane_configure "$dir" "${demo_options[@]}" || return
  printf '%s\n' "$wanted" >"$stamp"
}
