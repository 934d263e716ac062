#!/usr/bin/env bash
# The collection form at a terminal, in a tmux pane: the progress line on
# standard error (drawn while the run goes on, gone at its end), and Ctrl-C
# during a run of many files: the summary of what finished is printed, every
# target is its old bytes or the whole new ones, nothing stray is left, and
# the process dies by SIGINT (as the shell sees it: a script stops there).
# And the instrument pass: five files that use two programs the map leaves
# open, each asked once for the whole collection (a typing slip asked
# again), every target the bytes of a single conversion with the answers in
# the map; without a terminal only the files that need them fail.
#
# usage: collection_tmux_test.sh PATH-TO-PELKON
# Without tmux it skips, except in CI (CI set, e.g. CI=true), where it fails.
scripts_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
set -uo pipefail

binary=$(realpath "${1:?usage: $0 PATH-TO-PELKON}")
# shellcheck source=checks.sh
. "$scripts_dir/checks.sh"
# shellcheck source=tmux.sh
. "$scripts_dir/tmux.sh"
need "CI must run the terminal test" tmux python3
tmux_work ctmux
export PYTHONDONTWRITEBYTECODE=1

# 2,000 names of one file of 100,000 notes with an old target each, 40
# names of it for a short run, a bank and a map.
cd "$work" || exit 1
PYTHONPATH="$scripts_dir" python3 - <<'PYEOF'
import os
from smf import write_format0
for d in ("midi", "out", "bank", "few", "fewout"):
    os.makedirs(d)
body = bytes([0x00, 0xC0, 0x05, 0x00, 0x90, 0x3C, 0x40]) + bytes([0x01, 0x3C, 0x40]) * 100000 + bytes([0x00, 0xFF, 0x2F, 0x00])
write_format0("song.mid", body)
for i in range(2000):
    os.link("song.mid", "midi/s%04d.mid" % i)
    with open("out/s%04d.kbx" % i, "wb") as f:
        f.write(b"KWAZ an old target %d\n" % i)
for i in range(40):
    os.link("song.mid", "few/f%02d.mid" % i)
with open("bank/GM005.TVQ", "wb") as f:
    f.write(bytes(52))
with open("gm.map", "w") as f:
    f.write("* GM###\n")
# Runs a command with SIGINT at its default action (the wrapper itself
# ignores it) and writes how the command ended: "exit N" or "signal N".
with open("report.py", "w") as f:
    f.write("""import os, signal, subprocess, sys
signal.signal(signal.SIGINT, signal.SIG_IGN)
out = open(sys.argv[1], "wb")
p = subprocess.Popen(sys.argv[2:], stdout=out, preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
r = p.wait()
open("status.tmp", "w").write("signal %d" % -r if r < 0 else "exit %d" % r)
os.rename("status.tmp", "status")
""")
PYEOF
export SOUND="$work/bank"
"$binary" --instruments gm.map song.mid reference.kbx >/dev/null || fail "the single-file run failed"

printf 'set -g status off\nset -g history-limit 100\n' >"$work/tmux.conf"
screen() { tm capture-pane -p -t main; }
pane_dir=  # below $work
start() {
    servers=$((servers + 1))
    socket="$socket_base-$servers"
    rm -f "$work/status"
    tm -f "$work/tmux.conf" new-session -d -x 80 -y 25 -s main "cd '$work/$pane_dir' && env TERM=xterm $*; exec sleep 600"
}
wait_for_file() {
    for _ in $(seq "${2:-400}"); do
        [ -s "$1" ] && return 0
        sleep 0.05
    done
    return 1
}

# --- the instrument pass: each open program asked once -----------------------
PYTHONPATH="$scripts_dir" python3 - <<'PYEOF'
import os
from smf import programs_track, write_format0
os.makedirs("ask/midi"); os.makedirs("ask/out")
files = {"f1": [(0, 1), (1, 25)], "f2": [(2, 25), (9, 0)], "f3": [(9, 0)], "f4": [(0, 1)], "f5": [(9, 0), (3, 25)]}
for name, programs in files.items():
    write_format0("ask/midi/%s.mid" % name, programs_track(programs))
