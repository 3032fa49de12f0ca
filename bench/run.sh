#!/usr/bin/env bash
# Dispatcher benchmark: Ping through the service against Ping on the bare gRPC server, driven by
# the same load client, in alternating runs (bare, service, bare, service, ...). Prints every
# run's figures and the median over rounds of the ratios service/bare of calls/s, of p99 latency
# and of the server's CPU time per call.
#
#   bench/run.sh <build dir>          (make bench runs it as: bench/run.sh build/release)
#
# Environment: BENCH_ROUNDS (default 2), BENCH_DURATION seconds measured per run (10),
# BENCH_WARMUP seconds before measuring (2), BENCH_CONCURRENCY calls in flight (64);
# BENCH_SANITY=1 puts a second bare server in the service's place, to show the noise of the method.
# BENCH_SETTINGS: top-level settings of the service, one "Key: value" a line, that replace the
# project file's (e.g. "Timeout: 0" or "Middlewares: {Stat: false}"), to measure the chain
# without one of its interceptors; BENCH_PING_ONLY=1 leaves out the steps after the Ping runs.
# BENCH_REFERENCE_SETTINGS, when set (even empty), makes the reference the service itself with
# those settings instead of the bare server; BENCH_METADATA ("key=value key=value") is sent with
# every call to both (bench/auth.sh uses the two). BENCH_REFERENCE_SERVICE, the path of another
# build of the service program, makes that program the reference (with BENCH_REFERENCE_SETTINGS
# when set, else BENCH_SETTINGS), to compare two builds.
# Everything listens on and talks to 127.0.0.1 only.
set -euo pipefail

