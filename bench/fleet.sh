#!/usr/bin/env bash
# Three instances behind etcd under steady load, one killed, one stopped, one added.
#
#   bench/fleet.sh <build dir>      (make proof runs it on build/release)
#
# One etcd, one private MariaDB (bench_mariadb) and three instances of the service on loopback
# ports, all publishing under one key. actionctl adds entries through the etcd resolver at a
# steady rate for the whole run while, at fixed times, instance 1 gets SIGKILL, instance 2 gets
# SIGTERM and a fourth instance starts. Prints the acknowledged calls per second and instance,
# the failures by status code, the failures in the window after each event, when each change
# showed in etcd, and the ledger check: every acknowledged id is in the table exactly once.
# Plots calls/s per instance over time to FLEET_PNG (gnuplot). The instances run without load
# shedding (CpuThreshold: 0): it answers to the CPU use of the whole control group, which on a
# shared machine is everyone's work, and its refusals would hide what the run is about.
#
# Environment: FLEET_SECONDS length of the load (60; the events come at a quarter, a half and
# two thirds of it), FLEET_RATE calls started per second (200), FLEET_PNG the plot
# (bench/fleet.png). Exits non-zero when an acknowledged entry is missing or doubled, when a call
# failed during the SIGTERM, when calls still failed a lease time (10 s) after the SIGKILL, or
# when the new instance got no calls. Everything listens on and talks to 127.0.0.1 only, and every
# process started here is stopped when the script ends.
set -euo pipefail

