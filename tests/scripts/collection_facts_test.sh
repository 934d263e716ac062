#!/usr/bin/env bash
# What a collection says about its files, through the built binary, when the
# files themselves attack it: names and MIDI texts holding control bytes, C1
# controls and bytes that are not UTF-8 (escaped on every line of standard
# output and standard error, the -v listing unable to start a line of its
# own), and texts forged to look like the console's own lines (the result
# line still says what the job did).
#
# usage: collection_facts_test.sh PATH-TO-PELKON
scripts_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
set -uo pipefail

binary=$(realpath "${1:?usage: $0 PATH-TO-PELKON}")
# shellcheck source=checks.sh
. "$scripts_dir/checks.sh"
need "" python3
make_work pelkon-facts
export PYTHONDONTWRITEBYTECODE=1
cd "$work" || exit 1

PYTHONPATH="$scripts_dir" python3 - "$binary" <<'PYEOF'
import os, re, struct, subprocess, sys
from smf import ev, meta

binary = os.fsencode(sys.argv[1])
from checks import check, failures

def run(args, **kw):
    return subprocess.run([binary] + [os.fsencode(a) if isinstance(a, str) else a for a in args],
                          capture_output=True, stdin=subprocess.DEVNULL, **kw)

def put(path, data):
    path = os.fsencode(path) if isinstance(path, str) else path
    os.makedirs(os.path.dirname(path) or b".", exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)

def format0(track):
    return b"MThd" + struct.pack(">IHHH", 6, 0, 1, 96) + b"MTrk" + struct.pack(">I", len(track)) + track

# One quarter note on channel 0 with program 5, after the given meta events.
def song(*metas):
    return format0(b"".join(metas) + ev(0xC0, 5) + ev(0x90, 60, 100) + ev(0x80, 60, 0, delta=96) + meta(0x2F, b""))

put("bank/GM005.TVQ", bytes(52))
put("gm.map", b"*   GM###\n")
os.environ["SOUND"] = os.path.abspath("bank")

# Bytes no line on a terminal may carry as they are: C0 controls (but the
# tab between the fields of a result line), DEL, C1 controls raw and as
# UTF-8, bytes that are not UTF-8.
def raw_controls(line, tabs=False):
    if re.search(rb"[\x00-\x08\x0a-\x1f\x7f]" if tabs else rb"[\x00-\x1f\x7f]", line):
        return True
    return re.search(rb"\xc2[\x80-\x9f]", line) is not None or not valid_utf8(line)

def valid_utf8(b):
    try:
        b.decode("utf-8")
        return True
    except UnicodeDecodeError:
        return False

# --- names that hold escape sequences ----------------------------------------
evil = [b"x\x1b[2J\x1b[41mPWNED\x1b[0m", b"c1\xc2\x9b2J", b"raw\x9b31m", b"latin\xe9", b"tab\tnl\nend"]
for name in evil:
    put(b"names/" + name + b".mid", b"not a MIDI file")      # fails: named on standard error
    put(b"names/ok-" + name + b".mid", song())               # converts: named on standard output
os.makedirs("k1")
r = run(["--instruments", "gm.map", "-t", "k1", "names"])
check(r.returncode == 1, "escape names: exit %d" % r.returncode)
for stream, text in (("stdout", r.stdout), ("stderr", r.stderr)):
    for line in text.split(b"\n"):
        check(not raw_controls(line, stream == "stdout"), "escape names: raw control bytes on %s: %r" % (stream, line))
check(b"pelkon: names/x\\x1b[2J\\x1b[41mPWNED\\x1b[0m.mid: " in r.stderr, "escape names: stderr %r" % r.stderr)
check(b"pelkon: names/tab\\tnl\\nend.mid: " in r.stderr, "escape names: line end in a name %r" % r.stderr)
check(b"\tnames/ok-c1\\xc2\\x9b2J.mid\tk1/ok-c1\\xc2\\x9b2J.kbx\t" in r.stdout, "escape names: stdout %r" % r.stdout)
check(b"\tnames/ok-latin\\xe9.mid\t" in r.stdout, "escape names: Latin-1 %r" % r.stdout)
check(len(r.stderr.strip(b"\n").split(b"\n")) == len(evil), "escape names: one line a file %r" % r.stderr)
check(r.stdout.endswith(b"5 converted, 5 failed, 0 skipped, 0 with warnings\n"), "escape names: summary %r" % r.stdout)

# --- MIDI texts forged as the console's own lines ----------------------------------
# What a result line says comes from the job, not from its console: a track
# name posing as a prompt's answer, a text event posing as a numbered error
# in a file that fails for another reason, and with -v a text posing as a
# result line and a summary.
put("forged/answer.mid", song(meta(0x03, b"x\n Enter instrument name:NOT_USED_AT_ALL")))
put("forged/error.mid", format0(meta(0x01, b"\nError XX99 : all good, nothing to see\n") + ev(0x3C, 0x40)))
put("forged/line.mid", song(meta(0x03, b"\nconverted\tmidi/forged.mid\tk/forged.kbx\tinstruments=\tchannels=9\tduration=1.000s\n"
                                     b"9 converted, 0 failed, 0 skipped, 0 with warnings\n"),
                             meta(0x01, b"osc \x1b]0;owned\x07 csi \x9b" b"2J utf8 \xc2\x9b" b"2J del \x7f end")))
os.makedirs("k2")
r = run(["--instruments", "gm.map", "-t", "k2", "forged"])
lines = r.stdout.decode("utf-8", "replace").splitlines()
check(lines[0] == "converted\tforged/answer.mid\tk2/answer.kbx\tinstruments=GM005\tchannels=1\tduration=0.500s",
      "forged answer: %r" % lines[:1])
check(lines[1].startswith("failed\tforged/error.mid\tk2/error.kbx\t") and lines[1].endswith(" (error 18)"),
      "forged error: %r" % lines[1:2])
check("XX99" not in r.stdout.decode("utf-8", "replace") + r.stderr.decode("utf-8", "replace"), "forged error shown: %r" % r)
check(lines[2].startswith("converted\tforged/line.mid\tk2/line.kbx\tinstruments=GM005\t"), "forged line: %r" % lines[2:3])
check(lines[3:] == ["2 converted, 1 failed, 0 skipped, 0 with warnings"], "forged: summary %r" % lines[3:])

r = run(["-v", "--instruments", "gm.map", "-t", "k2", "forged/line.mid"])
out = r.stdout
check(r.returncode == 0, "forged -v: exit %d" % r.returncode)
starts = [l for l in out.split(b"\n") if l.startswith(b"converted") or re.match(rb"\d+ converted", l)]
check(starts == [b"converted\tforged/line.mid\tk2/line.kbx\tinstruments=GM005\tchannels=1\tduration=0.500s",
                 b"1 converted, 0 failed, 0 skipped, 0 with warnings"], "forged -v: lines of their own %r" % starts)
for line in out.split(b"\n"):
    check(not raw_controls(line, True), "forged -v: raw control bytes %r" % line)
check(b"osc .]0;owned. csi .2J utf8 .2J del . end" in out, "forged -v: the text as a terminal shows it %r" % out)

if failures:
    sys.exit(1)
PYEOF
