#!/usr/bin/env bash
# The collection form through the built binary, on a generated tree: sub-
# folders, every MIDI extension in several letter cases, a folder name with
# blanks, a bad file, a format 2 file, a file cut off inside its track, two
# files of one name in different folders (mirrored), a file named on the
# command line whatever its name, and files that are no MIDI files (left
# alone). Checked: the exact result lines and summary (durations, channels
# and instruments follow from how each file was made), standard error, the
# exit statuses, every target byte for byte what the single-file form makes
# of its source, no stray file; then a true clash, the command-line
# refusals, a MIDI file at a target's name, the target folder inside the
# source, -u after touching a source and the map, and -j N against -j 1 in
# ten runs; a job killed by SIGSEGV, or one out of memory, fails its file
# only.
#
# usage: collection_tree_test.sh PATH-TO-PELKON
scripts_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
set -uo pipefail

binary=$(realpath "${1:?usage: $0 PATH-TO-PELKON}")
# shellcheck source=checks.sh
. "$scripts_dir/checks.sh"
need "" python3
make_work pelkon-tree
export PYTHONDONTWRITEBYTECODE=1
cd "$work" || exit 1

PYTHONPATH="$scripts_dir" python3 - "$binary" <<'PYEOF'
import filecmp, os, shutil, signal, struct, subprocess, sys, time
from smf import ev, meta, var_len, write_format0

binary = sys.argv[1]
from checks import check, failures

def run(args, **kw):
    return subprocess.run([binary] + args, capture_output=True, stdin=subprocess.DEVNULL, **kw)

# --- the tree ---------------------------------------------------------------
# A song of `quarters` quarter notes (division 96, 120 beats per minute:
# half a second each, 32 ticks of the 64 Hz clock) on the given channels,
# each channel with its own program.
def song(channels, quarters, cut=False):
    t = meta(0x51, (500000).to_bytes(3, "big"))
    for ch, program in channels:
        t += ev(0xC0 | ch, program)
    for q in range(quarters):
        for i, (ch, _) in enumerate(channels):
            t += ev(0x90 | ch, 60 + q % 12, 100)
        for i, (ch, _) in enumerate(channels):
            t += ev(0x80 | ch, 60 + q % 12, 0, delta=96 if i == 0 else 0)
    if cut:
        return t + ev(0x90, 64)  # ends inside a note on: the rest is missing
    return t + meta(0x2F, b"")

def put(path, data):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)

def format0(track):
    return b"MThd" + struct.pack(">IHHH", 6, 0, 1, 96) + b"MTrk" + struct.pack(">I", len(track)) + track

# (path below midi/ or the named path, channels with programs, quarters)
good = [
    ("Two.MID", [(0, 1)], 4),
    ("a.mid", [(0, 5), (1, 33)], 6),
    ("jazz/same.mid", [(0, 7)], 3),
    ("rock/same.mid", [(0, 8), (2, 9), (10, 0)], 5),
    ("sub/deeper/four.KAR", [(0, 24)], 2),
    ("sub/five.Smf", [(3, 40)], 7),
    ("sub/three.midi", [(0, 5)], 1),
    ("with blank/six.mid", [(0, 11), (1, 12)], 8),
]
for path, channels, quarters in good:
    put("midi/" + path, format0(song(channels, quarters)))
put("midi/bad.mid", b"this is no MIDI file\n")
put("midi/format2.mid", b"MThd" + struct.pack(">IHHH", 6, 2, 1, 96) + b"MTrk" + struct.pack(">I", 4) + meta(0x2F, b""))
cut_track = song([(0, 3)], 2, cut=True)
put("midi/cut.mid", b"MThd" + struct.pack(">IHHH", 6, 0, 1, 96) + b"MTrk" + struct.pack(">I", len(cut_track) + 40) + cut_track)
put("midi/notes.txt", b"not taken\n")
put("midi/old.kbx", b"KWAZ not taken\n")
put("midi/sub/readme", b"not taken\n")
put("extra/named.data", format0(song([(0, 2)], 3)))  # named on the command line
os.makedirs("bank")
for program in range(128):
    put("bank/GM%03d.TVQ" % program, bytes(36) + bytes((program + 7 * i) & 0xFF for i in range(16)))
