#!/usr/bin/env bash
# The collection's worker processes through the built binary: never more
# than -j at once; a stop of the collection alone ends its jobs, and a
# collection killed outright leaves no job to name a target; a SIGHUP that
# nohup ignores stays ignored; a job that warned and then crashed says so;
# a FIFO, a link to /dev/zero and a link to /dev/stdout at a target's name;
# folders made for files that all fail are taken away again, in any order
# the jobs end; under tight memory limits every target is old or new, each
# result line says which, and the summary is always printed.
#
# usage: collection_workers_test.sh PATH-TO-PELKON
scripts_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
set -uo pipefail

binary=$(realpath "${1:?usage: $0 PATH-TO-PELKON}")
# shellcheck source=checks.sh
. "$scripts_dir/checks.sh"
need "" python3
make_work pelkon-workers
export PYTHONDONTWRITEBYTECODE=1
cd "$work" || exit 1
shim=$(dirname "$binary")/../tests/libpelkon_fs_shim.so
[ -e "$shim" ] || shim=""

PYTHONPATH="$scripts_dir" python3 - "$binary" "$shim" <<'PYEOF'
import os, re, shutil, signal, struct, subprocess, sys, threading, time
from smf import ev, meta

binary, shim = sys.argv[1], sys.argv[2]
asan = b"__asan_init" in open(binary, "rb").read()
from checks import check, failures

def run(args, timeout=60, **kw):
    try:
        return subprocess.run([binary] + args, capture_output=True, stdin=subprocess.DEVNULL, timeout=timeout, **kw)
    except subprocess.TimeoutExpired as e:
        check(False, "timed out: %s" % args)
        return subprocess.CompletedProcess(args, -1, e.stdout or b"", e.stderr or b"")

def put(path, data):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)

def format0(track):
    return b"MThd" + struct.pack(">IHHH", 6, 0, 1, 96) + b"MTrk" + struct.pack(">I", len(track)) + track

# A song of quarter notes; `cut`: the file ends 100 bytes before its track
# chunk says it does (converted, with a warning).
def song(notes=1, cut=False):
    t = ev(0xC0, 5) + b"".join(ev(0x90, 60, 100) + ev(0x80, 60, 0, delta=96) for _ in range(notes))
    if not cut:
        return format0(t + meta(0x2F, b""))
    return b"MThd" + struct.pack(">IHHH", 6, 0, 1, 96) + b"MTrk" + struct.pack(">I", len(t) + 100) + t

# A source whose conversion takes a while: 18 MB of music.
def big():
    return format0(ev(0xC0, 5) + ev(0x90, 60, 64) + bytes([0x00, 0x3C, 0x40]) * 6_000_000 + meta(0x2F, b""))

def children(pid):
    try:
        return [int(c) for c in open("/proc/%d/task/%d/children" % (pid, pid)).read().split()]
    except OSError:
        return []

# Every process below `pid`, and those of them two levels down (the jobs,
# started by the collection's starters).
def descendants(pid):
    found, level = [], children(pid)
    while level:
        found += level
        level = [c for p in level for c in children(p)]
    return found

def grandchildren(pid):
    return [c for p in children(pid) for c in children(p)]

def alive(pid):
    try:
        os.kill(pid, 0)
        return open("/proc/%d/stat" % pid).read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False

# The collection's job that has a file open in `folder` (not a survey worker).
def job_in(pid, folder, deadline=20):
    folder = os.path.realpath(folder) + "/"
    end = time.time() + deadline
    while time.time() < end:
        for child in descendants(pid):
            try:
                links = [os.readlink("/proc/%d/fd/%s" % (child, fd)) for fd in os.listdir("/proc/%d/fd" % child)]
            except OSError:
                continue
            if any(folder in link for link in links):
                return child
        time.sleep(0.002)
    return None

def stray(folder):
    return [n for root, _, names in os.walk(folder) for n in names if n.startswith((".pelkon-", "pelkon-"))]

