#!/usr/bin/env bash
# The scale harness on the shared job mix: the central manager, the schedd
# and the startd of build/release on private directories and free ports;
# corv_scale_submit hands the mix's jobs to the schedd from SUBMITTERS
# processes at once through cv_submit_xtnd.
#   bench/scale/run-scale.sh [-j JOBS] [-n NODES] [-s SUBMITTERS] [-r RUNTIME_S] [-d]
# -d starts the startd drained: nothing runs, every step stays queued, which
# is how the central manager's memory per queued step is measured. Without
# it the steps run (payload `sleep RUNTIME_S`) and the start rate is
# measured. Prints the figures; bench/RESULTS.md holds them.
# The startd runs this one machine; the machine emulation of many is not in
# this build, so -n only clamps the job sizes of the mix.
set -euo pipefail
cd "$(dirname "$0")/../.."

jobs=1000 nodes=1 submitters=8 runtime=1 drained=0
while getopts "j:n:s:r:d" opt; do
  case $opt in
    j) jobs=$OPTARG ;; n) nodes=$OPTARG ;; s) submitters=$OPTARG ;; r) runtime=$OPTARG ;; d) drained=1 ;;
    *) exit 2 ;;
  esac
done
build=build/release
cmake --build "$build" -j 5 --target Corv_negotiator Corv_schedd Corv_startd Corv_starter corv_scale_submit >/dev/null

root=$(mktemp -d /tmp/corv-scale.XXXXXX)
chmod 0755 "$root"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$root"
}
trap cleanup EXIT

port() { echo $((20000 + RANDOM % 30000)); }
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
MACHINE_UPDATE_INTERVAL = 5
CONF
cp etc/Corv_admin "$root/"
export CORV_CONFIG=$root/Corv_config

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
rss_kb() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status"; }

"$build/cm/Corv_negotiator" & cm=$!; pids+=("$cm")
wait_log "$root/NegotiatorLog" "CORV_NEGOTIATOR STARTING UP" 1
"$build/peers/schedd/Corv_schedd" -f -c "$root" & pids+=($!)
wait_log "$root/ScheddLog" "listeners open." 1
startd_args=(-f -c "$root")
[ "$drained" -eq 1 ] && startd_args+=(-d)
"$build/peers/startd/Corv_startd" "${startd_args[@]}" & pids+=($!)
wait_log "$root/StartdLog" "listeners open." 1
sleep 2 # the machine report and a first cycle; nothing is measured yet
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
"$build/bench/corv_scale_submit" "$root/jobs.tsv" "$root/work" "$submitters" | sed 's/^/run-scale: /'
start=$(date +%s.%N)
wait_log "$root/ScheddLog" "handed to the central manager." "$jobs"
handed=$(date +%s.%N)
echo "run-scale: every job handed to the central manager $(echo "$handed - $start" | bc -l | xargs printf '%.1f') s after the last submission"
if [ "$drained" -eq 1 ]; then
  sleep 3 # the last arrivals are filed
  rss_after=$(rss_kb "$cm")
  echo "run-scale: central manager RSS $rss_before KB before, $rss_after KB with $jobs queued steps: $(( (rss_after - rss_before) * 1024 / jobs )) bytes per queued step"
else
  wait_log "$root/ScheddLog" "moved to the history." "$jobs"
  done_at=$(date +%s.%N)
  first=$(grep -m1 -F "handed to the startd" "$root/ScheddLog" | awk '{ print $2 }')
  last=$(grep -F "handed to the startd" "$root/ScheddLog" | tail -n 1 | awk '{ print $2 }')
  echo "run-scale: $jobs steps started from $first to $last (log seconds); all ended $(echo "$done_at - $start" | bc -l | xargs printf '%.1f') s after the last submission"
  echo "run-scale: steps started per second: $(echo "$jobs / ($done_at - $start)" | bc -l | xargs printf '%.1f') over the run"
fi