os.makedirs('ask/ins d"q')
for name, fill in (("GM001.TVQ", 1), ('ins d"q/PIANO.TVQ', 2), ("KIT.TVQ", 3)):
    with open("ask/" + name, "wb") as f:
        f.write(bytes(36) + bytes([fill] * 16))
with open("ask/m.map", "w") as f:
    f.write("1 GM001\n")
PYEOF
pane_dir=ask
start "python3 ../report.py run.out '$binary' --instruments m.map -t out midi"
pane_dir=
wait_for_screen() {
    for _ in $(seq 400); do
        [ "$(screen | grep -cF -- "$1")" -ge "${2:-1}" ] && return 0
        sleep 0.05
    done
    fail "waited in vain for \"$1\"; the pane shows: $(screen)"
}
wait_for_screen "pelkon: program 25 (Acoustic Guitar (steel)), used by 3 files"
wait_for_screen " Enter instrument name:"
tm send-keys -t main pianx Enter
wait_for_screen "Instrument file not found!"
wait_for_screen " Enter instrument name:" 2
tm send-keys -t main -l 'ins d"q/piano'
tm send-keys -t main Enter
wait_for_screen "pelkon: program 0 on Channel 09 (drums), used by 3 files"
tm send-keys -t main kit Enter
wait_for_file "$work/ask/status" || fail "the instrument pass did not end"
[ "$(cat ask/status 2>/dev/null)" = "exit 0" ] || fail "instrument pass: $(cat ask/status 2>/dev/null)"
[ "$(screen | grep -c 'used by')" = 2 ] || fail "not two questions: $(screen)"
# The printed lines read back as the answers typed (a quote, a blank).
expected_answers=$'# the answers given, as lines for the map:\n25 "ins d\\"q/piano"  # Acoustic Guitar (steel)\nch09:0 kit  # drums\n5 converted, 0 failed, 0 skipped, 0 with warnings'
[ "$(tail -n 4 ask/run.out)" = "$expected_answers" ] || fail "the end of the run: $(tail -n 4 ask/run.out)"
[ "$(grep -c $'^converted\tmidi/f[1-5].mid\tout/f[1-5].kbx' ask/run.out)" = 5 ] || fail "result lines: $(cat ask/run.out)"
# Every target is what one conversion makes with the answers in the map.
while read -r line; do fail "$line"; done < <(
    cd ask && { cat m.map; tail -n 3 run.out | head -n 2; } >full.map
    for f in f1 f2 f3 f4 f5; do
        "$binary" --instruments full.map "midi/$f.mid" "$f.kbx" </dev/null >/dev/null || echo "single run of $f failed"
        cmp -s "$f.kbx" "out/$f.kbx" || echo "out/$f.kbx differs from the single conversion"
    done
)
# Without a terminal nothing is asked: the files that need an answer fail,
# each with its missing keys, before anything converts.
(cd ask && rm -rf out2 && mkdir out2 && "$binary" --instruments m.map -t out2 midi </dev/null >run2.out 2>run2.err; echo "$?" >status2)
[ "$(cat ask/status2)" = 1 ] || fail "without a terminal: exit status $(cat ask/status2)"
expected=$'failed\tmidi/f1.mid\tout2/f1.kbx\tthe map has no instrument for program 25 (Acoustic Guitar (steel))
failed\tmidi/f2.mid\tout2/f2.kbx\tthe map has no instrument for programs 25 (Acoustic Guitar (steel)), 0 on channel 09 (drums)
failed\tmidi/f3.mid\tout2/f3.kbx\tthe map has no instrument for program 0 on channel 09 (drums)
converted\tmidi/f4.mid\tout2/f4.kbx\tinstruments=GM001\tchannels=1\tduration=0.250s
failed\tmidi/f5.mid\tout2/f5.kbx\tthe map has no instrument for programs 0 on channel 09 (drums), 25 (Acoustic Guitar (steel))
1 converted, 4 failed, 0 skipped, 0 with warnings'
[ "$(cat ask/run2.out)" = "$expected" ] || fail "without a terminal: $(cat ask/run2.out)"
[ "$(grep -c '^pelkon: midi/f[1235].mid: the map has no instrument for' ask/run2.err)" = 4 ] || fail "stderr: $(cat ask/run2.err)"
[ "$(ls ask/out2)" = f4.kbx ] || fail "without a terminal the targets are: $(ls ask/out2)"

