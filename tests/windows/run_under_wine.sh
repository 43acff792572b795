#!/usr/bin/env bash
# Runs a Windows test executable under Wine and judges it by GoogleTest's XML report.
# Wine now and then keeps a finished process from exiting; once the report is written the
# process gets a grace period and is then ended, and the report decides. The output goes
# through a file: helper processes Wine starts with the first program of a session inherit
# its standard streams and outlive it, and would hold a pipe open for ever.
# A run that ends without a complete report crashed: it fails with status 2 (failed tests give
# status 1). Nothing is ever run a second time: a crash is a fault to find, not to retry.
#   run_under_wine.sh TEST.exe [gtest arguments...]
set -uo pipefail
exe=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
report=$work/report.xml

run_once() {
  rm -f "$report"
  wine "$exe" --gtest_output="xml:$(winepath -w "$report")" "$@" >"$work/output" 2>&1 </dev/null &
  local pid=$! grace=20
  while kill -0 "$pid" 2>/dev/null; do
    if [ -s "$report" ] && grep -q '</testsuites>' "$report"; then
      grace=$((grace - 1))
      if [ "$grace" -le 0 ]; then
        echo "run_under_wine: the report is complete but the process did not exit; ending it" >&2
        kill "$pid" 2>/dev/null
        break
      fi
    fi
    sleep 1
  done
  wait "$pid" 2>/dev/null
  status=$?
  cat "$work/output"
  [ -s "$report" ] && grep -q '</testsuites>' "$report"
}

if ! run_once "$@"; then
  echo "run_under_wine: CRASH: the test process ended without a complete report (exit status $status)" >&2
  exit 2
fi
summary=$(grep -m1 '<testsuites ' "$report")
failures=$(sed -n 's/.* failures="\([0-9]*\)".*/\1/p' <<<"$summary")
errors=$(sed -n 's/.* errors="\([0-9]*\)".*/\1/p' <<<"$summary")
tests=$(sed -n 's/.* tests="\([0-9]*\)".*/\1/p' <<<"$summary")
echo "run_under_wine: $tests tests, $failures failures, $errors errors"
[ "${tests:-0}" -gt 0 ] && [ "${failures:-1}" -eq 0 ] && [ "${errors:-1}" -eq 0 ]
