#!/usr/bin/env bash
# Runs every libFuzzer program of a build's run tree (qorv_<name>_fuzz) for a bounded
# time, starting from its committed inputs in tests/fuzz/<name>/corpus/. Inputs it finds
# go to <build>/fuzz/<name>/corpus (not committed); a crash stops it, leaves the input in
# <build>/fuzz/<name>/ and fails the run. To keep a crash as a regression input, copy
# that file into tests/fuzz/<name>/corpus/: the replay tests then run it in every build.
#
# usage: scripts/run-fuzzers.sh [build folder, default build-fuzz] [seconds each, default 30]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-fuzz}
seconds=${2:-${FUZZ_SECONDS:-30}}
shopt -s nullglob
fuzzers=("$build"/run/qorv_*_fuzz)
if [ ${#fuzzers[@]} -eq 0 ]; then
  echo "fuzz: no libFuzzer programs in $build/run (needs clang's libFuzzer; see scripts/setup-fuzz.sh)"
  exit 0
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:abort_on_error=1:print_stacktrace=1}
failed=0
for fuzzer in "${fuzzers[@]}"; do
  name=$(basename "$fuzzer")
  name=${name#qorv_}
  name=${name%_fuzz}
  work="$build/fuzz/$name"
  mkdir -p "$work/corpus"
  log="$work/fuzz.log"
  echo "fuzz: $name for ${seconds}s"
  if "$fuzzer" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$work/" "$work/corpus" "tests/fuzz/$name/corpus" >"$log" 2>&1; then
    grep -E '^stat::number_of_executed_units|^stat::new_units_added|^#[0-9]+ *DONE' "$log" |
      sed "s/^/fuzz: $name: /"
  else
    failed=1
    tail -n 60 "$log"
    echo "fuzz: $name FAILED; the input is in $work/ (crash-*, leak-*, timeout-*, oom-*)"
  fi
done
exit $failed
