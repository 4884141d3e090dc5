#!/usr/bin/env bash
# Builds and runs every test: the sanitized debug build (AddressSanitizer and
# UndefinedBehaviorSanitizer) with the whole suite, the ThreadSanitizer build with the
# concurrency-heavy suites, the end-to-end suite against the release binary, the Debian
# package installed and removed again (as root), and a short libFuzzer run of the
# wire-facing parsers.
# Installs what it needs first. Usage: scripts/test.sh [fuzz-seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
fuzz_seconds=${1:-60}
jobs=$(nproc)

bash scripts/install-deps.sh

echo "== sanitized debug build and full test suite"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVUMO_SANITIZE=ON >/dev/null
ninja -C build/asan -j"$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# On a steady clock that reads as just booted: code that takes the clock's origin for
# "long ago" fails here, as it would on a machine up for less than a minute.
bash scripts/fresh-boot.sh bash -c "cd build/asan && ctest --output-on-failure -j$jobs --timeout 300"

echo "== ThreadSanitizer build, concurrency suites"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVUMO_TSAN=ON >/dev/null
# The suites whose cases carry the "tsan" label (the channel, the dispatcher, the
# session, the platform core, the agent sessions and the history store); only those are
# built here.
wanted="vumo_base_test vumo_msgchannel_test vumo_transport_test vumo_node_test vumo_terminal_test
vumo_cli_test vumo_store_test"
available=$(ninja -C build/tsan -t targets all | sed -n 's/^\([a-z_]*_test\): .*/\1/p' | sort -u)
targets=$(for t in $wanted; do echo "$available" | grep -qx "$t" && echo "$t"; done || true)
ninja -C build/tsan -j"$jobs" $targets
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
(cd build/tsan && ctest --output-on-failure -L tsan -j"$jobs" --timeout 300)

echo "== release build as shipped (static archives), end-to-end suite"
# The process tests again, against the binary the demo and the benchmarks use: its
# static linking is where a missing archive or symbol would show.
cmake -S . -B build/release-tests -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build/release-tests -j"$jobs" vumo_e2e_test
(cd build/release-tests && ctest --output-on-failure -L e2e -j"$jobs" --timeout 300)

if [ "$(id -u)" -eq 0 ]; then
  echo "== Debian package: build, lintian, install, run from /usr/bin, remove"
  # From the same release build; installing touches the machine, so only as root.
  deb=$(bash scripts/package.sh build/release-tests | tail -n 1)
  want=$(dpkg-deb -f "$deb" Version)
  # Two test runs on one machine take turns here: both install and remove the one package.
  got=$(flock /tmp/vumo-package-test.lock bash -c \
    'dpkg -i "$1" >/dev/null && /usr/bin/vumo-node version; dpkg --purge vumo-node >/dev/null' \
    _ "$deb")
  if [ "$got" != "$want" ] || [ -e /usr/bin/vumo-node ]; then
    echo "package: /usr/bin/vumo-node version printed '$got', want '$want', or it was not removed" >&2
    exit 1
  fi
fi

if [ -x fuzz/run.sh ] && [ "$fuzz_seconds" -gt 0 ]; then
  echo "== fuzzing for ${fuzz_seconds}s per target"
  fuzz/run.sh "$fuzz_seconds"
fi
echo "== all tests passed"