[[ $# == 1 && -d $1 ]] || { echo "usage: bench/fleet.sh <build dir>" >&2; exit 1; }
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
service=$build/cmd/action/rpc/action
ctl=$build/cmd/actionctl/actionctl
mariadb=$build/bench/bench_mariadb
client=$build/bench/bench_load_client
seconds=${FLEET_SECONDS:-60}
rate=${FLEET_RATE:-200}
png=${FLEET_PNG:-$root/bench/fleet.png}
lease=10
key=action.fleet
for tool in "$service" "$ctl" "$mariadb" "$client"; do
  [[ -x $tool ]] || {
    echo "missing $tool: build action, actionctl, bench_mariadb and bench_load_client" >&2
    exit 1
  }
done
for tool in etcd etcdctl mariadb gnuplot; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/install-deps.sh" >&2; exit 1; }
done
[[ $seconds =~ ^[0-9]+$ && $seconds -ge 20 ]] || { echo "FLEET_SECONDS must be 20 or more" >&2; exit 1; }

source "$(dirname "$0")/processes.sh"

etcd_port=$("$client" --free-port)
peer_port=$("$client" --free-port)
start etcd etcd --name fleet --data-dir "$work/etcd" \
  --listen-client-urls "http://127.0.0.1:$etcd_port" \
  --advertise-client-urls "http://127.0.0.1:$etcd_port" \
  --listen-peer-urls "http://127.0.0.1:$peer_port" \
  --initial-advertise-peer-urls "http://127.0.0.1:$peer_port" \
  --initial-cluster "fleet=http://127.0.0.1:$peer_port" \
  --logger zap --log-outputs stdout 'serving client traffic'
etcdctl=(etcdctl --endpoints "127.0.0.1:$etcd_port")
start mariadb "$mariadb" '^data source '
data_source=$(sed -n 's/^data source //p' "$work/mariadb.out")
# user:password@tcp(HOST:PORT)/database
IFS=' ' read -r db_user db_pass db_host db_port db_name < <(
  sed -E 's|^([^:]*):([^@]*)@tcp\(([^:]*):([0-9]+)\)/([^?]*).*|\1 \2 \3 \4 \5|' <<<"$data_source")
sql() {
  mariadb --no-defaults -h "$db_host" -P "$db_port" -u "$db_user" -p"$db_pass" -N "$db_name" -e "$1"
}

declare -A instance_pid instance_port
# Starts instance $1 on a fresh port, publishing under $key.
start_instance() {
  local n=$1 port
  port=$("$client" --free-port)
  write_service_config "$work/action-$n.yaml" "$port" "$data_source" 0 http://127.0.0.1:9 \
    "CpuThreshold: 0
Etcd:
  Hosts:
    - 127.0.0.1:$etcd_port
  Key: $key"
  sed -i "s|Path: $work/logs|Path: $work/logs-$n|" "$work/action-$n.yaml"
  start "instance-$n" "$service" -f "$work/action-$n.yaml" '^Starting rpc server at '
  instance_pid[$n]=$pid
  instance_port[$n]=$port
}
published() { "${etcdctl[@]}" get --prefix --print-value-only "$key/" | grep -c . || true; }

for n in 1 2 3; do start_instance "$n"; done
for _ in $(seq 100); do [[ $(published) == 3 ]] && break; sleep 0.1; done
[[ $(published) == 3 ]] || { echo "the three instances did not all publish" >&2; exit 1; }
echo "fleet: etcd 127.0.0.1:$etcd_port, instances 1-3 on ports ${instance_port[1]} ${instance_port[2]} ${instance_port[3]}, $rate calls/s for ${seconds}s"

kill_at=$((seconds / 4))
term_at=$((seconds / 2))
add_at=$((seconds * 2 / 3))
"$ctl" --etcd "127.0.0.1:$etcd_port" --key "$key" --timeout 3 load --rate "$rate" \
  --duration "$seconds" --id-prefix "fleet-$$" --ledger "$work/ledger" \
  --series "$work/series" >"$work/load.out" 2>"$work/load.err" &
load=$!
pids+=("$load")
# The events and the etcd listing go on the load's own time line, which its series counts from.
for _ in $(seq 100); do grep -qs '^load: starting at ' "$work/load.err" && break; sleep 0.1; done
began=$(sed -n 's/^load: starting at //p' "$work/load.err")
[[ -n $began ]] || { echo "actionctl did not start:" >&2; cat "$work/load.err" >&2; exit 1; }
since() { awk -v b="$began" -v n="$(date +%s.%N)" 'BEGIN { printf "%.1f", n - b }'; }

# What etcd lists under the key, twice a second: "<seconds> <addresses>".
(
  while kill -0 "$load" 2>/dev/null; do
    echo "$(since) $("${etcdctl[@]}" get --prefix --print-value-only "$key/" 2>/dev/null | sort | tr '\n' ' ')"
    sleep 0.5
  done
) >"$work/entries" &
pids+=("$!")

sleep_until() { sleep "$(awk -v b="$began" -v t="$1" -v n="$(date +%s.%N)" 'BEGIN { d = b + t - n; print (d > 0 ? d : 0) }')"; }
# The events' times as they happened (a loaded machine wakes the script late), taken right before
# each signal (kill is a builtin: the signal follows at once): seconds from the start, and the
# whole second of the series each falls in.
sleep_until "$kill_at"
kill_at=$(since)
kill -KILL "${instance_pid[1]}"
echo "t=${kill_at}s SIGKILL instance 1 (127.0.0.1:${instance_port[1]})"
sleep_until "$term_at"
term_at=$(since)
kill -TERM "${instance_pid[2]}"
echo "t=${term_at}s SIGTERM instance 2 (127.0.0.1:${instance_port[2]})"
sleep_until "$add_at"
add_at=$(since)
start_instance 4
echo "t=$(since)s instance 4 serving (127.0.0.1:${instance_port[4]}), started at ${add_at}s"
kill_s=${kill_at%.*}
term_s=${term_at%.*}
wait "$load" || { echo "actionctl failed:" >&2; cat "$work/load.err" >&2; exit 1; }
wait "${instance_pid[2]}" && term_status=0 || term_status=$?

echo
cat "$work/load.out"
echo "instance 2 exit status after SIGTERM: $term_status"
echo
echo "acknowledged calls per second and instance (1: ${instance_port[1]}, 2: ${instance_port[2]}, 3: ${instance_port[3]}, 4: ${instance_port[4]}):"
column -t "$work/series"

# Failures in [from, to) of the series' seconds.
failed_between() {
  awk -v from="$1" -v to="$2" 'NR > 1 && $1 >= from && $1 < to { n += $NF } END { print n + 0 }' \
    "$work/series"
}
# The last second with a failure at or after $1; -1 when none.
last_failure_from() {
  awk -v from="$1" 'NR > 1 && $1 >= from && $NF > 0 { last = $1 } END { print last == "" ? -1 : last }' \
    "$work/series"
}
# The first time etcd no longer listed instance $1 after second $2.
gone_at() {
  awk -v a="127.0.0.1:${instance_port[$1]}" -v from="$2" \
    '$1 >= from && index($0, a) == 0 { print $1; exit }' "$work/entries"
}
column_of() { head -n1 "$work/series" | tr ' ' '\n' | grep -nx "127.0.0.1:${instance_port[$1]}" | cut -d: -f1; }
first_calls_of() {
  local c
  c=$(column_of "$1")
  [[ -n $c ]] || { echo never; return; }
  awk -v c="$c" 'NR > 1 && $c > 0 { print $1; exit }' "$work/series"
}

after_kill=$(failed_between "$kill_s" $((kill_s + lease + 1)))
late_after_kill=$(failed_between $((kill_s + lease + 1)) $((term_s - 1)))
last_kill_failure=$(last_failure_from "$kill_s")
during_term=$(failed_between $((term_s - 1)) $((term_s + 6)))
new_first=$(first_calls_of 4)

# The ledger against the table: lost, doubled, stored without an acknowledgement.
sort "$work/ledger" >"$work/ledger.sorted"
sql "SELECT id FROM action WHERE id LIKE 'fleet-$$-%'" | sort >"$work/stored"
doubled=$(sql "SELECT COUNT(*) FROM (SELECT id FROM action WHERE id LIKE 'fleet-$$-%' GROUP BY id HAVING COUNT(*) > 1) d")
acknowledged=$(wc -l <"$work/ledger.sorted")
ledger_doubled=$(uniq -d "$work/ledger.sorted" | wc -l)
lost=$(comm -23 "$work/ledger.sorted" "$work/stored" | wc -l)
unacknowledged=$(comm -13 "$work/ledger.sorted" "$work/stored" | wc -l)

echo
echo "events (s from the start): SIGKILL $kill_at, SIGTERM $term_at, new instance $add_at"
echo "entry of instance 1 gone from etcd at $(gone_at 1 "$kill_at")s, of instance 2 at $(gone_at 2 "$term_at")s"
echo "failed calls from the SIGKILL's second to a lease time after: $after_kill (the last failure from then on in second $last_kill_failure); then up to the SIGTERM: $late_after_kill"
echo "failed calls from 1 s before to 6 s after the SIGTERM: $during_term"
echo "new instance: first acknowledged call in second $new_first"
echo "ledger: acknowledged=$acknowledged stored=$(wc -l <"$work/stored") lost=$lost doubled_in_table=$doubled doubled_in_ledger=$ledger_doubled stored_unacknowledged=$unacknowledged"

# The plot: one line per instance, the failures, and the events.
awk -v p1="${instance_port[1]}" -v p2="${instance_port[2]}" -v p3="${instance_port[3]}" -v p4="${instance_port[4]}" '
  NR == 1 { for (i = 2; i < NF; ++i) { split($i, a, ":"); port[i] = a[2] }
            printf "second"; for (i = 2; i < NF; ++i) {
              name = port[i] == p1 ? "1 (SIGKILL)" : port[i] == p2 ? "2 (SIGTERM)" : port[i] == p3 ? "3" : port[i] == p4 ? "4 (new)" : port[i]
              gsub(/ /, "_", name); printf " instance_%s", name }
            print " failed"; next }
  { print }' "$work/series" >"$work/plot.dat"
columns=$(head -n1 "$work/plot.dat" | wc -w)
gnuplot <<PLOT
set terminal pngcairo size 1000,420 font ",10"
set output "$png"
set title "AddActionLog at $rate calls/s through the etcd resolver, 3 instances, one MariaDB, 2 shared cores"
set xlabel "seconds"
set ylabel "acknowledged calls/s"
set key outside right
set grid
set yrange [0:*]
set arrow from $kill_at, graph 0 to $kill_at, graph 1 nohead dt 2 lc rgb "red"
set arrow from $term_at, graph 0 to $term_at, graph 1 nohead dt 2 lc rgb "blue"
set arrow from $add_at, graph 0 to $add_at, graph 1 nohead dt 2 lc rgb "dark-green"
set label "SIGKILL 1" at $kill_at, graph 0.95 offset 0.5,0
set label "SIGTERM 2" at $term_at, graph 0.95 offset 0.5,0
set label "start 4" at $add_at, graph 0.95 offset 0.5,0
plot for [i=2:$columns] "$work/plot.dat" using 1:i with steps lw 2 title columnhead(i) noenhanced
PLOT
echo "plot written to $png"

status=0
[[ $lost == 0 && $doubled == 0 && $ledger_doubled == 0 ]] || { echo "FAILED: acknowledged entries lost or doubled"; status=1; }
[[ $during_term == 0 ]] || { echo "FAILED: calls failed during the SIGTERM"; status=1; }
[[ $late_after_kill == 0 ]] || { echo "FAILED: calls still failed a lease time after the SIGKILL"; status=1; }
[[ $new_first != never ]] || { echo "FAILED: the new instance got no calls"; status=1; }
exit "$status"
