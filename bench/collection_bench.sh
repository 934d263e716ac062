#!/usr/bin/env bash
# The collection form against the guide's loop of single conversions,
#   find ... | xargs -0 -P N -n 1 sh -c 'pelkon --instruments gm.map SOURCE TARGET > LOG'
# against
#   pelkon -j N --instruments gm.map -t DIR SOURCE
# (one default map entry, the bank in SOUND), the two taking turns, median
# wall time of RUNS each, every target of the collection checked to be the
# bytes of the loop's single run:
# - a flat series: one folder of small generated files (format 0 and 1, 2.5
#   to 4.5 KB) at each size of SIZES, at N = the number of processors; the
#   collection's time against the loop's at each size, and what the largest
#   size costs against the smallest;
# - a real-shaped tree: FILES copies of bench/gen_midi.py's three files at
#   four small sizes (format 0 and 1, 16 to 1,000 tracks, 20 to 100 KB) in
#   12 folders, at N = 1 and N = the number of processors.
# Then PASS/FAIL for the targets: at every size of the series and for the
# tree at N = processors, the collection in at most half the loop's time;
# the largest size of the series in at most 18 times the smallest one's
# time (as linear as the noise allows: 16 times the files).
# Exit status: 0 every target met, 1 a target missed, 2 a run failed or a
# target differed.
#
# usage: bench/collection_bench.sh [-s SIZES] [-n FILES] [-r RUNS] [-j N] [-o DIR] [PELKON]
#   -s "1000 4000 16000"  the flat series ("" for none)
#   -n 1200               files of the tree (0 for none)
#   -r 3                  runs of each, the median taken
#   -j N                  the jobs of both (default: the number of processors)
#   PELKON defaults to build-bench/src/pelkon (build it in Release first:
#   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release && cmake --build build-bench)
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
sizes="1000 4000 16000"
files=1200
runs=3
jobs=$(nproc)
data=${TMPDIR:-/tmp}/pelkon-collection-bench
while getopts "s:n:r:j:o:" opt; do
    case $opt in
    s) sizes=$OPTARG ;;
    n) files=$OPTARG ;;
    r) runs=$OPTARG ;;
    j) jobs=$OPTARG ;;
    o) data=$OPTARG ;;
    *) exit 2 ;;
    esac
done
shift $((OPTIND - 1))
binary=$(realpath "${1:-$repo/build-bench/src/pelkon}")

# Nothing is removed before or between the runs: on ext4 without a journal,
# every new file skips, one by one, the inodes freed in the last one to five
# minutes, and many files removed before a run slow it down (the
# collection, whose jobs make their files at once, more than the loop). What
# an earlier run left is moved aside and removed at the end with the runs'
# own files; give the disk ten minutes after a removal of many files (a run
# of this script removes its own at its end) before a measurement. The
# runs' files are kept until then: about 0.8 GB a run of the default sets
# (2.4 GB at -r 3).
if [ -e "$data" ]; then mv "$data" "$data.old.$$"; fi
trap 'rm -rf "$data.old.$$" "$data"/*/kbx.* "$data"/*/out.*' EXIT
mkdir -p "$data/gen" "$data/bank"
export PYTHONDONTWRITEBYTECODE=1
for scale in 0.0001 0.0003 0.002 0.004 0.007 0.01; do
    python3 "$repo/bench/gen_midi.py" -o "$data/gen/$scale" -s "$scale" >/dev/null
done
python3 - "$data" "$files" "$sizes" <<'PYEOF'
import os, shutil, sys
data, count, sizes = sys.argv[1], int(sys.argv[2]), [int(s) for s in sys.argv[3].split()]
def sources(scales, names):
    return [os.path.join(data, "gen", s, n) for s in scales for n in names]
# The tree: real-shaped files in 12 folders.
tree = sources(["0.002", "0.004", "0.007", "0.01"], ["smf0.mid", "smf1_16.mid", "smf1_1000.mid"])
for i in range(count):
    folder = os.path.join(data, "tree", "midi", "d%02d" % (i % 12))
    os.makedirs(folder, exist_ok=True)
    shutil.copyfile(tree[i % len(tree)], os.path.join(folder, "s%05d.mid" % i))
if count:
    total = sum(os.path.getsize(os.path.join(r, f)) for r, _, n in os.walk(os.path.join(data, "tree")) for f in n)
    print("tree: %d files in 12 folders, %.1f MB" % (count, total / 1e6))
# The flat series: small files, all in one folder.
small = sources(["0.0001", "0.0003"], ["smf0.mid", "smf1_16.mid"])
for size in sizes:
    folder = os.path.join(data, "flat%d" % size, "midi")
    os.makedirs(folder)
    for i in range(size):
        shutil.copyfile(small[i % len(small)], os.path.join(folder, "s%05d.mid" % i))
    print("flat: %d files in one folder" % size)
for program in range(128):
    with open(os.path.join(data, "bank", "GM%03d.TVQ" % program), "wb") as f:
        f.write(bytes(36) + bytes((program + 7 * i) & 0xFF for i in range(16)))
