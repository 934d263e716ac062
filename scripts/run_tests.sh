#!/usr/bin/env bash
# Builds and runs every test: g++ build with the unit, end-to-end and
# terminal tests, and one short round of the micro-benchmarks; clang build
# with AddressSanitizer and UndefinedBehaviorSanitizer running the same
# tests; then a bounded fuzz run. Every build it makes treats warnings as
# errors (PELKON_WERROR=ON). Installs the tools and libraries it needs (tmux,
# clang, rsvg-convert, Chromium, GoogleTest, Google Benchmark, dpkg-dev and
# lintian for the package test) when they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc 2>/dev/null || echo 2)
fuzz_seconds=${PELKON_FUZZ_SECONDS:-60}
# Warnings are errors in every build made here (fuzz/run_fuzz.sh reads it too).
export PELKON_WERROR=ON

need_packages=()
command -v tmux >/dev/null 2>&1 || need_packages+=(tmux)
command -v clang++ >/dev/null 2>&1 || need_packages+=(clang)
command -v rsvg-convert >/dev/null 2>&1 || need_packages+=(librsvg2-bin)
command -v chromium >/dev/null 2>&1 || need_packages+=(chromium)
[ -e /usr/include/gtest/gtest.h ] || need_packages+=(libgtest-dev)
[ -e /usr/include/benchmark/benchmark.h ] || need_packages+=(libbenchmark-dev)
command -v dpkg-shlibdeps >/dev/null 2>&1 || need_packages+=(dpkg-dev)
command -v lintian >/dev/null 2>&1 || need_packages+=(lintian)
if [ ${#need_packages[@]} -gt 0 ]; then
  echo "installing: ${need_packages[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq "${need_packages[@]}"
fi

echo "== layers: each folder includes only its own and those below it"
bash scripts/check_layers.sh

echo "== g++ build and tests"
cmake -S . -B build-test-gcc -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELKON_BENCH=ON \
  -DPELKON_WERROR=ON >/dev/null
cmake --build build-test-gcc -j"$jobs"
ctest --test-dir build-test-gcc -j"$jobs" --output-on-failure

echo "== micro-benchmarks, one short round (they must build and run; timings are not judged here)"
build-test-gcc/bench/pelkon_micro_bench --benchmark_min_time=0.01 >/dev/null

echo "== clang build with address and undefined-behaviour sanitizers"
cmake -S . -B build-test-asan -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
  -DPELKON_SANITIZE=address,undefined -DPELKON_WERROR=ON >/dev/null
cmake --build build-test-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-test-asan -j"$jobs" --output-on-failure

if [ -x fuzz/run_fuzz.sh ]; then
  echo "== fuzzing for ${fuzz_seconds} s"
  fuzz/run_fuzz.sh "$fuzz_seconds"
fi
echo "all tests passed"
