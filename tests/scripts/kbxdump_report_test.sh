#!/usr/bin/env bash
# kbxdump's report page in a real browser, as a person checking conversions
# sees it: the report of the bundled example and of a generated collection
# of 20 files (subfolders, MIDI extensions in any case, missing sources,
# files that are not well-formed, a pair that does not match). The table's
# rows and values, the failures first, a click on a column head sorting by
# it (twice: reversed), every link opening a piano roll that renders, no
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
python3 - <<'PY' || fail "no other source"
import struct
track = bytes([0x00, 0x90, 61, 90, 0x60, 0x80, 61, 0, 0x00, 0xFF, 0x2F, 0x00])
open("midi/other.mid", "wb").write(b"MThd" + struct.pack(">IHHH", 6, 0, 1, 96) + b"MTrk" + struct.pack(">I", len(track)) + track)
PY

"$kbxdump" --sources midi -j 4 --html report out >lines.txt 2>errors.txt
status=$?
[ "$status" = 1 ] || fail "the collection: exit $status, 1 expected"
[ "$(tail -1 lines.txt)" = "20 files: 15 matching, 1 not matching, 2 not well-formed, 2 without a source, 0 not read" ] ||
    fail "the summary: $(tail -1 lines.txt)"

"$kbxdump" --source "$examples/song.mid" --html example song.kbx >/dev/null 2>&1 || fail "the example's report: exit $?"

# What a person sees: rows and values, a sort by a click, every picture.
cat >see.js <<'JS'
const table = () => [...document.querySelectorAll('tbody tr')].map(r => [...r.cells].map(c => c.textContent));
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
const pictures = [];
for (let i = 1; i <= rows.length; ++i) {
  const link = await openLink(`tbody tr:nth-child(${i}) a`);
  pictures.push({url: link.url, kind: link.kind, rendered: link.rendered, width: link.width, errors: link.console_errors.length});
}
return {heads, rows, byDuration, byDurationDown, byName, byDrift, matched, pictures};
JS

check_page() {  # PAGE EXPECTED_ROWS
    python3 "$harness" "$1" see.js --timeout 120 >seen.json || {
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
check(r["heads"] == ["File", "Source", "Duration", "Drift", "Largest difference", "Channels", "Instruments",
                     "Well-formed", "Matched", "Problem"], f"heads {r['heads']}")
rows = r["rows"]
check(len(rows) == expected, f"{len(rows)} rows")
failed = [row for row in rows if row[7] != "yes" or row[8] != "yes"]
check(rows[:len(failed)] == failed, "failures are not first")
for row in rows:
    if row[8] == "yes":
        check(row[2:9] == ["0:09.609", "+0.098 %", "15.625 ms", "3", "3", "yes", "yes"], f"a matching row: {row}")
if expected == 20:
    names = {row[0]: row for row in rows}
    check(names["out/orphan1.kbx"][1:3] == ["none", "0:09.609"] and names["out/orphan1.kbx"][8] == "no source",
          f"orphan {names.get('out/orphan1.kbx')}")
    check(names["out/cut1.kbx"][7].startswith("no (") and names["out/cut1.kbx"][8] == "no", f"cut {names.get('out/cut1.kbx')}")
    check(names["out/other.kbx"][1] == "midi/other.mid" and names["out/other.kbx"][3] == "+1821.875 %"
          and names["out/other.kbx"][7:9] == ["yes", "no"], f"other {names.get('out/other.kbx')}")
    check(names["out/part2/deeper/piece3.kbx"][1] == "midi/part2/deeper/piece3.kar", "piece3's source")
    check(len(failed) == 5, f"{len(failed)} failures")
def seconds(t):
    m, s = t.split(":")
    return int(m) * 60 + float(s)
d = [seconds(t) for t in r["byDuration"]]
check(d == sorted(d), f"sorted by duration: {r['byDuration']}")
d = [seconds(t) for t in r["byDurationDown"]]
check(d == sorted(d, reverse=True), f"reversed: {r['byDurationDown']}")
check(r["byName"] == sorted(row[0] for row in rows), f"by name: {r['byName']}")
# By the signed drift, those without one last.
drifts = [float(t.replace(" %", "")) for t in r["byDrift"] if t != "-"]
check(drifts == sorted(drifts) and r["byDrift"][len(drifts):] == ["-"] * (len(rows) - len(drifts)),
      f"sorted by drift: {r['byDrift']}")
# A cell that is not matched is marked bad, in red; a matched one is not.
for m in r["matched"]:
    if m["text"] == "yes":
        check("bad" not in m["classes"].split() and m["colour"] == "rgb(34, 34, 34)", f"matched cell {m}")
    else:
        check("bad" in m["classes"].split() and m["colour"] == "rgb(176, 0, 0)", f"matched cell {m}")
for p in r["pictures"]:
    check(p["kind"] == "svg" and p["rendered"] is True and p["width"] > 800 and p["errors"] == 0, f"picture {p}")
check(len({p["url"] for p in r["pictures"]}) == expected, "a picture per row")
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

check_page "$work/report/index.html" 20
check_page "$work/example/index.html" 1
[ -z "$(find . -name '.*kbxdump-*')" ] || fail "an unfinished report was left"

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "kbxdump report: all checks passed"
