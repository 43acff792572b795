#!/usr/bin/env bash
# Runs the Windows unit tests under Wine N times in a row and counts crashes (a run without a
# complete report) and runs with failed tests. For hunting faults that show now and then; not
# part of the test command. Builds nothing: build the windows-tests preset first. It runs a copy
# of the test programs in a prefix of its own, so the build and other tests may go on meanwhile.
#   tests/windows/repeat_suite.sh [N] [gtest arguments...]
set -uo pipefail
cd "$(dirname "$0")/../.."
runs=${1:-100}
shift || true
logs=$(mktemp -d)
mkdir "$logs/bin"
cp build/windows-tests/tests/windows/*.exe "$logs/bin/"
exe=$logs/bin/wrenlet_unit_tests.exe
prefix=$PWD/build/windows-tests/repeat-prefix
eval "$(scripts/wine_prefix start "$prefix")"
trap 'scripts/wine_prefix stop "$prefix"' EXIT
crashes=0 failures=0
for ((i = 1; i <= runs; i++)); do
  started=$(date +%s)
  tests/windows/run_under_wine.sh "$exe" "$@" >"$logs/run-$i.log" 2>&1
  status=$?
  case $status in
    0) rm -f "$logs/run-$i.log" ;;
    2) crashes=$((crashes + 1)); echo "run $i: CRASH (log: $logs/run-$i.log)" ;;
    *) failures=$((failures + 1)); echo "run $i: failed tests (log: $logs/run-$i.log)" ;;
  esac
  echo "run $i of $runs: status $status in $(($(date +%s) - started)) s; crashes $crashes, failed runs $failures"
done
echo "repeat_suite: $runs runs, $crashes crashes, $failures runs with failed tests"
[ "$crashes" -eq 0 ] && [ "$failures" -eq 0 ]
