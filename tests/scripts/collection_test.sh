#!/usr/bin/env bash
# A collection converted without a person: generated MIDI files (the
# benchmark's generator at a small scale and the bundled example), a bank of
# instrument files named after program numbers (GM000.TVQ ... GM127.TVQ)
# found through SOUND, and a map of one default entry. The folder is
# converted with the user guide's xargs -P loop: no prompt may wait for an
# answer. Then each file is converted again with every prompt answered by
# hand (a driver reads each prompt and types the name), and the targets must
# be the same bytes. A file in a subfolder has the name of one above it:
# the loop keeps both.
#
# usage: collection_test.sh PATH-TO-PELKON
scripts_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$scripts_dir/../.." && pwd)
set -uo pipefail

binary=$(realpath "${1:?usage: $0 PATH-TO-PELKON}")
# shellcheck source=checks.sh
. "$scripts_dir/checks.sh"
need "" python3
make_work pelkon-collection

mkdir -p "$work/gen" "$work/example" "$work/midi" "$work/bank" "$work/kbx" "$work/by-hand" "$work/bin"
export PYTHONDONTWRITEBYTECODE=1
python3 "$repo/bench/gen_midi.py" -o "$work/gen" -s 0.003 >/dev/null || { fail "gen_midi.py failed"; exit 1; }
python3 "$repo/examples/make_example.py" "$work/example" || { fail "make_example.py failed"; exit 1; }
cp "$work"/gen/*.mid "$work/midi/"
cp "$work/example/song.mid" "$work/midi/little-round.mid"
mkdir -p "$work/midi/more"
cp "$(ls "$work"/gen/*.mid | head -1)" "$work/midi/more/little-round.mid"
python3 - "$work/bank" <<'EOF'
import os, sys
for program in range(128):
    with open(os.path.join(sys.argv[1], "GM%03d.TVQ" % program), "wb") as f:
        f.write(bytes(36) + bytes((program + 7 * i) & 0xFF for i in range(16)))
EOF
ln -s "$binary" "$work/bin/pelkon"

cd "$work" || exit 1
cat >gm.map <<'EOF'
# every program: the bank's file named after its number
*   GM###
EOF
export SOUND="$work/bank"
export PATH="$work/bin:$PATH"

# The user guide's loop (docs/guide.md), as given there.
find midi -name '*.mid' -print0 |
    xargs -0 -P 4 -n 1 sh -c 't="kbx/${1#midi/}"; t="${t%.*}"; mkdir -p "${t%/*}" &&
        pelkon --instruments gm.map "$1" "$t.kbx" > "$t.log"' sh
xargs_status=$?
[ "$xargs_status" = 0 ] || fail "the xargs loop ended with status $xargs_status"

# By hand: each prompt answered with the name of the program its line shows.
python3 - "$binary" <<'EOF' || fail "answering by hand failed"
import os, re, select, subprocess, sys

binary = sys.argv[1]
prompt = b" Enter instrument name:"
files = sorted(os.path.relpath(os.path.join(root, f), "midi") for root, _, names in os.walk("midi")
               for f in names if f.endswith(".mid"))
total_prompts = 0
mapped_prompts = 0
same = 0
for name in files:
    stem = name[:-4]
    target = os.path.join("by-hand", stem + ".kbx")
    os.makedirs(os.path.dirname(target), exist_ok=True)
    p = subprocess.Popen([binary, os.path.join("midi", name), target],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = b""
    while True:
        ready, _, _ = select.select([p.stdout], [], [], 30)
        if not ready:
            p.kill()
            sys.exit("%s: no output for 30 s" % name)
        chunk = os.read(p.stdout.fileno(), 65536)
        if not chunk:
            break
        out += chunk
        if out.endswith(prompt):
            program = int(re.findall(rb" Change instrument to (\d+) on Channel", out)[-1])
            p.stdin.write(b"GM%03d\n" % program)
            p.stdin.flush()
            total_prompts += 1
    status = p.wait()
    if status != 0:
        sys.exit("%s: exit status %d when answered by hand" % (name, status))
    with open(os.path.join("kbx", stem + ".log"), "rb") as f:
        mapped_log = f.read()
    mapped_prompts += mapped_log.count(prompt)
    if mapped_log.count(prompt + b"\n") != 0:
        sys.exit("%s: a prompt of the mapped run got no name" % name)
    # The mapped run shows each name after its prompt, as if typed.
    if re.sub(rb"( Enter instrument name:)GM\d{3}\n", rb"\1\n", mapped_log) != out:
        sys.exit("%s: the mapped run's console differs from the run answered by hand" % name)
    with open(os.path.join("kbx", stem + ".kbx"), "rb") as a, open(target, "rb") as b:
        mapped, typed = a.read(), b.read()
    if len(mapped) <= 37 or mapped != typed:
        sys.exit("%s: the mapped target differs from the one answered by hand" % name)
    same += 1
if total_prompts != mapped_prompts or total_prompts == 0:
    sys.exit("prompts: %d answered by hand, %d by the map" % (total_prompts, mapped_prompts))
print("collection: %d files, %d instrument prompts; with one default entry none waited for an answer, "
      "and all %d targets are the bytes of the runs answered by hand" % (len(files), total_prompts, same))
EOF

ls "$work" "$work/bin" "$work/midi" "$work/kbx" | grep -q "^pelkon-" && fail "a spill file was left"
if [ "$failures" -gt 0 ]; then
    echo "$failures failed" >&2
    exit 1
fi
echo "collection_test: all checks passed"