with open(os.path.join(data, "gm.map"), "w") as f:
    f.write("*   GM###\n")
PYEOF
mkdir -p "$data/bin"
ln -sf "$binary" "$data/bin/pelkon"
export PATH="$data/bin:$PATH" SOUND="$data/bank"

now() { date +%s.%N; }
# In the folder of one set: the loop into kbx/, the collection into tree/.
# Each run writes into a new folder, RUN, and the folders go when the script
# ends (see above).
loop_run() {  # loop_run N RUN
    mkdir "kbx.$2"
    find midi -name '*.mid' -print0 |
        KBX="kbx.$2" xargs -0 -P "$1" -n 1 sh -c 't="$KBX/${1#midi/}"; t="${t%.*}"; mkdir -p "${t%/*}" &&
            pelkon --instruments ../gm.map "$1" "$t.kbx" > "$t.log"' sh
}
collection_run() {  # collection_run N RUN
    mkdir "out.$2"
    pelkon -j "$1" --instruments ../gm.map -t "out.$2" midi >out.log
}
median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

# Times both at N jobs in the folder $1; prints the check of the targets,
# then "LOOP COLLECTION" (the medians) as its last line.
measure() {
    local set=$1 n=$2 loop_times=() coll_times=() r t0 t1 t2
    cd "$data/$set"
    for ((r = 0; r < runs; r++)); do
        # Turns: each side meets the same state of the machine.
        # Standard error kept aside (the map's notes for each file).
        t0=$(now); loop_run "$n" "$r" 2>loop.err; t1=$(now)
        collection_run "$n" "$r" 2>out.err; t2=$(now)
        loop_times+=("$(echo "$t1 - $t0" | bc)")
        coll_times+=("$(echo "$t2 - $t1" | bc)")
    done
    last=$((runs - 1))
    python3 - "out.$last" "kbx.$last" <<'PYEOF' || exit 2
import filecmp, os, sys
out, kbx = sys.argv[1], sys.argv[2]
same = 0
for root, _, names in os.walk(out):
    for f in names:
        a = os.path.join(root, f)
        if not filecmp.cmp(a, os.path.join(kbx, os.path.relpath(a, out)), shallow=False):
            sys.exit("FAIL: %s differs from the single run's target" % a)
        same += 1
loop = sum(1 for _, _, n in os.walk(kbx) for f in n if f.endswith(".kbx"))
if same != loop:
    sys.exit("FAIL: the collection made %d targets, the loop %d" % (same, loop))
summary = open("out.log").read().splitlines()[-1]
print("    (%s; %d targets the bytes of the single runs')" % (summary, same))
PYEOF
    echo "$(printf '%s\n' "${loop_times[@]}" | median) $(printf '%s\n' "${coll_times[@]}" | median)"
}

status=0
verdict() {  # verdict OK TEXT
    if [ "$1" = 1 ]; then echo "PASS: $2"; else echo "FAIL: $2"; status=1; fi
}
ratio() { python3 -c "print('%.2f' % ($1 / $2))"; }
within() { python3 -c "print(1 if $1 <= $2 else 0)"; }

first="" last=""
for size in $sizes; do
    (measure "flat$size" "$jobs") >"$data/times" || { cat "$data/times"; exit 2; }
    read -r loop coll < <(tail -n 1 "$data/times")
    sed '$d' "$data/times"
    printf 'flat %6d files, N=%s: xargs loop %6.2f s   pelkon -t %6.2f s   collection/loop %s\n' \
        "$size" "$jobs" "$loop" "$coll" "$(ratio "$coll" "$loop")"
    verdict "$(within "$(ratio "$coll" "$loop")" 0.5)" "flat $size files: the collection in at most 0.5 times the loop's time"
    [ -z "$first" ] && first="$size $coll"
    last="$size $coll"
done
if [ -n "$first" ] && [ "$first" != "$last" ]; then
    read -r small small_time <<<"$first"
    read -r large large_time <<<"$last"
    grows=$(ratio "$large_time" "$small_time")
    echo "flat: $large files cost $grows times what $small do ($(ratio "$large" "$small") times the files)"
    verdict "$(within "$grows" 18)" "flat $large files in at most 18 times the time of $small"
fi

if [ "$files" -gt 0 ]; then
    for n in 1 "$jobs"; do
        (measure tree "$n") >"$data/times" || { cat "$data/times"; exit 2; }
        read -r loop coll < <(tail -n 1 "$data/times")
        sed '$d' "$data/times"
        printf 'tree %6d files, N=%s: xargs loop %6.2f s   pelkon -t %6.2f s   collection/loop %s\n' \
            "$files" "$n" "$loop" "$coll" "$(ratio "$coll" "$loop")"
    done
    verdict "$(within "$(ratio "$coll" "$loop")" 0.5)" "tree, N=$jobs: the collection in at most 0.5 times the loop's time"
fi
exit $status
