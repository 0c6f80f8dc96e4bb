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
  # The sanitizer builds run the unit and integration tests only, so they leave the
  # benchmarks and interop tests out; compiler warnings are judged by the plain build
  # (instrumented code draws false ones).
  local extra=(-DQVR_BENCH=ON -DQVR_INTEROP_TESTS=ON -DQVR_WERROR=ON)
  if [ -n "$sanitize" ]; then extra=(-DQVR_BENCH=OFF -DQVR_INTEROP_TESTS=OFF -DQVR_WERROR=OFF); fi
  cmake -S "$root" -B "$root/$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQVR_SANITIZE="$sanitize" \
    "${extra[@]}" >/dev/null
  cmake --build "$root/$dir" -j "$jobs"
  echo "== $dir: tests"
  local args=(--test-dir "$root/$dir" --output-on-failure -j "$jobs" --timeout 600)
  if [ -n "$label" ]; then args+=(-L "$label"); fi
  ctest "${args[@]}" || status=1
}

# Every parser of outside input has a libFuzzer target; a bounded, seeded run of each
# keeps them from regressing into a crash.
fuzz() {
  echo "== build-fuzz: configure and build"
  cmake -S "$root/fuzz" -B "$root/build-fuzz" -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null
  cmake --build "$root/build-fuzz" -j "$jobs"
  local target name work
  for target in "$root"/build-fuzz/*_fuzzer; do
    name=$(basename "$target" _fuzzer)
    work=$(mktemp -d)
    echo "== fuzz: $name"
    if "$target" -seed=1 -runs=200000 -max_len=4096 "$work" "$root/fuzz/corpus/$name" >"$work.log" 2>&1; then
      tail -n 1 "$work.log"
    else
      tail -n 40 "$work.log"
      status=1
    fi
    rm -rf "$work" "$work.log"
  done
}

build_and_test build "" ""
fuzz
# Window and web view tests ("ui") run under AddressSanitizer too; ThreadSanitizer leaves
# them out (see tests/platform/ui/CMakeLists.txt).
build_and_test build-asan address "^(unit|integration|ui)$"
build_and_test build-tsan thread "^(unit|integration)$"

exit $status
