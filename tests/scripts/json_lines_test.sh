#!/usr/bin/env bash
# --json through the built binaries, read back by Python's json module: the
# collection's result lines and summary (pelkon -t), the plan (pelkon -n,
# alone and with -t) and kbxdump --sources and --source; names that are no
# UTF-8 and hold a line end come back byte for byte through
# "surrogateescape", each record is one line, the fields are the man pages'.
#
# usage: json_lines_test.sh PATH-TO-PELKON
scripts_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
set -uo pipefail

binary=$(realpath "${1:?usage: $0 PATH-TO-PELKON}")
# shellcheck source=checks.sh
. "$scripts_dir/checks.sh"
need "" python3
make_work pelkon-json
export PYTHONDONTWRITEBYTECODE=1
cd "$work" || exit 1

PYTHONPATH="$scripts_dir" python3 - "$binary" "$(dirname "$binary")/kbxdump/kbxdump" <<'PYEOF'
import json, os, subprocess, sys
from smf import ev, meta, write_format0

pelkon, kbxdump = sys.argv[1], sys.argv[2]
from checks import check, failures

def run(program, args):
    return subprocess.run([program] + args, capture_output=True, stdin=subprocess.DEVNULL)

def records(out):
    """Each line one JSON object; the names as bytes again."""
    lines = out.split(b"\n")
    check(lines[-1] == b"", "the output ends with a line end")
    check(all(b"\n" not in line and line.startswith(b"{") for line in lines[:-1]), "one object a line")
    return [json.loads(line.decode("utf-8")) for line in lines[:-1]]

def raw(text):
    return None if text is None else text.encode("utf-8", "surrogateescape")

# A song with programs 5 and 33, 2 seconds at 120 bpm and 96 ticks a beat.
song = (ev(0xC0, 5) + ev(0x90, 60, 100) + ev(0xC1, 33) + ev(0x91, 40, 90) +
        ev(0x80, 60, 0, delta=384) + ev(0x81, 40, 0) + meta(0x2F, b""))
os.makedirs(b"midi/sub")
os.makedirs("kbx")
os.makedirs("plan")
odd = b"midi/sub/caf\xe9\nx\x1b.mid"          # Latin-1, a line end, an escape byte
for name in (b"midi/a.mid", odd):
    write_format0(name, song)
with open(b"midi/bad.mid", "wb") as f:
    f.write(b"MThd\0\0")
for name in ("A.TVQ", "B.TVQ"):
    with open(name, "wb") as f:
        f.write(bytes(range(64)))
with open("gm.map", "w") as f:
    f.write("5 A\n33 B\n")

old = os.stat("gm.map").st_mtime - 3600  # so that -u sees the targets newer
for name in (b"midi/a.mid", odd, b"midi/bad.mid", b"gm.map", b"A.TVQ", b"B.TVQ"):
    os.utime(name, (old, old))

# pelkon -n --json, single form.
r = run(pelkon, ["-n", "--json", "--instruments", "gm.map", "midi/a.mid", "a.kbx"])
plan = records(r.stdout)
check(r.returncode == 0 and len(plan) == 1, "single plan: %d, %r" % (r.returncode, r.stdout))
p = plan[0]
check(list(p) == ["type", "source", "target", "instruments", "channels", "duration", "ready", "error"],
      "plan fields %r" % list(p))
check(p["source"] == "midi/a.mid" and p["target"] == "a.kbx" and p["channels"] == 2 and p["duration"] == 2.0
      and p["ready"] is True and p["error"] is None, "plan values %r" % p)
check([(n["program"], n["answer"], os.path.basename(n["file"])) for n in p["instruments"]] == [(5, "A", "A.TVQ"), (33, "B", "B.TVQ")],
      "plan instruments %r" % p["instruments"])
check(not os.path.exists("a.kbx"), "the dry run made its target")
r = run(pelkon, ["--json", "midi/a.mid", "a.kbx"])
check(r.returncode == 2 and r.stdout == b"" and b"--json" in r.stderr, "--json without -n or -t: %r" % r.stderr)

# pelkon -t --json: one line per file, then the summary.
r = run(pelkon, ["--json", "--instruments", "gm.map", "-t", "kbx", "midi"])
lines = records(r.stdout)
check(r.returncode == 1, "collection exit status %d" % r.returncode)
files = [x for x in lines if x["type"] == "file"]
check([raw(x["source"]) for x in files] == [b"midi/a.mid", b"midi/bad.mid", odd], "sources %r" % [x["source"] for x in files])
check(all(list(x) == ["type", "status", "source", "target", "instruments", "channels", "duration", "warnings", "error", "reason"]
          for x in files), "file fields %r" % [list(x) for x in files])
