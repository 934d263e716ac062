#!/usr/bin/env bash
# One walker for pelkon -t and kbxdump --sources, through both built
# programs on one odd tree: every MIDI extension in several letter cases, a
# hidden folder, a hidden name with an extension and dot-named files without
# one (.mid, .KAR), a link to a file, a link to a folder, a dangling link, a
# link loop, a FIFO and a device link with MIDI names, and (as a user other
# than root) a folder of mode 000 and one of mode 444. Every MIDI file of the
# tree has a KBX twin beside it, so each program walks the same names for
# its own kind: what pelkon converts and what kbxdump finds must be the
# same files, with the same failures, in the same order; and every target
# pelkon writes pairs back with its source in kbxdump. Then: a tree deeper
# than PATH_MAX (every file accounted for, the run fails), and the target
# folder inside the source said on standard error when it holds MIDI files.
#
# usage: walk_test.sh PELKON   (kbxdump is beside it, in kbxdump/)
scripts_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
set -uo pipefail

pelkon=$(realpath "${1:?usage: $0 PATH-TO-PELKON}")
kbxdump=$(dirname "$pelkon")/kbxdump/kbxdump
# shellcheck source=checks.sh
. "$scripts_dir/checks.sh"
need "" python3
make_work pelkon-walk
chmod 755 "$work"
export PYTHONDONTWRITEBYTECODE=1
cd "$work" || exit 1

# As root, the runs go through an unprivileged user where one can be taken
# (root opens any folder whatever its mode).
as_user=()
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null 2>&1 && id nobody >/dev/null 2>&1; then
    as_user=(setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups)
    "${as_user[@]}" true 2>/dev/null || as_user=()