# A '#' answer: the first question answered as a "* gm###" line would, and
# with it every melodic question left whose file is found (programs 1 and
# 25); program 7's name is not found, so it is asked on its own next, and
# the drums' question comes as usual. The answers print as one "*" line.
PYTHONPATH="$scripts_dir" python3 - <<'PYEOF'
import os
from smf import programs_track, write_format0
os.makedirs("hash/midi"); os.makedirs("hash/out")
files = {"h1": [(0, 1), (1, 25)], "h2": [(2, 7), (9, 0)], "h3": [(0, 25)]}
for name, programs in files.items():
    write_format0("hash/midi/%s.mid" % name, programs_track(programs))
for name, fill in (("GM001.TVQ", 1), ("GM025.TVQ", 4), ("PIANO.TVQ", 2), ("KIT.TVQ", 3)):
    with open("hash/" + name, "wb") as f:
        f.write(bytes(36) + bytes([fill] * 16))
PYEOF
pane_dir=hash
start "python3 ../report.py run.out '$binary' -t out midi"
pane_dir=
wait_for_screen "pelkon: program 1 (Bright Acoustic Piano), used by 1 file (question 1 of 4)"
wait_for_screen " Enter instrument name:"
tm send-keys -t main 'gm###' Enter
wait_for_screen "pelkon: program 7 (Clavinet), used by 1 file (question 2 of 4)"
wait_for_screen " Enter instrument name:gm007"
wait_for_screen "Instrument file not found!"
wait_for_screen " Enter instrument name:" 3
tm send-keys -t main piano Enter
wait_for_screen "pelkon: program 0 on Channel 09 (drums), used by 1 file (question 4 of 4)"
tm send-keys -t main kit Enter
wait_for_file "$work/hash/status" || fail "the '#' answer: the run did not end: $(screen)"
[ "$(cat hash/status 2>/dev/null)" = "exit 0" ] || fail "the '#' answer: $(cat hash/status 2>/dev/null)"
[ "$(screen | grep -c 'used by')" = 3 ] || fail "the '#' answer: not three questions: $(screen)"
screen | grep -q "question 3 of 4" && fail "the '#' answer: program 25 was asked: $(screen)"
[ "$(screen | grep -c 'Instrument file not found!')" = 1 ] || fail "the '#' answer reached beyond program 7: $(screen)"
expected_answers=$'# the answers given, as lines for the map:\n* gm###\n7 piano  # Clavinet\nch09:0 kit  # drums\n3 converted, 0 failed, 0 skipped, 0 with warnings'
[ "$(tail -n 5 hash/run.out)" = "$expected_answers" ] || fail "the '#' answer, the end of the run: $(tail -n 5 hash/run.out)"
# Every target is what one conversion makes with those lines as its map.
while read -r line; do fail "$line"; done < <(
    cd hash && tail -n 4 run.out | head -n 3 >full.map
    for f in h1 h2 h3; do
        "$binary" --instruments full.map "midi/$f.mid" "$f.kbx" </dev/null >/dev/null 2>&1 || echo "single run of $f failed"
        cmp -s "$f.kbx" "out/$f.kbx" || echo "out/$f.kbx differs from the single conversion"
    done
)
grep -q $'^converted\tmidi/h1.mid\tout/h1.kbx\tinstruments=GM001,GM025\t' hash/run.out || fail "the '#' answer: $(cat hash/run.out)"
tm kill-server 2>/dev/null

# Ctrl-C at a question: nothing converted, the summary, the death by SIGINT.
rm -rf ask/out3 ask/status && mkdir ask/out3
pane_dir=ask
start "python3 ../report.py run3.out '$binary' --instruments m.map -t out3 midi"
pane_dir=
wait_for_screen "pelkon: program 25 (Acoustic Guitar (steel)), used by 3 files"
wait_for_screen " Enter instrument name:"
tm send-keys -t main C-c
wait_for_file "$work/ask/status" || fail "Ctrl-C at a question did not end the run"
[ "$(cat ask/status 2>/dev/null)" = "signal 2" ] || fail "Ctrl-C at a question: $(cat ask/status 2>/dev/null)"
[[ "$(cat ask/run3.out)" =~ ^0\ converted,\ 0\ failed,\ 0\ skipped,\ 0\ with\ warnings,\ [1-9][0-9]*\ not\ converted\ \(stopped\ by\ SIGINT\)$ ]] ||
    fail "Ctrl-C at a question: $(cat ask/run3.out)"
