#!/usr/bin/env bash
# kbxdump's report page in a real browser, as a person checking conversions
# sees it: the report of the bundled example and of a generated collection
# of 22 files (subfolders, MIDI extensions in any case, missing sources,
# files that are not well-formed, a pair that does not match, one whose
# timing is off, a MIDI file without a KBX file). At 1,400 pixels: every
# column on screen; the table's rows and values, the failures first, a
# click on a column head sorting by it (twice: reversed; the drift by its
# sign), bad cells marked, every link opening a piano roll that renders, no
# console error; and the page readable without scripts.
#
# usage: kbxdump_report_test.sh PELKON   (kbxdump is beside it, in kbxdump/)
# Without Chromium it exits 77 (skipped), except in CI (CI set), where it fails.
scripts_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
set -uo pipefail

pelkon=$(realpath "$1")
kbxdump=$(dirname "$pelkon")/kbxdump/kbxdump
examples="$scripts_dir/../../examples"
harness="$scripts_dir/../support/browser_check.py"

# shellcheck source=checks.sh
. "$scripts_dir/checks.sh"
need_browser
make_work kbxdump-report-test
cd "$work" || exit 1

SOUND=$examples "$pelkon" "$examples/song.mid" song.kbx <"$examples/answers.txt" >/dev/null ||
    { fail "the example does not convert"; exit 1; }

# The collection: 15 pairs that match, in three folders and with each MIDI
# extension; two KBX files without a source; two cut short; one whose source
# is another piece.
exts=(mid MID midi kar smf SMF Mid)
for i in $(seq 1 15); do
    folder=$(((i - 1) % 3))
    sub=$([ "$folder" = 0 ] && echo . || echo "part$folder/deeper")
    mkdir -p "midi/$sub" "out/$sub"
    cp "$examples/song.mid" "midi/$sub/piece$i.${exts[$((i % 7))]}"
    cp song.kbx "out/$sub/piece$i.kbx"
done
cp song.kbx out/orphan1.kbx
cp song.kbx out/part1/orphan2.kbx
head -c 300 song.kbx >out/cut1.kbx
cp "$examples/song.mid" midi/cut1.mid
head -c 200 song.kbx >out/part2/cut2.kbx
cp "$examples/song.mid" midi/part2/cut2.mid
cp song.kbx out/other.kbx
# early.mid: a note at 100 s, division 96, which the default timing puts
# 93.750 ms early (over the 50 ms tolerance; drift -0.094 %).
python3 - <<'PY' || fail "no other source"
import struct
def smf(track):
    return b"MThd" + struct.pack(">IHHH", 6, 0, 1, 96) + b"MTrk" + struct.pack(">I", len(track)) + track
open("midi/other.mid", "wb").write(smf(bytes([0x00, 0x90, 61, 90, 0x60, 0x80, 61, 0, 0x00, 0xFF, 0x2F, 0x00])))
# 960 ticks = 5 s, then 18240 more: 100 s.
open("midi/early.mid", "wb").write(smf(bytes([0x87, 0x40, 0x90, 60, 90, 0x00, 0x80, 60, 0, 0x81, 0x8E, 0x40, 0x90, 62, 90,
                                               0x60, 0x80, 62, 0, 0x00, 0xFF, 0x2F, 0x00])))
PY
"$pelkon" midi/early.mid out/early.kbx >/dev/null || fail "early.mid does not convert"
# A MIDI file that did not convert.
cp "$examples/song.mid" midi/part1/missing.MID

"$kbxdump" --sources midi -j 4 --html report out >lines.txt 2>errors.txt
status=$?
[ "$status" = 1 ] || fail "the collection: exit $status, 1 expected"
[ "$(tail -1 lines.txt)" = "22 files: 15 matching, 1 timing off, 1 not matching, 2 not well-formed, 2 without a source, 0 not read, 1 without a KBX file" ] ||
    fail "the summary: $(tail -1 lines.txt)"

"$kbxdump" --source "$examples/song.mid" --html example song.kbx >/dev/null 2>&1 || fail "the example's report: exit $?"

