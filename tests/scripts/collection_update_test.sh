#!/usr/bin/env bash
# The collection's -u and --dry-run through the built binary, and how many
# processes it starts. -u: a target whose time equals its source's is not
# up to date (as after cp -p); up-to-date files are neither read nor asked
# about at a terminal; a source changed while its job runs is converted
# again by the next -u; a MIDI file at a target's name fails as in the run
# (error 21), another file that is no KBX file is converted. --dry-run: the
# exact plan of a file that needs an answer and one that is ready (exit 1,
# nothing made), and the targets the run refuses (a MIDI file, the map, an
# instrument file, a plain file where a folder must go) failing in the plan.
# -j 3000 on one file or three: never more workers or jobs than files.
#
# usage: collection_update_test.sh PATH-TO-PELKON
scripts_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
set -uo pipefail

binary=$(realpath "${1:?usage: $0 PATH-TO-PELKON}")
# shellcheck source=checks.sh
. "$scripts_dir/checks.sh"
need "" python3
make_work pelkon-update
export PYTHONDONTWRITEBYTECODE=1
cd "$work" || exit 1

PYTHONPATH="$scripts_dir" python3 - "$binary" <<'PYEOF'
import os, pty, select, shutil, subprocess, sys, time
from smf import ev, meta, write_format0

binary = sys.argv[1]
from checks import check, failures

def run(args, **kw):
    return subprocess.run([binary] + args, capture_output=True, stdin=subprocess.DEVNULL, timeout=120, **kw)

def song(program, notes=1):
    t = ev(0xC0, program)
    for n in range(notes):
        t += ev(0x90, 60 + n % 12, 100) + ev(0x80, 60 + n % 12, 0, delta=96)
    return t + meta(0x2F, b"")

def fresh(folder):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)

# Every process below `pid` (jobs run in processes of a few starters).
def descendants(pid):
    found, todo = [], [str(pid)]
    while todo:
        parent = todo.pop()
        try:
            children = open("/proc/%s/task/%s/children" % (parent, parent)).read().split()
        except OSError:
            children = []
        found += children
        todo += children
    return found

def kinds(result):
    return [tuple(l.split("\t")[:2]) for l in result.stdout.decode().splitlines()[:-1]]

os.makedirs("midi")
for n in range(5):
    write_format0("midi/s%d.mid" % n, song(25, n + 1))
with open("PIANO.TVQ", "wb") as f:
    f.write(bytes(36) + bytes(range(16)))
with open("piano.map", "w") as f:
    f.write("25 piano\n")
past = time.time() - 3600
for path in ["midi/" + n for n in os.listdir("midi")]:
    os.utime(path, (past, past))
os.utime("piano.map", (past - 60, past - 60))  # older than every source
os.utime("PIANO.TVQ", (past - 60, past - 60))  # and the instrument file

# --- -u: a target no newer than its source is converted -----------------------
fresh("out")
r = run(["--instruments", "piano.map", "-t", "out", "midi"])
check(r.returncode == 0, "the first run: %d %s" % (r.returncode, r.stderr.decode()))
r = run(["-u", "--instruments", "piano.map", "-t", "out", "midi"])
check(kinds(r) == [("skipped", "midi/s%d.mid" % n) for n in range(5)], "-u after the run: %s" % kinds(r))
source_time = os.stat("midi/s2.mid").st_mtime_ns
os.utime("out/s2.kbx", ns=(source_time, source_time))  # cp -p, or whole seconds
r = run(["-u", "--instruments", "piano.map", "-t", "out", "midi"])
check(("converted", "midi/s2.mid") in kinds(r) and ("skipped", "midi/s1.mid") in kinds(r),
      "-u with a target as old as its source: %s" % kinds(r))

# --- -u: a target made at another clock rate, or older than an instrument file ------
def all_are(result, kind):
    return len(kinds(result)) == 5 and all(k[0] == kind for k in kinds(result))
r = run(["-u", "--instruments", "piano.map", "-t", "out", "midi", "/C:100"])
check(all_are(r, "converted"), "-u at another clock rate than the targets': %s" % kinds(r))
r = run(["-u", "--instruments", "piano.map", "-t", "out", "midi", "/C:100"])
check(all_are(r, "skipped"), "-u at the targets' clock rate: %s" % kinds(r))
os.utime("PIANO.TVQ")  # the instrument file changed after the targets were made
r = run(["-u", "--instruments", "piano.map", "-t", "out", "midi", "/C:100"])
check(all_are(r, "converted"), "-u with an instrument file newer than the targets: %s" % kinds(r))
os.utime("PIANO.TVQ", (past, past))
r = run(["--instruments", "piano.map", "-t", "out", "midi"])  # back to the default clock
check(r.returncode == 0, "a run at the default clock: %d %s" % (r.returncode, r.stderr.decode()))

