# The start that bench/overload.sh and bench/soak.sh share, sourced with their arguments: a Release
# build folder and an output folder (made when missing) become build and out; the programs they
# drive, client, mariadb and service; then processes.sh's handling of processes, and a private
# MariaDB from bench_mariadb with table `action`, whose data source is data_source.
[[ $# == 2 && -d $1 ]] || { echo "usage: $0 <release build dir> <output dir>" >&2; exit 1; }
build=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
client=$build/bench/bench_load_client
mariadb=$build/bench/bench_mariadb
service=$build/cmd/action/rpc/action
for tool in "$client" "$mariadb" "$service"; do
  [[ -x $tool ]] || { echo "missing $tool: build the release targets first" >&2; exit 1; }
done

source "$(dirname "${BASH_SOURCE[0]}")/processes.sh"

start mariadb "$mariadb" '^data source '
data_source=$(sed -n 's/^data source //p' "$work/mariadb.out")