# What a person sees: rows and values, a sort by a click, every picture.
cat >see.js <<'JS'
// Each cell's text, a line break for each <br>.
const table = () => [...document.querySelectorAll('tbody tr')].map(r => [...r.cells].map(c => c.innerText.trim()));
const heads = [...document.querySelectorAll('thead th')].map(h => h.textContent);
const rows = table();
await click('thead th:nth-child(3)');
const byDuration = table().map(r => r[2]);
await click('thead th:nth-child(3)');
const byDurationDown = table().map(r => r[2]);
await click('thead th:nth-child(1)');
const byName = table().map(r => r[0]);
const column = name => heads.indexOf(name) + 1;
await click(`thead th:nth-child(${column('Drift')})`);
const byDrift = table().map(r => r[column('Drift') - 1]);
const matched = [...document.querySelectorAll('tbody tr')].map(r => {
  const c = r.cells[column('Matched') - 1];
  return {name: r.cells[0].textContent, text: c.textContent, classes: c.className, colour: getComputedStyle(c).color};
});
// At 1,400 pixels every column is on screen, nothing scrolls sideways.
const view = document.documentElement.clientWidth;
const rights = [...document.querySelectorAll('thead th')].map(h => h.getBoundingClientRect().right);
const wide = {view, rights, scrollWidth: document.documentElement.scrollWidth};
const timing = [...document.querySelectorAll('tbody tr')].map(r => {
  const c = r.cells[column('Timing') - 1];
  return {name: r.cells[0].textContent, text: c.textContent, classes: c.className, failed: r.className};
});
const pictures = [];
for (let i = 1; i <= rows.length; ++i) {
  if (!document.querySelector(`tbody tr:nth-child(${i}) a`)) continue;
  const link = await openLink(`tbody tr:nth-child(${i}) a`);
  pictures.push({url: link.url, kind: link.kind, rendered: link.rendered, width: link.width, errors: link.console_errors.length});
}
return {heads, rows, byDuration, byDurationDown, byName, byDrift, matched, wide, timing, pictures};
JS

