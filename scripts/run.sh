#!/usr/bin/env bash
# Runs the service against a private MariaDB kept under .run/ (called by `make run`).
#
#   scripts/run.sh <build dir>
#
# The server's data directory .run/mysql is created on first use and kept between runs. The server
# listens on 127.0.0.1 only, on MYSQL_PORT (default 3307, the port of the example configuration),
# and on its own socket under .run/. The service runs in the foreground; SIGINT and SIGTERM are
# passed on to it. When it ends, the server is shut down and the script exits with the service's
# status.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."

bin_dir=${1:?usage: scripts/run.sh <build dir>}
service=$bin_dir/cmd/action/rpc/action
config=cmd/action/rpc/etc/action.yaml
port=${MYSQL_PORT:-3307}
run_dir=$PWD/.run
data_dir=$run_dir/mysql
socket=$run_dir/mysql.sock
pid_file=$run_dir/mysql.pid
log=$run_dir/mysql.log
os_user=$(id -un)

die() {
  echo "run: $*" >&2
  exit 1
}

[ -x "$service" ] || die "no service program at $service; build it first"
if ! [[ $port =~ ^[0-9]{1,5}$ ]] || ((10#$port == 0 || 10#$port > 65535)); then
  die "MYSQL_PORT is not a port: '$port'"
fi
port=$((10#$port))
# The kernel limits socket paths to 107 bytes.
((${#socket} <= 107)) || die "socket path too long for the kernel: $socket"

mkdir -p "$run_dir"
# Two runs would fight over one data directory. Children get fd 9 closed so that a server left
# behind by a killed run does not keep the lock.
exec 9>"$run_dir/run.lock"
flock -n 9 || die "another scripts/run.sh is using $run_dir"

admin() { mariadb-admin --no-defaults --socket="$socket" --user="$os_user" "$@"; }
client() { mariadb --no-defaults --socket="$socket" --user="$os_user" "$@"; }

alive() {
  local state
  state=$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null) && [ -n "$state" ] && [ "$state" != Z ]
}

# Prints the pid of a server still serving our data directory (left behind by a killed run).
leftover_server() {
  local pid
  [ -s "$pid_file" ] || return 1
  pid=$(<"$pid_file")
  [[ $pid =~ ^[0-9]+$ ]] && alive "$pid" || return 1
  [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = mariadbd ] || return 1
  tr '\0' '\n' <"/proc/$pid/cmdline" | grep -qxF -- "--datadir=$data_dir" || return 1
  echo "$pid"
}

# Asks the server to shut down cleanly; only if it does not answer, signals it. Bounded wait.
stop_server() {
  local pid=$1 i
  admin shutdown >/dev/null 2>&1 || kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 600; i++)); do
    alive "$pid" || return 0
    sleep 0.1
  done
  echo "run: MariaDB ($pid) did not stop within 60 s; see $log" >&2
  return 1
}

if pid=$(leftover_server); then
  echo "run: stopping MariaDB ($pid) left behind by an earlier run"
  stop_server "$pid"
fi

if [ ! -d "$data_dir" ]; then
  echo "run: creating the MariaDB data directory $data_dir"
  # Built aside and renamed, so that an interrupted first run leaves no half-made directory.
  rm -rf "$data_dir.new"
  mariadb-install-db --no-defaults --datadir="$data_dir.new" --user="$os_user" \
    --auth-root-authentication-method=socket --skip-test-db >>"$log" 2>&1 ||
    die "mariadb-install-db failed; see $log"
  mv "$data_dir.new" "$data_dir"
fi

server_pid=
service_status=
finish() {
  local status=$?
  if [ -n "$server_pid" ] && alive "$server_pid"; then
    stop_server "$server_pid" || true
  fi
  exit "${service_status:-$status}"
}
trap finish EXIT

mariadbd --no-defaults --datadir="$data_dir" --socket="$socket" --pid-file="$pid_file" \
  --port="$port" --bind-address=127.0.0.1 --skip-name-resolve --user="$os_user" \
  --log-error="$log" --character-set-server=utf8mb4 >>"$log" 2>&1 9>&- &
server_pid=$!

for ((i = 0; ; i++)); do
  admin ping >/dev/null 2>&1 && break
  alive "$server_pid" || die "MariaDB did not start; see $log"
  ((i < 600)) || die "MariaDB did not answer within 60 s; see $log"
  sleep 0.1
done

# The service's account is the one its configuration names: user and password come from the
# DataSource line (user:password@tcp(...)/db), so the configuration stays their one setting.
dsn=$(sed -n 's/^[[:space:]]*[Dd][Aa][Tt][Aa][Ss][Oo][Uu][Rr][Cc][Ee]:[[:space:]]*//p' "$config" |
  head -n 1 | sed 's/^"\(.*\)"[[:space:]]*$/\1/; s/^'"'"'\(.*\)'"'"'[[:space:]]*$/\1/')
# As the driver reads it: the database follows the last "/", the address the last "@" before it.
address_part=${dsn%/*}
[[ $address_part == *@* ]] || die "no user in the DataSource of $config"
credentials=${address_part%@*}
db_user=${credentials%%:*}
db_password=
[[ $credentials == *:* ]] && db_password=${credentials#*:}
[[ $db_user =~ ^[A-Za-z0-9_]{1,32}$ ]] || die "DataSource user in $config must be [A-Za-z0-9_]"
sql_password=${db_password//\\/\\\\}
sql_password=${sql_password//\'/\'\'}

# The service needs rows, not schema changes: its account may only read and write the database.
client <<SQL
CREATE DATABASE IF NOT EXISTS \`actionlog\` CHARACTER SET utf8mb4;
CREATE USER IF NOT EXISTS '$db_user'@'127.0.0.1' IDENTIFIED BY '$sql_password';
CREATE USER IF NOT EXISTS '$db_user'@'localhost' IDENTIFIED BY '$sql_password';
ALTER USER '$db_user'@'127.0.0.1' IDENTIFIED BY '$sql_password';
ALTER USER '$db_user'@'localhost' IDENTIFIED BY '$sql_password';
GRANT SELECT, INSERT, UPDATE, DELETE ON \`actionlog\`.* TO '$db_user'@'127.0.0.1', '$db_user'@'localhost';
SQL
client actionlog <model/action.sql
echo "run: MariaDB is serving database actionlog on 127.0.0.1:$port (socket $socket)"

# A background job of a script ignores SIGINT and SIGQUIT; give the service their defaults back.
env --default-signal=INT,QUIT "$service" -f "$config" 9>&- &
service_pid=$!
trap 'kill -INT "$service_pid" 2>/dev/null || true' INT
trap 'kill -TERM "$service_pid" 2>/dev/null || true' TERM

# wait returns early when a trapped signal arrives; the last wait gives the service's own status.
while alive "$service_pid"; do
  wait "$service_pid" || true
done
wait "$service_pid" && service_status=0 || service_status=$?
echo "run: the service ended with status $service_status; stopping MariaDB"
