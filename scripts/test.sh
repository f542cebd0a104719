#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test three ways: a normal build, a
# ThreadSanitizer build of the tests labelled "tsan", and an AddressSanitizer +
# UndefinedBehaviorSanitizer build. After the normal tests, the normal build is installed under
# build/install, and a project outside the tree (cmake/consumer) is built against it and run
# against the installed development server. Build trees live under build/.
#
# Kept short on a 2-core machine: ccache; each target compiled as one unit of its sources and
# linked with lld (cmake/ruzo.cmake, CMakeLists.txt), which halves the builds; one precompiled
# GoogleTest header for every test unit (cmake/ruzo.cmake), 5% of the compile; line tables only
# (-g1), which halves the compile of the Beast and protobuf units; the ASan build at -O0 and the
# TSan build at -O1 (ASan's -O2 compile is four times the -O0 one); the TSan build makes only the
# tests it runs; CPU-bound randomized loops take a share of their rounds under the sanitizers
# (testing/build_scale.h). Tests wait on sockets and timers more than they compute, so the next
# build runs behind each test run at the lowest priority, on the CPU the tests leave idle; the
# tests judge their timing with margins that hold on a loaded machine, this one included. Each
# stage prints how long it took.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh

jobs=$(nproc)
source scripts/ccache-env.sh
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}

stage_start=0
begin() { echo "=== $1"; stage_start=$SECONDS; }
end() { echo "=== $1 took $((SECONDS - stage_start)) s"; }

declare -A flags=(
  [release]="-O2 -g1 -DNDEBUG"
  [asan]="-O0 -g1"
  [tsan]="-O1 -g1 -DNDEBUG"
)
declare -A options=(
  [release]=""
  [asan]="-DRUZO_SANITIZE=ON -DRUZO_BENCH=OFF"
  [tsan]="-DRUZO_TSAN=ON -DRUZO_BENCH=OFF"
)
declare -A targets=([release]=all [asan]=all [tsan]=tsan_tests)

configure() {  # configure NAME
  # shellcheck disable=SC2086  # the options are words
  cmake -S . -B "build/$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=${flags[$1]}" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=${flags[$1]}" \
    ${options[$1]} >/dev/null
}

build() {  # build NAME
  begin "$1 build"
  ninja -C "build/$1" -j"$jobs" "${targets[$1]}"
  end "$1 build"
}

# The build behind the tests: its own process group, so that it can be stopped as one, in this
# session, so that nice ranks it below the tests (the kernel shares CPU fairly between sessions).
behind_name="" behind_pid="" behind_start=0 behind_tests_end=0
start_behind() {  # start_behind NAME
  behind_name=$1 behind_start=$SECONDS
  echo "=== $1 build starts behind the tests (log: build/$1-build.log)"
  set -m
  nice -n 19 ninja -C "build/$1" -j"$jobs" "${targets[$1]}" >"build/$1-build.log" 2>&1 &
  behind_pid=$!
  set +m
}
finish_behind() {
  local status=0
  wait "$behind_pid" || status=$?
  behind_pid=""
  if [ "$status" -ne 0 ]; then
    cat "build/$behind_name-build.log" >&2
    echo "=== $behind_name build failed" >&2
    exit "$status"
  fi
  echo "=== $behind_name build took $((SECONDS - behind_start)) s," \
    "$((SECONDS - behind_tests_end)) s of it after the tests"
}
stop_behind() { [ -z "$behind_pid" ] || kill -TERM -- "-$behind_pid" 2>/dev/null || true; }
trap stop_behind EXIT

tests() {  # tests NAME CTEST_ARGS...
  local name=$1; shift
  begin "$name tests"
  ctest --test-dir "build/$name" --output-on-failure -j"$jobs" "$@"
  behind_tests_end=$SECONDS
  end "$name tests"
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/cmake/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# GLib (under libnice and GStreamer) locks with futexes ThreadSanitizer cannot see.
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$root/cmake/tsan.supp}
export G_SLICE=always-malloc

for name in release tsan asan; do configure "$name"; done
build release
start_behind tsan
tests release

begin "install and consumer"
rm -rf build/install build/consumer
cmake --install build/release --prefix "$root/build/install" >/dev/null
cmake -S cmake/consumer -B build/consumer -G Ninja -DCMAKE_PREFIX_PATH="$root/build/install" >/dev/null
ninja -C build/consumer
build/install/bin/quorvane -h >/dev/null 2>&1
# The installed package does the job, not only links: the installed development server on a free
# port, and the consumer joins it with the library's defaults, publishes a short file and leaves.
consumer_dir=build/consumer/run
mkdir -p "$consumer_dir"
printf '{"api_key": "consumer-key", "api_secret": "consumer-secret-of-the-install-stage"}\n' \
  >"$consumer_dir/settings.json"
build/release/testing/make_test_ivf "$consumer_dir/clip.ivf" --frames 30 --fps 30 --width 320 --height 240
source scripts/devserver.sh
consumer_status=0
if start_devserver build/install/bin/ruzodoz-devserver "$consumer_dir/settings.json" 0 "$consumer_dir/rec" \
  "$consumer_dir/server.log"; then
  build/consumer/consumer "$devserver_url" consumer-key consumer-secret-of-the-install-stage \
    "$consumer_dir/clip.ivf" || consumer_status=$?
else
  consumer_status=1
fi
stop_devserver
recorded=$(cat "$consumer_dir"/rec/*.ivf.times 2>/dev/null | wc -l)
if [ "$consumer_status" -ne 0 ] || [ "$recorded" -ne 30 ]; then
  echo "the consumer's publish failed (status $consumer_status, $recorded of 30 frames recorded)" >&2
  cat "$consumer_dir/server.log" >&2
  exit 1
fi
end "install and consumer"

finish_behind
start_behind asan
tests tsan -L tsan
finish_behind
tests asan
echo "all test runs passed"
