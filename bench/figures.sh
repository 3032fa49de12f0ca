# The benchmark scripts' reading of the load client's figures lines and of a server's CPU time;
# sourced by bench/run.sh and bench/action_log.sh.

# Prints the value of field $2 of figures line $1.
field() {
  tr ' ' '\n' <<<"$1" | sed -n "s/^$2=//p"
}

# Prints the median of the numbers on standard input, one a line.
median() {
  sort -g | awk '{ v[NR] = $1 }
                 END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# Prints the CPU time process $1 has used so far, in clock ticks (user and system, all threads).
cpu_ticks() {
  awk '{ print $14 + $15 }' "/proc/$1/stat"
}

# Prints " server_cpu_us_per_call=<microseconds>": $1 clock ticks of the server's CPU time spread
# over the calls of figures line $2.
cpu_per_call() {
  awk -v ticks="$1" -v hz="$(getconf CLK_TCK)" -v calls="$(field "$2" total_calls)" \
    'BEGIN { printf " server_cpu_us_per_call=%.2f", ticks * 1e6 / hz / calls }'
}
