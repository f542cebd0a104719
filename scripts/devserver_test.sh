#!/usr/bin/env bash
# scripts/devserver.sh against the built server: a start on a free port, a refused start on a
# port another program holds, a server that ends before it listens, and a start on IPv6
# loopback.
#   devserver_test.sh SERVER_BINARY CONFIG
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/devserver.sh"
binary=$1 config=$2
dir=$(mktemp -d)
trap 'stop_devserver; rm -rf "$dir"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

start_devserver "$binary" "$config" 0 "$dir/rec" "$dir/first.log" || fail "no start on a free port"
first=$devserver_pid
port=${devserver_url##*:}
[[ "$devserver_url" == "ws://127.0.0.1:$port" ]] || fail "url $devserver_url"

if start_devserver "$binary" "$config" "$port" "$dir/rec" "$dir/second.log" 2>"$dir/err"; then
  fail "started on a port another program listens on"
fi
grep -qx "something else is already listening on 127.0.0.1:$port; stop it and try again" "$dir/err" ||
  fail "no word of the taken port: $(cat "$dir/err")"
[ -z "$devserver_pid" ] || fail "a server was left running"
devserver_pid=$first
stop_devserver

if start_devserver "$binary" "$dir/missing.json" 0 "$dir/rec" "$dir/third.log" 2>"$dir/err"; then
  fail "started without its settings"
fi
grep -q "^the development server did not start on 127.0.0.1:0; its log" "$dir/err" ||
  fail "no word of the failed start: $(cat "$dir/err")"
grep -q "cannot read settings" "$dir/err" || fail "the server's log is not shown: $(cat "$dir/err")"
# IPv6 loopback, where the kernel has it: the URL it prints is one a client can dial.
if grep -qi '^0\{31\}1 ' /proc/net/if_inet6 2>/dev/null; then
  start_devserver "$binary" "$config" 0 "$dir/rec" "$dir/v6.log" ::1 || fail "no start on ::1"
  port=${devserver_url##*:}
  [[ "$devserver_url" == "ws://[::1]:$port" ]] || fail "url $devserver_url"
  stop_devserver
else
  echo "SKIP the IPv6 start: this machine has no IPv6 loopback (no ::1 in /proc/net/if_inet6)"
fi
echo "PASS"
