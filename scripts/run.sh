#!/usr/bin/env bash
# The main job: the development server on 127.0.0.1:7880 and quorvane publishing a generated
# VP8 IVF file (150 frames, 10 s at 15 fps) into room "test123". Ctrl-C ends quorvane; then the
# server stops and the script tells what the server recorded.
#
# Builds only the three programs it runs, with the flags of scripts/test.sh's normal build, so
# that the two share build/release and ccache.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
source scripts/ccache-env.sh
flags="-O2 -g1 -DNDEBUG"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$flags" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$flags" >/dev/null
ninja -C build/release ruzodoz-devserver quorvane make_test_ivf

server=build/release/devserver/ruzodoz-devserver
quorvane=build/release/cmd/quorvane/quorvane
settings=config/development.json
port=7880
run_dir=build/recordings/$(date +%Y%m%d-%H%M%S)
mkdir -p "$run_dir"
build/release/testing/make_test_ivf build/test.ivf --frames 150 --fps 15 --width 320 --height 240

# A background job of a script ignores Ctrl-C, so only quorvane gets it; the server is stopped
# below, whatever happens to quorvane.
source scripts/devserver.sh
trap stop_devserver EXIT
start_devserver "$server" "$settings" "$port" "$run_dir" "$run_dir/server.log" || exit 1

echo "publishing build/test.ivf into room test123; Ctrl-C to leave (server log: $run_dir/server.log)" >&2
status=0
env -u RUZODOZ_API_KEY -u RUZODOZ_API_SECRET RUZODOZ_URL=ws://127.0.0.1:$port \
  QUORVANE_SETTINGS="$settings" "$quorvane" -room test123 -file build/test.ivf -fps 15 || status=$?
stop_devserver
trap - EXIT

shopt -s nullglob
recordings=("$run_dir"/*.ivf)
if [ ${#recordings[@]} -eq 0 ]; then
  echo "nothing was recorded (quorvane exited with status $status)" >&2
  exit 1
fi
for rec in "${recordings[@]}"; do
  # One arrival time (microseconds) per frame in the .times sidecar.
  awk -v rec="$rec" '
    NR == 1 { first = $1 }
    { last = $1; n = NR }
    END {
      printf "recording:  %s\n", rec
      printf "frames:     %d\n", n
      if (n > 1 && last > first) printf "frame rate: %.2f fps (measured from arrival times)\n", (n - 1) * 1e6 / (last - first)
    }' "$rec.times"
done
exit "$status"
