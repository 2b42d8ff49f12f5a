#!/usr/bin/env bash
# The scale harness on the shared job mix: the central manager, the schedd
# and the startd of build/release on private directories and free ports;
# corv_scale_submit hands the mix's jobs to the schedd from SUBMITTERS
# processes at once through cv_submit_xtnd.
#   bench/scale/run-scale.sh [-e MACHINES] [-j JOBS] [-n NODES] [-s SUBMITTERS] [-r RUNTIME_S] [-m MIN_DELAY] [-d] [-c] [-t]
# -e MACHINES: one startd emulates that many machines (Corv_startd -e, the
# hosts file and machine stanzas of bench/emulated-machines.sh; a private
# MUNGE service, since emulated machines speak TCP) and the mix is drawn
# for that many nodes. Without -e the startd runs this one machine and -n
# only clamps the job sizes of the mix.
# -d starts the startd drained: nothing runs, every step stays queued, which
# is how the central manager's memory per queued step is measured. Without
# it the steps run (payload `sleep RUNTIME_S`) and the start rate, the time
# until every job started and the scheduling cycle time are measured, and
# the makespan (from just before the first submission until the schedd has
# moved the last step to its history) is set against the greedy list-schedule
# bound of the mix on its machines (bench/scale/list_schedule_bound.py);
# the central manager's cycles by its own log ("Do_hard_dispatching_time"),
# its peak RSS and its CPU time follow, and bench/scale/check_run.py reads
# the schedd's log for a job lost, started twice, vacated or not ended: the
# run fails if it finds one.
# -m MIN_DELAY: the central manager's MIN_CM_CYCLE_DELAY in seconds (1 unless
# given; 0 lets a cycle start as soon as work arrives after the last one).
# -c times every scheduling cycle of the central manager (the backfill
# scheduler's Hard::do_dispatching, or HoldandDefer::do_dispatching under the
# hold-and-defer scheduler, whichever etc/ configures) with perf's user
# probes at its entry and return (needs perf and root) and prints their
# count, mean, median and longest.
# -t stamps every line of the three daemons' logs with the time it was
# written, to the microsecond (the logs stamp whole seconds: a follower of
# each log, bench/scale/stamp_lines.py, writes <log>.stamped), and prints
# the road from a step's end to the next start on the same machine, hop by
# hop (bench/scale/road_latency.py); with CORV_SCALE_KEEP the stamped logs
# stay for a closer look.
# Prints the figures; bench/RESULTS.md holds them.
set -euo pipefail
cd "$(dirname "$0")/../.."

jobs=1000 nodes=1 submitters=8 runtime=1 drained=0 emulate=0 cycles=0 min_delay=1 stamps=0
while getopts "e:j:n:s:r:m:dct" opt; do
  case $opt in
    c) cycles=1 ;;
    t) stamps=1 ;;
    e) emulate=$OPTARG nodes=$OPTARG ;;
    m) min_delay=$OPTARG ;;
    j) jobs=$OPTARG ;; n) nodes=$OPTARG ;; s) submitters=$OPTARG ;; r) runtime=$OPTARG ;; d) drained=1 ;;
    *) exit 2 ;;
  esac
done
build=build/release
cmake --build "$build" -j 5 --target Corv_negotiator Corv_schedd Corv_startd Corv_starter corv_scale_submit >/dev/null

root=$(mktemp -d /tmp/corv-scale.XXXXXX)
chmod 0755 "$root"
pids=() stamp_pids=()
stop_stamps() {
  for pid in "${stamp_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${stamp_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  stamp_pids=()
}
cleanup() {
  [ -n "${perf_pid:-}" ] && kill -INT "$perf_pid" 2>/dev/null && wait "$perf_pid" 2>/dev/null
  stop_stamps
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  # munged writes its seed file as it exits: the directory goes after it.
  if [ -f "$root/munge/munged.pid" ]; then
    munged_pid=$(cat "$root/munge/munged.pid")
    kill "$munged_pid" 2>/dev/null
    for _ in $(seq 100); do kill -0 "$munged_pid" 2>/dev/null || break; sleep 0.1; done
  fi
  [ -n "${CORV_SCALE_KEEP:-}" ] && echo "run-scale: kept $root" || rm -rf "$root"
}
trap cleanup EXIT

