#!/usr/bin/env bash
# Installs every Debian 12 package the build, the tests, the benchmarks and the demo need.
# Idempotent: packages already present are skipped by apt; the index is refreshed once.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config git ca-certificates
  clang-14 libclang-rt-14-dev
  libprotobuf-dev protobuf-compiler
  libsqlite3-dev libsqlitecpp-dev sqlite3
  libyaml-cpp-dev libcli11-dev nlohmann-json3-dev
  libre2-dev libcurl4-openssl-dev libcpp-httplib-dev
  prometheus-cpp-dev libfmt-dev libicu-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev libvterm-dev
  curl time procps python3
  dpkg-dev lintian
  python3-prometheus-client
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
