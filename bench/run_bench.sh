#!/usr/bin/env bash
# End-to-end benchmark: builds the converter in Release, generates the large
# MIDI files, times the converter and midicsv on them and checks the targets.
#
#   bench/run_bench.sh [-r RUNS] [-s SCALE] [-o DATA_DIR] [-b BUILD_DIR]
#                      [--no-build] [--micro] [--json FILE]
#
#   -r RUNS       timed runs per file and program (default 5, plus a warm-up)
#   -s SCALE      file size factor, 1.0 = about 10 MB per file (default 1.0)
#   -o DATA_DIR   where the files are generated (default /tmp/pelkon-bench)
#   -b BUILD_DIR  Release build directory (default <repo>/build-bench)
#   --no-build    use the converter already built in BUILD_DIR
#   --micro       also build and run the Google Benchmark micro-benchmarks
#   --json FILE   also write every figure as JSON
#
# Exit status: 0 every target met, 1 a target missed, 2 a run failed.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/.." && pwd)"

runs=5
scale=1.0
data_dir="${TMPDIR:-/tmp}/pelkon-bench"
build_dir="$repo/build-bench"
build=1
micro=0
json=""

while [ $# -gt 0 ]; do
    case "$1" in
        -r) runs="$2"; shift 2 ;;
        -s) scale="$2"; shift 2 ;;
        -o) data_dir="$2"; shift 2 ;;
        -b) build_dir="$2"; shift 2 ;;
        --no-build) build=0; shift ;;
        --micro) micro=1; shift ;;
        --json) json="$2"; shift 2 ;;
        -h|--help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "unknown option: $1" >&2; exit 2 ;;
    esac
done

step() { printf '\n== %s\n' "$*"; }

if [ "$build" = 1 ]; then
    step "building pelkon (Release) in $build_dir"
    generator=()
    if command -v ninja >/dev/null 2>&1 && [ ! -f "$build_dir/Makefile" ]; then generator=(-G Ninja); fi
    bench_flag=OFF
    [ "$micro" = 1 ] && bench_flag=ON
    cmake -S "$repo" -B "$build_dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
        -DBUILD_TESTING=OFF -DPELKON_BENCH="$bench_flag" >/dev/null
    targets=(--target pelkon)
    [ "$micro" = 1 ] && targets+=(--target pelkon_micro_bench)
    cmake --build "$build_dir" "${targets[@]}" -j "$(nproc 2>/dev/null || echo 2)"
fi
pelkon="$build_dir/src/pelkon"
[ -x "$pelkon" ] || { echo "no converter at $pelkon" >&2; exit 2; }

if ! command -v midicsv >/dev/null 2>&1; then
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
        step "installing midicsv"
        apt-get update -qq && apt-get install -y -qq midicsv >/dev/null
    else
        echo "midicsv is missing (Debian package midicsv); its column stays empty" >&2
    fi
fi

step "generating files in $data_dir (scale $scale)"
mkdir -p "$data_dir"
stamp="$data_dir/gen.stamp"
want="scale=$scale $(sha256sum "$here/gen_midi.py" | cut -d' ' -f1)"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] \
    && [ -f "$data_dir/smf1_16.mid" ] && [ -f "$data_dir/smf1_1000.mid" ] && [ -f "$data_dir/smf0.mid" ]; then
    echo "up to date"
else
    python3 "$here/gen_midi.py" -o "$data_dir" -s "$scale"
    echo "$want" > "$stamp"
fi

step "timing ($runs runs per file and program, after one warm-up run)"
measure_args=(--data "$data_dir" --pelkon "$pelkon" --runs "$runs")
[ -n "$json" ] && measure_args+=(--json "$json")
status=0
python3 "$here/measure.py" "${measure_args[@]}" || status=$?

if [ "$micro" = 1 ]; then
    step "micro-benchmarks"
    "$build_dir/bench/pelkon_micro_bench" --benchmark_min_time=0.2 || status=2
fi
exit "$status"