check_page() {  # PAGE EXPECTED_ROWS
    python3 "$harness" "$1" see.js --timeout 120 --width 1400 >seen.json || {
        fail "the browser did not show $1: $(head -c 2000 seen.json)"
        return
    }
    python3 - "$1" "$2" seen.json <<'PY' || fail "what the browser shows of $1"
import html.parser, json, sys
page, expected, seen = sys.argv[1], int(sys.argv[2]), json.load(open(sys.argv[3]))
bad = []
def check(ok, what):
    if not ok: bad.append(what)
r = seen["result"]
check(seen["console_errors"] == [], f"console errors: {seen['console_errors']}")
heads = ["File", "Source", "Duration", "Drift", "Largest difference", "Timing", "Channels", "Instruments", "Well-formed",
         "Matched", "Problem"]
check(r["heads"] == heads, f"heads {r['heads']}")
col = {h: i for i, h in enumerate(heads)}
rows = r["rows"]
check(len(rows) == expected, f"{len(rows)} rows")
failed = [row for row in rows if row[col["Well-formed"]] != "yes" or row[col["Matched"]] != "yes"
          or row[col["Timing"]].startswith("off")]
check(rows[:len(failed)] == failed, "failures are not first")
names = ("0: program 0 Acoustic Grand Piano\n1: program 33 Electric Bass (finger)\n2: drums")
for row in rows:
    if row[col["Matched"]] == "yes" and row[0] != "out/early.kbx":
        check(row[2:] == ["0:09.609", "+0.174 %", "15.625 ms", "within 50 ms", "3", names, "yes", "yes", ""],
              f"a matching row: {row}")
w = r["wide"]
check(w["view"] == 1400 and max(w["rights"]) <= w["view"] and w["scrollWidth"] <= w["view"], f"at 1,400 px: {w}")
if expected > 1:
    by = {row[0]: row for row in rows}
    check(by["out/orphan1.kbx"][1:3] == ["none", "0:09.609"] and by["out/orphan1.kbx"][col["Matched"]] == "no source"
          and by["out/orphan1.kbx"][col["Instruments"]] == "3", f"orphan {by.get('out/orphan1.kbx')}")
    check(by["out/cut1.kbx"][col["Well-formed"]].startswith("no (") and by["out/cut1.kbx"][col["Matched"]] == "no",
          f"cut {by.get('out/cut1.kbx')}")
    check(by["out/other.kbx"][1] == "other.mid" and by["out/other.kbx"][col["Drift"]] == "-"
          and by["out/other.kbx"][col["Well-formed"]:col["Matched"] + 1] == ["yes", "no"], f"other {by.get('out/other.kbx')}")
    # The source below MIDI_DIR.
    check(by["out/part2/deeper/piece3.kbx"][1] == "part2/deeper/piece3.kar", "piece3's source")
    # Timing off: the largest difference over the tolerance, among the
    # failures though it matches.
    early = by["out/early.kbx"]
    check(early[col["Drift"]:col["Timing"] + 1] == ["-0.094 %", "-93.750 ms", "off by 93.750 ms"]
          and early[col["Matched"]] == "yes" and early[col["Problem"]] == "timing off (largest difference -93.750 ms, over 50 ms)"
          and early in failed, f"early {early}")
    # A MIDI file without a KBX file: a row of its own, no picture.
    missing = by.get("out/part1/missing.kbx")
    check(missing is not None and missing[1] == "part1/missing.MID" and missing[col["Matched"]] == "no KBX file"
          and missing[col["Problem"]] == "no KBX file" and missing in failed, f"missing {missing}")
    check(len(failed) == 7, f"{len(failed)} failures")
for t in r["timing"]:
    off = t["text"].startswith("off by")
    check(("bad" in t["classes"].split()) == off and (not off or t["failed"] == "failed"), f"timing cell {t}")
def seconds(t):
    m, s = t.split(":")
    return int(m) * 60 + float(s)
d = [seconds(t) for t in r["byDuration"] if t != "-"]
check(d == sorted(d), f"sorted by duration: {r['byDuration']}")
d = [seconds(t) for t in r["byDurationDown"] if t != "-"]
check(d == sorted(d, reverse=True), f"reversed: {r['byDurationDown']}")
check(r["byName"] == sorted(row[0] for row in rows), f"by name: {r['byName']}")
# By the signed drift, those without one last.
drifts = [float(t.replace(" %", "")) for t in r["byDrift"] if t != "-"]
check(drifts == sorted(drifts) and r["byDrift"][len(drifts):] == ["-"] * (len(rows) - len(drifts)),
      f"sorted by drift: {r['byDrift']}")
# A cell that is not matched is marked bad, in red; a matched one is not.
for m in r["matched"]:
    if m["text"] == "yes" or m["text"].startswith("yes ("):
        check("bad" not in m["classes"].split() and m["colour"] == "rgb(34, 34, 34)", f"matched cell {m}")
    else:
        check("bad" in m["classes"].split() and m["colour"] == "rgb(176, 0, 0)", f"matched cell {m}")
for p in r["pictures"]:
    check(p["kind"] == "svg" and p["rendered"] is True and p["width"] > 800 and p["errors"] == 0, f"picture {p}")
check(len({p["url"] for p in r["pictures"]}) == expected - (expected > 1), "a picture per row with a KBX file")
# Without scripts: the same rows are in the page as written.
class Rows(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(); self.rows = 0; self.scripts = 0; self.outside = []
    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        self.rows += tag == "tr"
        self.scripts += tag == "script"
        for key in ("src", "href"):
            if key in a and (":" in a[key] or a[key].startswith("/") or not a[key].endswith(".svg")):
                self.outside.append(a[key])
        if tag == "link": self.outside.append(str(a))
p = Rows(); p.feed(open(page, encoding="utf-8").read())
check(p.rows == expected + 1, f"{p.rows} rows in the page itself")
check(p.outside == [], f"outside files: {p.outside}")
for b in bad: print("FAIL:", b, file=sys.stderr)
sys.exit(1 if bad else 0)
PY
}

check_page "$work/report/index.html" 22
check_page "$work/example/index.html" 1
[ -z "$(find . -name '.*kbxdump-*')" ] || fail "an unfinished report was left"

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "kbxdump report: all checks passed"
