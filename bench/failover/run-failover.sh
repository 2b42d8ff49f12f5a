#!/usr/bin/env bash
# The central manager's failover in its long form: the test program of
# tests/e2e/CentralManagerFailoverTest.cpp with three central manager
# machines, an execution machine whose startd emulates 50 machines, 2,000
# short jobs and 4 of 30 s, and two successive failures (cm1's machine, then
# cm2's while it is the active one), then cm1's return. It prints when each
# manager died, when the next one took over and started its first step, when
# the queue was drained and the counts; it fails when a job is lost, ends
# other than completed, is in the history twice or a step is reported
# complete twice.
#   bench/failover/run-failover.sh [-r ROUNDS] [-j JOBS] [-m MACHINES] [-c MANAGERS]
# Runs as root, with build/release built; it starts a private MUNGE service
# when CORV_MUNGE_SOCKET is not set.
set -euo pipefail
cd "$(dirname "$0")/../.."

rounds=1
jobs=2000
machines=50
managers=3
while getopts "r:j:m:c:" opt; do
  case $opt in
    r) rounds=$OPTARG ;;
    j) jobs=$OPTARG ;;
    m) machines=$OPTARG ;;
    c) managers=$OPTARG ;;
    *) echo "usage: $0 [-r ROUNDS] [-j JOBS] [-m MACHINES] [-c MANAGERS]" >&2; exit 2 ;;
  esac
done

[ "$(id -u)" -eq 0 ] || { echo "$0: run it as root (the masters run as root in namespaces)" >&2; exit 1; }
test_program=build/release/tests/e2e_CentralManagerFailoverTest
[ -x "$test_program" ] || { echo "$0: build build/release first ($test_program is missing)" >&2; exit 1; }
if [ -z "${CORV_MUNGE_SOCKET:-}" ]; then
  CORV_MUNGE_SOCKET=$(./scripts/munge-test-env.sh)
  export CORV_MUNGE_SOCKET
  trap 'kill "$(cat "$(dirname "$CORV_MUNGE_SOCKET")/munged.pid")" 2>/dev/null || true' EXIT
fi

failed=0
for round in $(seq 1 "$rounds"); do
  echo "failover round $round of $rounds"
  if ! CORV_FAILOVER_MANAGERS=$managers CORV_FAILOVER_JOBS=$jobs CORV_FAILOVER_MACHINES=$machines \
    "$test_program" --gtest_brief=1 2>/dev/null | grep -E '^failover|Failure|FAILED|PASSED|Expected|Actual|Which is| ended$| twice$'; then
    failed=1
  fi
done
exit $failed
