#!/usr/bin/env bash
# Action-log benchmark: AddActionLog through the whole service, 64 calls in flight (by default),
# in storage mode 0 against a private MariaDB and in storage mode 1 against a remote log service
# on loopback that answers at once (bench_remote_peer). For mode 0 the same run first measures
# the reference, direct prepared inserts with MariaDB's C API from 64 callers (bench_sql), and
# prints the ratio of the service's calls/s to that rate.
#
#   bench/action_log.sh <build dir>        (bench/run.sh runs it as its last step)
#
# Environment: BENCH_DURATION seconds measured (10), BENCH_WARMUP seconds before (2),
# BENCH_CONCURRENCY calls in flight (64), BENCH_ROUNDS pairs of mode 0 and reference runs (1). Everything listens on and talks to 127.0.0.1 only, and
# every process started here is stopped when the script ends, also on error or interrupt.
set -euo pipefail
source "$(dirname "$0")/figures.sh"

[[ $# == 1 && -d $1 ]] || { echo "usage: bench/action_log.sh <build dir>" >&2; exit 1; }
build=$(cd "$1" && pwd)
client=$build/bench/bench_load_client
peer=$build/bench/bench_remote_peer
mariadb=$build/bench/bench_mariadb
sql=$build/bench/bench_sql
service=$build/cmd/action/rpc/action
duration=${BENCH_DURATION:-10}
warmup=${BENCH_WARMUP:-2}
concurrency=${BENCH_CONCURRENCY:-64}
rounds=${BENCH_ROUNDS:-1}
[[ $rounds =~ ^[1-9][0-9]*$ ]] || { echo "BENCH_ROUNDS must be a positive integer" >&2; exit 1; }
for tool in "$client" "$peer" "$mariadb" "$sql" "$service"; do
  [[ -x $tool ]] || { echo "missing $tool: build the release targets first" >&2; exit 1; }
done

source "$(dirname "$0")/processes.sh"

echo "AddActionLog, concurrency $concurrency, ${duration}s after ${warmup}s warm-up, $rounds rounds"
start mariadb "$mariadb" '^data source '
data_source=$(sed -n 's/^data source //p' "$work/mariadb.out")
start peer "$peer" --port 0 '^listening on '
peer_url=http://$(sed -n 's/^listening on //p' "$work/peer.out")

# Runs the service in storage mode $1 under the load client; sets figures to the client's line
# followed by the service's CPU time per call.
measure() {
  local storage=$1 port cpu_before cpu_after
  port=$("$client" --free-port)
  write_service_config "$work/action.yaml" "$port" "$data_source" "$storage" "$peer_url"
  start service "$service" -f "$work/action.yaml" '^Starting rpc server at '
  cpu_before=$(cpu_ticks "$pid")
  figures=$("$client" --target "127.0.0.1:$port" --method AddActionLog \
    --concurrency "$concurrency" --duration "$duration" --warmup "$warmup")
  cpu_after=$(cpu_ticks "$pid")
  figures+=$(cpu_per_call $((cpu_after - cpu_before)) "$figures")
  kill -TERM "$pid"
  wait "$pid" || true
}

# Mode 0 against the direct inserts, alternating: each round measures the reference on
# bench_sql's own private MariaDB right before the service on bench_mariadb's (same set-up).
ratios=()
for round in $(seq "$rounds"); do
  reference=$("$sql" --callers 64 --rounds 1 --seconds "$duration" |
    grep '^prepared callers=64 round')
  direct=$(field "$reference" direct_inserts_per_sec)
  measure 0
  ratios+=("$(awk -v s="$(field "$figures" calls_per_sec)" -v d="$direct" 'BEGIN { print s / d }')")
  echo "round $round direct prepared inserts, 64 callers: $direct/s"
  echo "round $round mode 0: $figures ratio=${ratios[-1]}"
done
printf 'ratio mode 0/direct inserts, median of %d rounds: calls_per_sec=%s\n' "$rounds" \
  "$(printf '%s\n' "${ratios[@]}" | median)"

measure 1
echo "mode 1: $figures"
