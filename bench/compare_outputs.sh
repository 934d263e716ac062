#!/usr/bin/env bash
# Compares what two builds of pelkon give, byte for byte: the target and the
# console text (with the exit status) of the three benchmark files under
# three sets of switches, of the bundled example under five, and of every
# input in a folder of MIDI files (a fuzz corpus, a collection) if given.
# Prints one line per difference and exits 1 if there was any.
#
# usage: bench/compare_outputs.sh OLD-PELKON NEW-PELKON [FOLDER-OF-MIDI-FILES]
set -uo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
old=$(realpath "${1:?usage: $0 OLD-PELKON NEW-PELKON [FOLDER]}")
new=$(realpath "${2:?usage: $0 OLD-PELKON NEW-PELKON [FOLDER]}")
extra=${3:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/pelkon-compare-XXXXXX")
trap 'rm -rf "$work"' EXIT
python3 "$repo/bench/gen_midi.py" -o "$work" -s 0.3 >/dev/null
cp "$repo"/examples/*.TVQ "$work"/ 2>/dev/null

differences=0
runs=0
# one NAME SOURCE ANSWERS SWITCHES...: both builds, then the comparison.
one() {
    local name=$1 source=$2 answers=$3
    shift 3
    local b
    for b in old new; do
        local bin=$old
        [ "$b" = new ] && bin=$new
        rm -f "$work/$b.kbx"
        (cd "$work" && SOUND="$repo/examples" timeout 20 "$bin" "$source" "$b.kbx" "$@" <"$answers" >"$b.con" 2>/dev/null
            echo "exit $?" >>"$b.con")
    done
    runs=$((runs + 1))
    if ! cmp -s "$work/old.con" "$work/new.con"; then
        echo "console differs: $name"
        differences=$((differences + 1))
    elif [ -s "$work/old.kbx" ] && ! cmp -s "$work/old.kbx" "$work/new.kbx"; then
        echo "target differs: $name"
        differences=$((differences + 1))
    fi
}

for f in smf1_16 smf1_1000 smf0; do
    one "$f" "$f.mid" "$work/answers.txt"
    one "$f /C:100" "$f.mid" "$work/answers.txt" /C:100
    one "$f /C:2000 /T:90" "$f.mid" "$work/answers.txt" /C:2000 /T:90
done
for sw in "" "/P" "/C:1" "/T:0" "/C:65535 /T:1"; do
    # shellcheck disable=SC2086
    one "example $sw" "$repo/examples/song.mid" "$repo/examples/answers.txt" $sw
done
if [ -n "$extra" ]; then
    printf 'piano\nbass\ndrums\npiano\nbass\n' >"$work/some-answers.txt"
    for f in "$extra"/*; do
        [ -f "$f" ] || continue
        cp "$f" "$work/in.mid"
        one "$(basename "$f")" in.mid "$work/some-answers.txt"
    done
fi
echo "$runs runs, $differences differences"
[ "$differences" -eq 0 ]
