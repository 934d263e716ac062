#!/usr/bin/env bash
# What reaches the disk, and in what order, through the built binary (the
# preloaded shim logs every flush and every naming): each target's bytes are
# flushed before it takes its name, new or over an old target; a collection
# flushes each folder it named targets in once, after its last name there,
# instead of once a file; a single conversion flushes its folder itself.
#
# usage: collection_flush_test.sh PATH-TO-PELKON
scripts_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
set -uo pipefail

binary=$(realpath "${1:?usage: $0 PATH-TO-PELKON}")
# shellcheck source=checks.sh
. "$scripts_dir/checks.sh"
need "" python3
shim=$(dirname "$binary")/../tests/libpelkon_fs_shim.so
[ -e "$shim" ] || missing libpelkon_fs_shim.so "build the tests' shim beside pelkon"
make_work pelkon-flush
export PYTHONDONTWRITEBYTECODE=1
cd "$work" || exit 1

PYTHONPATH="$scripts_dir" python3 - "$binary" "$shim" <<'PYEOF'
import os, subprocess, sys
from smf import programs_track, write_format0
from checks import check, failures

binary, shim = sys.argv[1], sys.argv[2]
for name in ["a/one.mid", "a/two.mid", "a/three.mid", "b/four.mid", "b/c/five.mid", "six.mid"]:
    os.makedirs(os.path.dirname(os.path.join("midi", name)), exist_ok=True)
    write_format0(os.path.join("midi", name), programs_track([(0, 5)]))
with open("gm.map", "w") as f:
    f.write("*  GM###\n")
os.makedirs("bank")
with open("bank/GM005.TVQ", "wb") as f:
    f.write(bytes(52))

def logged(args):
    log = os.path.abspath("sync.log")
    if os.path.exists(log):
        os.remove(log)
    env = dict(os.environ, LD_PRELOAD=shim, PELKON_SHIM_SYNC_LOG=log, SOUND=os.path.abspath("bank"))
    run = subprocess.run([binary] + args, capture_output=True, stdin=subprocess.DEVNULL, env=env, timeout=60)
    check(run.returncode == 0, "%s: exit %d, %s" % (args, run.returncode, run.stderr))
    return [line.split(" ") for line in open(log).read().splitlines()] if os.path.exists(log) else []

def where(path):
    return os.path.realpath(os.path.dirname(os.path.abspath(path)))

def check_order(lines, what, folder_flushes):
    """Every name after a flush of its file; folder_flushes(folder, count,
    after) judges each folder's flushes (count, and whether each came after
    the last name in it)."""
    flushed, names, last_name = set(), {}, {}
    for at, line in enumerate(lines):
        if line[0] == "file":
            flushed.add(line[1])
        elif line[0] == "name":
            check(line[2] in flushed, "%s: %s named before its bytes were flushed" % (what, line[1]))
            if not os.path.basename(line[1]).startswith(".pelkon-"):  # a stand-in's name, then the rename
                names[line[1]] = line[2]
            last_name[where(line[1])] = at
    folders = {}
    for at, line in enumerate(lines):
        if line[0] == "folder":
            folders.setdefault(line[1], []).append(at)
    for folder, last in last_name.items():
        flushes = folders.get(folder, [])
        folder_flushes(folder, len(flushes), all(a > last for a in flushes))
    return names

# A collection: new targets, then the same run over them (each by rename).
for round in ("new targets", "over the old targets"):
    lines = logged(["-j", "3", "--instruments", "gm.map", "-t", "kbx", "midi"])
    what = "collection, " + round
    def once(folder, count, after):
        check(count == 1, "%s: %s flushed %d times, not once" % (what, folder, count))
        check(after, "%s: %s flushed before its last name" % (what, folder))
    names = check_order(lines, what, once)
    check(len(names) == 6, "%s: %d targets named, not 6" % (what, len(names)))
    check(sorted(where(n) for n in names) ==
          sorted(os.path.realpath(p) for p in ["kbx/a"] * 3 + ["kbx/b", "kbx/b/c", "kbx"]),
          "%s: the targets named: %s" % (what, sorted(names)))

# A single conversion flushes its own folder after the name.
os.makedirs("one")
lines = logged(["--instruments", "gm.map", "midi/six.mid", "one/six.kbx"])
def flushed_after(folder, count, after):
    check(count >= 1 and after, "single conversion: %s flushed %d times, after its name: %s" % (folder, count, after))
names = check_order(lines, "single conversion", flushed_after)
check(list(names) == ["one/six.kbx"], "single conversion: named %s" % list(names))

sys.exit(1 if failures else 0)
PYEOF
status=$?
[ "$status" -eq 0 ] || failures=$((failures + 1))
exit $((failures > 0))
