#!/usr/bin/env bash
# Runs a job through a one-machine cluster, end to end:
#  1. builds build/release (the master, the central manager, the schedd, the
#     startd, the starter and the commands) when needed;
#  2. writes a private copy of etc/: every directory under a new temporary
#     root, free ports, the program keywords pointing at the build's daemons,
#     mail to a file of the root instead of the mail program;
#  3. starts Corv_master, which starts Corv_negotiator, Corv_schedd and
#     Corv_startd;
#  4. submits a two-step job with cvsubmit as an ordinary user (the test
#     user corvdemo, made for the run and removed after it);
#  5. shows cvq while the job runs and after it, and cvstatus when the
#     build has it;
#  6. shows the job's output file and compares it with what the job must
#     have written;
#  7. stops the cluster with SIGTERM to the master.
#   scripts/run-cluster.sh [-k]     (-k keeps the temporary root)
# It runs as root: the master and the startd start each step as its owner.
# Exit status 0 when the job ran to completion with the expected output and
# the cluster stopped cleanly; otherwise 1, with the reason and the end of
# the daemons' logs on standard error.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/release
demo_user=corvdemo
wait_seconds=90 # the longest wait for any one event
keep=0
[ "${1:-}" = "-k" ] && keep=1

root=
master_pid=
made_user=0

say() { echo "run-cluster: $*"; }

show_logs() {
  [ -n "$root" ] || return 0
  for log in MasterLog NegotiatorLog ScheddLog StartdLog; do
    if [ -s "$root/log/$log" ]; then
      echo "run-cluster: the end of $root/log/$log:" >&2
      tail -n 15 "$root/log/$log" >&2
    fi
  done
}

fail() {
  echo "run-cluster: FAILED: $*" >&2
  show_logs
  exit 1
}