# --- -u: up-to-date files are not asked about, nor read ---------------------------
# Without the map each file needs program 25: a survey of them would ask at
# the terminal.
master, slave = pty.openpty()
p = subprocess.Popen([binary, "-u", "-t", "out", "midi"], stdin=slave, stdout=subprocess.PIPE, stderr=slave)
os.close(slave)
said = b""
deadline = time.time() + 20
while time.time() < deadline and p.poll() is None:
    ready, _, _ = select.select([master], [], [], 0.05)
    if ready:
        try:
            said += os.read(master, 4096)
        except OSError:
            break
    if b"Enter instrument name" in said:
        break
if p.poll() is None:
    p.kill()
out = p.communicate()[0].decode()
os.close(master)
check(b"Enter instrument name" not in said and b"used by" not in said, "-u asked at the terminal: %r" % said)
check(out.splitlines() == ["skipped\tmidi/s%d.mid\tout/s%d.kbx\tup to date" % (n, n) for n in range(5)] +
      ["0 converted, 0 failed, 5 skipped, 0 with warnings"], "-u at a terminal: %r" % out)
check(p.returncode == 0, "-u at a terminal: exit status %s" % p.returncode)

# --- -u: what is at a target's name must be a KBX file -----------------------------
shutil.copy("midi/s0.mid", "out/s3.kbx")  # a MIDI file, newer than its source
with open("out/s4.kbx", "wb") as f:
    f.write(b"not a KBX file\n")
r = run(["-u", "--instruments", "piano.map", "-t", "out", "midi"])
lines = r.stdout.decode().splitlines()
check("failed\tmidi/s3.mid\tout/s3.kbx\tthe target out/s3.kbx is a Standard MIDI File, kept as it is (are the names swapped?) (error 21)" in lines,
      "-u with a MIDI file at a target's name: %s" % lines)
check(open("out/s3.kbx", "rb").read() == open("midi/s0.mid", "rb").read(),
      "the MIDI file at a target's name was changed")
check(any(l.startswith("converted\tmidi/s4.mid\t") for l in lines), "-u with a file that is no KBX file: %s" % lines)
check(r.returncode == 1, "-u with a MIDI file at a target's name: exit status %d" % r.returncode)