good = files[0]
check(good["status"] == "converted" and good["target"] == "kbx/a.kbx" and good["instruments"] == ["A", "B"]
      and good["channels"] == 2 and good["duration"] == 2.0 and good["warnings"] == [] and good["error"] is None
      and good["reason"] is None, "converted %r" % good)
bad = files[1]
check(bad["status"] == "failed" and bad["error"] == 9 and bad["reason"] == "the file ends inside its header (error 9)"
      and bad["channels"] is None, "failed %r" % bad)
check(raw(files[2]["target"]) == b"kbx/sub/caf\xe9\nx\x1b.kbx" and os.path.exists(raw(files[2]["target"])),
      "odd name's target %r" % files[2]["target"])
check(lines[-1] == {"type": "summary", "converted": 2, "failed": 1, "skipped": 0, "with_warnings": 0}, "summary %r" % lines[-1])
r = run(pelkon, ["--json", "-u", "--instruments", "gm.map", "-t", "kbx", "midi"])
check([x["status"] for x in records(r.stdout)[:-1]] == ["skipped", "failed", "skipped"], "-u: %r" % r.stdout)
r = run(pelkon, ["--json", "-v", "-t", "kbx", "midi"])
check(r.returncode == 2 and r.stdout == b"", "--json with -v is refused")

# pelkon -n -t --json: the plan of each file, then a summary.
r = run(pelkon, ["-n", "--json", "--instruments", "gm.map", "-t", "plan", "midi"])
lines = records(r.stdout)
check(r.returncode == 1 and [raw(x.get("source")) for x in lines[:-1]] == [b"midi/a.mid", b"midi/bad.mid", odd],
      "-n -t plan %r" % r.stdout)
check(lines[1]["ready"] is False and lines[1]["error"] == "Error XX09 : Unknown file format", "bad plan %r" % lines[1])
check(lines[-1]["type"] == "summary" and lines[-1]["files"] == 3 and lines[-1]["ready"] is False
      and sorted(os.path.basename(f) for f in lines[-1]["instrument_files"]) == ["A.TVQ", "B.TVQ"], "plan summary %r" % lines[-1])
check(os.listdir("plan") == [], "the plan made %s" % os.listdir("plan"))

# kbxdump --sources --json and --source --json.
r = run(kbxdump, ["--json", "--sources", "midi", "kbx"])
lines = records(r.stdout)
pairs = [x for x in lines if x["type"] == "pair"]
check(all(list(x) == ["type", "kbx", "source", "duration", "drift", "largest_difference_ms", "mean_difference_ms", "channels",
                      "matched", "well_formed", "added_program_changes", "timing_off", "problem"] for x in pairs),
      "pair fields %r" % [list(x) for x in pairs])
byKbx = {raw(x["kbx"]): x for x in pairs}
check(set(byKbx) == {b"kbx/a.kbx", b"kbx/sub/caf\xe9\nx\x1b.kbx", None}, "pairs %r" % list(byKbx))
a = byKbx.get(b"kbx/a.kbx", {})
check(a.get("matched") is True and a.get("well_formed") is True and a.get("channels") == 2 and a.get("duration") == 2.0
      and a.get("problem") is None and isinstance(a.get("largest_difference_ms"), float), "pair a %r" % a)
check(raw(byKbx.get(b"kbx/sub/caf\xe9\nx\x1b.kbx", {}).get("source")) == odd, "the odd pair's source")
missing = byKbx.get(None, {})
check(missing.get("source") == "midi/bad.mid" and missing.get("problem") == "no KBX file", "no KBX file %r" % missing)
check(lines[-1]["type"] == "summary" and lines[-1]["files"] == 3 and lines[-1]["matching"] == 2
      and lines[-1]["without_kbx"] == 1, "kbxdump summary %r" % lines[-1])
check(r.returncode == 1, "kbxdump --sources exit status %d" % r.returncode)
r = run(kbxdump, ["--json", "--source", "midi/a.mid", "kbx/a.kbx"])
lines = records(r.stdout)
check(r.returncode == 0 and len(lines) == 2 and lines[0]["kbx"] == "kbx/a.kbx" and lines[0]["matched"] is True
      and lines[1]["matching"] == 1, "--source --json %r" % r.stdout)
r = run(kbxdump, ["--json", "kbx/a.kbx"])
check(r.returncode == 2 and r.stdout == b"", "--json alone is refused")

if failures:
    sys.exit("%d failed" % len(failures))
print("json_lines_test: all checks passed")
PYEOF
