#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and UndefinedBehaviorSanitizer) into
# build/fuzz/ and runs each one briefly from a small seed corpus (written here, or kept under
# fuzz/<target>/). Exits non-zero when a target crashes, leaks or trips a sanitizer; the crashing
# input is left in build/fuzz/.
#
#   scripts/fuzz.sh              # every target, FUZZ_SECONDS (default 25) in total
#   FUZZ_SECONDS=300 scripts/fuzz.sh
#   FUZZ_RUNS=10000000 scripts/fuzz.sh   # each target for that many executions instead
#   FUZZ_RUNS=10000000 FUZZ_CONFIG_RUNS=2000000 scripts/fuzz.sh   # the configuration loader fewer
#   JOBS=4 scripts/fuzz.sh       # compiles with 4 jobs (default: one a core)
set -euo pipefail

cd "$(dirname "$0")/.."
out=build/fuzz
mkdir -p "$out"
total_seconds=${FUZZ_SECONDS:-25}
cxx=${FUZZ_CXX:-clang++}
# Our code is instrumented; the readers' libraries are linked as the service links them (the
# packaged shared libraries), so that what is fuzzed is what ships.
# shellcheck disable=SC2054 # the commas belong to -fsanitize
cxxflags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined
  -fno-sanitize-recover=undefined -DTOML_HEADER_ONLY=0 -DTOML_SHARED_LIB=1 -I.)

# The targets are compiled by ninja from a build file written here: each source once, in
# parallel, and again only when it or a header it includes changed.
ninja_file="$out/build.ninja"
generated="$out/gen/api/proto/action.pb.cc"
{
  echo "builddir = $out"
  echo "cxx = $cxx"
  echo "cxxflags = ${cxxflags[*]} -I$out/gen"
  cat <<'NINJA'
rule cxx
  command = $cxx -MMD -MF $out.d $cxxflags -c $in -o $out
  depfile = $out.d
  deps = gcc
  description = fuzz: compiling $in
rule link
  command = $cxx $cxxflags $in $libs -o $out
  description = fuzz: linking $out
rule protoc
  command = protoc --cpp_out=$dir $in
  description = fuzz: generating $out
NINJA
  # The message code of the remote replies is generated, as the build does it.
  echo "build $generated ${generated%.cc}.h: protoc api/proto/action.proto"
  echo "  dir = $out/gen"
} >"$ninja_file"
declare -A compiled

# target NAME LIBS -- SOURCES...: adds the fuzz target NAME, linked with LIBS (linker flags).
target() {
  local name=$1 libs=$2
  shift 3
  local objects=() source object
  for source in "$@"; do
    object="$out/obj/${source#"$out/"}.o"
    objects+=("$object")
    if [[ -z "${compiled[$object]:-}" ]]; then
      compiled[$object]=1
      echo "build $object: cxx $source || ${generated%.cc}.h" >>"$ninja_file"
    fi
  done
  echo "build $out/$name: link ${objects[*]}" >>"$ninja_file"
  echo "  libs = $libs" >>"$ninja_file"
}

# run NAME SECONDS SEEDS_DIR [RUNS]: fuzzes from the seeds plus the corpus kept from earlier runs,
# for SECONDS or, with FUZZ_RUNS set, for RUNS (default FUZZ_RUNS) executions.
run() {
  local name=$1 seconds=$2 seeds=$3 runs=${4:-${FUZZ_RUNS:-}}
  local corpus="$out/$name.corpus" bound="-max_total_time=$seconds"
  mkdir -p "$corpus"
  if [[ -n "${FUZZ_RUNS:-}" ]]; then
    bound="-runs=$runs"
    echo "fuzz: running $name for $runs executions"
  else
    echo "fuzz: running $name for ${seconds}s"
  fi
  "$out/$name" "$bound" -timeout=10 -rss_limit_mb=2048 -max_len=16384 \
    -print_final_stats=1 -artifact_prefix="$out/$name-" "$corpus" "$seeds"
}

# --- configuration loader: the first byte picks the reader (0 YAML, 1 JSON, 2 TOML) ------------
config_seeds="$out/config.seeds"
rm -rf "$config_seeds"
mkdir -p "$config_seeds"
{ printf '0'; cat cmd/action/rpc/etc/action.yaml; } >"$config_seeds/yaml-example"
printf '0Name: a\nListenOn: :1\nEtcd: {Hosts: [h], Key: k, CertFile: c}\nCacheRedis: [{Host: h, PingTimeout: 1m30s}]\nMode: &m dev\nx: [*m, 0x1F, 0o17, 1:30, 6.8523e+5, .inf, ~, yes]\n' \
  >"$config_seeds/yaml-scalars"
printf '0d: &d {Host: h, Key: k}\nRedis: {<<: [*d, {Type: node}], Key: own, "<<": x}\n' \
  >"$config_seeds/yaml-merge"
cat >"$config_seeds/json-full" <<'JSON'
1{"Name": "action.rpc", "ListenOn": "127.0.0.1:0", "Mode": "test", "CpuThreshold": 1000,
 "Telemetry": {"Sampler": 1.50E+0, "OtlpHeaders": "{\"a\": 1}"}, "Etcd": {"Hosts": "[\"h\"]",
 "Key": "k", "ID": null}, "Log": {"MaxContentLength": 4294967295, "Level": "debug"},
 "Mysql": {"DataSource": "u:p@tcp(127.0.0.1:3306)/db"}, "CacheRedis": [null, {"Host": "h"}],
 "DatabaseStorageType": 1, "Middlewares": {"StatConf": {"SlowThreshold": 500000000}},
 "ThirdPartServerInfo": {"AddUrl": "a", "QueryUrl": "q", "UpdateUrl": "u", "PostMethod": "POST",
 "GetMethod": "GET", "XSourceIp": "x", "ContentType": "c"},
 "ActionInfo": {"Level": "l", "AppName": "a", "ServiceName": "s", "LogType": "t"}}