put("bank/GM005.TVQ", bytes(52))
put("gm.map", b"*   GM###\n")
os.environ["SOUND"] = os.path.abspath("bank")
gm = ["--instruments", "gm.map"]
put("one/song.mid", song(4))
reference = run(gm + ["one/song.mid", "reference.kbx"])
check(reference.returncode == 0, "the reference conversion: %r" % reference)
ref_bytes = open("reference.kbx", "rb").read()
ref_line = "converted\tone/song.mid\t%s\tinstruments=GM005\tchannels=1\tduration=2.000s"

# --- -j N: never more than N jobs at once ------------------------------------------
for n in range(16):
    put("many/s%02d.mid" % n, format0(ev(0xC0, 5) + ev(0x90, 60, 64) + bytes([0x00, 0x3C, 0x40]) * 300_000 + meta(0x2F, b"")))
os.makedirs("many_out")
p = subprocess.Popen([binary, "-j", "2"] + gm + ["-t", "many_out", "many"], stdout=subprocess.PIPE,
                     stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
most = 0
while p.poll() is None:
    most = max(most, len(grandchildren(p.pid)))
out, err = p.communicate()
check(p.returncode == 0 and out.decode().endswith("16 converted, 0 failed, 0 skipped, 0 with warnings\n"), "-j 2: %r %r" % (out[-80:], err))
check(most == 2, "-j 2: %d jobs at once at the most" % most)

# --- a stop of the collection alone ends its jobs -----------------------------------
put("big/a.mid", big())
os.makedirs("big_out")
p = subprocess.Popen([binary, "-j", "1"] + gm + ["-t", "big_out", "big"], stdout=subprocess.PIPE,
                     stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
job = job_in(p.pid, "big_out")
check(job is not None, "SIGTERM: the job was not met")
sent = time.time()
p.send_signal(signal.SIGTERM)  # to the collection alone, not its process group
try:
    out, err = p.communicate(timeout=10)
except subprocess.TimeoutExpired:
    p.kill()
    out, err = p.communicate()
took = time.time() - sent
check(p.returncode == -signal.SIGTERM, "SIGTERM: ended by %d" % p.returncode)
check(took < 2.0, "SIGTERM: the collection took %.2f s to end" % took)
check(os.listdir("big_out") == [] and not stray("."), "SIGTERM: left %s" % os.listdir("big_out"))
check(job is None or not alive(job), "SIGTERM: the job lives on")
check(out.decode() == "0 converted, 0 failed, 0 skipped, 0 with warnings, 1 not converted (stopped by SIGTERM)\n", "SIGTERM: %r" % out)

# --- a collection killed outright: no job goes on to name its target ----------------
for attempt in range(2):
    shutil.rmtree("big_out")
    os.makedirs("big_out")
    env = dict(os.environ)
    if shim and attempt == 1:
        # Named stand-ins, the naming held back: the kill comes while it waits.
        env.update(LD_PRELOAD=shim, PELKON_SHIM_NO_TMPFILE="1", PELKON_SHIM_RENAME_WAIT_MS="1500",
                   PELKON_SHIM_MARK=os.path.abspath("mark"))
    p = subprocess.Popen([binary, "-j", "1"] + gm + ["-t", "big_out", "big"], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, env=env)
    job = job_in(p.pid, "big_out")
    if attempt == 1:
        end = time.time() + 20
        while not os.path.exists("mark") and time.time() < end:
            time.sleep(0.002)
    p.kill()
    p.communicate()
    end = time.time() + 5
    while job is not None and alive(job) and time.time() < end:
        time.sleep(0.01)
    check(job is not None and not alive(job), "SIGKILL %d: the job lives on" % attempt)
    time.sleep(2 if attempt == 1 else 0.2)  # the naming would have come by now
    left = [n for n in os.listdir("big_out") if not n.startswith(".pelkon-")]
    check(left == [], "SIGKILL %d: a target was named after the collection died: %s" % (attempt, left))
    if os.path.exists("mark"):
        os.remove("mark")

# --- nohup: a SIGHUP ignored at the start stays ignored, in every job --------------
os.makedirs("hup_out")
def ignore_hup():
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
p = subprocess.Popen([binary, "-j", "2"] + gm + ["-t", "hup_out", "many"], stdout=subprocess.PIPE,
                     stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, preexec_fn=ignore_hup, start_new_session=True)
check(job_in(p.pid, "hup_out") is not None, "nohup: no job met")
os.killpg(p.pid, signal.SIGHUP)
out, err = p.communicate()
check(p.returncode == 0 and out.decode().endswith("16 converted, 0 failed, 0 skipped, 0 with warnings\n"),
      "nohup: SIGHUP to the group: %d %r %r" % (p.returncode, out[-80:], err))

# --- a job that warned and then crashed ---------------------------------------------
# (Under AddressSanitizer a fault is the sanitizer's to report.)
if shim and not asan:
    put("cut/a.mid", song(200, cut=True))
    os.makedirs("cut_out")
    env = dict(os.environ, LD_PRELOAD=shim, PELKON_SHIM_NO_TMPFILE="1", PELKON_SHIM_RENAME_WAIT_MS="3000",
               PELKON_SHIM_MARK=os.path.abspath("mark"))
    p = subprocess.Popen([binary] + gm + ["-t", "cut_out", "cut"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         stdin=subprocess.DEVNULL, env=env)
    end = time.time() + 20
    while not os.path.exists("mark") and time.time() < end:
        time.sleep(0.002)
    jobs = grandchildren(p.pid)  # its stand-in is closed by now: the one job
    check(len(jobs) == 1, "warned, crashed: jobs %s" % jobs)
    for job in jobs:
        os.kill(job, signal.SIGSEGV)
    out, err = p.communicate()
    check(out.decode().splitlines() == ["failed\tcut/a.mid\tcut_out/a.kbx\tended by signal 11 (Segmentation fault)",
                                        "0 converted, 1 failed, 0 skipped, 0 with warnings"], "warned, crashed: %r" % out)
    lines = err.decode().splitlines()
    check(len(lines) == 2 and lines[0].startswith("pelkon: cut/a.mid: the file ends inside track 0") and
          lines[1] == "pelkon: cut/a.mid: ended by signal 11 (Segmentation fault)", "warned, crashed: %r" % err)
    check(os.listdir("cut_out") == [], "warned, crashed: left %s" % os.listdir("cut_out"))
    os.remove("mark")

# --- special files at a target's name -----------------------------------------------
# A FIFO with a reader gets the bytes; a link to /dev/zero takes them; the
# facts come from what was written. A link to /dev/stdout stands for the
# job's own console, not the user's: refused.
os.makedirs("special")
os.mkfifo("special/song.kbx")
got = {}
def read_fifo():
    with open("special/song.kbx", "rb") as f:
        got["bytes"] = f.read()
reader = threading.Thread(target=read_fifo)
reader.start()
r = run(gm + ["-t", "special", "one"], timeout=20)
reader.join(5)
check(r.stdout.decode().splitlines()[:1] == [ref_line % "special/song.kbx"], "FIFO target: %r %r" % (r.stdout, r.stderr))
check(got.get("bytes") == ref_bytes, "FIFO target: the reader got %d bytes" % len(got.get("bytes", b"")))
os.remove("special/song.kbx")
os.symlink("/dev/zero", "special/song.kbx")
r = run(gm + ["-t", "special", "one"], timeout=20)
check(r.returncode == 0 and r.stdout.decode().splitlines()[:1] == [ref_line % "special/song.kbx"],
      "/dev/zero target: %r %r" % (r.stdout, r.stderr))
os.remove("special/song.kbx")
os.symlink("/dev/stdout", "special/song.kbx")
r = run(gm + ["-t", "special", "one"], timeout=20)
check(r.returncode == 1 and r.stdout.decode().startswith("failed\tone/song.mid\tspecial/song.kbx\tcannot open special/song.kbx: "),
      "/dev/stdout target: %r %r" % (r.stdout, r.stderr))
check(b"cannot open special/song.kbx: " in r.stderr, "/dev/stdout target: %r" % r.stderr)
check(os.path.islink("special/song.kbx"), "/dev/stdout target: the link was replaced")

# --- folders made for files that all fail go again, whatever the order -------------
for d in range(3):
    for n in range(12):
        # Bad in different ways, so that they fail at different moments.
        data = b"MThd" + struct.pack(">IHHH", 6, 0, 1, 96) + b"MTrk" + struct.pack(">I", 1 << 24) + bytes(n * 40_000)
        put("bad/d%d/f%02d.mid" % (d, n), data if n % 3 else b"not MIDI")
put("bad/ok/good.mid", song())
for attempt in range(5):
    shutil.rmtree("bad_out", ignore_errors=True)
    os.makedirs("bad_out")
    r = run(["-j", "8"] + gm + ["-t", "bad_out", "bad"])
    check(r.returncode == 1 and r.stdout.decode().endswith("1 converted, 36 failed, 0 skipped, 0 with warnings\n"),
          "bad folders: %r" % r.stdout[-100:])
    left = sorted(os.path.relpath(os.path.join(root, d), "bad_out") for root, dirs, _ in os.walk("bad_out") for d in dirs)
    check(left == ["ok"], "bad folders, run %d: left %s" % (attempt, left))

# --- tight memory: every target old or new, each line true, the summary always ------
if not asan:
    import resource
    sources = sorted(os.listdir("many"))[:6]
    os.makedirs("mem/m")
    for name in sources:
        shutil.copy("many/" + name, "mem/m/" + name)
    single = run(gm + ["mem/m/" + sources[0], "mem_ref.kbx"])
    new = open("mem_ref.kbx", "rb").read()
    summary = re.compile(r"^(\d+) converted, (\d+) failed, 0 skipped, \d+ with warnings$")
    for kib in range(4000, 12001, 125):
        limit = lambda: resource.setrlimit(resource.RLIMIT_AS, (kib << 10, kib << 10))
        if subprocess.run([binary, "--version"], capture_output=True, preexec_fn=limit).returncode != 0:
            continue  # too little memory for the program to start at all
        shutil.rmtree("mem/k", ignore_errors=True)
        os.makedirs("mem/k")
        for i, name in enumerate(sources):
            put("mem/k/" + name[:-4] + ".kbx", b"KWAZ an old target %d\n" % i)
        r = subprocess.run([binary, "-j", "2"] + gm + ["-t", "mem/k", "mem/m"], capture_output=True,
                           stdin=subprocess.DEVNULL, preexec_fn=limit, timeout=60)
        what = "ulimit -v %d" % kib
        lines = r.stdout.decode("utf-8", "replace").splitlines()
        check(r.returncode in (0, 1), "%s: exit status %d, %r" % (what, r.returncode, r.stderr[-200:]))
        m = summary.match(lines[-1]) if lines else None
        check(m is not None, "%s: no summary: %r %r" % (what, lines[-2:], r.stderr[-200:]))
        said = {}
        for line in lines[:-1]:
            fields = line.split("\t")
            if len(fields) >= 3 and fields[0] in ("converted", "failed"):
                said[fields[2]] = fields[0]
        for i, name in enumerate(sources):
            target = "mem/k/" + name[:-4] + ".kbx"
            data = open(target, "rb").read()
            kind = "converted" if data == new else "failed" if data == b"KWAZ an old target %d\n" % i else "torn"
            if said.get(target) is not None or kind != "failed":
                check(said.get(target) == kind, "%s: %s is %s, its line says %s" % (what, target, kind, said.get(target)))
        check(not stray("mem"), "%s: stray files %s" % (what, stray("mem")))

if failures:
    sys.exit(1)
PYEOF
