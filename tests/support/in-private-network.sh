#!/usr/bin/env bash
# Runs the command inside a new network namespace that has only loopback, so that the
# browser's and the library's ICE reach no other address. Exits 77 (skipped) where that
# cannot be done: not root.
set -euo pipefail
if [ -n "${QVR_PRIVATE_NETNS:-}" ]; then exec "$@"; fi
if [ "$(id -u)" != 0 ]; then
  echo "skipped: a private network namespace needs root" >&2
  exit 77
fi
export QVR_PRIVATE_NETNS=1
exec unshare -n bash -c 'ip link set lo up && exec "$@"' bash "$@"
