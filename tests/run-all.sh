#!/usr/bin/env bash
# Builds and runs every test: the regular build, an ASan/UBSan build, a TSan
# build, and the fuzz targets for a bounded time each. Dependencies are set up first (cached
# under build/deps, so a second run only builds what changed).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=$(nproc)

bash deps/setup.sh

step() { echo "== [tests] $*"; }

# ctest, failing also when a test was skipped: every peer a test needs is
# installed by deps/setup.sh, so a skip means something is missing.
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
run_ctest() {
    local name=$1
    shift
    local log="$logs/$name.log"
    local rc
    set +e
    ctest "$@" 2>&1 | tee "$log"
    rc=${PIPESTATUS[0]}
    set -e
    if [ "$rc" -ne 0 ]; then
        echo "== [tests] $name: ctest failed" >&2
        exit "$rc"
    fi
    if grep -Eq '\*\*\*Skipped|\[  SKIPPED \]|Not Run' "$log"; then
        echo "== [tests] $name: tests were skipped:" >&2
        grep -E '\*\*\*Skipped|\[  SKIPPED \]|Not Run' "$log" >&2
        exit 1
    fi
}

step "regular build"
cmake -S . -B build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/test -j"$jobs"
step "regular tests"
run_ctest regular --test-dir build/test --output-on-failure -j"$jobs" --timeout 600

step "ASan/UBSan build"
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DZRVK_SANITIZE=ON -DZRVK_BUILD_BENCH=OFF >/dev/null
cmake --build build/asan -j"$jobs"
step "ASan/UBSan tests"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  LSAN_OPTIONS="suppressions=$top/tests/lsan.supp" \
  run_ctest asan --test-dir build/asan --output-on-failure -j"$jobs" --timeout 900

step "TSan build"
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZRVK_TSAN=ON -DZRVK_BUILD_BENCH=OFF >/dev/null
cmake --build build/tsan -j"$jobs"
step "TSan tests"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$top/tests/tsan.supp" \
  run_ctest tsan --test-dir build/tsan --output-on-failure -j"$jobs" --timeout 900

if ls tests/fuzz/*_fuzz.cpp >/dev/null 2>&1; then
  step "fuzz build (clang, libFuzzer)"
  CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZRVK_FUZZ=ON \
    -DZRVK_BUILD_BENCH=OFF >/dev/null
  cmake --build build/fuzz -j"$jobs"
  step "fuzz runs (bounded)"
  run_ctest fuzz --test-dir build/fuzz --output-on-failure -j"$jobs" -R '_fuzz$' --timeout 120
fi
step "all tests passed"
