#!/usr/bin/env bash
# Action-log benchmark: AddActionLog through the whole service in storage mode 1, against a
# remote log service on loopback that answers at once (bench_remote_peer). Prints the load
# client's figures line and the service's CPU time per call.
#
#   bench/action_log.sh <build dir>        (bench/run.sh runs it as its last step)
#
# Environment: BENCH_DURATION seconds measured (10), BENCH_WARMUP seconds before (2),
# BENCH_CONCURRENCY calls in flight (64). Everything listens on and talks to 127.0.0.1 only, and
# every process started here is stopped when the script ends, also on error or interrupt.
set -euo pipefail

[[ $# == 1 && -d $1 ]] || { echo "usage: bench/action_log.sh <build dir>" >&2; exit 1; }
build=$(cd "$1" && pwd)
client=$build/bench/bench_load_client
peer=$build/bench/bench_remote_peer
service=$build/cmd/action/rpc/action
duration=${BENCH_DURATION:-10}
warmup=${BENCH_WARMUP:-2}
concurrency=${BENCH_CONCURRENCY:-64}
for tool in "$client" "$peer" "$service"; do
  [[ -x $tool ]] || { echo "missing $tool: build the release targets first" >&2; exit 1; }
done

work=$(mktemp -d)
pids=()
finish() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap finish EXIT
trap 'exit 130' INT TERM

# Starts program $2... with its output in $work/$1.out and waits (20 s at most) for a line
# matching $3 there.
start() {
  local name=$1 pattern=${*: -1}
  "${@:2:$#-2}" >"$work/$name.out" 2>"$work/$name.err" &
  pids+=($!)
  for _ in $(seq 200); do
    grep -q -- "$pattern" "$work/$name.out" && return 0
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.1
  done
  echo "$name did not start:" >&2
  tail -n 20 "$work/$name.err" >&2
  exit 1
}

start peer "$peer" --port 0 '^listening on '
peer_url=http://$(sed -n 's/^listening on //p' "$work/peer.out")
port=$("$client" --free-port)
cat >"$work/action.yaml" <<EOF
Name: action.rpc
ListenOn: 127.0.0.1:$port
Mode: pro
Log:
  Mode: file
  Path: $work/logs
Mysql:
  DataSource: bench@tcp(127.0.0.1:1)/action
CacheRedis: []
DatabaseStorageType: 1
ThirdPartServerInfo:
  AddUrl: $peer_url/add
  QueryUrl: $peer_url/query
  UpdateUrl: $peer_url/update
  PostMethod: POST
  GetMethod: GET
  XSourceIp: 127.0.0.1
  ContentType: application/json
ActionInfo:
  Level: info
  AppName: action
  ServiceName: action.rpc
  LogType: action
EOF
start service "$service" -f "$work/action.yaml" '^Starting rpc server at '
service_pid=${pids[-1]}

cpu() { awk '{ print $14 + $15 }' "/proc/$service_pid/stat"; }
cpu_before=$(cpu)
figures=$("$client" --target "127.0.0.1:$port" --method AddActionLog --concurrency "$concurrency" \
  --duration "$duration" --warmup "$warmup")
cpu_after=$(cpu)
total=$(tr ' ' '\n' <<<"$figures" | sed -n 's/^total_calls=//p')
echo "AddActionLog, storage mode 1, concurrency $concurrency, ${duration}s after ${warmup}s warm-up"
awk -v f="$figures" -v t=$((cpu_after - cpu_before)) -v hz="$(getconf CLK_TCK)" -v n="$total" \
  'BEGIN { printf "mode 1: %s server_cpu_us_per_call=%.2f\n", f, t * 1e6 / hz / n }'
