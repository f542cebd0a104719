#!/usr/bin/env bash
# The main job: the development server and quorvane publishing a generated IVF file.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build/release
if [ ! -x build/release/cmd/quorvane/quorvane ] || [ ! -x build/release/devserver/ruzodoz-devserver ]; then
  echo "built; quorvane and the development server are not part of the build yet" >&2
  exit 0
fi
exec bash scripts/main-job.sh build/release