# Ports below the ephemeral range that nothing listens on or uses.
taken_ports=" "
port() {
  local p
  while :; do
    p=$((10000 + RANDOM % 20000))
    case $taken_ports in *" $p "*) continue ;; esac
    ss -Htan "sport = :$p" | grep -q . && continue
    taken_ports="$taken_ports$p "
    echo "$p"
    return
  done
}
read -r -a ports <<<"$(for _ in 1 2 3 4 5; do port; done | tr '\n' ' ')"
grep -Ev '_DIRECTORY|_PORT|^M[AI][XN]_CM_CYCLE_DELAY|^MACHINE_UPDATE_INTERVAL|^MAX_LOG_SIZE' etc/Corv_config >"$root/Corv_config"
# The harness reads the daemons' whole logs: they are never rotated (a
# 5,000-machine run writes past the 64 MB default within minutes).
cat >>"$root/Corv_config" <<CONF
LOG_DIRECTORY = $root
SPOOL_DIRECTORY = $root
EXECUTE_DIRECTORY = $root
COMM_DIRECTORY = $root
CM_STREAM_PORT = ${ports[0]}
CM_COLLECTOR_STREAM_PORT = ${ports[1]}
MASTER_STREAM_PORT = ${ports[2]}
SCHEDD_STREAM_PORT = ${ports[3]}
STARTD_STREAM_PORT = ${ports[4]}
MIN_CM_CYCLE_DELAY = $min_delay
MAX_CM_CYCLE_DELAY = 2
MACHINE_UPDATE_INTERVAL = 5
MAX_LOG_SIZE = 0
CONF
cp etc/Corv_admin "$root/"
if [ "$emulate" -gt 0 ]; then
  echo "MUNGE_SOCKET = $(scripts/munge-test-env.sh "$root/munge")" >>"$root/Corv_config"
  bench/emulated-machines.sh "$emulate" "$root" >/dev/null
fi
export CORV_CONFIG=$root/Corv_config
if [ "$stamps" -eq 1 ]; then
  for log in NegotiatorLog ScheddLog StartdLog; do
    python3 bench/scale/stamp_lines.py "$root/$log" "$root/$log.stamped" & stamp_pids+=($!)
  done
fi

wait_log() { # file text count
  for _ in $(seq 6000); do
    n=$(grep -cF -- "$2" "$1" 2>/dev/null || true)
    [ "${n:-0}" -ge "$3" ] && return 0
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null || { echo "run-scale: daemon $pid ended" >&2; exit 1; }; done
    sleep 0.1
  done
  echo "run-scale: $1 did not say \"$2\" $3 times" >&2
  tail -5 "$1" >&2
  exit 1
}
# A job is handed over by its own JobNew or, after the central manager
# asked for every job again, by the resynchronisation.
wait_handed() {
  for _ in $(seq 6000); do
    n=$(grep -cE "handed to the central manager\.|is handed over already" "$root/ScheddLog" 2>/dev/null || true)
    [ "${n:-0}" -ge "$1" ] && return 0
    sleep 0.1
  done
  echo "run-scale: the schedd did not hand $1 jobs to the central manager" >&2
  exit 1
}
rss_kb() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status"; }

# CORV_SCALE_CM_WRAPPER runs the central manager under a profiler.
${CORV_SCALE_CM_WRAPPER:-} "$build/cm/Corv_negotiator" & cm=$!; pids+=("$cm")
wait_log "$root/NegotiatorLog" "CORV_NEGOTIATOR STARTING UP" 1
if [ "$cycles" -eq 1 ]; then
  if grep -Eq '^SCHEDULER_TYPE *= *HOLD_AND_DEFER' "$root/Corv_config"; then
    cycle_name=_ZN12HoldandDefer14do_dispatchingEv cycle_kind=hold-and-defer
  else
    cycle_name=_ZN4Hard14do_dispatchingEv cycle_kind=backfill
  fi
  cycle_symbol=$(nm "$build/cm/Corv_negotiator" | awk -v name="$cycle_name" '$2 == "T" && $3 == name { print $3 }')
  [ -n "$cycle_symbol" ] || { echo "run-scale: $cycle_name is not in $build/cm/Corv_negotiator" >&2; exit 1; }
  perf probe -q -d 'probe_Corv_negotiator:corv_cycle*' 2>/dev/null || true
  perf probe -q -x "$build/cm/Corv_negotiator" --no-demangle -a "corv_cycle=$cycle_symbol" \
    -a "corv_cycle_end=$cycle_symbol%return"
  perf record -q -e probe_Corv_negotiator:corv_cycle -e 'probe_Corv_negotiator:corv_cycle_end*' \
    -a -o "$root/cycles.perf" 2>/dev/null & perf_pid=$!
fi
"$build/peers/schedd/Corv_schedd" -f -c "$root" & pids+=($!)
wait_log "$root/ScheddLog" "listeners open." 1
startd_args=(-f -c "$root")
[ "$drained" -eq 1 ] && startd_args+=(-d)
[ "$emulate" -gt 0 ] && startd_args+=(-e "$emulate")
"$build/peers/startd/Corv_startd" "${startd_args[@]}" & pids+=($!)
wait_log "$root/StartdLog" "listeners open." 1
sleep $((2 + emulate / 500)) # the machine reports and a first cycle; nothing is measured yet
rss_before=$(rss_kb "$cm")

# The shared generator sits beside the checkout (../shared/bench) or one
# level further up from a worktree; CORV_WORKLOAD_GEN names it elsewhere.
gen=${CORV_WORKLOAD_GEN:-}
for g in ../shared/bench/gen_workload.py ../../shared/bench/gen_workload.py; do
  [ -z "$gen" ] && [ -f "$g" ] && gen=$g
