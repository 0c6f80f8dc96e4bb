#!/usr/bin/env bash
# The end-to-end latency benchmark: qvr-demo and headless Chromium with the viewer page in
# offscreen mode, per codec and frame size at 30 fps. Needs the plain build (build/) and the
# npm packages (scripts/setup.sh); runs inside a loopback-only network namespace as root.
#   bench/e2e/run.sh [--samples N] [--rounds N] [--rows CODEC:WxH,...] [--large]
#                    [--demo NAME=PATH ...] [--json FILE]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
demo="${QVR_DEMO:-$root/build/tools/qvr-demo/qvr-demo}"
if [ ! -x "$demo" ] && [[ " $* " != *" --demo "* ]]; then
  echo "e2e: no $demo; build first (scripts/test.sh, or cmake --build build --target qvr-demo)" >&2
  exit 1
fi
export QVR_DEMO="$demo"
exec "$root/tests/support/in-private-network.sh" node "$root/bench/e2e/LatencyBench.mjs" "$@"