[ -z "$(ls ask/out3)" ] || fail "Ctrl-C at a question made $(ls ask/out3)"

# Standard error in a file, standard output the pane: the question is asked
# where the person sees it.
rm -rf ask/out4 ask/status && mkdir ask/out4
printf '%s\n' "\"$binary\" --instruments m.map -t out4 midi/f3.mid 2>err4.log" 'echo "exit $?" >status.tmp && mv status.tmp status' >ask/run4.sh
pane_dir=ask
start "sh run4.sh"
pane_dir=
wait_for_screen "pelkon: program 0 on Channel 09 (drums), used by 1 file"
wait_for_screen " Enter instrument name:"
tm send-keys -t main kit Enter
wait_for_file "$work/ask/status" || fail "standard error in a file: the question was not answered: $(screen)"
[ "$(cat ask/status 2>/dev/null)" = "exit 0" ] || fail "standard error in a file: $(cat ask/status 2>/dev/null)"
[ "$(ls ask/out4)" = f3.kbx ] || fail "standard error in a file: the targets are $(ls ask/out4)"
grep -q 'used by' ask/err4.log && fail "standard error in a file: the question went there: $(cat ask/err4.log)"

# --- the progress line: drawn while it runs, erased at the end -----------------
# Standard error is the pane, copied by `script`-less means: pipe-pane logs
# every byte the pane receives.
start "sleep 0.5; python3 report.py few.out '$binary' -j 2 --instruments gm.map -t fewout few"
tm pipe-pane -t main "cat >> '$work/pane.log'"
wait_for_file "$work/status" || fail "the short run did not end"
[ "$(cat "$work/status" 2>/dev/null)" = "exit 0" ] || fail "short run: $(cat "$work/status" 2>/dev/null)"
grep -qaE 'pelkon: [0-9]+/40 files, 0 failed, 0:[0-9]{2} elapsed' pane.log ||
    fail "no progress line was drawn: $(cat -v pane.log | head -c 300)"
screen | grep -q 'files, ' && fail "the progress line was left on the screen"
[ "$(tail -n 1 few.out)" = "40 converted, 0 failed, 0 skipped, 0 with warnings" ] || fail "short run summary: $(tail -n 1 few.out)"
grep -q $'\e' few.out && fail "control sequences reached standard output"

# --- -v: a MIDI text never reaches the terminal as it is ------------------------
# A text event holding an OSC sequence (it would set the window title), an
# 8-bit CSI and a C1 control as UTF-8: the pane gets each control as '.'.
PYTHONPATH="$scripts_dir" python3 - <<'PYEOF'
import os
from smf import ev, meta, write_format0
os.makedirs("vsrc")
os.makedirs("vout")
text = b"osc \x1b]0;owned\x07 csi \x9b" b"2J utf8 \xc2\x9b" b"2J end"
write_format0("vsrc/t.mid", meta(0x01, text) + ev(0xC0, 5) + ev(0x90, 60, 64) + ev(0x80, 60, 0, delta=96) + meta(0x2F, b""))
PYEOF
rm -f pane.log
start "sleep 0.5; '$binary' -v --instruments gm.map -t vout vsrc; echo \"exit \$?\" >status.tmp && mv status.tmp status"
tm pipe-pane -t main "cat >> '$work/pane.log'"
wait_for_file "$work/status" || fail "the -v run did not end"
[ "$(cat "$work/status" 2>/dev/null)" = "exit 0" ] || fail "-v run: $(cat "$work/status" 2>/dev/null)"
# (The C1 control as UTF-8 shows as '.' in a UTF-8 locale, as its first byte
# and '.' in another, where that byte is a printable character.)
LC_ALL=C grep -qaP 'osc \.\]0;owned\. csi \.2J utf8 (\.|\xc2\.)2J end' pane.log || fail "-v: the text as shown: $(cat -v pane.log | head -c 2000)"
LC_ALL=C grep -qaP '\x1b\]|\x9b|\x07' pane.log && fail "-v: a control sequence of the file reached the terminal: $(cat -v pane.log | head -c 2000)"

