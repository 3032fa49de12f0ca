#!/usr/bin/env bash
# Overload: how much useful work the service still does when offered twice what it can carry, with
# its load shedding and breakers on and off. For Ping and for AddActionLog in storage mode 0
# (against a private MariaDB):
#   1. saturation: the closed-loop rate at 64 calls in flight (bench_load_client's default way);
#   2. unloaded: open loop at a tenth of that rate, whose p99 is the yardstick for latency;
#   3. what a refusal costs: two closed-loop runs at CpuThreshold 1, with 64 and with 1024 calls in
#      flight, refuse different shares of the calls; from the service's CPU time and its count of
#      refusals in each, the CPU of one refused and of one accepted call, and from them the most
#      goodput any shedding could have kept at the rate the "on" run offered;
#   4. twice the saturation rate open-loop, each call with a 2 s deadline, for OVERLOAD_SECONDS,
#      once with the shedder and the breakers on (Mode: pro, CpuThreshold: 900, Breaker on) and
#      once with both off (CpuThreshold: 0, Breaker off), each on a freshly started service.
# Goodput is the rate of calls answered OK within their deadline; the run prints it over the
# saturation rate, and the accepted calls' p50 and p99 over the unloaded p99, as lines
#   FIGURE overload_<method>_<on|off|refusal> key=value ...
# (bench/proof.sh gathers them into its table), writes each run's per-second series
# (overload_<method>_<on|off>.dat: offered, ok, shed, breaker, deadline, other, p50, p99) and
# the shedder's refusal lines (overload_<method>_<on|off>.dropreq), and plots the series with
# gnuplot to overload_<method>.png, all in the output folder.
#
#   bench/overload.sh <release build dir> <output dir>
#
# Environment: OVERLOAD_SECONDS (60) of each overloaded run, OVERLOAD_FACTOR (2) times the
# saturation rate offered, SATURATION_SECONDS (10) of the closed-loop and of the unloaded runs,
# OVERLOAD_METHODS ("Ping AddActionLog") the methods to run, OVERLOAD_ON_SETTINGS (top-level
# settings of the "on" runs, one "Key: value" a line; default "CpuThreshold: 900") to try another
# tuning of the shedding, e.g. $'CpuThreshold: 900\nMaxHandlerThreads: 64'.
# The client and the service run at the caller's priority: run this at normal priority for honest
# figures. Everything listens on and talks to 127.0.0.1 only, and every process started here is
# stopped when the script ends.
set -euo pipefail
source "$(dirname "$0")/figures.sh"

overload_s=${OVERLOAD_SECONDS:-60}
factor=${OVERLOAD_FACTOR:-2}
saturation_s=${SATURATION_SECONDS:-10}
methods=${OVERLOAD_METHODS:-Ping AddActionLog}
on_settings=${OVERLOAD_ON_SETTINGS:-CpuThreshold: 900}
source "$(dirname "$0")/release_run.sh"

# Starts the service with shedding and breakers $1 (on|off|eager: refusing at the least load);
# sets pid and port.
start_service() {
  local settings=$on_settings
  [[ $1 == off ]] && settings=$'CpuThreshold: 0\nMiddlewares:\n  Breaker: false'
  [[ $1 == eager ]] && settings='CpuThreshold: 1'
  port=$("$client" --free-port)
  write_service_config "$work/action.yaml" "$port" "$data_source" 0 http://127.0.0.1:1 "$settings"
  start service "$service" -f "$work/action.yaml" '^Starting rpc server at '
}

# Stops the service; keeps its shedder's refusal lines ("dropreq, cpu: ...", with the figures it
# decided on; not the alert reports that repeat some of them) in file $1: the first and last ten,
# and how many there were.
stop_service() {
  kill -TERM "$pid"
  wait "$pid" || true
  local lines
  lines=$(grep -rh 'dropreq' "$work/logs" 2>/dev/null | grep -v '"level":"alert"' || true)
  { echo "refusals: $(grep -c . <<<"$lines")"; head -n 10 <<<"$lines"; echo ...; tail -n 10 <<<"$lines"; } >"$1"
  rm -rf "$work/logs"
}

# Prints the product of the numbers $1 and $2.
times() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.0f", a * b }'; }
# Prints $1 / $2 to three places.
over() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }

plot() {
  local method=$1
  gnuplot <<GNUPLOT
set terminal pngcairo size 1200,800 font ",10"
set output "$out/overload_$method.png"
set multiplot layout 2,1 title "$method offered ${factor}x saturation ($saturation/s), 2 s deadline per call"
set xlabel "second"
set ylabel "calls started in the second"
set y2label "p99 of accepted calls (ms)"
set y2tics
set ytics nomirror
set logscale y2
set key outside right
set grid
set yrange [0:*]
do for [mode in "on off"] {
  file = "$out/overload_${method}_".mode.".dat"
  set title "shedding and breakers ".mode
  plot file using 1:2 with lines lw 2 title "offered", \
       file using 1:3 with lines lw 2 title "ok (goodput)", \
       file using 1:(\$4+\$5) with lines title "shed or breaker", \
       file using 1:6 with lines title "deadline", \
       file using 1:7 with lines title "other errors", \
       file using 1:(\$9/1000.0) axes x1y2 with points pt 7 ps 0.5 title "p99 ok (ms)"
}
unset multiplot
GNUPLOT
}

