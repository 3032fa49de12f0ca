#!/usr/bin/env bash
# Caller authentication benchmark: Ping through the service with Auth on, its tokens in a private
# redis-server and its cache warm after the warm-up, against the same service with Auth off, in
# alternating runs of bench/run.sh. Both get the same settings otherwise (BENCH_SETTINGS is kept)
# and the same "app" and "token" metadata on every call, so the ratio is what the check costs.
#
#   bench/auth.sh <build dir>          (after make release: bench/auth.sh build/release)
#
# Environment: as bench/run.sh (BENCH_ROUNDS, BENCH_DURATION, BENCH_WARMUP, BENCH_CONCURRENCY,
# BENCH_SETTINGS). Everything listens on and talks to 127.0.0.1 only.
set -euo pipefail

[[ $# == 1 && -d $1 ]] || { echo "usage: bench/auth.sh <build dir>" >&2; exit 1; }
root=$(cd "$(dirname "$0")/.." && pwd)
client=$1/bench/bench_load_client
[[ -x $client ]] || { echo "missing $client: build the release targets first" >&2; exit 1; }

work=$(mktemp -d)
redis_pid=
cleanup() {
  if [[ -n $redis_pid ]]; then
    kill -TERM "$redis_pid" 2>/dev/null || true
    wait "$redis_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

port=$("$client" --free-port)
redis-server --bind 127.0.0.1 --port "$port" --save "" --appendonly no --dir "$work" \
  --daemonize no --logfile "$work/redis.log" &
redis_pid=$!
for _ in $(seq 100); do
  [[ $(redis-cli -p "$port" PING 2>/dev/null) == PONG ]] && break
  sleep 0.1
done
[[ $(redis-cli -p "$port" PING 2>/dev/null) == PONG ]] || { echo "redis-server did not start" >&2; exit 1; }
redis-cli -p "$port" HSET bench:callers bench bench-token >/dev/null

kept=${BENCH_SETTINGS:+$BENCH_SETTINGS$'\n'}
export BENCH_REFERENCE_SETTINGS="${kept}Auth: false"
export BENCH_SETTINGS="${kept}Auth: true
Redis:
  Host: 127.0.0.1:$port
  Key: bench:callers
  NonBlock: false"
export BENCH_METADATA="app=bench token=bench-token"
export BENCH_PING_ONLY=1
"$root/bench/run.sh" "$1"