put("gm.map", b"*   GM###\n")
os.environ["SOUND"] = os.path.abspath("bank")
os.makedirs("out")

# --- the expected lines -----------------------------------------------------
def converted(source, target, channels, quarters):
    names = []
    for _, program in channels:
        if "GM%03d" % program not in names:
            names.append("GM%03d" % program)
    return "converted\t%s\t%s\tinstruments=%s\tchannels=%d\tduration=%.3fs" % (
        source, target, ",".join(names), len(channels), quarters * 0.5)

def single(source, target):
    return run(["--instruments", "gm.map", source, target])

order = sorted([p for p, _, _ in good] + ["bad.mid", "format2.mid", "cut.mid"])
lines, expected_err = [], []
warned = 0
for path in order:
    source, target = "midi/" + path, "out/" + os.path.splitext(path)[0] + ".kbx"
    alone = single(source, "alone.kbx")
    own = [l for l in alone.stderr.decode().splitlines()]
    named = ["pelkon: %s: %s" % (source, l[len("pelkon: "):] if not l.startswith("pelkon: " + source + ": ") else l[len("pelkon: " + source + ": "):]) for l in own]
    if path in ("bad.mid", "format2.mid"):
        # the result line says it in the words of its standard error line
        check(len(named) == 1, "%s: the single-file run says %r" % (path, own))
        lines.append("failed\t%s\t%s\t%s" % (source, target, named[0][len("pelkon: %s: " % source):]))
        expected_err += named
    elif path == "cut.mid":
        # what is there converts; the job's own words about it are a warning
        line = converted(source, target, [(0, 3)], 2)
        if own:
            line += "\twarnings=%d" % len(own)
            warned += 1
        lines.append(line)
        expected_err += named
    else:
        channels, quarters = next((c, q) for p, c, q in good if p == path)
        lines.append(converted(source, target, channels, quarters))
        check(not own, "%s: the single-file run says %r" % (path, own))
lines.append(converted("extra/named.data", "out/named.kbx", [(0, 2)], 3))
if os.path.exists("alone.kbx"):
    os.remove("alone.kbx")
summary = "%d converted, 2 failed, 0 skipped, %d with warnings" % (len(good) + 2, warned)

# --- the run ----------------------------------------------------------------
before = set()
for root, dirs, files in os.walk("."):
    for f in files:
        before.add(os.path.join(root, f))
r = run(["--instruments", "gm.map", "-t", "out", "midi", "extra/named.data"])
got = r.stdout.decode().splitlines()
check(got == lines + [summary], "result lines:\n%s\nexpected:\n%s" % ("\n".join(got), "\n".join(lines + [summary])))
check(r.returncode == 1, "exit status %d with failures, expected 1" % r.returncode)
check(sorted(r.stderr.decode().splitlines()) == sorted(expected_err),
      "standard error:\n%s\nexpected:\n%s" % (r.stderr.decode(), "\n".join(expected_err)))

# Every target is what the single-file form makes of its source.
for line in lines:
    kind, source, target = line.split("\t")[:3]
    if kind != "converted":
        check(not os.path.exists(target), "%s: a failed file left %s" % (source, target))
        continue
    s = single(source, "alone.kbx")
    check(s.returncode == 0 and filecmp.cmp(target, "alone.kbx", shallow=False),
          "%s: the target differs from the single-file run's" % source)
    os.remove("alone.kbx")
# Nothing but the targets was made, and nothing else changed.
after = set()
for root, dirs, files in os.walk("."):
    for f in files:
        after.add(os.path.join(root, f))
made = sorted(after - before)
wanted = sorted("./" + l.split("\t")[2] for l in lines if l.startswith("converted"))
check(made == wanted, "files made: %s\nexpected: %s" % (made, wanted))
check(before <= after, "files gone: %s" % sorted(before - after))

