#!/usr/bin/env bash
# Installs every Debian package the project builds, tests, runs and benchmarks with.
# Idempotent: when all are present it changes nothing and asks no registry.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build make pkg-config clang libclang-rt-14-dev clang-format clang-tidy
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # gRPC, protobuf and the standard health and reflection protocols
  libgrpc++-dev libgrpc-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler grpc-proto
  # storage and caches
  libmariadb-dev mariadb-server libhiredis-dev redis-server libssl-dev
  # tests only: certificates for the TLS tests of Redis and etcd
  openssl
  # registry
  etcd-server etcd-client
  # HTTP, JSON, YAML, TOML, gzip
  libcurl4-openssl-dev libcpp-httplib-dev nlohmann-json3-dev libyaml-cpp-dev libtomlplusplus-dev
  zlib1g-dev
  # metrics, profiling, stacks, formatting
  prometheus-cpp-dev libgoogle-perftools-dev google-perftools libunwind-dev libfmt-dev
  # benchmarks only: the reference logger, the Node.js peer and the plot
  libspdlog-dev nodejs gnuplot-nox
  # tests only: promtool checks the metrics exposition, the alert rules and the dashboard
  prometheus
  # tests only (label browser): headless Chromium and its WebDriver open the operations page;
  # about 120 MB to fetch and 30 s to install, once
  chromium chromium-driver
)

# Some builds of nodejs bring npm along; Debian's does not.
command -v npm >/dev/null || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages (${missing[*]}); run as root or install them" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
echo "install-deps: installing ${missing[*]}"
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
