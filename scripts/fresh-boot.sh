#!/usr/bin/env bash
# Runs a command on a steady clock that reads as if the machine had booted 15 seconds ago.
# Code that takes a default time point (the clock's origin, which is boot) for "long ago"
# or "never" works on a machine that has been up for hours and fails on a fresh one; a
# time namespace shows that on any machine. Needs root and a kernel with time namespaces;
# elsewhere the command runs on the plain clock, and the script says so.
# Usage: scripts/fresh-boot.sh COMMAND [ARG...]
set -euo pipefail
uptime_s=$(cut -d. -f1 /proc/uptime)
offset=$((uptime_s - 15))
if [ "$offset" -le 0 ]; then
  echo "fresh-boot: the machine booted ${uptime_s}s ago already; running on the plain clock"
  exec "$@"
fi
if ! unshare --time --fork --monotonic "-$offset" --boottime "-$offset" true 2>/dev/null; then
  echo "fresh-boot: SKIPPED the just-booted clock: this machine allows no time namespace" \
    "(needs root and Linux 5.6 or later); running on the plain clock"
  exec "$@"
fi
echo "fresh-boot: the steady clock reads $((uptime_s - offset))s since boot"
exec unshare --time --fork --monotonic "-$offset" --boottime "-$offset" "$@"