# Prints the FIGURE line of the refusal cost of method $1 and sets ratio to refusal over accepted
# (empty when the two runs cannot tell them apart). The service's CPU time in each of the two runs
# is (calls - refused) x accepted + refused x refusal, solved for the two costs.
refusal_cost() {
  local method=$1 in_flight before after line refused runs="" figure
  for in_flight in 64 1024; do
    start_service eager
    before=$(cpu_ticks "$pid")
    line=$("$client" --target "127.0.0.1:$port" --method "$method" --concurrency "$in_flight" \
      --duration "$saturation_s" --warmup 2)
    after=$(cpu_ticks "$pid")
    stop_service "$work/eager.dropreq"
    refused=$(sed -n '1s/^refusals: //p' "$work/eager.dropreq")
    echo "$method closed loop, $in_flight in flight, CpuThreshold 1: $line refused=$refused"
    runs+="$((after - before)) $(field "$line" total_calls) $refused "
  done
  figure=$(awk -v hz="$(getconf CLK_TCK)" -v method="$method" -v runs="$runs" 'BEGIN {
    split(runs, v, " ")
    c1 = v[1] * 1e6 / hz; f1 = v[3]; a1 = v[2] - f1
    c2 = v[4] * 1e6 / hz; f2 = v[6]; a2 = v[5] - f2
    printf "FIGURE overload_%s_refusal refused_first=%d/%d refused_second=%d/%d", method, f1,
      a1 + f1, f2, a2 + f2
    det = a1 * f2 - a2 * f1
    # Shares of refusals too close to tell the two costs apart.
    if (det == 0 || (f2 / (a2 + f2) - f1 / (a1 + f1))^2 < 0.01) { print " costs=unknown"; exit }
    accepted = (c1 * f2 - c2 * f1) / det
    refusal = (a1 * c2 - a2 * c1) / det
    printf " accepted_cpu_us=%.1f refused_cpu_us=%.1f refused_over_accepted=%.3f\n", accepted,
      refusal, refusal / accepted
  }')
  echo "$figure"
  ratio=$(field "$figure" refused_over_accepted)
}

# Prints the most goodput, over saturation, that shedding can keep when offered $1 times the
# saturation rate, a refusal costing $2 times an accepted call: with the service's CPU what
# limits it, every refusal takes that share of the CPU an accepted call would have had, so
# goodput x (1 - r) <= 1 - offered x r.
goodput_bound() {
  awk -v f="$1" -v r="$2" 'BEGIN { b = r < 1 ? (1 - f * r) / (1 - r) : 0
                                   printf "%.3f", (b < 0 ? 0 : (b > 1 ? 1 : b)) }'
}

for method in $methods; do
  start_service on
  closed=$("$client" --target "127.0.0.1:$port" --method "$method" --concurrency 64 \
    --duration "$saturation_s" --warmup 2)
  saturation=$(printf '%.0f' "$(field "$closed" calls_per_sec)")
  echo "$method saturation (closed loop, 64 in flight): $closed"
  unloaded=$("$client" --target "127.0.0.1:$port" --method "$method" \
    --rate "$(times "$saturation" 0.1)" --duration "$saturation_s" --warmup 1)
  unloaded_p99=$(field "$unloaded" p99_us)
  echo "$method unloaded (open loop at a tenth of saturation): $unloaded"
  stop_service "$work/unloaded.dropreq"
  echo "FIGURE overload_${method}_saturation calls_per_sec=$saturation" \
    "closed_p99_us=$(field "$closed" p99_us) unloaded_p50_us=$(field "$unloaded" p50_us)" \
    "unloaded_p99_us=$unloaded_p99"
  refusal_cost "$method"

  for mode in on off; do
    start_service "$mode"
    cpu_before=$(cpu_ticks "$pid")
    line=$("$client" --target "127.0.0.1:$port" --method "$method" \
      --rate "$(times "$saturation" "$factor")" --duration "$overload_s" --warmup 0 --threads 2 \
      --series "$out/overload_${method}_$mode.dat") || true
    cpu_after=$(cpu_ticks "$pid")
    stop_service "$out/overload_${method}_$mode.dropreq"
    [[ -n $line ]] || { echo "the load client failed against the service ($mode)" >&2; exit 1; }
    echo "$method ${factor}x, shedding $mode: $line$(cpu_per_call $((cpu_after - cpu_before)) "$line")"
    offered=$(over "$(field "$line" offered_per_sec)" "$saturation")
    bound=""
    [[ $mode == on && -n $ratio ]] && bound=" goodput_bound=$(goodput_bound "$offered" "$ratio")"
    echo "FIGURE overload_${method}_$mode" \
      "goodput_over_saturation=$(over "$(field "$line" goodput_per_sec)" "$saturation")$bound" \
      "offered_over_saturation=$offered" \
      "p50_over_unloaded_p99=$(over "$(field "$line" p50_us)" "$unloaded_p99")" \
      "p99_over_unloaded_p99=$(over "$(field "$line" p99_us)" "$unloaded_p99")" \
      "offered_per_sec=$(field "$line" offered_per_sec)" \
      "goodput_per_sec=$(field "$line" goodput_per_sec)" \
      "p50_us=$(field "$line" p50_us) p99_us=$(field "$line" p99_us)" \
      "shed=$(field "$line" shed) breaker=$(field "$line" breaker)" \
      "deadline=$(field "$line" deadline) other=$(field "$line" other)" \
      "max_start_lag_us=$(field "$line" max_start_lag_us)" \
      "client_cpu_s=$(field "$line" client_cpu_s)" \
      "service_cpu_s=$(awk -v t=$((cpu_after - cpu_before)) -v hz="$(getconf CLK_TCK)" \
        'BEGIN { printf "%.1f", t / hz }')"
  done
  plot "$method"
done
