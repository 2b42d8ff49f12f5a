#!/usr/bin/env bash
# cvstatus over emulated machines: the central manager, the schedd and one
# startd emulating N machines (Corv_startd -e N, written by
# bench/emulated-machines.sh) of build/release on a private directory and
# free ports. Once every emulated machine has reported, runs the default
# cluster listing and the standard machine listing (-L machine) ROUNDS
# times each and prints the time from the start of cvstatus to its last
# line (its exit, the output read to the end), fastest and median; and, as
# the command's part that does not depend on the answer, a machine listing
# of an unknown machine.
#   bench/cvstatus-emulated.sh [-r ROUNDS] N [N ...]     (default: 1000 10000)
# The emulated machines speak TCP with MUNGE credentials: CORV_MUNGE_SOCKET
# names the service, else scripts/munge-test-env.sh starts one.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=5
while getopts "r:" opt; do
  case $opt in
    r) rounds=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -gt 0 ] || set -- 1000 10000
build=build/release
cmake --build "$build" -j 4 --target Corv_negotiator Corv_schedd Corv_startd cvstatus >/dev/null
munge=${CORV_MUNGE_SOCKET:-$(./scripts/munge-test-env.sh)}

pids=()
root=
stop_daemons() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
  [ -n "$root" ] && rm -rf "$root"
  root=
}
trap stop_daemons EXIT

# A port the kernel hands out as free.
port() { python3 -c 'import socket; s = socket.socket(); s.bind(("", 0)); print(s.getsockname()[1])'; }
wait_log() { # file text
  for _ in $(seq 6000); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null || { echo "cvstatus-emulated: daemon $pid ended; the last lines of $1:" >&2; tail -5 "$1" >&2; exit 1; }; done
    sleep 0.1
  done
  echo "cvstatus-emulated: $1 did not say \"$2\"" >&2
  exit 1
}
# Milliseconds from the start of `cvstatus ARGS` to its last line.
time_ms() {
  local start end
  start=$(date +%s%N)
  "$build/commands/cvstatus" "$@" >"$root/out"
  end=$(date +%s%N)
  echo $(( (end - start) / 1000000 ))
}
fastest_and_median() { sort -n | awk '{ v[NR] = $1 } END { printf "fastest %d ms, median %d ms", v[1], v[int((NR + 1) / 2)] }'; }

run() { # machines
  local n=$1
  root=$(mktemp -d /tmp/corv-cvstatus.XXXXXX)
  chmod 0755 "$root"
  grep -Ev '_DIRECTORY|_PORT|^M[AI][XN]_CM_CYCLE_DELAY|^MACHINE_UPDATE_INTERVAL' etc/Corv_config >"$root/Corv_config"
  cat >>"$root/Corv_config" <<CONF
LOG_DIRECTORY = $root
SPOOL_DIRECTORY = $root
EXECUTE_DIRECTORY = $root
COMM_DIRECTORY = $root
CM_STREAM_PORT = $(port)
CM_COLLECTOR_STREAM_PORT = $(port)
MASTER_STREAM_PORT = $(port)
SCHEDD_STREAM_PORT = $(port)
STARTD_STREAM_PORT = $(port)
MIN_CM_CYCLE_DELAY = 1
MAX_CM_CYCLE_DELAY = 2
MACHINE_UPDATE_INTERVAL = 30
MUNGE_SOCKET = $munge
CONF
  cp etc/Corv_admin "$root/"
  bench/emulated-machines.sh "$n" "$root" >/dev/null
  export CORV_CONFIG=$root/Corv_config
  "$build/cm/Corv_negotiator" & pids+=($!)
  wait_log "$root/NegotiatorLog" "CORV_NEGOTIATOR STARTING UP"
  "$build/peers/schedd/Corv_schedd" -f -c "$root" & pids+=($!)
  wait_log "$root/ScheddLog" "listeners open."
  "$build/peers/startd/Corv_startd" -f -e "$n" -c "$root" & pids+=($!)
  wait_log "$root/StartdLog" "emulates $n machines"
  local reported=0 waited=0
  while :; do
    "$build/commands/cvstatus" >"$root/out" || true
    reported=$(awk '/^Startd +[0-9]/ { split($2, a, "/"); print a[1] }' "$root/out")
    [ "${reported:-0}" -ge "$n" ] && break
    waited=$((waited + 1))
    [ "$waited" -lt 1200 ] || { echo "cvstatus-emulated: only ${reported:-0} of $n machines reported" >&2; exit 1; }
    sleep 0.1
  done
  local cluster machine fixed rows
  cluster=$(for _ in $(seq "$rounds"); do time_ms; done | fastest_and_median)
  machine=$(for _ in $(seq "$rounds"); do time_ms -L machine; done | fastest_and_median)
  rows=$(($(wc -l <"$root/out") - 1))
  # The command's own part: start, configuration, connection, an empty answer.
  fixed=$(for _ in $(seq "$rounds"); do time_ms -L machine no-such-machine; done | fastest_and_median)
  echo "cvstatus-emulated: $n emulated machines: cluster listing $cluster; machine listing ($rows rows) $machine;" \
    "an unknown machine (no rows) $fixed"
  stop_daemons
}

for n in "$@"; do run "$n"; done
