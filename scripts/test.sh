#!/usr/bin/env bash
# Builds and runs every test: a normal build, one under AddressSanitizer and
# UndefinedBehaviorSanitizer, one under ThreadSanitizer (the suite three
# times, with the machine loaded),
# then the decoders' fuzz targets (clang, with AddressSanitizer) for a
# bounded time each.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
fuzz_seconds=${CORV_FUZZ_SECONDS:-90}
# Line tables are all a sanitizer report or a crash needs; full debug
# information makes each build several times larger, and four builds with
# full information do not fit on every machine's disk.
debug_info=(-DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")

# No new upward #include between the library's layers.
./scripts/check-layers.sh

# A private MUNGE service for the identity tests (they skip without one).
if [ -z "${CORV_MUNGE_SOCKET:-}" ] && command -v munged >/dev/null 2>&1; then
  if CORV_MUNGE_SOCKET=$(./scripts/munge-test-env.sh); then
    export CORV_MUNGE_SOCKET
    trap 'kill "$(cat "$(dirname "$CORV_MUNGE_SOCKET")/munged.pid")" 2>/dev/null || true' EXIT
  else
    echo "munged did not start: the MUNGE tests will be skipped" >&2
    unset CORV_MUNGE_SOCKET
  fi
fi

# A build that passed is removed before the next one starts, for the same
# reason; a failed one stays for a look (set -e stops the script there).
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "${debug_info[@]}" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300
  rm -rf "$dir"
}

run_tsan() {
  local dir=build/tsan
  cmake -S . -B "$dir" -G Ninja "${debug_info[@]}" -DCMAKE_BUILD_TYPE=Debug -DCORV_TSAN=ON -DCORV_BENCH=OFF >/dev/null
  cmake --build "$dir" -j "$jobs"
  # Three runs of the whole suite with twice as many tests as cores at once:
  # the machine is loaded, so races that need an unlucky schedule show up.
  TSAN_OPTIONS=halt_on_error=1 ctest --test-dir "$dir" -j "$((jobs * 2))" --repeat until-fail:3 \
    --output-on-failure --timeout 300
  rm -rf "$dir"
}

run_fuzzers() {
  local dir=build/fuzz
  CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja "${debug_info[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCORV_FUZZ=ON -DCORV_TESTS=OFF -DCORV_BENCH=OFF >/dev/null
  cmake --build "$dir" -j "$jobs"
  local failed=0
  for fuzzer in "$dir"/tests/fuzz/*Fuzz; do
    [ -x "$fuzzer" ] || continue
    local corpus="$dir/corpus/$(basename "$fuzzer")"
    mkdir -p "$corpus"
    # The target's seed inputs, where it has any, are read besides the
    # corpus it gathers.
    local inputs=("$corpus")
    local seeds="tests/fuzz/seeds/$(basename "$fuzzer")"
    [ -d "$seeds" ] && inputs+=("$seeds")
    echo "fuzzing $(basename "$fuzzer") for ${fuzz_seconds}s"
    if ASAN_OPTIONS=detect_leaks=1 "$fuzzer" -max_total_time="$fuzz_seconds" -timeout=10 \
         -rss_limit_mb=2048 -print_final_stats=0 "${inputs[@]}" >"$dir/$(basename "$fuzzer").log" 2>&1; then
      tail -n 1 "$dir/$(basename "$fuzzer").log"
    else
      tail -n 40 "$dir/$(basename "$fuzzer").log"
      failed=1
    fi
  done
  return $failed
}

run_suite build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build/asan -DCMAKE_BUILD_TYPE=Debug -DCORV_SANITIZE=ON
run_tsan
run_fuzzers