fi
unprivileged=1
if [ "$(id -u)" -eq 0 ] && [ ${#as_user[@]} -eq 0 ]; then
    echo "note: no unprivileged user; the folders of mode 000 and 444 are left out"
    unprivileged=0
fi

PYTHONPATH="$scripts_dir" python3 - "$pelkon" "$kbxdump" "$unprivileged" "${as_user[@]}" <<'PYEOF'
import os, shutil, stat, subprocess, sys
from smf import ev, meta, write_format0

pelkon, kbxdump, unprivileged = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
as_user = sys.argv[4:]
from checks import check, failures

def run(program, args):
    return subprocess.run(as_user + [program] + args, capture_output=True, stdin=subprocess.DEVNULL, timeout=60)

def song(quarters):
    t = b""
    for q in range(quarters):
        t += ev(0x90, 60 + q, 100) + ev(0x80, 60 + q, 0, delta=96)
    return t + meta(0x2F, b"")

def make(path, quarters=1):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if path.endswith(".kbx"):
        shutil.copy("one.kbx", path)  # what pelkon makes of each of these songs
    else:
        write_format0(path, song(quarters))

write_format0("one.mid", song(1))
subprocess.run([pelkon, "one.mid", "one.kbx"], capture_output=True, stdin=subprocess.DEVNULL, check=True)

# --- the odd tree: each MIDI name with a KBX twin ------------------------------
midi_names = ["a.mid", "B.MID", "c.Midi", "d.kar", "e.KAR", "f.smf", "g.SMF", ".hid/h.mid", ".x.mid",
              "sub/deeper/i.midi", "sub/j.mid", "with blank/k.mid"]
for name in midi_names:
    make("tree/" + name)
    stem = os.path.splitext(name)[0]
    make("tree/" + stem + ".kbx")  # its twin for kbxdump's walk
for hidden in [".mid", ".KAR", ".kbx", "sub/.Mid"]:  # dot-named: hidden names without an extension
    make("tree/" + hidden)
os.makedirs("tree/notes")
with open("tree/notes/readme.txt", "w") as f:
    f.write("not taken\n")
os.symlink("a.mid", "tree/link.mid")
os.symlink("a.kbx", "tree/link.kbx")
os.symlink("sub", "tree/linkdir")             # a link to a folder: not followed
os.symlink("gone.mid", "tree/dangling.mid")
os.symlink("gone.kbx", "tree/dangling.kbx")
os.symlink("loop.mid", "tree/loop.mid")
os.symlink("loop.kbx", "tree/loop.kbx")
os.mkfifo("tree/pipe.mid")
os.mkfifo("tree/pipe.kbx")
os.symlink("/dev/zero", "tree/zero.mid")
os.symlink("/dev/zero", "tree/zero.kbx")
if unprivileged:
    for folder, mode in (("closed", 0o000), ("readonly", 0o444)):
        make("tree/%s/l.mid" % folder)
        make("tree/%s/l.kbx" % folder)
        make("tree/%s/inner/m.mid" % folder)
        make("tree/%s/inner/m.kbx" % folder)
        os.chmod("tree/" + folder, mode)
for d in ["out", "deep-out", "inside"]:
    os.makedirs(d)
    os.chmod(d, 0o777)

expected_files = sorted(["a", "B", "c", "d", "e", "f", "g", ".hid/h", ".x", "sub/deeper/i", "sub/j", "with blank/k",
                         "link"], key=lambda s: [part.encode() for part in s.split("/")])
expected_failures = []
if unprivileged:
    expected_failures = [("closed", "cannot read the folder: Permission denied"),
                         ("readonly", "cannot enter the folder: Permission denied")]

# pelkon: the MIDI files it converts and the names it fails, in its order.
r = run(pelkon, ["-t", "out", "tree"])
lines = r.stdout.decode().splitlines()
converted = [l.split("\t")[1] for l in lines if l.startswith("converted\t")]
pelkon_failed = [(l.split("\t")[1], l.split("\t")[3]) for l in lines if l.startswith("failed\t")]
check(r.returncode == (1 if expected_failures else 0), "pelkon -t: exit status %d: %s" % (r.returncode, r.stderr.decode()))
check([os.path.splitext(s[len("tree/"):])[0] for s in converted] == expected_files,
      "pelkon -t took:\n%s\nexpected:\n%s" % ("\n".join(converted), "\n".join(expected_files)))
check(pelkon_failed == [("tree/" + p, why) for p, why in expected_failures], "pelkon -t failed: %s" % pelkon_failed)
check(all(("pelkon: tree/%s: %s" % f) in r.stderr.decode() for f in expected_failures),
      "pelkon -t: standard error %r" % r.stderr.decode())
check(lines[-1:] == ["%d converted, %d failed, 0 skipped, 0 with warnings" % (len(expected_files), len(expected_failures))],
      "pelkon -t summary: %s" % lines[-1:])

# The dry run walks as the run does: the same files in its plan, the same
# failures.
r = run(pelkon, ["-n", "-t", "out", "tree"])
plan = r.stdout.decode()
planned = [l[len("==> "):].split(" -> ")[0] for l in plan.splitlines() if l.startswith("==> ")]
walk_order = lambda path: [part.encode() for part in path.split("/")]
check(planned == sorted(converted + ["tree/" + p for p, _ in expected_failures], key=walk_order),
      "pelkon -n -t planned %s" % planned)
for path, why in expected_failures:
    check("==> tree/%s -> -\n%s\n" % (path, why) in plan, "pelkon -n -t: no %s failure in %r" % (path, plan))
check(r.returncode == (1 if expected_failures else 0), "pelkon -n -t: exit status %d" % r.returncode)

# kbxdump: the KBX twins it finds in the same tree, and what it cannot read.
r = run(kbxdump, ["--sources", "tree", "tree"])
found = [l.split(":")[0] for l in r.stdout.decode().splitlines()[:-1]]
check([os.path.splitext(k[len("tree/"):])[0] for k in found] == expected_files,
      "kbxdump --sources found:\n%s\nexpected:\n%s" % ("\n".join(found), "\n".join(expected_files)))
check(r.stderr.decode().splitlines() == ["kbxdump: tree/%s: %s" % f for f in expected_failures],
      "kbxdump --sources on the tree: standard error %r" % r.stderr.decode())
check(r.returncode == (1 if expected_failures else 0), "kbxdump --sources on the tree: exit status %d" % r.returncode)

# What pelkon wrote pairs back with what it read, dot-named files included.
r = run(kbxdump, ["--sources", "tree", "out"])
pairs = {}
for l in r.stdout.decode().splitlines()[:-1]:
    kbx, rest = l.split(": ", 1)
    pairs[kbx] = rest.split(",")[0]
want = {"out/" + os.path.splitext(s[len("tree/"):])[0] + ".kbx": "source " + s for s in converted}
check(pairs == want, "kbxdump --sources tree out:\n%r\nexpected:\n%r" % (pairs, want))
# The folders of the tree that pelkon could not read are failures of the
# check too: kbxdump walks the MIDI tree for files without a KBX file.
check(r.returncode == (1 if expected_failures else 0),
      "kbxdump --sources tree out: exit status %d: %s" % (r.returncode, r.stderr.decode()))
check(r.stderr.decode().splitlines() == ["kbxdump: tree/%s: %s" % f for f in expected_failures],
      "kbxdump --sources tree out: standard error %r" % r.stderr.decode())
check(r.stdout.decode().splitlines()[-1] ==
      "%d files: %d matching, 0 timing off, 0 not matching, 0 not well-formed, 0 without a source, 0 not read, "
      "0 without a KBX file" % (len(want), len(want)),
      "kbxdump summary: %s" % r.stdout.decode().splitlines()[-1:])

# A dot-named file named on the command line is taken whatever its name.
r = run(pelkon, ["-t", "out", "tree/.mid"])
check(r.returncode == 0 and r.stdout.decode().startswith("converted\ttree/.mid\tout/.mid.kbx\t"),
      "a named dot-named file: %r" % r.stdout.decode())

# --- deeper than PATH_MAX: every file is on a line, the run fails ---------------
os.makedirs("deep")
fd = os.open("deep", os.O_RDONLY | os.O_DIRECTORY)
name = "d" * 100
with open("tree/a.mid", "rb") as f:
    song_bytes = f.read()
for level in range(60):  # 6 KB of path
    os.mkdir(name, dir_fd=fd)
    if level % 10 == 9:
        out = os.open("z%02d.mid" % level, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
        os.write(out, song_bytes)
        os.close(out)
    below = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
    os.close(fd)
    fd = below
os.close(fd)
r = run(pelkon, ["-t", "deep-out", "deep"])
lines = r.stdout.decode().splitlines()
kinds = [l.split("\t")[0] for l in lines[:-1]]
check(kinds == ["failed", "failed", "converted", "converted", "converted", "converted"],
      "a tree deeper than PATH_MAX: %s" % [l[:40] + "..." + l[-60:] for l in lines])
check(r.returncode == 1, "a tree deeper than PATH_MAX: exit status %d" % r.returncode)
check(lines[-1].endswith(", 0 skipped, 0 with warnings") and lines[-1].startswith("%d converted, %d failed" % (
    kinds.count("converted"), kinds.count("failed"))), "deep summary: %s" % lines[-1])

# --- the target folder inside the source --------------------------------------
make("src/one.mid")
os.makedirs("src/kbx")
os.chmod("src", 0o777)
os.chmod("src/kbx", 0o777)
r = run(pelkon, ["-t", "src/kbx", "src"])
check(r.returncode == 0 and r.stderr.decode() == "", "an empty target folder inside the source: %r" % r.stderr.decode())
make("src/kbx/inside.mid")
os.chmod("src/kbx/inside.mid", 0o644)
for target, source in (("src/kbx", "src"), ("src/kbx/", "src/")):
    r = run(pelkon, ["-t", target, source])
    check(r.returncode == 0 and r.stderr.decode() == "pelkon: src/kbx is inside %s; its files are not converted\n" % source,
          "-t %s %s: standard error %r" % (target, source, r.stderr.decode()))
    check([l.split("\t")[1] for l in r.stdout.decode().splitlines()[:-1]] == [source.rstrip("/") + "/one.mid"],
          "-t %s: the lines %r" % (target, r.stdout.decode()))
os.symlink("src/kbx", "linked")
r = run(pelkon, ["-t", "linked", "src"])
check(r.stderr.decode() == "pelkon: linked is inside src; its files are not converted\n",
      "-t through a link: standard error %r" % r.stderr.decode())
check(not os.path.exists("src/kbx/kbx") and not os.path.exists("src/kbx/inside.kbx"), "the target folder was walked")

for folder in ("tree/closed", "tree/readonly"):
    if os.path.exists(folder):
        os.chmod(folder, 0o755)
if failures:
    sys.exit("%d failed" % len(failures))
print("walk_test: all checks passed")
PYEOF
