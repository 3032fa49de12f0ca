#!/usr/bin/env bash
# Soak: the service under a steady mix of calls for SOAK_SECONDS, watched for growth. The load
# client runs open loop at SOAK_RATE calls/s (default: half the closed-loop saturation rate of
# AddActionLog, measured first on the same service) in its mixed way: of every ten calls four
# adds, two updates, two lookups by address, one Ping and one health check (storage mode 0,
# private MariaDB); a scraper reads /metrics once a second. Every 10 s the service's resident
# memory, open descriptors and threads are read from /proc.
#
# Judged flat when, over the second half of the run (the first half lets pools and buffers
# settle), the rise of a least-squares line through the samples is at most 5 % of their mean for
# memory, and at most 2 or 5 % of the mean, whichever is larger, for descriptors and threads.
# Prints
#   FIGURE soak_calls key=value ...      (the client's figures)
#   FIGURE soak_<rss|fds|threads> first=.. last=.. mean_second_half=.. rise_second_half=..
#          margin=.. flat=yes|no
# and writes soak_resources.dat (second, RSS KiB, descriptors, threads), soak_calls.dat (the
# client's per-second series) and soak.png to the output folder. Exits 1 when a figure is not flat.
#
#   bench/soak.sh <release build dir> <output dir>
#
# Environment: SOAK_SECONDS (600), SOAK_RATE (calls/s; measured when unset). The client and the
# service run at the caller's priority. Everything stays on 127.0.0.1, and every process started
# here is stopped when the script ends.
set -euo pipefail
source "$(dirname "$0")/figures.sh"

soak_s=${SOAK_SECONDS:-600}
rate=${SOAK_RATE:-}
[[ $soak_s =~ ^[1-9][0-9]*$ && $soak_s -ge 40 ]] || {
  echo "SOAK_SECONDS must be a whole number of at least 40" >&2
  exit 1
}
source "$(dirname "$0")/release_run.sh"
port=$("$client" --free-port)
metrics_port=$("$client" --free-port)
write_service_config "$work/action.yaml" "$port" "$data_source" 0 http://127.0.0.1:1 \
  "$(printf 'Prometheus:\n  Host: 127.0.0.1\n  Port: %s\n  Path: /metrics' "$metrics_port")"
start service "$service" -f "$work/action.yaml" '^Starting rpc server at '
service_pid=$pid

if [[ -z $rate ]]; then
  closed=$("$client" --target "127.0.0.1:$port" --method AddActionLog --concurrency 64 \
    --duration 10 --warmup 2)
  rate=$(awk -v r="$(field "$closed" calls_per_sec)" 'BEGIN { printf "%.0f", r / 2 }')
  echo "AddActionLog saturation (closed loop, 64 in flight): $closed"
fi
echo "soak: mixed calls at $rate/s for $soak_s s"

# One line per 10 s: second, resident KiB, open descriptors, threads.
sample() {
  printf '%s %s %s %s\n' "$1" "$(awk '/^VmRSS:/ { print $2 }' "/proc/$service_pid/status")" \
    "$(find "/proc/$service_pid/fd" -mindepth 1 -maxdepth 1 | wc -l)" \
    "$(awk '/^Threads:/ { print $2 }' "/proc/$service_pid/status")"
}

"$client" --target "127.0.0.1:$port" --method Mixed --rate "$rate" --duration "$soak_s" \
  --warmup 0 --threads 2 --series "$out/soak_calls.dat" >"$work/soak_client.out" &
client_pid=$!
pids+=("$client_pid")
started=$(date +%s%N)
scrapes=0
scrape_failures=0
next_sample=0
echo "# second rss_kib fds threads" >"$out/soak_resources.dat"
while kill -0 "$client_pid" 2>/dev/null; do
  elapsed=$((($(date +%s%N) - started) / 1000000000))
  if ((elapsed >= next_sample && elapsed <= soak_s)); then
    sample "$next_sample" >>"$out/soak_resources.dat"
    next_sample=$((next_sample + 10))
  fi
  if curl -sf -o /dev/null --max-time 2 "http://127.0.0.1:$metrics_port/metrics"; then
    scrapes=$((scrapes + 1))
  else
    scrape_failures=$((scrape_failures + 1))
  fi
  sleep 1
done
wait "$client_pid" || true
calls=$(cat "$work/soak_client.out")
[[ -n $calls ]] || { echo "the load client failed" >&2; exit 1; }
echo "soak calls: $calls"
echo "FIGURE soak_calls rate=$rate seconds=$soak_s goodput_per_sec=$(field "$calls" goodput_per_sec)" \
  "ok=$(field "$calls" ok) shed=$(field "$calls" shed) breaker=$(field "$calls" breaker)" \
  "deadline=$(field "$calls" deadline) other=$(field "$calls" other)" \
  "p50_us=$(field "$calls" p50_us) p99_us=$(field "$calls" p99_us)" \
  "scrapes=$scrapes scrape_failures=$scrape_failures"

# Column $1 of the samples: the first and last value, and over the second half the mean, the
# rise of the least-squares line, the allowed rise and the verdict.
judge() {
  awk -v col="$1" -v half="$((soak_s / 2))" -v floor="$2" '
    !/^#/ {
      if (first == "") first = $col
      last = $col
      if ($1 >= half) { n++; sx += $1; sy += $col; sxx += $1 * $1; sxy += $1 * $col; x0 = x0 == "" ? $1 : x0; x1 = $1 }
    }
    END {
      mean = sy / n
      slope = (n * sxx - sx * sx) > 0 ? (n * sxy - sx * sy) / (n * sxx - sx * sx) : 0
      rise = slope * (x1 - x0)
      margin = mean * 0.05
      if (margin < floor) margin = floor
      printf "first=%s last=%s mean_second_half=%.1f rise_second_half=%.1f margin=%.1f flat=%s\n",
             first, last, mean, rise, margin, (rise <= margin ? "yes" : "no")
    }' "$out/soak_resources.dat"
}
flat=yes
for figure in "rss_kib 2 0" "fds 3 2" "threads 4 2"; do
  read -r name col floor <<<"$figure"
  verdict=$(judge "$col" "$floor")
  echo "FIGURE soak_$name $verdict"
  [[ $verdict == *flat=yes ]] || flat=no
done

gnuplot <<GNUPLOT
set terminal pngcairo size 1200,900 font ",10"
set output "$out/soak.png"
set multiplot layout 4,1 title "soak: mixed calls at $rate/s for $soak_s s"
set grid
set xlabel "second"
set key outside right
set title "resident memory"
set ylabel "MiB"
plot "$out/soak_resources.dat" using 1:(\$2/1024.0) with linespoints title "RSS"
set title "open descriptors"
set ylabel "count"
plot "$out/soak_resources.dat" using 1:3 with linespoints title "descriptors"
set title "threads"
plot "$out/soak_resources.dat" using 1:4 with linespoints title "threads"
set title "calls"
set ylabel "calls started in the second"
plot "$out/soak_calls.dat" using 1:2 with lines title "offered", \
     "$out/soak_calls.dat" using 1:3 with lines title "ok", \
     "$out/soak_calls.dat" using 1:(\$4+\$5+\$6+\$7) with lines title "not ok"
unset multiplot
GNUPLOT
[[ $flat == yes ]]
