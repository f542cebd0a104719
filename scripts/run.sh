#!/usr/bin/env bash
# The main job: the development server on 127.0.0.1:7880 and quorvane publishing a generated
# VP8 IVF file into room "test123". Ctrl-C ends quorvane, then the server.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build/release

server=build/release/devserver/ruzodoz-devserver
quorvane=build/release/cmd/quorvane/quorvane
if [ ! -x "$quorvane" ]; then
  echo "built; quorvane is not part of the build yet (the development server is $server)" >&2
  exit 0
fi
build/release/testing/make_test_ivf build/test.ivf --frames 150 --fps 15 --width 320 --height 240
mkdir -p build/recordings
"$server" --config config/development.json --record-dir build/recordings &
server_pid=$!
trap 'kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  (exec 3<>/dev/tcp/127.0.0.1/7880) 2>/dev/null && break
  sleep 0.1
done
"$quorvane" -room test123 -file build/test.ivf -fps 15