done
[ -n "$gen" ] || { echo "run-scale: gen_workload.py not found; set CORV_WORKLOAD_GEN" >&2; exit 1; }
python3 "$gen" --nodes "$nodes" --jobs "$jobs" --seed 1 --runtime-s "$runtime" -o "$root/jobs.tsv" 2>&1 | sed 's/^/run-scale: /'
mkdir "$root/work"
echo "run-scale: $jobs jobs, $nodes machine(s) of the mix, $submitters submitters, startd $([ "$drained" -eq 1 ] && echo drained || echo running steps)"
submit_start=$(date +%s.%N)
"$build/bench/corv_scale_submit" "$root/jobs.tsv" "$root/work" "$submitters" | sed 's/^/run-scale: /'
start=$(date +%s.%N)
wait_handed "$jobs"
handed=$(date +%s.%N)
echo "run-scale: every job handed to the central manager $(echo "$handed - $start" | bc -l | xargs printf '%.1f') s after the last submission"
if [ "$drained" -eq 1 ]; then
  sleep 3 # the last arrivals are filed
  rss_after=$(rss_kb "$cm")
  echo "run-scale: central manager RSS $rss_before KB before, $rss_after KB with $jobs queued steps: $(( (rss_after - rss_before) * 1024 / jobs )) bytes per queued step"
else
  # A step of several machines is handed to each; it counts once.
  started_steps() { grep -F "handed to the startd" "$root/ScheddLog" | awk '{ print $(NF - 6) }' | sort -u | wc -l; }
  until [ "$(started_steps)" -ge "$jobs" ]; do
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null || { echo "run-scale: daemon $pid ended" >&2; exit 1; }; done
    sleep 0.5
  done
  all_started=$(date +%s.%N)
  echo "run-scale: every job started $(echo "$all_started - $submit_start" | bc -l | xargs printf '%.1f') s after the first submission, $(echo "$all_started - $start" | bc -l | xargs printf '%.1f') s after the last"
  echo "run-scale: steps started per second: $(echo "$jobs / ($all_started - $submit_start)" | bc -l | xargs printf '%.1f') from the first submission"
  wait_log "$root/ScheddLog" "moved to the history." "$jobs"
  done_at=$(date +%s.%N)
  makespan=$(echo "$done_at - $submit_start" | bc -l)
  echo "run-scale: every job ended $(printf '%.1f' "$makespan") s after the first submission"
  bound=$(python3 bench/scale/list_schedule_bound.py --machines "$nodes" "$root/jobs.tsv")
  echo "run-scale: makespan $(printf '%.1f' "$makespan") s, bound $bound s, ratio $(echo "$makespan / $bound" | bc -l | xargs printf '%.3f')"
  grep -F "Do_hard_dispatching_time = " "$root/NegotiatorLog" | awk '{ print $6 }' | sort -g | awk '
    { t[++n] = $1; sum += $1 }
    END { if (n > 0) printf "run-scale: %d cycles by the central manager'"'"'s log: mean %.3f s, median %.3f s, longest %.3f s, %.1f s in all\n", n, sum / n, t[int((n + 1) / 2)], t[n], sum }'
  echo "run-scale: central manager peak RSS $(awk '/^VmHWM/ { print $2 }' "/proc/$cm/status") KB, CPU $(awk -v hz="$(getconf CLK_TCK)" '{ printf "%.1f", ($14 + $15) / hz }' "/proc/$cm/stat") s"
  python3 bench/scale/check_run.py "$root/jobs.tsv" "$root/ScheddLog" | sed 's/^/run-scale: /' || run_faulty=1
  if [ "$stamps" -eq 1 ]; then
    sleep 1 # the followers read the last lines
    stop_stamps
    python3 bench/scale/road_latency.py "$root" | sed 's/^/run-scale: /'
  fi
fi
if [ "$cycles" -eq 1 ]; then
  kill -INT "$perf_pid"; wait "$perf_pid" 2>/dev/null || true; perf_pid=
  perf script -i "$root/cycles.perf" -F time,event 2>/dev/null | awk '
    /corv_cycle_end/ { if (start != "") { print ($1 + 0) - start; start = "" } next }
    /corv_cycle/ { start = $1 + 0 }' | sort -g | awk -v kind="$cycle_kind" '
    { t[++n] = $1; sum += $1 }
    END {
      if (n == 0) { printf "run-scale: no %s cycle was timed\n", kind; exit }
      printf "run-scale: %d %s cycles: mean %.4f s, median %.4f s, longest %.4f s\n", n, kind, sum / n, t[int((n + 1) / 2)], t[n]
    }'
  perf probe -q -d 'probe_Corv_negotiator:corv_cycle*' 2>/dev/null || true
fi
[ -z "${run_faulty:-}" ]
