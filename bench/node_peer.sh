#!/usr/bin/env bash
# The main job against what a user would write instead: the service's Ping and AddActionLog
# (storage mode 0) side by side with the Node.js peer (bench/node_peer: grpc-js and a mysql2 pool
# that keeps its prepared statements), on one private MariaDB, driven by the same load client.
# Three servers take turns in every round: the peer, the service with its defaults and the
# service with both opt-ins (Mysql.KeepStatements and Mysql.GroupInserts); each is measured with
# Ping and AddActionLog at 1 and 64 calls in flight, and the round starts with the direct
# single-row prepared inserts of bench_sql (64 callers, its own private MariaDB set up the same
# way). Every server sheds nothing (CpuThreshold: 0): on shared cores the shedder would read the
# database's CPU time as the service's load. Prints each run's figures (calls/s, p50/p99 and the
# server's CPU time per call) and the medians over rounds of the ratios.
#
#   bench/node_peer.sh <build dir>        (bench/run.sh runs it as its last step)
#
# With BENCH_SWEEP set to a file name, it instead measures AddActionLog at 1, 4, 16, 64, 128 and
# 256 calls in flight, once per server, and plots calls/s and p99 against calls in flight into
# that PNG file (gnuplot).
#
# Environment: BENCH_ROUNDS (5), BENCH_DURATION seconds measured per run (5), BENCH_WARMUP seconds
# before (1). The peer is installed with npm into <build dir>/bench/node_peer on first use.
# Everything listens on and talks to 127.0.0.1 only, and every process started here is stopped
# when the script ends, also on error or interrupt.
set -euo pipefail