# Standard output and error one file: each file's lines are those the
# single-file form leaves there (no numbered error said twice), then its
# result line; with -v its console as the single-file form shows it.
def shared(args):
    return subprocess.run([binary] + args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
expected = []
for path, line in zip(order, lines):
    source = "midi/" + path
    alone = shared(["--instruments", "gm.map", source, "alone.kbx"]).stdout.decode()
    said = [l for l in alone.splitlines() if l.startswith("pelkon: ")]
    expected += ["pelkon: %s: %s" % (source, l[len("pelkon: " + source + ": "):] if l.startswith("pelkon: " + source + ": ") else l[len("pelkon: "):]) for l in said]
    expected.append(line)
    if path == "bad.mid":
        bad_alone = alone
if os.path.exists("alone.kbx"):
    os.remove("alone.kbx")
expected.append("%d converted, 2 failed, 0 skipped, %d with warnings" % (len(good) + 1, warned))
r = shared(["--instruments", "gm.map", "-t", "out", "midi"])
got = r.stdout.decode().splitlines()
check(got == expected, "one file for both:\n%s\nexpected:\n%s" % ("\n".join(got), "\n".join(expected)))
r = shared(["-v", "--instruments", "gm.map", "-t", "out", "midi/bad.mid"])
want = "==> midi/bad.mid -> out/bad.kbx <==\n" + bad_alone + lines[order.index("bad.mid")] + "\n"
check(r.stdout.decode() == want + "0 converted, 1 failed, 0 skipped, 0 with warnings\n",
      "-v, one file for both:\n%s\nexpected:\n%s" % (r.stdout.decode(), want))

# -v: each file's console under a heading line, then its result line.
r = run(["-v", "--instruments", "gm.map", "-t", "out", "midi/a.mid"])
alone = single("midi/a.mid", "alone.kbx")
os.remove("alone.kbx")
check(r.stdout.decode() == "==> midi/a.mid -> out/a.kbx <==\n" + alone.stdout.decode() + lines[order.index("a.mid")] +
      "\n1 converted, 0 failed, 0 skipped, 0 with warnings\n", "-v output:\n" + r.stdout.decode())

# --- -j N gives what -j 1 gives -----------------------------------------------
def tree_bytes(top):
    found = {}
    for root, dirs, files in os.walk(top):
        for f in files:
            with open(os.path.join(root, f), "rb") as fh:
                found[os.path.relpath(os.path.join(root, f), top)] = fh.read()
    return found

shutil.rmtree("out"); os.makedirs("out")
one = run(["-j", "1", "--instruments", "gm.map", "-t", "out", "midi", "extra/named.data"])
reference = tree_bytes("out")
for n in range(10):
    shutil.rmtree("out"); os.makedirs("out")
    many = run(["-j", str(2 + n % 7), "--instruments", "gm.map", "-t", "out", "midi", "extra/named.data"])
    check(many.stdout == one.stdout and many.returncode == one.returncode, "run %d: -j output differs from -j 1" % n)
    check(tree_bytes("out") == reference, "run %d: -j targets differ from -j 1" % n)

# --- -u -------------------------------------------------------------------------
def times(path, t):
    os.utime(path, (t, t))

past = time.time() - 3600
for root, dirs, files in os.walk("midi"):
    for f in files:
        times(os.path.join(root, f), past)
times("gm.map", past)
times("extra/named.data", past)
shutil.rmtree("out"); os.makedirs("out")
run(["--instruments", "gm.map", "-t", "out", "midi"])
def update_kinds():
    r = run(["-u", "--instruments", "gm.map", "-t", "out", "midi"])
    return {l.split("\t")[1]: l.split("\t")[0] for l in r.stdout.decode().splitlines()[:-1]}, r
kinds, r = update_kinds()
check(all(kinds[s] == ("failed" if s in ("midi/bad.mid", "midi/format2.mid") else "skipped") for s in kinds),
      "-u on an up-to-date tree: %s" % kinds)
check(r.stdout.decode().splitlines()[-1] == "0 converted, 2 failed, %d skipped, 0 with warnings" % (len(good) + 1),
      "-u summary: " + r.stdout.decode().splitlines()[-1])
check("skipped\tmidi/a.mid\tout/a.kbx\tup to date" in r.stdout.decode().splitlines(), "-u: the skipped line")
times("midi/sub/five.Smf", time.time() + 5)  # a source changed after its target
kinds, _ = update_kinds()
check(kinds["midi/sub/five.Smf"] == "converted" and kinds["midi/a.mid"] == "skipped", "-u after touching a source: %s" % kinds)
times("gm.map", time.time() + 10)  # the map changed after every target
kinds, _ = update_kinds()
check(all(k != "skipped" for k in kinds.values()), "-u after touching the map: %s" % kinds)

# --- a MIDI file at a target's name fails that file only ----------------------------
shutil.copy("midi/a.mid", "out/Two.kbx")
r = run(["--instruments", "gm.map", "-t", "out", "midi"])
out_lines = r.stdout.decode().splitlines()
check("failed\tmidi/Two.MID\tout/Two.kbx\tthe target out/Two.kbx is a Standard MIDI File, kept as it is (are the "
      "names swapped?) (error 21)" in out_lines,
      "MIDI file at the target's name: %s" % out_lines)
check(filecmp.cmp("out/Two.kbx", "midi/a.mid", shallow=False), "the MIDI file at a target's name was changed")
check(any(l.startswith("converted\tmidi/a.mid") for l in out_lines), "the other files still convert")

# --- the target folder inside a source folder -------------------------------------
os.makedirs("midi/kbx")
shutil.copy("midi/a.mid", "midi/kbx/inside.mid")  # in the target folder: never taken
for attempt in range(2):
    r = run(["--instruments", "gm.map", "-t", "midi/kbx", "midi"])
    sources = [l.split("\t")[1] for l in r.stdout.decode().splitlines()[:-1]]
    check(sorted(sources) == sorted("midi/" + p for p in order), "-t inside the source, run %d: %s" % (attempt, sources))
check(not os.path.exists("midi/kbx/kbx") and not os.path.exists("midi/kbx/inside.kbx"), "the target folder was walked")
shutil.rmtree("midi/kbx")

# --- a true clash and the command-line refusals: exit 2, nothing made -----------------
put("clash/x.mid", format0(song([(0, 1)], 1)))
put("clash/x.MIDI", format0(song([(0, 1)], 2)))
os.makedirs("empty")
os.makedirs("rodir")
os.chmod("rodir", 0o555)
refusals = [
    (["-t", "empty", "clash"], "pelkon: clash/x.MIDI and clash/x.mid would both become empty/x.kbx"),
    (["-t", "empty", "midi/jazz/same.mid", "midi/rock/same.mid"],
     "pelkon: midi/jazz/same.mid and midi/rock/same.mid would both become empty/same.kbx"),
    (["-t", "nowhere/deeper", "midi"], "pelkon: target folder nowhere/deeper: No such file or directory"),
    (["-t", "gm.map", "midi"], "pelkon: target folder gm.map: Not a directory"),
    (["-t", "empty", "/P", "midi"], "pelkon: /P cannot be used with -t"),
    (["-t", "empty", "/p", "midi"], "pelkon: /P cannot be used with -t"),
    (["-t", "empty"], "pelkon: no SOURCE given"),
    (["-t", "empty", "-j", "0", "midi"], "pelkon: option '-j' needs a number"),
    (["-t", "empty", "--bogus", "midi"], "pelkon: unrecognized option '--bogus'\nTry 'pelkon --help' for more information.\n"),
    (["-uvj", "0", "-tempty", "midi"], "pelkon: option '-j' needs a number"),
    (["--target=empty", "--ver", "midi"], "pelkon: option '--ver' is ambiguous"),
    (["-t", "empty", "--instruments", "nomap", "midi"], "pelkon: cannot open nomap"),
    (["--target-directory=empty", "/C:0", "midi"], ""),
    (["-t", "empty", "/X", "midi"], ""),
]
if os.geteuid() != 0:
    refusals.append((["-t", "rodir", "midi"], "pelkon: cannot write in the target folder rodir"))
for args, words in refusals:
    r = run(args)
    check(r.returncode == 2, "%s: exit status %d, expected 2" % (args, r.returncode))
    check(words in r.stderr.decode(), "%s: standard error %r lacks %r" % (args, r.stderr.decode(), words))
    check(os.listdir("empty") == [], "%s: made %s" % (args, os.listdir("empty")))
# The same file reached twice is one file.
r = run(["--instruments", "gm.map", "-t", "empty", "midi/a.mid", "midi/jazz/../a.mid"])
check(r.returncode == 0 and len(r.stdout.decode().splitlines()) == 2, "a file named twice: %r" % r.stdout)
# The single-file form is untouched by the collection's options.
r = run(["-u", "midi/a.mid", "x.kbx"])
check(r.returncode == 2 and not os.path.exists("x.kbx"), "-u without -t is refused")

# --- a crash in one job takes no other down ----------------------------------------
# The first file's job (the process with its new file open in crash/out, not a
# survey worker) is killed by SIGSEGV while it converts; the others still convert.
os.makedirs("crash/midi")
put("crash/midi/a_big.mid", format0(ev(0x90, 60, 64) + bytes([0x00, 0x3C, 0x40]) * 6_000_000 + meta(0x2F, b"")))
for n in range(3):
    shutil.copy("midi/a.mid", "crash/midi/small%d.mid" % n)


# One run of the collection, the big file's job killed by SIGSEGV once it is
# met: stopped first, and killed only while it has written less than a
# quarter of its 18 MB of music, far from the naming of its target (on a
# loaded machine the job may be met only as it ends). True when killed.
def crash_run():
    shutil.rmtree("crash/out", ignore_errors=True)
    os.makedirs("crash/out")
    out_dir = os.path.realpath("crash/out") + "/"
    global p
    p = subprocess.Popen([binary, "-j", "1", "--instruments", "gm.map", "-t", "crash/out", "crash/midi"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    deadline = time.time() + 20
    while time.time() < deadline and p.poll() is None:
        # The jobs are the children of the collection's starters.
        children, seen = [], [str(p.pid)]
        while seen:
            pid = seen.pop()
            try:
                below = open("/proc/%s/task/%s/children" % (pid, pid)).read().split()
            except OSError:
                below = []
            children += below
            seen += below
        for child in children:
            try:
                # The job, not a survey worker: its new file is open in crash/out.
                links = [os.readlink("/proc/%s/fd/%s" % (child, fd)) for fd in os.listdir("/proc/%s/fd" % child)]
                if not any(out_dir in link for link in links):
                    continue
                os.kill(int(child), signal.SIGSTOP)
                written = [l for l in open("/proc/%s/io" % child) if l.startswith("wchar:")]
                if not written or int(written[0].split()[1]) > 4_500_000:
                    os.kill(int(child), signal.SIGCONT)
                    return False
                os.kill(int(child), signal.SIGSEGV)
                os.kill(int(child), signal.SIGCONT)
                return True
            except OSError:
                pass
        time.sleep(0.002)
    return False


killed = False
for attempt in range(5):
    killed = crash_run()
    if killed:
        break
    p.communicate()
out, err = p.communicate()
lines = out.decode().splitlines()
check(killed, "the big file's job was not met")
if killed:
    check(p.returncode == 1, "crash: exit status %d" % p.returncode)
    check(lines[0].startswith("failed\tcrash/midi/a_big.mid\tcrash/out/a_big.kbx\t"), "crash: %s" % lines[:1])
    check(all(l.startswith("converted\tcrash/midi/small") for l in lines[1:4]) and
          lines[4] == "3 converted, 1 failed, 0 skipped, 0 with warnings", "crash: the others: %s" % lines)
    check(not os.path.exists("crash/out/a_big.kbx"), "crash: the crashed job left a target")
    check("pelkon: crash/midi/a_big.mid: " in err.decode(), "crash: standard error %r" % err)

# --- a memory failure in one job takes no other down ------------------------------
# Under an address-space limit a 1 GiB source cannot be held: its job fails
# with error 3, the others convert. (Not under AddressSanitizer, which
# needs the address space for itself.)
if b"__asan_init" not in open(binary, "rb").read():
    import resource
    os.makedirs("memory/midi"); os.makedirs("memory/out")
    with open("memory/midi/huge.mid", "wb") as f:
        f.write(format0(song([(0, 1)], 1)))
        f.truncate(1 << 30)
    shutil.copy("midi/a.mid", "memory/midi/small.mid")
    limit = lambda: resource.setrlimit(resource.RLIMIT_AS, (512 << 20, 512 << 20))
    r = subprocess.run([binary, "--instruments", "gm.map", "-t", "memory/out", "memory/midi"], capture_output=True,
                       stdin=subprocess.DEVNULL, preexec_fn=limit)
    check(r.stdout.decode().splitlines() == [
        "failed\tmemory/midi/huge.mid\tmemory/out/huge.kbx\tnot enough memory (Source buffer) (error 3)",
        converted("memory/midi/small.mid", "memory/out/small.kbx", [(0, 5), (1, 33)], 6),
        "1 converted, 1 failed, 0 skipped, 0 with warnings"], "memory: %s" % r.stdout.decode())
    check(r.returncode == 1, "memory: exit status %d" % r.returncode)
    os.remove("memory/midi/huge.mid")

# --- a folder is made for a target, and taken away again when its file fails ---
os.makedirs("lone/midi/deep/er"); os.makedirs("lone/midi/kept"); os.makedirs("lone/out")
put("lone/midi/deep/er/bad.mid", b"no MIDI file\n")
put("lone/midi/kept/bad.mid", b"no MIDI file\n")
shutil.copy("midi/Two.MID", "lone/midi/kept/good.mid")
r = run(["--instruments", "gm.map", "-t", "lone/out", "lone/midi"])
left = sorted(os.path.join(root, d) for root, dirs, _ in os.walk("lone/out") for d in dirs)
check(r.returncode == 1 and left == ["lone/out/kept"], "folders left by failed files: %s" % left)

# --- a stop: a target in place is on a result line, whenever the signal comes ---
# A job can have its target in place when the stop reaches it; then it
# converted, and says so. Stops at several moments of the run.
import signal
os.makedirs("stop/midi")
for n in range(3000):
    shutil.copy("midi/Two.MID", "stop/midi/f%04d.mid" % n)
for attempt in range(16):
    shutil.rmtree("stop/out", ignore_errors=True)
    os.makedirs("stop/out")
    p = subprocess.Popen([binary, "--instruments", "gm.map", "-t", "stop/out", "stop/midi"], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    time.sleep(0.3 + 0.07 * (attempt % 6))
    p.send_signal(signal.SIGTERM)
    out, _ = p.communicate()
    reported = sorted(l.split("\t")[2] for l in out.decode().splitlines() if l.startswith("converted"))
    made = sorted(os.path.join("stop/out", f) for f in os.listdir("stop/out"))
    if p.returncode != -signal.SIGTERM or reported != made:
        check(False, "a stop: exit %d, %d targets made, %d reported: %s" % (
            p.returncode, len(made), len(reported), sorted(set(made) ^ set(reported))[:3]))
        break
shutil.rmtree("stop")

# --- few descriptors: fewer jobs at once, and the run still ends ---------------
# With -j far above what 40 descriptors allow, starting a job fails for want
# of a pipe until one ends; the run goes on with what it has.
import resource
os.makedirs("fds/midi")
for n in range(300):
    shutil.copy("midi/Two.MID", "fds/midi/f%03d.mid" % n)
few = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (40, 40))
for attempt in range(4):
    shutil.rmtree("fds/out", ignore_errors=True)
    os.makedirs("fds/out")
    try:
        r = subprocess.run([binary, "-j", "200", "--instruments", "gm.map", "-t", "fds/out", "fds/midi"], capture_output=True,
                           stdin=subprocess.DEVNULL, preexec_fn=few, timeout=30)
    except subprocess.TimeoutExpired:
        check(False, "few descriptors: the run did not end in 30 s")
        break
    check(r.returncode == 0 and r.stdout.decode().endswith("\n300 converted, 0 failed, 0 skipped, 0 with warnings\n"),
          "few descriptors: exit status %d, %r" % (r.returncode, r.stdout.decode()[-200:]))

stray = [os.path.join(root, f) for root, dirs, files in os.walk(".") for f in files + dirs if ".pelkon-" in f or f.startswith("pelkon-")]
check(not stray, "stray files: %s" % stray)
os.chmod("rodir", 0o755)
if failures:
    sys.exit("%d failed" % len(failures))
print("collection_tree_test: all checks passed")
PYEOF
