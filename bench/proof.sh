#!/usr/bin/env bash
# The long forms of the fault runs and of the fuzzing, then one table of what each run showed.
#
#   bench/proof.sh <build dir>     (make proof runs it as: bench/proof.sh build/asan)
#
# Environment: PROOF_FAULT_SECONDS (default 20), the seconds of load of each phase of a fault run
# (make test runs them with 2); PROOF_FUZZ_RUNS (default 10000000), executions per fuzz target.
# The fault runs start their own MariaDB, Redis, etcd and HTTP peers on 127.0.0.1 and stop them.
# Exits non-zero when a fault run or a fuzz target failed; the table is printed either way.
set -uo pipefail

[[ $# == 1 && -d $1 ]] || { echo "usage: bench/proof.sh <build dir>" >&2; exit 1; }
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
faults=$build/tests/service_faults_test
[[ -x $faults ]] || { echo "missing $faults: build the target service_faults_test first" >&2; exit 1; }
seconds=${PROOF_FAULT_SECONDS:-20}
runs=${PROOF_FUZZ_RUNS:-10000000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

started=$(date +%s)
ACTION_FAULT_SECONDS=$seconds "$faults" 2>&1 | tee "$work/faults.log"
faults_status=${PIPESTATUS[0]}
faults_took=$(($(date +%s) - started))

started=$(date +%s)
(cd "$root" && FUZZ_RUNS=$runs scripts/fuzz.sh) 2>&1 | tee "$work/fuzz.log"
fuzz_status=${PIPESTATUS[0]}
fuzz_took=$(($(date +%s) - started))

FLEET_PNG=$build/fleet.png "$root/bench/fleet.sh" "$build" 2>&1 | tee "$work/fleet.log" || faults_status=1
echo
echo "proof of $(date -u '+%Y-%m-%d %H:%M UTC') on $(nproc) cores, $seconds s a fault phase, $runs fuzz runs a target"
printf '%-28s %s\n' run figures
# Each fault run writes "FIGURE <run> key=value ..."; gtest says which tests failed.
awk '$1 == "FIGURE" { run = $2; $1 = ""; $2 = ""; sub(/^ +/, ""); printf "%-28s %s\n", run, $0 }' \
  "$work/faults.log"
grep -E '^\[  FAILED  \] [A-Za-z]+\.' "$work/faults.log" | sort -u | sed 's/^/fault run failed: /'
printf '%-28s %s\n' "fault runs" "status=$faults_status seconds=$faults_took"
# fuzz.sh names each target before libFuzzer's "Done N runs in S second(s)".
awk '/^fuzz: running / { name = $3 }
     /^Done [0-9]+ runs in/ { printf "%-28s runs=%s seconds=%s\n", "fuzz " name, $2, $5 }' \
  "$work/fuzz.log"
printf '%-28s %s\n' "fuzzing" "status=$fuzz_status seconds=$fuzz_took"
[[ $faults_status == 0 && $fuzz_status == 0 ]]