# --- Ctrl-C --------------------------------------------------------------------
start "python3 report.py run.out '$binary' -j 2 --instruments gm.map -t out midi"
# The progress line is erased and drawn again around each result line: the
# capture that saw it is the one that tells.
seen=
for _ in $(seq 400); do
    if screen | grep -qE 'pelkon: [0-9]{2,}/2000 files'; then
        seen=1
        break
    fi
    sleep 0.05
done
[ -n "$seen" ] || fail "no progress line during the long run: $(screen)"
tm send-keys -t main C-c
wait_for_file "$work/status" || fail "the interrupted run did not end"
[ "$(cat "$work/status" 2>/dev/null)" = "signal 2" ] || fail "the interrupted run ended by $(cat "$work/status" 2>/dev/null), not signal 2"
summary=$(tail -n 1 run.out)
finished=0
if [[ "$summary" =~ ^([0-9]+)\ converted,\ 0\ failed,\ 0\ skipped,\ 0\ with\ warnings,\ ([0-9]+)\ not\ converted\ \(stopped\ by\ SIGINT\)$ ]]; then
    finished=${BASH_REMATCH[1]}
    [ $((finished + BASH_REMATCH[2])) = 2000 ] || fail "summary: $summary does not add up to 2000 files"
else
    fail "summary: $summary"
fi
{ [ "$finished" -gt 0 ] && [ "$finished" -lt 2000 ]; } || fail "$finished files finished: not a run stopped half-way"
[ "$(grep -c '^converted' run.out)" = "$finished" ] || fail "result lines and summary disagree"
screen | grep -q 'files, ' && fail "the progress line was left on the screen after Ctrl-C"
python3 - "$finished" <<'PYEOF' || fail "targets after Ctrl-C"
import os, sys
finished = int(sys.argv[1])
new = open("reference.kbx", "rb").read()
names = sorted(os.listdir("out"))
if names != ["s%04d.kbx" % i for i in range(2000)]:
    sys.exit("out holds other names: %s" % [n for n in names if not n.startswith("s")])
fresh = 0
for i, name in enumerate(names):
    data = open(os.path.join("out", name), "rb").read()
    if data == new:
        fresh += 1
    elif data != b"KWAZ an old target %d\n" % i:
        sys.exit("%s is neither its old bytes nor the new ones" % name)
# A job stopped after its target took its name (and before it could say
# so) leaves that new target: one of each job under way at most.
if not finished <= fresh <= finished + 2:
    sys.exit("%d new targets, %d reported" % (fresh, finished))
PYEOF
stray=$(find "$work" -mindepth 1 \( -name '.pelkon-*' -o -name 'pelkon-*' \) | wc -l)
[ "$stray" = 0 ] || fail "$stray stray files"

# The shell sees the death by the signal: a script stops at the command.
rm -rf out && mkdir out
start "python3 report.py /dev/null bash -c \"'$binary' -j 2 --instruments gm.map -t out midi > shell.out 2>/dev/null; echo went on > after\""
for _ in $(seq 400); do
    [ -s shell.out ] && break
    sleep 0.05
done
sleep 0.2
tm send-keys -t main C-c
wait_for_file "$work/status" || fail "the shell did not end"
[ "$(cat "$work/status" 2>/dev/null)" = "signal 2" ] || fail "the shell ended by $(cat "$work/status" 2>/dev/null), not signal 2"
[ -e after ] && fail "the shell went on after the interrupted run (an exit status, no signal death)"
tail -n 1 shell.out | grep -qE '^[0-9]+ converted, 0 failed, 0 skipped, 0 with warnings, [0-9]+ not converted \(stopped by SIGINT\)$' ||
    fail "no summary in the shell run: $(tail -n 1 shell.out)"

if [ "$failures" -gt 0 ]; then
    echo "$failures failed" >&2
    exit 1
fi
echo "collection_tmux_test: all checks passed"
