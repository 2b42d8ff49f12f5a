#!/usr/bin/env bash
# Runs the central manager once on a private one-machine cluster: builds
# build/release when needed, writes a configuration from etc/Corv_config and
# etc/Corv_admin with every directory in a new one under /tmp, starts
# Corv_negotiator on it, sends it one transaction over its Unix socket with
# cvpeer, shows the log lines that prove the daemon took it, and stops the
# daemon with SIGTERM.
#   scripts/run-cluster.sh
# Exit status 0 when every step passed; otherwise 1, with the reason and the
# end of the daemon's log on standard error.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/release
negotiator=$build/cm/Corv_negotiator
cvpeer=$build/peers/kit/cvpeer
wait_steps=100 # tenths of a second for each wait
# Any code the command table holds will do; this one is a plain query.
code=31
code_name=QueryJobsCmd

dir=
pid=

fail() {
  echo "run-cluster: $*" >&2
  if [ -n "$dir" ] && [ -s "$dir/log/NegotiatorLog" ]; then
    echo "run-cluster: the end of $dir/log/NegotiatorLog:" >&2
    tail -n 20 "$dir/log/NegotiatorLog" >&2
  fi
  exit 1
}

cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq "$wait_steps"); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  [ -n "$dir" ] && rm -rf "$dir"
}
trap cleanup EXIT
trap 'fail "interrupted"' INT TERM HUP

# Waits until the log holds the fixed text $1; fails when the daemon ends
# first or the wait runs out.
wait_for_log() {
  for _ in $(seq "$wait_steps"); do
    grep -qF -- "$1" "$dir/log/NegotiatorLog" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || fail "Corv_negotiator ended before logging \"$1\""
    sleep 0.1
  done
  fail "Corv_negotiator did not log \"$1\" within $((wait_steps / 10)) s"
}

# -- build
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || fail "cmake could not configure $build"
fi
cmake --build "$build" --target Corv_negotiator cvpeer >/dev/null || fail "the build of Corv_negotiator and cvpeer failed"
[ -x "$negotiator" ] || fail "$negotiator was not built"
[ -x "$cvpeer" ] || fail "$cvpeer was not built"

# -- configuration: the etc/ files with private directories; ports 0 give
# free ones, since the transaction goes over the Unix socket.
dir=$(mktemp -d /tmp/corv-cluster.XXXXXX) || fail "cannot make a directory under /tmp"
grep -v '_DIRECTORY' etc/Corv_config >"$dir/Corv_config"
cat >>"$dir/Corv_config" <<EOF
LOG_DIRECTORY     = $dir/log
SPOOL_DIRECTORY   = $dir/spool
EXECUTE_DIRECTORY = $dir/execute
COMM_DIRECTORY    = $dir/comm
CM_STREAM_PORT           = 0
CM_COLLECTOR_STREAM_PORT = 0
EOF
cp etc/Corv_admin "$dir/Corv_admin"
echo "run-cluster: configuration in $dir"

# -- start
CORV_CONFIG=$dir/Corv_config "$negotiator" >"$dir/stdout" 2>&1 &
pid=$!
echo "run-cluster: Corv_negotiator started, pid $pid"
wait_for_log "CORV_NEGOTIATOR STARTING UP"
socket=$dir/comm/Corv_negotiator_stream
for _ in $(seq "$wait_steps"); do
  [ -S "$socket" ] && break
  kill -0 "$pid" 2>/dev/null || fail "Corv_negotiator ended before opening $socket"
  sleep 0.1
done
[ -S "$socket" ] || fail "Corv_negotiator did not open $socket"

# -- one transaction
echo "notify unix:$socket $code int 1" | "$cvpeer" -k schedd - || fail "cvpeer could not send $code_name ($code)"
served="no transaction is served for command $code_name ($code); refused"
wait_for_log "$served"
echo "run-cluster: the daemon's log shows it started and its command table took the transaction:"
grep -F -e "CORV_NEGOTIATOR STARTING UP" -e "Creating ThreadPool" -e "$served" "$dir/log/NegotiatorLog"

# -- stop
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=
grep -qF "Killed by SIGTERM" "$dir/log/NegotiatorLog" || fail "Corv_negotiator did not log \"Killed by SIGTERM\""
grep -F "Killed by SIGTERM" "$dir/log/NegotiatorLog"
[ "$status" -eq 0 ] || fail "Corv_negotiator ended with status $status after SIGTERM"
echo "run-cluster: Corv_negotiator stopped with status 0"
