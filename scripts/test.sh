#!/usr/bin/env bash
# Builds everything from this checkout and runs every test:
#   the plain build with all tests, then AddressSanitizer and ThreadSanitizer builds
#   running the unit and integration tests, and a bounded run of every fuzz target.
#
# Tests spend most of their time waiting (timers, browsers, the network), so the builds
# that come later compile meanwhile at idle priority: they take only the CPU time the
# running tests leave, and each test run starts as soon as its build is ready. Their
# output is shown when their turn comes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"

jobs=$(nproc)
status=0
work=$(mktemp -d)
background=""
cleanup() {
  if [ -n "$background" ]; then kill -- "-$background" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A stage's heading, with the seconds since the run began (the background chain's too): where
# the run's time goes.
stage() {
  echo "== $* (${SECONDS} s in)"
}

configure_and_build() {
  local dir=$1 sanitize=$2
  stage "$dir: configure and build"
  # The sanitizer builds run the unit and integration tests only, so they build only what
  # the tests need (no benchmarks, demos or interop tests); compiler warnings are judged
  # by the plain build (instrumented code draws false ones). Their -O1 is what the
  # sanitizers are made for, and line tables are all their reports need.
  local extra=(-DQVR_BENCH=ON -DQVR_INTEROP_TESTS=ON -DQVR_WERROR=ON)
  local target=all flags="-O2 -g1 -DNDEBUG"
  if [ -n "$sanitize" ]; then
    extra=(-DQVR_BENCH=OFF -DQVR_INTEROP_TESTS=OFF -DQVR_WERROR=OFF)
    target=qvr_tests flags="-O1 -g1 -DNDEBUG"
  fi
  cmake -S "$root" -B "$root/$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQVR_SANITIZE="$sanitize" \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" "${extra[@]}" >/dev/null || return
  cmake --build "$root/$dir" -j "$jobs" --target "$target"
}

run_tests() {
  local dir=$1 label=$2
  stage "$dir: tests"
  local args=(--test-dir "$root/$dir" --output-on-failure -j "$jobs" --timeout 600)
  if [ -n "$label" ]; then args+=(-L "$label"); fi
  ctest "${args[@]}" || status=1
}

# Every parser of outside input has a libFuzzer target; a bounded, seeded run of each
# keeps them from regressing into a crash. Each target runs on one core, so as many run
# at once as there are cores.
fuzz() {
  stage "build-fuzz: configure and build"
  cmake -S "$root/fuzz" -B "$root/build-fuzz" -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null || return
  cmake --build "$root/build-fuzz" -j "$jobs" || return
  local target name
  mkdir -p "$work/fuzz"
  for target in "$root"/build-fuzz/*_fuzzer; do
    name=$(basename "$target" _fuzzer)
    while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
    fuzz_one "$target" "$name" &
  done
  wait
  local failed=0
  for target in "$root"/build-fuzz/*_fuzzer; do
    name=$(basename "$target" _fuzzer)
    echo "== fuzz: $name"
    if [ "$(cat "$work/fuzz/$name.rc")" = 0 ]; then
      tail -n 1 "$work/fuzz/$name.log"
    else
      tail -n 40 "$work/fuzz/$name.log"
      failed=1
    fi
  done
  return $failed
}

fuzz_one() {
  local target=$1 name=$2 corpus
  corpus=$(mktemp -d)
  local rc=0
  "$target" -seed=1 -runs=200000 -max_len=4096 "$corpus" "$root/fuzz/corpus/$name" >"$work/fuzz/$name.log" 2>&1 || rc=$?
  rm -rf "$corpus"
  echo $rc >"$work/fuzz/$name.rc"
}

# Runs a step of the background chain: its output goes to a log, its status to a file
# that says the step is over.
step() {
  local name=$1
  shift
  local rc=0
  "$@" >"$work/$name.log" 2>&1 || rc=$?
  echo $rc >"$work/$name.rc"
  return $rc
}

# Waits for a step of the background chain, shows its output and fails with it.
await() {
  local name=$1
  while [ ! -e "$work/$name.rc" ]; do
    if ! kill -0 "$background" 2>/dev/null && [ ! -e "$work/$name.rc" ]; then
      echo "== $name: never ran" >&2
      return 1
    fi
    sleep 1
  done
  cat "$work/$name.log"
  return "$(cat "$work/$name.rc")"
}

# The chain yields to the tests only while they run: an idle-priority build on a machine
# that is busy with other work would get next to no CPU at all, so once the plain tests are
# over, lift() puts the chain back at normal priority. Only root can lift a priority again,
# so only root lowers it.
chain() {
  set +m
  if [ "$(id -u)" = 0 ]; then
    chrt --idle -p 0 "$BASHPID" 2>/dev/null || renice -n 19 -p "$BASHPID" >/dev/null
  fi
  step build-asan configure_and_build build-asan address &&
    step build-tsan configure_and_build build-tsan thread
  step fuzz fuzz || true
}

lift() {
  [ "$(id -u)" = 0 ] || return 0
  local pass stat line fields pid
  # Twice: a process started while the first pass ran may have been missed.
  for pass in 1 2; do
    for stat in /proc/[0-9]*/stat; do
      # The fields after the command's closing parenthesis: state, parent, process group.
      line=$(cat "$stat" 2>/dev/null) || continue
      fields=(${line##*) })
      [ "${fields[2]}" = "$background" ] || continue
      pid=${stat#/proc/}
      pid=${pid%/stat}
      chrt --other -a -p 0 "$pid" 2>/dev/null || true
      renice -n 0 -p "$pid" >/dev/null 2>&1 || true
    done
  done
}

configure_and_build build ""
# Its own process group, so that it can be ended as a whole.
set -m
chain &
background=$!
set +m

run_tests build ""
lift
# Window and web view tests ("ui") run under AddressSanitizer too; ThreadSanitizer leaves
# them out (see tests/platform/ui/CMakeLists.txt).
await build-asan
run_tests build-asan "^(unit|integration|ui)$"
await build-tsan
run_tests build-tsan "^(unit|integration)$"
await fuzz || status=1

wait "$background" || true
background=""
stage "end, status $status"
exit $status
