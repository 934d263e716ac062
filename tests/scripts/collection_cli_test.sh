#!/usr/bin/env bash
# The collection's command line through the built binary: -t DIR made when
# its parent exists (and only then; a dry run makes nothing), and a run
# stopped by SIGTERM counting the files it never converted, in its summary
# (text and JSON) and on standard error; --exclude for pelkon -t, -n -t
# and kbxdump --sources.
#
# usage: collection_cli_test.sh PATH-TO-PELKON
scripts_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
set -uo pipefail

binary=$(realpath "${1:?usage: $0 PATH-TO-PELKON}")
# shellcheck source=checks.sh
. "$scripts_dir/checks.sh"
need "" python3
make_work pelkon-collection-cli
export PYTHONDONTWRITEBYTECODE=1
cd "$work" || exit 1

PYTHONPATH="$scripts_dir" python3 - "$binary" "$(dirname "$binary")/kbxdump/kbxdump" <<'PYEOF'
import json, os, re, signal, subprocess, sys, time
from smf import ev, meta, write_format0

pelkon, kbxdump = sys.argv[1], sys.argv[2]
from checks import check, failures

def run(args):
    return subprocess.run([pelkon] + args, capture_output=True, stdin=subprocess.DEVNULL)

os.makedirs("midi")
short = ev(0x90, 60, 100) + ev(0x80, 60, 0, delta=96) + meta(0x2F, b"")
write_format0("midi/one.mid", short)

# -t DIR: made when its parent exists, said on standard error.
r = run(["-n", "-t", "new", "midi"])
check(r.returncode == 0 and not os.path.exists("new"), "dry run: %d, made %s" % (r.returncode, os.path.exists("new")))
check(b"pelkon: the target folder new does not exist; the run would make it\n" in r.stderr, "dry run said %r" % r.stderr)
r = run(["-t", "new", "midi"])
check(r.returncode == 0 and os.path.isfile("new/one.kbx"), "made DIR: %d %r" % (r.returncode, r.stderr))
check(r.stderr == b"pelkon: made the target folder new\n", "made DIR said %r" % r.stderr)
r = run(["-t", "new", "midi"])
check(r.returncode == 0 and r.stderr == b"", "DIR there: %r" % r.stderr)
r = run(["-t", "none/deeper", "midi"])
check(r.returncode == 2 and not os.path.exists("none"), "no parent: %d" % r.returncode)
check(r.stderr == b"pelkon: target folder none/deeper: No such file or directory\n", "no parent said %r" % r.stderr)

# --exclude: by base name or by the path below the folder, several.
os.makedirs("tree/live/old")
for name in ("tree/a.mid", "tree/b.mid", "tree/live/a.mid", "tree/live/old/c.mid", "tree/skip.mid"):
    write_format0(name, short)
with open("tree/live/old/bad.mid", "wb") as f:
    f.write(b"MThd")
r = run(["--exclude", "skip.*", "--exclude=live/old/*", "-t", "ex", "tree"])
check(r.returncode == 0 and sorted(os.path.relpath(os.path.join(d, f), "ex") for d, _, fs in os.walk("ex") for f in fs)
      == ["a.kbx", "b.kbx", "live/a.kbx"], "pelkon --exclude: %d %r" % (r.returncode, r.stdout))
r = run(["-n", "--exclude", "a.mid", "-t", "plan", "tree"])
plan = [l for l in r.stdout.decode().splitlines() if l.startswith("==> ")]
check(plan == ["==> tree/b.mid -> plan/b.kbx", "==> tree/live/old/bad.mid -> plan/live/old/bad.kbx",
               "==> tree/live/old/c.mid -> plan/live/old/c.kbx", "==> tree/skip.mid -> plan/skip.kbx"], "plan %r" % plan)