JSON
cat >"$config_seeds/toml-full" <<'TOML'
2Name = "action.rpc"
ListenOn = "127.0.0.1:0"
DatabaseStorageType = 0
Timeout = 1_000
[Mysql]
DataSource = "u:p@tcp(127.0.0.1:3306)/db"
[[CacheRedis]]
Host = "h"
Weight = 1.5e2
[Redis]
Host = "h"
Key = "k"
PingTimeout = "1.5s"
[ThirdPartServerInfo]
AddUrl = "a"
QueryUrl = "q"
UpdateUrl = "u"
PostMethod = "POST"
GetMethod = "GET"
XSourceIp = "x"
ContentType = "c"
[ActionInfo]
Level = "l"
AppName = "a"
ServiceName = "s"
LogType = "t"
[Telemetry]
OtlpHeaders = { A = "b" }
When = 1979-05-27T07:32:00Z
TOML

mapfile -t config_sources < <(find framework/config -name '*.cc' ! -name '*_test.cc' | sort)
target config_fuzz "-lyaml-cpp -ltomlplusplus" -- cmd/action/rpc/internal/config/config_fuzz.cc \
  cmd/action/rpc/internal/config/config.cc framework/core/error.cc framework/core/json_string.cc \
  "${config_sources[@]}"

# --- Redis replies: the reader, CLUSTER SLOTS answers, redirections ----------------------------
redis_seeds="$out/redis.seeds"
rm -rf "$redis_seeds"
mkdir -p "$redis_seeds"
printf '%b' '+PONG\r\n$6\r\nsecret\r\n$-1\r\n:42\r\n-ERR wrong\r\n' >"$redis_seeds/kinds"
printf '%b' '-MOVED 3999 127.0.0.1:6381\r\n-ASK 12182 :7002\r\n-MOVED 1 [::1]:7003\r\n' \
  >"$redis_seeds/redirections"
printf '%b' '*2\r\n*3\r\n:0\r\n:5460\r\n*3\r\n$9\r\n127.0.0.1\r\n:7000\r\n$2\r\nid\r\n*3\r\n:5461\r\n:16383\r\n*2\r\n$0\r\n\r\n:7001\r\n' \
  >"$redis_seeds/cluster-slots"
target redis_reply_fuzz "-lhiredis" -- framework/redis/reply_fuzz.cc framework/redis/resp.cc \
  framework/redis/slots.cc framework/redis/address.cc framework/core/error.cc \
  framework/core/host_port.cc

# --- data source names ------------------------------------------------------------------------
dsn_seeds="$out/dsn.seeds"
rm -rf "$dsn_seeds"
mkdir -p "$dsn_seeds"
printf 'user:pa:ss@w@rd@tcp(127.0.0.1:3306)/db?interpolateParams=true&loc=Europe%%2FBerlin' \
  >"$dsn_seeds/full"
printf 'u@unix(/tmp/s.sock)/d?charset=utf8mb4,utf8&sql_mode=%%27ANSI%%27&timeout=1.5s&tls=preferred' \
  >"$dsn_seeds/variables"
printf 'tcp([::1])/d?maxAllowedPacket=0&x&parseTime=1' >"$dsn_seeds/ipv6"
target dsn_fuzz "" -- framework/sql/dsn_fuzz.cc framework/sql/dsn.cc \
  framework/config/duration.cc framework/config/text.cc framework/core/error.cc \
  framework/core/host_port.cc

# --- replies of the remote log service -------------------------------------------------------
reply_seeds="$out/reply.seeds"
rm -rf "$reply_seeds"
mkdir -p "$reply_seeds"
printf '{"code":200.9,"msg":"ok","data":true}' >"$reply_seeds/add"
printf '{"data":{"total":3,"rows":[{"id":"a","IP":"1","\\u017fubjectid":"s"},null,"x",{"Id":1}]}}' \
  >"$reply_seeds/lookup"
printf '{"data":{"total":-1e300,"rows":[[{"a":[1e6,null,{}]}]]},"code":{"x":[true]}}' \
  >"$reply_seeds/nested"
target reply_fuzz "-lprotobuf" -- cmd/action/rpc/internal/logic/remotewire_fuzz.cc \
  cmd/action/rpc/internal/logic/remotewire.cc common/constants/errors.cc common/constants/types.cc \
  framework/core/error.cc framework/core/json_string.cc "$generated"

# --- log texts of SQL statements: a statement and its arguments, split by 0xff bytes ---------
target log_text_fuzz "-lfmt" -- framework/sql/log_text_fuzz.cc framework/sql/log_text.cc \
  framework/core/error.cc

# --- what arrives on a connection of an HTTP endpoint, head first ---------------------------
target request_framing_fuzz "-lfmt" -- framework/telemetry/request_framing_fuzz.cc \
  framework/telemetry/request_framing.cc

ninja -f "$ninja_file" -j "${JOBS:-$(nproc)}"
share=$((total_seconds / 6))
run config_fuzz "$((total_seconds - 5 * share))" "$config_seeds" "${FUZZ_CONFIG_RUNS:-}"
run redis_reply_fuzz "$share" "$redis_seeds"
run dsn_fuzz "$share" "$dsn_seeds"
run reply_fuzz "$share" "$reply_seeds"
run log_text_fuzz "$share" fuzz/log_text
run request_framing_fuzz "$share" fuzz/request_head
