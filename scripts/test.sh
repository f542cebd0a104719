#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test three ways: a normal build, an
# AddressSanitizer + UndefinedBehaviorSanitizer build, and a ThreadSanitizer build of the tests
# labelled "tsan". Build trees live under build/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh

jobs=$(nproc)
# Let ccache hit across clones in other folders.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}

run() {  # run NAME CMAKE_ARGS... -- CTEST_ARGS...
  local name=$1; shift
  local cargs=() targs=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do cargs+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  local target=all
  targs=("$@")
  for a in "${cargs[@]}"; do [ "$a" = "-DRUZO_TSAN=ON" ] && target=tsan_tests; done
  echo "=== $name build"
  cmake -S . -B "build/$name" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${cargs[@]}" >/dev/null
  ninja -C "build/$name" -j"$jobs" "$target"
  echo "=== $name tests"
  ctest --test-dir "build/$name" --output-on-failure -j"$jobs" "${targs[@]}"
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/cmake/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# GLib (under libnice and GStreamer) locks with futexes ThreadSanitizer cannot see.
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$root/cmake/tsan.supp}
export G_SLICE=always-malloc

run release --
run asan -DRUZO_SANITIZE=ON -DRUZO_BENCH=OFF --
run tsan -DRUZO_TSAN=ON -DRUZO_BENCH=OFF -- -L tsan
echo "all test runs passed"
