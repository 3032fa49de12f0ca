# The benchmark scripts' starting, stopping and configuring of the processes they measure;
# sourced by bench/action_log.sh and bench/node_peer.sh. Makes a work folder ($work) and stops
# every process started through start() when the script ends, also on error or interrupt.

work=$(mktemp -d)
pids=()
finish() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap finish EXIT
trap 'exit 130' INT TERM

# Starts program $2... with its output in $work/$1.out, waits (60 s at most) for a line matching
# the last argument there and sets pid.
start() {
  local name=$1 pattern=${*: -1}
  "${@:2:$#-2}" >"$work/$name.out" 2>"$work/$name.err" &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 600); do
    grep -qs -- "$pattern" "$work/$name.out" && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "$name did not start:" >&2
  tail -n 20 "$work/$name.err" >&2
  exit 1
}

# Writes to file $1 the service's configuration for a benchmark: listening on 127.0.0.1:$2, log
# lines in files under $work/logs, data source $3, storage mode $4, the remote log service at URL
# $5. Lines $6 (when given) go to the top level, lines $7 (when given) into the Mysql section.
write_service_config() {
  local top=${6:+$6$'\n'} mysql=${7:+$7$'\n'}
  cat >"$1" <<YAML
Name: action.rpc
ListenOn: 127.0.0.1:$2
Mode: pro
${top}Log:
  Mode: file
  Path: $work/logs
Mysql:
  DataSource: $3
${mysql}CacheRedis: []
DatabaseStorageType: $4
ThirdPartServerInfo:
  AddUrl: $5/add
  QueryUrl: $5/query
  UpdateUrl: $5/update
  PostMethod: POST
  GetMethod: GET
  XSourceIp: 127.0.0.1
  ContentType: application/json
ActionInfo:
  Level: info
  AppName: action
  ServiceName: action.rpc
  LogType: action
YAML
}
