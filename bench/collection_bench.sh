#!/usr/bin/env bash
# The collection form against the user guide's loop: a generated collection of
# real-shaped MIDI files (format 0 and 1, 16 to 1,000 tracks, about 20 to
# 100 KB each, from bench/gen_midi.py at several sizes) in subfolders,
# converted with one default map entry by
#   find ... | xargs -0 -P N -n 1 sh -c 'pelkon --instruments gm.map ...'
# and by
#   pelkon -j N --instruments gm.map -t DIR midi
# for N = 1 and N = the number of processors; median wall time of each, and
# a check that both give the same bytes for every file.
#
# usage: bench/collection_bench.sh [-n FILES] [-r RUNS] [-o DIR] [PELKON]
#   PELKON defaults to build-bench/src/pelkon (build it in Release first:
#   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release && cmake --build build-bench)
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
files=1200
runs=3
data=${TMPDIR:-/tmp}/pelkon-collection-bench
while getopts "n:r:o:" opt; do
    case $opt in
    n) files=$OPTARG ;;
    r) runs=$OPTARG ;;
    o) data=$OPTARG ;;
    *) exit 2 ;;
    esac
done
shift $((OPTIND - 1))
binary=$(realpath "${1:-$repo/build-bench/src/pelkon}")
cpus=$(nproc)

rm -rf "$data"
mkdir -p "$data/gen" "$data/midi" "$data/bank"
export PYTHONDONTWRITEBYTECODE=1
for scale in 0.002 0.004 0.007 0.01; do
    python3 "$repo/bench/gen_midi.py" -o "$data/gen/$scale" -s "$scale" >/dev/null
done
python3 - "$data" "$files" <<'PYEOF'
import os, shutil, sys
data, count = sys.argv[1], int(sys.argv[2])
sources = sorted(os.path.join(root, f) for root, _, names in os.walk(os.path.join(data, "gen"))
                 for f in names if f.endswith(".mid"))
for i in range(count):
    folder = os.path.join(data, "midi", "d%02d" % (i % 12))
    os.makedirs(folder, exist_ok=True)
    shutil.copyfile(sources[i % len(sources)], os.path.join(folder, "s%05d.mid" % i))
for program in range(128):
    with open(os.path.join(data, "bank", "GM%03d.TVQ" % program), "wb") as f:
        f.write(bytes(36) + bytes((program + 7 * i) & 0xFF for i in range(16)))
with open(os.path.join(data, "gm.map"), "w") as f:
    f.write("*   GM###\n")
total = sum(os.path.getsize(os.path.join(r, f)) for r, _, n in os.walk(os.path.join(data, "midi")) for f in n)
print("%d files in 12 folders, %.1f MB, from %d generated sources" % (count, total / 1e6, len(sources)))
PYEOF
cd "$data"
mkdir -p bin
ln -sf "$binary" bin/pelkon
export PATH="$data/bin:$PATH" SOUND="$data/bank"

now() { date +%s.%N; }
loop_run() {  # the user guide's xargs loop, N at a time
    rm -rf kbx && mkdir kbx
    find midi -name '*.mid' -print0 |
        xargs -0 -P "$1" -n 1 sh -c 't="kbx/${1#midi/}"; t="${t%.*}"; mkdir -p "${t%/*}" &&
            pelkon --instruments gm.map "$1" "$t.kbx" > "$t.log"' sh
}
collection_run() {
    rm -rf tree && mkdir tree
    pelkon -j "$1" --instruments gm.map -t tree midi >tree.log
}
median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

for n in 1 "$cpus"; do
    loop_times=() coll_times=()
    for ((r = 0; r < runs; r++)); do
        # Turns: each side meets the same state of the machine.
        t0=$(now); loop_run "$n"; t1=$(now)
        collection_run "$n"; t2=$(now)
        loop_times+=("$(echo "$t1 - $t0" | bc)")
        coll_times+=("$(echo "$t2 - $t1" | bc)")
    done
    loop=$(printf '%s\n' "${loop_times[@]}" | median)
    coll=$(printf '%s\n' "${coll_times[@]}" | median)
    python3 - <<PYEOF
import filecmp, os
same = 0
for root, _, names in os.walk("tree"):
    for f in names:
        a = os.path.join(root, f)
        if not filecmp.cmp(a, os.path.join("kbx", os.path.relpath(a, "tree")), shallow=False):
            raise SystemExit("FAIL: %s differs from the loop's target" % a)
        same += 1
summary = open("tree.log").read().splitlines()[-1]
print("N=%-3s xargs loop %6.2f s   pelkon -t %6.2f s   ratio %.2f   (%s; %d targets the same bytes)"
      % ("$n", $loop, $coll, $loop / $coll, summary, same))
PYEOF
done
