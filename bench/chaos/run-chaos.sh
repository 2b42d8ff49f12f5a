#!/usr/bin/env bash
# The chaos run in its long form: the test program tests/e2e ChaosTest with
# 2,000 short jobs (0 to 10 s each) on 50 emulated machines, a seeded
# random daemon (central manager, schedd or emulating startd) killed with
# SIGKILL every 10 s and started again by Corv_master, each daemon at most
# once per 30 s, RESTARTS_PER_HOUR at its maximum (120). It prints the seed,
# each kill and the run's figures; it fails when a job is lost, ends other
# than completed, a step is reported complete twice, a step whose end was
# stored runs again, or a second step runs before its first one ended.
# Every third job has a second step that depends on the first one.
#   bench/chaos/run-chaos.sh [-r ROUNDS] [-s SEED] [-j JOBS] [-l LONGEST]
# ROUNDS runs with the seeds SEED, SEED+1, ... (SEED defaults to the time).
# Runs as root, with build/release built; it starts a private MUNGE service
# when CORV_MUNGE_SOCKET is not set.
set -euo pipefail
cd "$(dirname "$0")/../.."

rounds=1
seed=$(date +%s)
jobs=2000
longest=10
while getopts "r:s:j:l:" opt; do
  case $opt in
    r) rounds=$OPTARG ;;
    s) seed=$OPTARG ;;
    j) jobs=$OPTARG ;;
    l) longest=$OPTARG ;;
    *) echo "usage: $0 [-r ROUNDS] [-s SEED] [-j JOBS] [-l LONGEST]" >&2; exit 2 ;;
  esac
done

[ "$(id -u)" -eq 0 ] || { echo "$0: run it as root (the master runs as root)" >&2; exit 1; }
test_program=build/release/tests/e2e_ChaosTest
[ -x "$test_program" ] || { echo "$0: build build/release first ($test_program is missing)" >&2; exit 1; }
if [ -z "${CORV_MUNGE_SOCKET:-}" ]; then
  CORV_MUNGE_SOCKET=$(./scripts/munge-test-env.sh)
  export CORV_MUNGE_SOCKET
  trap 'kill "$(cat "$(dirname "$CORV_MUNGE_SOCKET")/munged.pid")" 2>/dev/null || true' EXIT
fi

failed=0
for round in $(seq 0 $((rounds - 1))); do
  echo "chaos round $((round + 1)) of $rounds"
  if ! CORV_CHAOS_SEED=$((seed + round)) CORV_CHAOS_JOBS=$jobs CORV_CHAOS_LONGEST=$longest CORV_CHAOS_MACHINES=50 \
    CORV_CHAOS_KILL_EVERY=10 CORV_CHAOS_DAEMON_GAP=30 \
    "$test_program" --gtest_brief=1 | grep -E '^chaos|Failure|FAILED|PASSED|Expected|Actual|Which is| jobs ended$|^not ended:| that had ended, | never (ran|ended)$| ran before '; then
    failed=1
  fi
done
exit $failed
