# Starting the development server from a script, sourced by run.sh and test.sh:
#
#   source scripts/devserver.sh
#   start_devserver BINARY CONFIG PORT RECORD_DIR LOG [HOST] || exit 1   # sets devserver_pid, devserver_url
#   ...
#   stop_devserver
#
# PORT 0 takes a free port; HOST is 127.0.0.1 unless given (::1 for IPv6 loopback, and then
# devserver_url is ws://[::1]:PORT). The server counts as started once it says where it
# listens; when another program already listens on PORT, or the server ends before that,
# start_devserver says so on standard error, with the server's log, and fails.

start_devserver() {
  local binary=$1 config=$2 port=$3 record_dir=$4 log=$5 host=${6:-127.0.0.1}
  local where="$host:$port"
  [[ "$host" == *:* ]] && where="[$host]:$port"
  devserver_pid= devserver_url=
  # Another program on the port would take the clients' streams while ours fails to bind.
  if [ "$port" != 0 ] && (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null; then
    echo "something else is already listening on $where; stop it and try again" >&2
    return 1
  fi
  "$binary" --config "$config" --host "$host" --port "$port" --record-dir "$record_dir" >"$log" 2>&1 &
  devserver_pid=$!
  local _
  for _ in $(seq 200); do
    devserver_url=$(sed -n 's/^listening on //p' "$log")
    [ -n "$devserver_url" ] && return 0
    kill -0 "$devserver_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "the development server did not start on $where; its log ($log):" >&2
  cat "$log" >&2
  stop_devserver
  return 1
}

stop_devserver() {
  [ -n "${devserver_pid:-}" ] || return 0
  kill "$devserver_pid" 2>/dev/null || true
  wait "$devserver_pid" 2>/dev/null || true
  devserver_pid=
}
