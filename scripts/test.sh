#!/usr/bin/env bash
# Builds everything from this checkout and runs every test:
#   the plain build with all tests, then AddressSanitizer and ThreadSanitizer
#   builds running the unit and integration tests.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"

jobs=$(nproc)
status=0

build_and_test() {
  local dir=$1 sanitize=$2 label=$3
  echo "== $dir: configure and build"
  cmake -S "$root" -B "$root/$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQVR_SANITIZE="$sanitize" >/dev/null
  cmake --build "$root/$dir" -j "$jobs"
  echo "== $dir: tests"
  local args=(--test-dir "$root/$dir" --output-on-failure -j "$jobs" --timeout 600)
  if [ -n "$label" ]; then args+=(-L "$label"); fi
  ctest "${args[@]}" || status=1
}

build_and_test build "" ""
build_and_test build-asan address "^(unit|integration)$"
build_and_test build-tsan thread "^(unit|integration)$"

exit $status