# The pids whose parent is $1 (procps may not be installed).
children_of() {
  local stat rest
  for stat in /proc/[0-9]*/stat; do
    rest=$(cat "$stat" 2>/dev/null) || continue
    rest=${rest##*) }
    read -r _ ppid _ <<<"$rest"
    [ "$ppid" = "$1" ] && { stat=${stat#/proc/}; echo "${stat%/stat}"; }
  done
  return 0
}

alive() { [ -n "$master_pid" ] && kill -0 "$master_pid" 2>/dev/null; }

# Ends the master we started and, should it leave any, its daemons (both
# by the pids this run knows).
stop_master() {
  alive || return 0
  local children
  children=$(children_of "$master_pid")
  kill -TERM "$master_pid" 2>/dev/null || true
  for _ in $(seq $((wait_seconds * 10))); do
    alive || break
    sleep 0.1
  done
  if alive; then
    kill -KILL "$master_pid" 2>/dev/null || true
    for pid in $children; do kill -KILL "$pid" 2>/dev/null || true; done
  fi
  wait "$master_pid" 2>/dev/null || true
}

cleanup() {
  stop_master
  if [ "$made_user" -eq 1 ]; then userdel "$demo_user" >/dev/null 2>&1 || true; fi
  if [ -n "$root" ]; then
    if [ "$keep" -eq 1 ]; then say "the run's files are kept in $root"; else rm -rf "$root"; fi
  fi
}
trap cleanup EXIT
trap 'fail "interrupted"' INT TERM HUP

# Waits until the file $1 holds the fixed text $2; fails when the master
# ends first or the wait runs out.
wait_for() {
  local file=$1 text=$2
  for _ in $(seq $((wait_seconds * 10))); do
    grep -qF -- "$text" "$file" 2>/dev/null && return 0
    alive || fail "the master ended before $(basename "$file") said \"$text\""
    sleep 0.1
  done
  fail "$(basename "$file") did not say \"$text\" within $wait_seconds s"
}

# Runs a command as the job's owner, with the cluster's configuration.
as_user() {
  runuser -u "$demo_user" -- env CORV_CONFIG="$root/etc/Corv_config" "$@"
}

# Free TCP ports: ones no socket of this machine uses now. The master probes
# them again before it starts anything.
free_ports() {
  local count=$1 used port picked=()
  used=$(cat /proc/net/tcp /proc/net/tcp6 2>/dev/null | awk 'NR > 1 { split($2, a, ":"); print a[2] }' | sort -u)
  while [ "${#picked[@]}" -lt "$count" ]; do
    port=$((20000 + RANDOM % 30000))
    grep -qix "$(printf '%04X' "$port")" <<<"$used" && continue
    [[ " ${picked[*]} " == *" $port "* ]] && continue
    picked+=("$port")
  done
  echo "${picked[*]}"
}

[ "$(id -u)" -eq 0 ] || fail "run it as root: Corv_master runs as root and the startd starts each step as its owner"

# -- 1. build
say "step 1: building $build (release) ..."
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || fail "cmake could not configure $build"
fi
commands=(cvsubmit cvq)
# cvstatus comes with the machine queries; older trees do not have it.
grep -q '^build cvstatus:' "$build/build.ninja" && commands+=(cvstatus)
daemons=(Corv_master Corv_negotiator Corv_schedd Corv_startd Corv_starter)
cmake --build "$build" -j "$(nproc)" --target "${daemons[@]}" "${commands[@]}" corv_catalog >"$build/run-cluster-build.log" 2>&1 ||
  { tail -n 30 "$build/run-cluster-build.log" >&2; fail "the build failed (see $build/run-cluster-build.log)"; }
declare -A program=(
  [Corv_master]=$build/master/Corv_master
  [Corv_negotiator]=$build/cm/Corv_negotiator
  [Corv_schedd]=$build/peers/schedd/Corv_schedd
  [Corv_startd]=$build/peers/startd/Corv_startd
  [Corv_starter]=$build/peers/starter/Corv_starter
)
for name in "${daemons[@]}"; do
  [ -x "${program[$name]}" ] || fail "${program[$name]} was not built"
  program[$name]=$(realpath "${program[$name]}")
done
say "step 1: built ${daemons[*]} ${commands[*]}"

# -- 2. the private configuration
root=$(mktemp -d /tmp/corv-cluster.XXXXXX) || fail "cannot make a directory under /tmp"
chmod 0755 "$root"
mkdir -p "$root/etc" "$root/bin" "$root/log" "$root/spool" "$root/execute" "$root/comm" "$root/job"
# The commands run as the job's owner, who may not reach the build tree
# (a checkout under /root); they are linked statically against the library.
for name in "${commands[@]}"; do install -m 0755 "$build/commands/$name" "$root/bin/$name"; done
install -m 0644 "$build/corv.cat" "$root/bin/corv.cat"
export NLSPATH="$root/bin/%N"

read -r -a ports <<<"$(free_ports 7)"
keywords_of_etc='_DIRECTORY|_PORT|^MASTER |^NEGOTIATOR |^SCHEDD |^STARTD |^STARTER |^MAIL '
grep -Ev "$keywords_of_etc" etc/Corv_config >"$root/etc/Corv_config"
cat >>"$root/etc/Corv_config" <<EOF

# The private cluster of scripts/run-cluster.sh.
LOG_DIRECTORY     = $root/log
SPOOL_DIRECTORY   = $root/spool
EXECUTE_DIRECTORY = $root/execute
COMM_DIRECTORY    = $root/comm
MASTER_STREAM_PORT       = ${ports[0]}
MASTER_DGRAM_PORT        = ${ports[1]}
CM_STREAM_PORT           = ${ports[2]}
CM_COLLECTOR_STREAM_PORT = ${ports[3]}
SCHEDD_STREAM_PORT       = ${ports[4]}
SCHEDD_STATUS_PORT       = ${ports[5]}
STARTD_STREAM_PORT       = ${ports[6]}
MASTER     = ${program[Corv_master]}
NEGOTIATOR = ${program[Corv_negotiator]}
SCHEDD     = ${program[Corv_schedd]}
STARTD     = ${program[Corv_startd]}
STARTER    = ${program[Corv_starter]}
MAIL       = $root/bin/mail
EOF
cp etc/Corv_admin "$root/etc/Corv_admin"
# Mail to the administrators (obituaries) lands in a file of the root.
printf '#!/bin/sh\n{ echo "To: $*"; cat; echo; } >> %s/mail.txt\n' "$root" >"$root/bin/mail"
chmod 0755 "$root/bin/mail"
chmod 0644 "$root/etc/"*
export CORV_CONFIG=$root/etc/Corv_config
say "step 2: configuration $CORV_CONFIG (etc/ with directories under $root, ports ${ports[*]})"

# -- the job's owner
if id -u "$demo_user" >/dev/null 2>&1; then
  say "the job's owner: $demo_user (already there)"
else
  useradd -M -d "$root/job" -s /bin/sh "$demo_user" || fail "useradd $demo_user failed"
  made_user=1
  say "the job's owner: $demo_user (a test user made for this run)"
fi
chown "$demo_user:" "$root/job"

# -- 3. start the master
say "step 3: starting Corv_master ..."
"${program[Corv_master]}" -f >"$root/master.out" 2>&1 &
master_pid=$!
for name in Corv_negotiator Corv_schedd Corv_startd; do
  wait_for "$root/log/MasterLog" "$name started, pid ="
done
wait_for "$root/log/NegotiatorLog" "CORV_NEGOTIATOR STARTING UP"
wait_for "$root/log/ScheddLog" "listeners open."
wait_for "$root/log/StartdLog" "listeners open."
wait_for "$root/log/StartdLog" "machine report:"
say "step 3: Corv_master (pid $master_pid) runs; it printed and logged:"
sed 's/^/    /' "$root/master.out"
grep -F " started, pid =" "$root/log/MasterLog" | sed 's/^/    /'
grep -F "machine report:" "$root/log/StartdLog" | head -n 1 | sed 's/^/    /'

# -- 4. submit
cat >"$root/job/demo.cmd" <<EOF
#!/bin/sh
# Two steps: "count" writes the numbers 1 to 100, "report" (which waits
# for "count" to end with 0) adds them up. The backfill scheduler plans
# with each step's wall-clock limit and runs no step without one.
#@ job_name = demo
#@ initialdir = $root/job
#@ step_name = count
#@ wall_clock_limit = 5:00
#@ output = count.out
#@ error = count.err
#@ queue
#@ step_name = report
#@ dependency = (count == 0)
#@ wall_clock_limit = 5:00
#@ output = demo.out
#@ error = demo.err
#@ queue
case "\$CORV_STEP_NAME" in
count)
  seq 1 100 > numbers.txt
  echo "count: wrote \$(wc -l < numbers.txt) numbers as \$(id -un)"
  sleep 5 ;;
report)
  cat count.out
  echo "report: the numbers add up to \$(awk '{ s += \$1 } END { print s }' numbers.txt), as \$(id -un)" ;;
esac
EOF
chown "$demo_user:" "$root/job/demo.cmd"
say "step 4: submitting $root/job/demo.cmd as $demo_user:"
sed 's/^/    /' "$root/job/demo.cmd"
submitted=$(cd "$root/job" && as_user "$root/bin/cvsubmit" demo.cmd 2>&1) || {
  echo "$submitted" >&2
  fail "cvsubmit failed"
}
echo "    $submitted"
job=$(sed -n 's/.*The job "\([^"]*\)".*/\1/p' <<<"$submitted")
[ -n "$job" ] || fail "cvsubmit did not name the job"
number=${job##*.}

# -- 5. cvq while it runs and after
wait_for "$root/log/StartdLog" "step $job.0: started"
say "step 5: cvq while step $job.0 runs:"
as_user "$root/bin/cvq" | sed 's/^/    /'
wait_for "$root/log/ScheddLog" "job $number completed; it moved to the history."
say "step 5: cvq after the job ended:"
as_user "$root/bin/cvq" | sed 's/^/    /'
if [ -x "$root/bin/cvstatus" ]; then
  say "step 5: cvstatus:"
  as_user "$root/bin/cvstatus" | sed 's/^/    /'
else
  say "step 5: cvstatus is not in this build (it comes with the machine queries); not shown"
fi
say "step 5: what the schedd logged of the job:"
grep -F -e "$job." -e "job $number " "$root/log/ScheddLog" | sed 's/^/    /'

# -- 6. the output
expected="count: wrote 100 numbers as $demo_user
report: the numbers add up to 5050, as $demo_user"
say "step 6: the job's output file $root/job/demo.out:"
[ -f "$root/job/demo.out" ] || fail "the job wrote no $root/job/demo.out"
sed 's/^/    /' "$root/job/demo.out"
[ "$(cat "$root/job/demo.out")" = "$expected" ] || fail "demo.out is not what the job must write:
$expected"
for step in count demo; do
  [ ! -s "$root/job/$step.err" ] || fail "the job wrote errors to $step.err: $(cat "$root/job/$step.err")"
done
owner=$(stat -c %U "$root/job/demo.out")
[ "$owner" = "$demo_user" ] || fail "demo.out belongs to $owner, not to $demo_user"
say "step 6: the output is as expected, and the file belongs to $demo_user"

# -- 7. stop
say "step 7: stopping the cluster with SIGTERM to Corv_master (pid $master_pid) ..."
daemon_pids=$(children_of "$master_pid")
kill -TERM "$master_pid"
status=0
wait "$master_pid" || status=$?
master_pid=
[ "$status" -eq 0 ] || fail "Corv_master ended with status $status after SIGTERM"
for pid in $daemon_pids; do
  for _ in $(seq $((wait_seconds * 10))); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && fail "daemon pid $pid still runs after the master ended"
done
sed -n '/Received SIGTERM/,$p' "$root/log/MasterLog" | sed 's/^/    MasterLog: /'
grep -F "Killed by SIGTERM" "$root/log/NegotiatorLog" | sed 's/^/    NegotiatorLog: /'
say "step 7: Corv_master and its daemons (pids $(echo $daemon_pids)) stopped; the master ended with status 0"
say "PASSED: job $job ran both steps to completion with the expected output"
