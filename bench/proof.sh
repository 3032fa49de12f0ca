#!/usr/bin/env bash
# The long forms of the fault runs, the overload and soak runs and the fuzzing, then one table of
# what each run showed.
#
#   bench/proof.sh <test build dir> <release build dir>
#   (make proof runs it as: bench/proof.sh build/asan build/release)
#
# The fault runs use the sanitized build; the overload and soak runs measure the Release build of
# the service and the load client, and write their series and plots (PNG) to PROOF_OUT.
# Environment:
#   PROOF_FAULT_SECONDS (20)  seconds of load of each phase of a fault run (make test runs 2)
#   OVERLOAD_SECONDS (60)     seconds of each overloaded run (bench/overload.sh)
#   SOAK_SECONDS (600)        seconds of the soak (bench/soak.sh), at half the saturation rate of
#                             AddActionLog that the overload runs measured
#   PROOF_FUZZ_RUNS (10000000) executions per fuzz target, but the configuration loader's
#   PROOF_CONFIG_FUZZ_RUNS (2000000): with its three readers and the schema behind them it runs
#                             at a fraction of the small parsers' rate (7,000/s against 12,000 to
#                             40,000/s, and slower as its corpus grows), so 10 million would take
#                             an hour or more here
#   PROOF_PARTS ("faults overload soak fuzz fleet")  which parts to run, e.g. "overload soak"
#   PROOF_OUT (bench/proof)   where the series and plots go
#   FLEET_SECONDS, FLEET_RATE  the fleet run's length and rate (bench/fleet.sh)
# Every part starts its own MariaDB, Redis, etcd and HTTP peers on 127.0.0.1 and stops them. Run
# it at normal priority: the overload and soak figures are worth only what the cores gave them.
# Exits non-zero when a part failed; the table is printed either way.
set -uo pipefail

[[ $# == 2 && -d $1 && -d $2 ]] || {
  echo "usage: bench/proof.sh <test build dir> <release build dir>" >&2
  exit 1
}
build=$(cd "$1" && pwd)
release=$(cd "$2" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
faults=$build/tests/service_faults_test
seconds=${PROOF_FAULT_SECONDS:-20}
runs=${PROOF_FUZZ_RUNS:-10000000}
config_runs=${PROOF_CONFIG_FUZZ_RUNS:-2000000}
parts=" ${PROOF_PARTS:-faults overload soak fuzz fleet} "
out=${PROOF_OUT:-$root/bench/proof}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
touch "$work/faults.log" "$work/overload.log" "$work/soak.log" "$work/fuzz.log" "$work/fleet.log"
statuses=()

# Runs part $1 (when PROOF_PARTS names it): the command $2... with its output also in
# $work/$1.log; records its status and seconds.
part() {
  local name=$1 started status
  [[ $parts == *" $name "* ]] || return 0
  started=$(date +%s)
  "${@:2}" 2>&1 | tee "$work/$name.log"
  status=${PIPESTATUS[0]}
  statuses+=("$(printf '%-28s status=%s seconds=%s' "$name" "$status" $(($(date +%s) - started)))")
}

fault_runs() {
  [[ -x $faults ]] || { echo "missing $faults: build the target service_faults_test first"; return 1; }
  ACTION_FAULT_SECONDS=$seconds "$faults"
}

# The soak runs at half the saturation rate the overload part measured, when it ran.
soak() {
  local saturation
  saturation=$(awk '$1 == "FIGURE" && $2 == "overload_AddActionLog_saturation" {
                      sub(/calls_per_sec=/, "", $3); print int($3 / 2) }' "$work/overload.log")
  SOAK_RATE=${SOAK_RATE:-$saturation} "$root/bench/soak.sh" "$release" "$out"
}

part faults fault_runs
part overload "$root/bench/overload.sh" "$release" "$out"
part soak soak
part fuzz env -C "$root" FUZZ_RUNS="$runs" FUZZ_CONFIG_RUNS="$config_runs" scripts/fuzz.sh
part fleet env FLEET_PNG="$out/fleet.png" "$root/bench/fleet.sh" "$release"
echo
echo "proof of $(date -u '+%Y-%m-%d %H:%M UTC') on $(nproc) cores, $seconds s a fault phase," \
  "${OVERLOAD_SECONDS:-60} s an overload run, ${SOAK_SECONDS:-600} s of soak, $runs fuzz runs a" \
  "target ($config_runs for the configuration loader)"
printf '%-28s %s\n' run figures
# Each run writes "FIGURE <run> key=value ..."; gtest says which fault runs failed.
awk '$1 == "FIGURE" { run = $2; $1 = ""; $2 = ""; sub(/^ +/, ""); printf "%-28s %s\n", run, $0 }' \
  "$work/faults.log" "$work/overload.log" "$work/soak.log"
grep -E '^\[  FAILED  \] [A-Za-z]+\.' "$work/faults.log" | sort -u | sed 's/^/fault run failed: /'
# fuzz.sh names each target before libFuzzer's "Done N runs in S second(s)".
awk '/^fuzz: running / { name = $3 }
     /^Done [0-9]+ runs in/ { printf "%-28s runs=%s seconds=%s\n", "fuzz " name, $2, $5 }' \
  "$work/fuzz.log"
[[ $parts == *" overload "* || $parts == *" soak "* || $parts == *" fleet "* ]] &&
  echo "series and plots in $out"
printf '%s\n' "${statuses[@]}"
for line in "${statuses[@]}"; do
  [[ $line == *" status=0 "* ]] || exit 1
done