r = subprocess.run([kbxdump, "-q", "--exclude", "skip.*", "--exclude", "live/old/*", "--sources", "tree", "ex"], capture_output=True)
check(r.returncode == 0 and r.stderr == b"", "kbxdump --exclude: %d %r" % (r.returncode, r.stderr))
r = subprocess.run([kbxdump, "-q", "--sources", "tree", "ex"], capture_output=True)
check(r.returncode == 1, "kbxdump without --exclude: %d" % r.returncode)
r = run(["--exclude", "x", "tree/a.mid", "x.kbx"])
check(r.returncode == 2 and b"goes with -t DIR" in r.stderr, "--exclude without -t: %r" % r.stderr)

# --files-from: each name keeps its path below DIR as listed; "-" and -0.
with open("list.txt", "w") as f:
    f.write("tree/live/a.mid\n/%s/tree/b.mid\n\ntree/../tree/a.mid\n" % os.getcwd().strip("/"))
r = run(["--files-from", "list.txt", "-t", "fl"])
lines = r.stdout.decode().splitlines()
check(r.returncode == 1 and lines[0] == "converted\ttree/live/a.mid\tfl/tree/live/a.kbx\tinstruments=\tchannels=1\tduration=0.500s",
      "files-from: %d %r" % (r.returncode, lines))
check(os.path.isfile("fl/tree/live/a.kbx") and os.path.isfile("fl" + os.getcwd() + "/tree/b.kbx"), "files-from targets")
check(lines[2].startswith("failed\ttree/../tree/a.mid\t-\ta name with a '..' component") and lines[3].startswith("2 converted, 1 failed"),
      "files-from '..': %r" % lines[2:])
p = subprocess.run([pelkon, "-0", "--files-from=-", "-t", "fz", "tree/skip.mid"], input=b"tree/a.mid\0tree/live/old/c.mid\0",
                   capture_output=True)
check(p.returncode == 0 and sorted(os.path.relpath(os.path.join(d, f), "fz") for d, _, fs in os.walk("fz") for f in fs)
      == ["skip.kbx", "tree/a.kbx", "tree/live/old/c.kbx"], "-0 --files-from=-: %d %r" % (p.returncode, p.stdout))
r = run(["--files-from", "nolist", "-t", "fn"])
check(r.returncode == 2 and r.stderr == b"pelkon: cannot open nolist: No such file or directory\n" and not os.path.exists("fn"),
      "no list: %r" % r.stderr)

# SIGTERM half-way: the files never converted are counted.
big = bytearray(ev(0x90, 60, 100))
for i in range(150000):
    big += ev(60, 1 + i % 120, delta=1)
big += meta(0x2F, b"")
os.makedirs("many")
for i in range(40):
    write_format0("many/s%02d.mid" % i, big)
for json_lines in (False, True):
    out = "stop-json" if json_lines else "stop"
    args = [pelkon, "-j", "1", "-t", out, "many"] + (["--json"] if json_lines else [])
    p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    first = p.stdout.readline()   # the first file's result
    p.send_signal(signal.SIGTERM)
    rest, err = p.communicate(timeout=60)
    check(p.returncode == -signal.SIGTERM, "ended by %d, not SIGTERM" % p.returncode)
    lines = (first + rest).decode().splitlines()
    results = len(lines) - 1
    check(results >= 1, "no result line before the stop: %r" % lines)
    if json_lines:
        summary = json.loads(lines[-1])
        check(summary.get("type") == "summary" and summary.get("stopped_by") == "SIGTERM"
              and summary.get("converted", 0) + summary.get("not_converted", 0) == 40
              and summary.get("converted") == results, "JSON summary %r" % summary)
        left = summary.get("not_converted")
    else:
        m = re.fullmatch(r"(\d+) converted, 0 failed, 0 skipped, 0 with warnings, (\d+) not converted \(stopped by SIGTERM\)",
                         lines[-1])
        check(m is not None and int(m.group(1)) == results and int(m.group(1)) + int(m.group(2)) == 40,
              "summary %r after %d result lines" % (lines[-1], results))
        left = int(m.group(2)) if m else None
    check(("pelkon: %s not converted (stopped by SIGTERM)\n" % left).encode() in err, "standard error %r" % err)
    check(left is not None and left > 0, "nothing was left to convert: not a run stopped half-way")

if failures:
    sys.exit("%d failed" % len(failures))
print("collection_cli_test: all checks passed")
PYEOF
