#!/usr/bin/env bash
# Builds the fuzz targets with clang, AddressSanitizer and UndefinedBehavior-
# Sanitizer, writes the seed corpus and runs each fuzzer for a bounded time.
#
#   fuzz/run_fuzz.sh [seconds]
#
# seconds: time for pelkon_fuzz (default 60); kbxdump_fuzz, when it is built,
# gets a third of it. Fails on any crash, sanitizer report, leak, timeout or
# memory blow-up, leaving the reproducer in BUILD/fuzz-artifacts/.
#
# Environment:
#   FUZZ_BUILD_DIR  build directory (default: build-fuzz in the repository)
#   FUZZ_JOBS       parallel build jobs (default 2)
#   FUZZ_FLAGS      extra libFuzzer flags, e.g. "-jobs=4 -workers=4"
# The corpus grows in BUILD/fuzz-corpus/ and is kept between runs.
set -euo pipefail

seconds=${1:-60}
if ! [[ $seconds =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
    echo "usage: $0 [seconds]" >&2
    exit 2
fi
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$repo/build-fuzz}
jobs=${FUZZ_JOBS:-2}
clang=${CXX_FUZZ:-clang++}

echo "== configure and build ($build)"
mkdir -p "$build"
CXX=$clang cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPELKON_SANITIZE=address,undefined -DPELKON_FUZZ=ON -DBUILD_TESTING=OFF \
    -DPELKON_WERROR="${PELKON_WERROR:-OFF}" >"$build/configure.log" 2>&1 ||
    { cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j"$jobs" --target pelkon_fuzz
have_kbxdump=0
if cmake --build "$build" -j"$jobs" --target help | grep kbxdump_fuzz >/dev/null; then
    cmake --build "$build" -j"$jobs" --target kbxdump_fuzz
    have_kbxdump=1
fi

seeds=$build/fuzz-seeds
corpus=$build/fuzz-corpus
artifacts=$build/fuzz-artifacts
rm -rf "$seeds"
mkdir -p "$corpus/pelkon" "$corpus/kbxdump" "$artifacts"
python3 "$repo/fuzz/make_seeds.py" "$seeds/pelkon" "$seeds/kbxdump"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:allocator_may_return_null=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=0
# run NAME SECONDS MAX_LEN
run() {
    local name=$1 time=$2 max_len=$3
    local log=$build/fuzz-$name.log
    echo "== $name for $time s (log: $log)"
    local status=0 marker=$artifacts/.started-$name
    touch "$marker"
    # shellcheck disable=SC2086
    "$build/fuzz/${name}_fuzz" -max_total_time="$time" -rss_limit_mb=2048 -malloc_limit_mb=2048 \
        -timeout=10 -max_len="$max_len" -print_final_stats=1 -artifact_prefix="$artifacts/$name-" \
        ${FUZZ_FLAGS:-} "$corpus/$name" "$seeds/$name" >"$log" 2>&1 || status=$?
    # The last progress line: "#N DONE cov: ... ft: ... exec/s: ..." (or the
    # "#N: cov: ..." line of -fork mode).
    grep -E '^#[0-9]+:?[[:space:]].*cov:' "$log" | tail -1 || true
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss_mb)' "$log" || true
    if [ "$status" -ne 0 ] ||
        grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|libFuzzer)|runtime error:|SUMMARY: ' "$log"; then
        echo "!! $name FAILED (exit status $status); report:" >&2
        grep -E -A40 'ERROR: |runtime error:|pelkon_fuzz: |kbxdump_fuzz: ' "$log" | head -80 >&2 || tail -40 "$log" >&2
        find "$artifacts" -name "$name-*" -newer "$marker" | sed 's/^/   reproducer: /' >&2 || true
        failed=1
    fi
}

run pelkon "$seconds" 65536
if [ "$have_kbxdump" -eq 1 ]; then
    kbx_seconds=$((seconds / 3))
    [ "$kbx_seconds" -ge 1 ] || kbx_seconds=1
    run kbxdump "$kbx_seconds" 65536
else
    echo "== kbxdump_fuzz not built (no kbxdump_lib): skipped"
fi

if [ "$failed" -ne 0 ]; then
    echo "fuzzing found a fault" >&2
    exit 1
fi
echo "fuzzing: no fault found"
