#!/usr/bin/env bash
# Compares our send road (bench/send_road) with GStreamer's on the same file, as whole processes:
# CPU seconds (user + system) and peak RSS, median of alternating runs, for both SRTP profiles.
#
#   bench/compare_send_road.sh [BUILD_DIR] [RUNS]
#
# BUILD_DIR (default build/release) must have been configured with RUZO_BENCH=ON. RUNS defaults
# to 7. The 1200-frame 720p VP8 IVF is made once with GStreamer and vpxenc and kept in
# BUILD_DIR/bench/send_road_720p.ivf. Missing Debian packages are installed with apt-get.
# Both senders write SRTP to an unread UDP port on 127.0.0.1, unpaced.
set -euo pipefail

build=${1:-build/release}
runs=${2:-7}
road="$build/bench/send_road"
ivf="$build/bench/send_road_720p.ivf"
port=5004

need=()
command -v gst-launch-1.0 >/dev/null || need+=(gstreamer1.0-tools)
command -v vpxenc >/dev/null || need+=(vpx-tools)
[ -x /usr/bin/time ] || need+=(time)
gst-inspect-1.0 srtpenc >/dev/null 2>&1 || need+=(gstreamer1.0-plugins-bad)
gst-inspect-1.0 rtpvp8pay >/dev/null 2>&1 || need+=(gstreamer1.0-plugins-good)
gst-inspect-1.0 videotestsrc >/dev/null 2>&1 || need+=(gstreamer1.0-plugins-base)
if [ ${#need[@]} -gt 0 ]; then
  echo "installing ${need[*]}" >&2
  if [ "$(id -u)" = 0 ]; then apt-get install -y "${need[@]}" >&2; else sudo apt-get install -y "${need[@]}" >&2; fi
fi
if [ ! -x "$road" ]; then
  echo "no $road: configure with -DRUZO_BENCH=ON and build the send_road target" >&2
  exit 1
fi

# 40 s of a moving zone plate at 30 fps and 4.4 Mbit/s: about 20 MB, 17-18 k packets at MTU 1200.
if [ ! -s "$ivf" ]; then
  echo "making $ivf" >&2
  gst-launch-1.0 -q videotestsrc num-buffers=1200 pattern=zone-plate kx2=20 ky2=20 kt=1 \
      ! video/x-raw,format=I420,width=1280,height=720,framerate=30/1 ! fdsink fd=1 \
    | vpxenc --codec=vp8 --i420 -w 1280 -h 720 --fps=30000/1000 --target-bitrate=4400 \
        --end-usage=cbr --kf-max-dist=300 --good --cpu-used=8 --ivf -q -o "$ivf.tmp" - 2>/dev/null
  mv "$ivf.tmp" "$ivf"
fi

# Keys as srtpenc wants them: master key and salt back to back, in hex.
key_gcm=$(printf '11%.0s' $(seq 16); printf '22%.0s' $(seq 12))
key_cm=$(printf '11%.0s' $(seq 16); printf '22%.0s' $(seq 14))

# The command of each sender for a profile, into the array `cmd`.
gst_cmd() {
  local cipher auth key
  if [ "$1" = gcm ]; then cipher=aes-128-gcm auth=null key=$key_gcm; else cipher=aes-128-icm auth=hmac-sha1-80 key=$key_cm; fi
  cmd=(gst-launch-1.0 -q filesrc location="$ivf" ! ivfparse ! rtpvp8pay mtu=1200 ssrc=4660 pt=96
       ! srtpenc key="$key" rtp-cipher=$cipher rtp-auth=$auth rtcp-cipher=$cipher rtcp-auth=$auth
       ! udpsink host=127.0.0.1 port=$port sync=false async=false)
}
ours_cmd() { cmd=("$road" "$ivf" "$1" $port); }

# Prints "cpu_seconds peak_rss_kib" of one run.
measure() {
  local out
  out=$(mktemp)
  if ! /usr/bin/time -o "$out" -f 'TIME %U %S %M' "$@" >/dev/null 2>&1; then
    echo "run failed: $*" >&2
    rm -f "$out"
    exit 1
  fi
  awk '/^TIME/ { printf "%.3f %d\n", $2 + $3, $4 }' "$out"
  rm -f "$out"
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "file: $ivf ($(stat -c %s "$ivf") bytes), $runs alternating runs each, load: $(uptime | sed 's/.*load average: //')"
printf '%-8s %12s %12s %14s %14s %8s %8s\n' profile ours_cpu_s gst_cpu_s ours_rss_kib gst_rss_kib cpu_ratio rss_ratio
for profile in gcm cm; do
  ours_cpu=() gst_cpu=() ours_rss=() gst_rss=()
  for ((i = 0; i < runs; i++)); do
    ours_cmd $profile
    read -r c m < <(measure "${cmd[@]}")
    ours_cpu+=("$c") ours_rss+=("$m")
    gst_cmd $profile
    read -r c m < <(measure "${cmd[@]}")
    gst_cpu+=("$c") gst_rss+=("$m")
  done
  oc=$(printf '%s\n' "${ours_cpu[@]}" | median) gc=$(printf '%s\n' "${gst_cpu[@]}" | median)
  om=$(printf '%s\n' "${ours_rss[@]}" | median) gm=$(printf '%s\n' "${gst_rss[@]}" | median)
  printf '%-8s %12s %12s %14s %14s %8.2f %8.2f\n' "$profile" "$oc" "$gc" "$om" "$gm" \
    "$(awk -v a="$oc" -v b="$gc" 'BEGIN { print a / b }')" "$(awk -v a="$om" -v b="$gm" 'BEGIN { print a / b }')"
done
echo "load after: $(uptime | sed 's/.*load average: //')"