[[ $# == 1 && -d $1 ]] || { echo "usage: bench/run.sh <build dir>" >&2; exit 1; }
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/figures.sh"
client=$build/bench/bench_load_client
bare=$build/bench/bench_bare_server
service=$build/cmd/action/rpc/action
service_config=$root/cmd/action/rpc/etc/action.yaml
rounds=${BENCH_ROUNDS:-2}
duration=${BENCH_DURATION:-10}
warmup=${BENCH_WARMUP:-2}
concurrency=${BENCH_CONCURRENCY:-64}
sanity=${BENCH_SANITY:-0}
settings=${BENCH_SETTINGS:-}
ping_only=${BENCH_PING_ONLY:-0}
reference_settings=${BENCH_REFERENCE_SETTINGS-$settings}
reference_is_service=${BENCH_REFERENCE_SETTINGS+1}
reference_service=${BENCH_REFERENCE_SERVICE:-$service}
[[ -n ${BENCH_REFERENCE_SERVICE:-} ]] && reference_is_service=1
reference_label=bare
[[ -n $reference_is_service ]] && reference_label=reference
metadata_args=()
for pair in ${BENCH_METADATA:-}; do metadata_args+=(--metadata "$pair"); done

[[ $rounds =~ ^[1-9][0-9]*$ ]] || { echo "BENCH_ROUNDS must be a positive integer" >&2; exit 1; }
for tool in "$client" "$bare"; do
  [[ -x $tool ]] || { echo "missing $tool: build the release targets first" >&2; exit 1; }
done

work=$(mktemp -d)
server_pid=
server_name=

stop_server() {
  [[ -n $server_pid ]] || return 0
  kill -TERM "$server_pid" 2>/dev/null || true
  # The service stops in two phases and ends itself 5.5 s after SIGTERM at the latest.
  for _ in $(seq 100); do
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=
}

cleanup() {
  stop_server
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "$*" >&2
  if [[ -n $server_name && -s $work/$server_name.err ]]; then
    echo "--- $server_name standard error (last lines):" >&2
    tail -n 20 "$work/$server_name.err" >&2
  fi
  exit 1
}

# Waits until the running server has written a line matching $2 to file $1.
wait_for_line() {
  for _ in $(seq 200); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    kill -0 "$server_pid" 2>/dev/null || fail "$server_name ended before it started serving"
    sleep 0.1
  done
  fail "$server_name did not print \"$2\" within 20 s"
}

# Starts the bare server on a port of its choosing; sets port.
start_bare() {
  server_name=bare
  "$bare" --port 0 >"$work/bare.out" 2>"$work/bare.err" &
  server_pid=$!
  wait_for_line "$work/bare.out" '^listening on '
  port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$work/bare.out")
}

# The service's configuration: the project's own file when there is one, else the required keys.
# Either way it listens on $1 and reaches nothing outside this machine: the database and the
# remote log service point at a closed loopback port (Ping uses neither), registry publication,
# metrics and operations endpoints, trace export, statistics reports and caller authentication
# are left out, and logs go to files under the work folder.
write_service_config() {
  local port=$1
  if [[ -f $service_config ]]; then
    awk -v replaced="$(printf '%s\n' "$active_settings" | sed -n 's/^\([^[:space:]#][^:]*\):.*/\1/p')" '
      BEGIN {
        split("listenon mode log etcd prometheus telemetry devserver metricsurl auth redis " \
              "mysql thirdpartserverinfo " tolower(replaced), keys)
        for (i in keys) drop[keys[i]] = 1
      }
      /^[^[:space:]#-][^:]*:/ {
        key = tolower($0)
        sub(/[[:space:]]*:.*/, "", key)
        skipping = (key in drop)
      }
      !skipping { print }
    ' "$service_config"
  else
    cat <<'EOF'
Name: action.rpc
CacheRedis: []
DatabaseStorageType: 0
ActionInfo:
  Level: info
  AppName: action
  ServiceName: action.rpc
  LogType: action
EOF
  fi
  cat <<EOF
ListenOn: 127.0.0.1:$port
Mode: pro
Log:
  Mode: file
  Path: $work/logs
DevServer:
  Enabled: false
Mysql:
  DataSource: bench@tcp(127.0.0.1:1)/action
ThirdPartServerInfo:
  AddUrl: http://127.0.0.1:1/add
  QueryUrl: http://127.0.0.1:1/query
  UpdateUrl: http://127.0.0.1:1/update
  PostMethod: POST
  GetMethod: GET
  XSourceIp: 127.0.0.1
  ContentType: application/json
EOF
  if [[ -n $active_settings ]]; then printf '%s\n' "$active_settings"; fi
}

# Starts the service on a free port, named $1 (default service) with the settings $2 (default
# BENCH_SETTINGS), from the program $3 (default the build's); sets port.
start_service() {
  server_name=${1:-service}
  active_settings=${2-$settings}
  local program=${3:-$service}
  port=$("$client" --free-port)
  write_service_config "$port" >"$work/action.yaml"
  mkdir -p "$work/service"
  (cd "$work/service" && exec "$program" -f "$work/action.yaml") \
    >"$work/$server_name.out" 2>"$work/$server_name.err" &
  server_pid=$!
  wait_for_line "$work/$server_name.out" '^Starting rpc server at '
}

# Runs the load against the server on $port, then stops the server; sets figures to the client's
# line followed by the server's CPU time per call over the whole client run, in microseconds.
# Servers are started and stopped in this shell, never in a subshell, so that the exit trap
# always knows which one to stop.
measure() {
  local cpu_before cpu_after
  cpu_before=$(cpu_ticks "$server_pid")
  if ! figures=$("$client" --target "127.0.0.1:$port" --concurrency "$concurrency" \
                   --duration "$duration" --warmup "$warmup" --method Ping \
                   "${metadata_args[@]}" 2>"$work/client.err"); then
    cat "$work/client.err" >&2
    fail "load client failed against $server_name${figures:+: $figures}"
  fi
  cpu_after=$(cpu_ticks "$server_pid")
  figures+=$(cpu_per_call $((cpu_after - cpu_before)) "$figures")
  stop_server
}

# Ratio of field $1 between this round's two lines: other over bare.
ratio() {
  awk -v o="$(field "$other_line" "$1")" -v b="$(field "$bare_line" "$1")" 'BEGIN { print o / b }'
}

run_bare() {
  if [[ -n $reference_is_service ]]; then
    start_service reference "$reference_settings" "$reference_service"
  else
    start_bare
  fi
  measure
}

run_service() {
  if [[ $sanity == 1 ]]; then start_bare; else start_service; fi
  measure
}

other_label=service
[[ $sanity == 1 ]] && other_label="bare#2"
if [[ $sanity != 1 && ! -x $service ]]; then
  run_bare
  echo "bare:    $figures"
  fail "service not built at $service: no ratio"
fi

echo "Ping, concurrency $concurrency, ${duration}s measured after ${warmup}s warm-up," \
  "$rounds rounds"
rate_ratios=()
p99_ratios=()
cpu_ratios=()
for round in $(seq "$rounds"); do
  run_bare
  bare_line=$figures
  echo "round $round $reference_label:    $bare_line"
  run_service
  other_line=$figures
  echo "round $round $other_label: $other_line"
  rate_ratios+=("$(ratio calls_per_sec)")
  p99_ratios+=("$(ratio p99_us)")
  cpu_ratios+=("$(ratio server_cpu_us_per_call)")
done
printf 'ratio %s/%s, median of %d rounds:' "$other_label" "$reference_label" "$rounds"
printf ' calls_per_sec=%.3f p99=%.3f server_cpu_per_call=%.3f\n' \
  "$(printf '%s\n' "${rate_ratios[@]}" | median)" "$(printf '%s\n' "${p99_ratios[@]}" | median)" \
  "$(printf '%s\n' "${cpu_ratios[@]}" | median)"

# Runs the benchmark program $2 of the build as a separate, labelled step.
run_step() {
  echo
  echo "== $1 =="
  if [[ ! -x $build/bench/$2 ]]; then
    echo "missing $build/bench/$2: build the release targets first" >&2
    exit 1
  fi
  "$build/bench/$2"
}

[[ $ping_only == 1 ]] && exit 0

# The log file output against spdlog's asynchronous file logger, in this one process (about
# 5 s), what the breaker and the shedder cost each call (about 30 s), and what telemetry costs on
# the call path (about 10 s); see bench/README.md.
run_step "log file output against spdlog's asynchronous file logger" bench_log
run_step "rolling window, breaker and shedder, per call" bench_resilience
run_step "telemetry on the call path" bench_telemetry
run_step "a call's span: start, attributes, two events, end" bench_tracing

# AddActionLog through the whole service in storage modes 0 and 1 (about a minute); see
# bench/README.md.
echo
echo "== AddActionLog: storage mode 0 against direct inserts, mode 1 against a local remote =="
"$root/bench/action_log.sh" "$build"

# The main job against the Node.js peer, with the service's defaults and with both opt-ins (about
# 6 minutes); see bench/README.md.
echo
echo "== Ping and AddActionLog: the service against the Node.js peer =="
"$root/bench/node_peer.sh" "$build"