# --- -u: a source changed while its job runs is converted again -----------------------
os.makedirs("big")
body = ev(0xC0, 25) + ev(0x90, 60, 64) + bytes([0x01, 0x3C, 0x40]) * 10_000_000 + meta(0x2F, b"")
write_format0("big/long.mid", body)
os.utime("big/long.mid", (past, past))
fresh("big-out")
out_dir = os.path.realpath("big-out") + "/"
p = subprocess.Popen([binary, "-j", "1", "--instruments", "piano.map", "-t", "big-out", "big"], stdout=subprocess.PIPE,
                     stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
touched = False
deadline = time.time() + 30
while time.time() < deadline and p.poll() is None and not touched:
    for child in descendants(p.pid):
        try:
            links = [os.readlink("/proc/%s/fd/%s" % (child, fd)) for fd in os.listdir("/proc/%s/fd" % child)]
        except OSError:
            continue
        if any(out_dir in link for link in links):  # the job, its new file open
            os.utime("big/long.mid")  # the source changes now
            touched = not os.path.exists("big-out/long.kbx")
            break
    time.sleep(0.002)
p.communicate()
check(touched, "the job was not met before its target was named")
if touched:
    r = run(["-u", "--instruments", "piano.map", "-t", "big-out", "big"])
    check(kinds(r) == [("converted", "big/long.mid")], "-u after a source changed during its job: %s" % kinds(r))
    r = run(["-u", "--instruments", "piano.map", "-t", "big-out", "big"])
    check(kinds(r) == [("skipped", "big/long.mid")], "-u once more: %s" % kinds(r))

# --- --dry-run: the plan ---------------------------------------------------------------
os.makedirs("plan")
write_format0("plan/a.mid", song(7))   # the map leaves program 7 open
write_format0("plan/b.mid", song(25))  # ready
fresh("plan-out")
r = run(["-n", "--instruments", "piano.map", "-t", "plan-out", "plan"])
piano = os.path.realpath("PIANO.TVQ")
check(r.stdout.decode() == ("==> plan/a.mid -> plan-out/a.kbx\n"
                            "track 0 channel 00 program 07 (Clavinet): 1 program change, ?, asked\n"
                            "1 output channel, duration 0.500 s\n"
                            "==> plan/b.mid -> plan-out/b.kbx\n"
                            "track 0 channel 00 program 25 (Acoustic Guitar (steel)): 1 program change, piano, %s\n"
                            "1 output channel, duration 0.500 s\n"
                            "Instrument files needed:\n"
                            "  %s\n"
                            "2 files: 1 would convert, 1 would fail; no answer for program 7 (1 file)\n" % (piano, piano)),
      "the plan:\n%s" % r.stdout.decode())
check(r.returncode == 1, "the plan with a file that needs an answer: exit status %d" % r.returncode)
check(os.listdir("plan-out") == [], "the plan made %s" % os.listdir("plan-out"))
os.remove("plan/a.mid")
r = run(["-n", "--instruments", "piano.map", "-t", "plan-out", "plan"])
check(r.returncode == 0, "the plan of a ready file: exit status %d" % r.returncode)

# --- --dry-run: what the run refuses, the plan refuses ------------------------------------
os.makedirs("refused/sub")
for name in ("inst.mid", "midi.mid", "map.mid", "ok.mid", "sub/deep.mid"):
    write_format0("refused/" + name, song(25))
fresh("refused-out")
shutil.copy("refused/ok.mid", "refused-out/midi.kbx")  # a MIDI file at a target's name
shutil.copy("piano.map", "refused-out/map.kbx")
os.link("PIANO.TVQ", "refused-out/inst.kbx")  # the instrument file the map names
with open("refused-out/sub", "w") as f:  # a plain file where a folder must go
    f.write("a file\n")
before = {n: open("refused-out/" + n, "rb").read() for n in os.listdir("refused-out")}
plan = run(["-n", "--instruments", "refused-out/map.kbx", "-t", "refused-out", "refused"])
real = run(["--instruments", "refused-out/map.kbx", "-t", "refused-out", "refused"])
check(plan.returncode == 1 and real.returncode == 1, "refusals: exit statuses %d (plan) %d (run)" % (plan.returncode, real.returncode))
plan_text = plan.stdout.decode()
blocks = {}  # each file's lines in the plan, by its heading
for block in plan_text.split("==> ")[1:]:
    head, _, rest = block.partition("\n")
    blocks[head] = rest.split("Instrument files needed:")[0].splitlines()
for line in real.stdout.decode().splitlines():
    if line.startswith("failed\t"):
        _, source, target, why = line.split("\t")
        lines = blocks.get("%s -> %s" % (source, target), [])
        check(lines[-1:] == [why], "the plan does not refuse %s with %r: %r" % (source, why, lines))
refused = [l.split("\t")[1] for l in real.stdout.decode().splitlines() if l.startswith("failed\t")]
check(sorted(refused) == ["refused/inst.mid", "refused/map.mid", "refused/midi.mid", "refused/sub/deep.mid"],
      "the run refused %s" % refused)
check("==> refused/ok.mid -> refused-out/ok.kbx\ntrack 0" in plan_text, "the plan of a good file: %r" % plan_text)
for line in plan.stderr.decode().splitlines():
    check(line in real.stderr.decode().splitlines(), "the plan says %r, the run does not" % line)

# --- -j 3000: no more processes than files -------------------------------------------------
def most_children(args):
    p = subprocess.Popen([binary] + args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    most = 0
    while p.poll() is None:
        most = max(most, len(descendants(p.pid)))
        time.sleep(0.001)
    return most, p.returncode
for files in (1, 3):
    fresh("many"); fresh("many-out")
    for n in range(files):
        shutil.copy("big/long.mid", "many/f%d.mid" % n)
    most, status = most_children(["-j", "3000", "--instruments", "piano.map", "-t", "many-out", "many"])
    # a survey worker for each file, then a job and its starter
    check(status == 0 and 0 < most <= 2 * files, "-j 3000 on %d files: %d processes at once, exit %s" % (files, most, status))

if failures:
    sys.exit("%d failed" % len(failures))
print("collection_update_test: all checks passed")
PYEOF
