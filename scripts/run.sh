#!/usr/bin/env bash
# The main job: the development server on 127.0.0.1:7880 and quorvane publishing a generated
# VP8 IVF file (150 frames, 10 s at 15 fps) into room "test123". Ctrl-C ends quorvane; then the
# server stops and the script tells what the server recorded.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build/release

server=build/release/devserver/ruzodoz-devserver
quorvane=build/release/cmd/quorvane/quorvane
settings=config/development.json
run_dir=build/recordings/$(date +%Y%m%d-%H%M%S)
mkdir -p "$run_dir"
build/release/testing/make_test_ivf build/test.ivf --frames 150 --fps 15 --width 320 --height 240

# A background job of a script ignores Ctrl-C, so only quorvane gets it; the server is stopped
# below, whatever happens to quorvane.
"$server" --config "$settings" --record-dir "$run_dir" >"$run_dir/server.log" 2>&1 &
server_pid=$!
stop_server() {
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
}
trap stop_server EXIT
for _ in $(seq 100); do
  (exec 3<>/dev/tcp/127.0.0.1/7880) 2>/dev/null && break
  if ! kill -0 "$server_pid" 2>/dev/null; then
    echo "the development server did not start; its log ($run_dir/server.log):" >&2
    cat "$run_dir/server.log" >&2
    exit 1
  fi
  sleep 0.1
done

echo "publishing build/test.ivf into room test123; Ctrl-C to leave (server log: $run_dir/server.log)" >&2
status=0
env -u RUZODOZ_API_KEY -u RUZODOZ_API_SECRET RUZODOZ_URL=ws://127.0.0.1:7880 \
  QUORVANE_SETTINGS="$settings" "$quorvane" -room test123 -file build/test.ivf -fps 15 || status=$?
stop_server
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