[[ $# == 1 && -d $1 ]] || { echo "usage: bench/node_peer.sh <build dir>" >&2; exit 1; }
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/figures.sh"
client=$build/bench/bench_load_client
mariadb=$build/bench/bench_mariadb
sql=$build/bench/bench_sql
service=$build/cmd/action/rpc/action
rounds=${BENCH_ROUNDS:-5}
duration=${BENCH_DURATION:-5}
warmup=${BENCH_WARMUP:-1}
sweep=${BENCH_SWEEP:-}
[[ $rounds =~ ^[1-9][0-9]*$ ]] || { echo "BENCH_ROUNDS must be a positive integer" >&2; exit 1; }
for tool in "$client" "$mariadb" "$sql" "$service"; do
  [[ -x $tool ]] || { echo "missing $tool: build the release targets first" >&2; exit 1; }
done
command -v node >/dev/null && command -v npm >/dev/null ||
  { echo "node and npm are needed for the Node.js peer" >&2; exit 1; }
[[ -z $sweep ]] || command -v gnuplot >/dev/null ||
  { echo "gnuplot is needed for BENCH_SWEEP" >&2; exit 1; }

# The peer's packages, installed again only when its package.json changed.
peer_dir=$build/bench/node_peer
if ! cmp -s "$root/bench/node_peer/package.json" "$peer_dir/package.json" ||
   [[ ! -d $peer_dir/node_modules ]]; then
  mkdir -p "$peer_dir"
  cp "$root/bench/node_peer/package.json" "$peer_dir/"
  npm install --prefix "$peer_dir" --omit=dev --no-audit --no-fund --loglevel=error >&2
fi
cp "$root/bench/node_peer/server.js" "$peer_dir/"

source "$root/bench/processes.sh"

start mariadb "$mariadb" '^data source '
data_source=$(sed -n 's/^data source //p' "$work/mariadb.out")

# Starts server $1 (peer, defaults or opt-ins) on a free port; sets pid and port.
start_server() {
  port=$("$client" --free-port)
  if [[ $1 == peer ]]; then
    start peer node "$peer_dir/server.js" --proto "$root/api/proto/action.proto" \
      --data-source "$data_source" --port "$port" '^listening on '
    return
  fi
  local mysql=
  [[ $1 == opt-ins ]] && mysql=$'  KeepStatements: true\n  GroupInserts: true'
  write_service_config "$work/action.yaml" "$port" "$data_source" 0 http://127.0.0.1:9 \
    "CpuThreshold: 0" "$mysql"
  start service "$service" -f "$work/action.yaml" '^Starting rpc server at '
}

stop_server() {
  kill -TERM "$pid"
  wait "$pid" || true
}

# Measures method $1 at $2 calls in flight on the running server; sets figures to the client's
# line followed by the server's CPU time per call.
measure() {
  local before after
  before=$(cpu_ticks "$pid")
  figures=$("$client" --target "127.0.0.1:$port" --method "$1" --concurrency "$2" \
    --duration "$duration" --warmup "$warmup")
  after=$(cpu_ticks "$pid")
  figures+=$(cpu_per_call $((after - before)) "$figures")
}

servers=(peer defaults opt-ins)

if [[ -n $sweep ]]; then
  data=$work/sweep.dat
  echo "# in_flight $(printf '%s_calls_per_sec %s_p99_ms ' "${servers[@]}")" >"$data"
  declare -A line
  for server in "${servers[@]}"; do
    start_server "$server"
    for n in 1 4 16 64 128 256; do
      measure AddActionLog "$n"
      echo "$server AddActionLog in_flight=$n: $figures"
      line[$n]+=" $(field "$figures" calls_per_sec) $(awk -v us="$(field "$figures" p99_us)" \
        'BEGIN { print us / 1000 }')"
    done
    stop_server
  done
  for n in 1 4 16 64 128 256; do echo "$n${line[$n]}" >>"$data"; done
  gnuplot <<PLOT
set terminal pngcairo size 1000,420 font ",10"
set output "$sweep"
set multiplot layout 1,2 title "AddActionLog, storage mode 0, one private MariaDB, 2 shared cores"
set logscale x 2
set xlabel "calls in flight"
set key top left
set grid
set ylabel "calls/s"
plot "$data" using 1:2 with linespoints title "Node.js peer", \
     "" using 1:4 with linespoints title "service, defaults", \
     "" using 1:6 with linespoints title "service, both opt-ins"
set ylabel "p99 latency (ms)"
set logscale y
plot "$data" using 1:3 with linespoints title "Node.js peer", \
     "" using 1:5 with linespoints title "service, defaults", \
     "" using 1:7 with linespoints title "service, both opt-ins"
unset multiplot
PLOT
  echo "plot written to $sweep"
  exit 0
fi

echo "Node.js peer against the service, ${duration}s after ${warmup}s warm-up, $rounds rounds"
declare -A calls cpu ratios
for round in $(seq "$rounds"); do
  reference=$("$sql" --callers 64 --rounds 1 --seconds "$duration" --mode prepared |
    grep '^prepared callers=64 round')
  direct=$(field "$reference" direct_inserts_per_sec)
  echo "round $round direct prepared inserts (bench_sql), 64 callers: $direct/s"
  for server in "${servers[@]}"; do
    start_server "$server"
    for method in Ping AddActionLog; do
      for n in 1 64; do
        measure "$method" "$n"
        echo "round $round $server $method in_flight=$n: $figures"
        calls[$server $method $n]=$(field "$figures" calls_per_sec)
        cpu[$server $method $n]=$(field "$figures" server_cpu_us_per_call)
      done
    done
    stop_server
  done
  # Appends, for this round, ratio $1 = $2 / $3.
  ratio() { ratios[$1]+="$(awk -v a="$2" -v b="$3" 'BEGIN { print a / b }') "; }
  for n in 1 64; do
    for server in defaults opt-ins; do
      ratio "$server/peer AddActionLog calls/s, in_flight=$n" \
        "${calls[$server AddActionLog $n]}" "${calls[peer AddActionLog $n]}"
      ratio "$server/peer Ping calls/s, in_flight=$n" \
        "${calls[$server Ping $n]}" "${calls[peer Ping $n]}"
      ratio "$server CPU per AddActionLog/CPU per Ping, in_flight=$n" \
        "${cpu[$server AddActionLog $n]}" "${cpu[$server Ping $n]}"
    done
  done
  ratio "opt-ins AddActionLog/direct prepared inserts, in_flight=64" \
    "${calls[opt-ins AddActionLog 64]}" "$direct"
  ratio "defaults AddActionLog/direct prepared inserts, in_flight=64" \
    "${calls[defaults AddActionLog 64]}" "$direct"
done

echo "medians of $rounds rounds:"
for key in "${!ratios[@]}"; do
  printf '  %s: %s\n' "$key" "$(tr ' ' '\n' <<<"${ratios[$key]}" | grep . | median)"
done | sort
