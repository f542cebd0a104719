#!/usr/bin/env bash
# quorvane publishing a 720p VP8 file at 30 fps for 20 s to the development server on loopback,
# RUNS times (default 3). Per run and as medians:
#   join_ms   process start to the first frame's arrival at the server (an upper bound of the
#             join to the first RTP packet: it includes start-up, token, dial, ICE, DTLS, publish)
#   cpu_s     quorvane's user + system CPU seconds (/usr/bin/time -v)
#   rss_mb    quorvane's peak resident set size
#   pace_p50_ms, pace_p99_ms, pace_max_ms
#             how far frame arrivals stray from one frame per 1000000000/30 ns, taken against the
#             schedule's best phase (the median offset), from the server's .times file
# Run it on a quiet machine: the figures are wall-clock ones.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
runs=${RUNS:-3}
fps=30
frames=600

[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package \"time\")" >&2; exit 1; }
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build/release quorvane ruzodoz-devserver make_test_ivf >/dev/null

work=build/bench/quorvane
mkdir -p "$work"
clip=$work/720p30.ivf
[ -s "$clip" ] || build/release/testing/make_test_ivf "$clip" --frames $frames --fps $fps \
  --width 1280 --height 720 --bitrate 2500

results=$work/results.txt
: >"$results"
for run in $(seq "$runs"); do
  dir=$work/run-$run
  rm -rf "$dir"
  mkdir -p "$dir/rec"
  build/release/devserver/ruzodoz-devserver --config config/development.json --port 0 \
    --record-dir "$dir/rec" >"$dir/server.out" 2>"$dir/server.log" &
  server=$!
  url=
  for _ in $(seq 100); do
    url=$(sed -n 's/^listening on //p' "$dir/server.out")
    [ -n "$url" ] && break
    sleep 0.05
  done
  [ -n "$url" ] || { echo "the development server did not start" >&2; kill "$server"; exit 1; }

  start_us=$(($(date +%s%N) / 1000))
  # A session of its own, so that SIGINT reaches quorvane (time ignores it while it waits).
  setsid env -u RUZODOZ_API_KEY -u RUZODOZ_API_SECRET RUZODOZ_URL="$url" \
    QUORVANE_SETTINGS=config/development.json \
    /usr/bin/time -v -o "$dir/time.txt" build/release/cmd/quorvane/quorvane -room bench \
    -file "$clip" -fps $fps 2>"$dir/quorvane.log" &
  session=$!
  times=
  for _ in $(seq 1200); do
    times=$(ls "$dir"/rec/*.times 2>/dev/null | head -1 || true)
    [ -n "$times" ] && [ "$(wc -l <"$times")" -ge $frames ] && break
    sleep 0.05
  done
  sleep 0.5
  kill -INT -- -"$session" 2>/dev/null || true
  wait "$session" || true
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  [ -n "$times" ] || { echo "run $run: nothing was recorded" >&2; exit 1; }

  cpu=$(awk -F': ' '/User time|System time/ { s += $2 } END { printf "%.2f", s }' "$dir/time.txt")
  rss=$(awk -F': ' '/Maximum resident set size/ { printf "%.1f", $2 / 1024 }' "$dir/time.txt")
  first=$(head -1 "$times")
  join=$(awk -v a="$start_us" -v b="$first" 'BEGIN { printf "%.1f", (b - a) / 1000 }')
  # Offsets from the schedule, their median as the phase, then the distances from it.
  period_us=$(awk -v f=$fps 'BEGIN { printf "%.3f", int(1000000000 / f) / 1000 }')
  awk -v p="$period_us" 'NR == 1 { t0 = $1 } { printf "%.3f\n", ($1 - t0) - (NR - 1) * p }' "$times" |
    sort -g >"$dir/offsets"
  n=$(wc -l <"$dir/offsets")
  phase=$(sed -n "$(((n + 1) / 2))p" "$dir/offsets")
  awk -v m="$phase" '{ d = $1 - m; if (d < 0) d = -d; printf "%.3f\n", d }' "$dir/offsets" | sort -g >"$dir/errors"
  pct() { sed -n "$(awk -v n="$n" -v q="$1" 'BEGIN { i = int(n * q + 0.999999); if (i < 1) i = 1; print i }')p" "$dir/errors"; }
  p50=$(awk -v v="$(pct 0.50)" 'BEGIN { printf "%.3f", v / 1000 }')
  p99=$(awk -v v="$(pct 0.99)" 'BEGIN { printf "%.3f", v / 1000 }')
  max=$(awk -v v="$(pct 1.0)" 'BEGIN { printf "%.3f", v / 1000 }')
  echo "$run $n $join $cpu $rss $p50 $p99 $max" >>"$results"
done

printf "%-6s %6s %8s %6s %7s %12s %12s %12s\n" run frames join_ms cpu_s rss_mb pace_p50_ms pace_p99_ms pace_max_ms
while read -r run n join cpu rss p50 p99 max; do
  printf "%-6s %6s %8s %6s %7s %12s %12s %12s\n" "$run" "$n" "$join" "$cpu" "$rss" "$p50" "$p99" "$max"
done <"$results"
median() { cut -d' ' -f"$1" "$results" | sort -g | sed -n "$(((runs + 1) / 2))p"; }
printf "%-6s %6s %8s %6s %7s %12s %12s %12s\n" median "$(median 2)" "$(median 3)" "$(median 4)" \
  "$(median 5)" "$(median 6)" "$(median 7)" "$(median 8)"
