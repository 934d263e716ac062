#!/usr/bin/env bash
# The headless-browser harness (tests/support/browser_check.py) on a small
# page of its own: real clicks sort a table (and a covered button is refused),
# links to SVG files and a picture are opened and found drawn, blank, broken
# or missing, console errors, uncaught exceptions and failed loads are
# reported while a clean page reports none, waitFor, the screenshot after the
# script, and every way out (script error, time-out, signal, no browser)
# leaving neither a browser process nor a temporary file behind.
#
# usage: browser_harness_test.sh [ANYTHING]   (the argument is not used)
# Without Chromium it exits 77 (skipped), except in CI (CI set, e.g. CI=true),
# where it fails.
scripts_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
set -uo pipefail

harness="$scripts_dir/../support/browser_check.py"
pixels="$scripts_dir/../support/png_pixels.py"

# shellcheck source=checks.sh
. "$scripts_dir/checks.sh"
need_browser
make_work pelkon-browser-test
site="$work/site"
# The harness's own temporary files go here, to be found if any is left.
export TMPDIR="$work/tmp"
mkdir "$site" "$TMPDIR"

cat >"$site/report.html" <<'EOF'
<!doctype html>
<html><head><meta charset="utf-8"><title>fixture</title>
<style>
  body { margin: 0; font: 14px sans-serif; }
  #banner { width: 200px; height: 100px; background: rgb(255, 0, 0); }
  #wrap { position: relative; margin-top: 1500px; }
  #overlay { position: absolute; left: 0; top: 0; width: 300px; height: 60px; }
</style></head>
<body>
<div id="banner"></div>
<p><a id="roll" href="roll.svg">roll</a> <a id="blank" href="blank.svg">blank</a>
   <a id="broken" href="broken.svg">broken</a> <a id="gone" href="gone.svg">gone</a>
   <a id="picture" href="dot.png">picture</a> <a id="far" href="https://example.invalid/a.svg">far</a>
   <span id="plain">not a link</span></p>
<table id="files">
  <thead><tr><th data-key="name">Name</th><th data-key="size" data-numeric>Size</th></tr></thead>
  <tbody>
    <tr><td>b.kbx</td><td>20</td></tr>
    <tr><td>c.kbx</td><td>100</td></tr>
    <tr><td>a.kbx</td><td>3</td></tr>
  </tbody>
</table>
<button id="faulty">faulty</button>
<div id="wrap"><button id="under">under</button><div id="overlay"></div></div>
<script>
  // Sorting on a click: ascending first, descending on the next click.
  const clicks = [];
  for (const th of document.querySelectorAll("#files th")) {
    th.addEventListener("click", event => {
      clicks.push({trusted: event.isTrusted, detail: event.detail});
      const column = th.cellIndex, numeric = th.hasAttribute("data-numeric");
      const down = th.dataset.order === "up";
      th.dataset.order = down ? "down" : "up";
      const body = document.querySelector("#files tbody");
      const rows = [...body.rows];
      rows.sort((x, y) => {
        const a = x.cells[column].textContent, b = y.cells[column].textContent;
        const order = numeric ? a - b : a.localeCompare(b);
        return down ? -order : order;
      });
      for (const row of rows) body.appendChild(row);
    });
  }
  window.clicks = clicks;
  document.getElementById("faulty").addEventListener("click", () => {
    throw new Error("deliberate fault in a click handler");
  });
  setTimeout(() => { window.settled = "yes"; }, 300);
</script>
</body></html>
EOF

cat >"$site/noisy.html" <<'EOF'
<!doctype html>
<html><head><meta charset="utf-8"><title>noisy</title></head>
<body>
<img src="absent.png" alt="">
<script>console.error("deliberate console error", 42);</script>
<script>Promise.reject(new Error("deliberate rejection"));</script>
<script>undefinedFunctionOnPurpose();</script>
<script>alert("deliberate alert");</script>
<p>still here</p>
</body></html>
EOF

cat >"$site/roll.svg" <<'EOF'
<svg xmlns="http://www.w3.org/2000/svg" width="200" height="50" viewBox="0 0 200 50">
  <rect x="10" y="10" width="120" height="8" fill="#36c"/>
</svg>
EOF
printf '<svg xmlns="http://www.w3.org/2000/svg" width="200" height="50"></svg>\n' >"$site/blank.svg"
printf '<svg xmlns="http://www.w3.org/2000/svg" width="200" height="50"><rect x="1"</svg>\n' >"$site/broken.svg"
python3 - "$site/dot.png" <<'EOF'
import struct, sys, zlib
def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
rows = b"".join(b"\0" + b"\x00\x80\xff" * 3 for _ in range(2))
png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 3, 2, 8, 2, 0, 0, 0))
       + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
open(sys.argv[1], "wb").write(png)
EOF

# check NAME PAGE SCRIPT-TEXT [HARNESS-OPTIONS...]: runs the harness; its
# output, messages and status land in $work/NAME.{out,err,rc}.
check() {
    local name=$1 page=$2 script=$3
    shift 3
    printf '%s\n' "$script" >"$work/$name.js"
    python3 "$harness" "$site/$page" "$work/$name.js" "$@" >"$work/$name.out" 2>"$work/$name.err"
    echo $? >"$work/$name.rc"
}

# expect NAME STATUS PYTHON-CONDITION: the run ended with STATUS and the
# condition holds over its output (out: the whole object, r: the result,
# errors: the console errors).
expect() {
    local name=$1 status=$2 condition=$3 got
    got=$(cat "$work/$name.rc")
    if [ "$got" != "$status" ]; then
        fail "$name: exit status $got, expected $status; stderr: $(cat "$work/$name.err")"
        return
    fi
    [ -n "$condition" ] || return
    if ! python3 - "$work/$name.out" "$condition" <<'EOF'; then
import json, sys
out = json.load(open(sys.argv[1]))
r, errors = out.get("result"), out.get("console_errors")
sys.exit(0 if eval("(" + sys.argv[2] + ")") else 1)
EOF
        fail "$name: not ($condition) in: $(cat "$work/$name.out")"
    fi
}

# Real clicks sort the table; the page sees trusted single clicks.
check sorting report.html '
const names = () => [...document.querySelectorAll("#files tbody tr")].map(r => r.cells[0].textContent);
const seen = [names()];
await click("#files th[data-key=name]"); seen.push(names());
await click("#files th[data-key=name]"); seen.push(names());
await click("#files th[data-key=size]"); seen.push(names());
return {seen, clicks: window.clicks};'
expect sorting 0 'r["seen"] == [["b.kbx", "c.kbx", "a.kbx"], ["a.kbx", "b.kbx", "c.kbx"],
    ["c.kbx", "b.kbx", "a.kbx"], ["a.kbx", "b.kbx", "c.kbx"]]
    and r["clicks"] == [{"trusted": True, "detail": 1}] * 3 and errors == []'

# A click lands where a person would click: an element under another one
# (scrolled into view first) is refused, a missing one too.
check covered report.html 'await click("#under"); return "clicked";'
expect covered 1 'r is None and "covered by div#overlay" in out["exception"]'
check no_such_element report.html 'await click("#nothing"); return "clicked";'
expect no_such_element 1 '"no element matches #nothing" in out["exception"]'

# Links: an SVG that draws, one that draws nothing, a malformed one, a
# missing file, a picture, a host that is never looked up.
check links report.html '
const out = {};
for (const id of ["roll", "blank", "broken", "gone", "picture", "far"]) out[id] = await openLink("#" + id);
return out;'
expect links 0 'errors == [] and
    r["roll"]["loaded"] and r["roll"]["kind"] == "svg" and r["roll"]["rendered"] is True
    and (r["roll"]["width"], r["roll"]["height"]) == (120, 8) and r["roll"]["console_errors"] == []
    and r["blank"]["loaded"] and r["blank"]["rendered"] is False
    and r["broken"]["loaded"] and r["broken"]["rendered"] is False and "parseError" in r["broken"]
    and r["gone"]["loaded"] is False and r["gone"]["error"] == "net::ERR_FILE_NOT_FOUND"
    and r["gone"]["url"].endswith("/gone.svg")
    and r["picture"]["kind"] == "image" and r["picture"]["rendered"] is True
    and (r["picture"]["width"], r["picture"]["height"]) == (3, 2)
    and r["far"]["loaded"] is False and r["far"]["error"] == "net::ERR_NAME_NOT_RESOLVED"'
check not_a_link report.html 'return await openLink("#plain");'
expect not_a_link 1 '"is not a link" in out["exception"]'

# Errors: each kind on a noisy page (the alert answered, or the page would
# wait for ever), one raised by a click during the script.
check noisy noisy.html 'return document.querySelector("p").textContent;'
expect noisy 0 'r == "still here"
    and any(e["kind"] == "console" and e["text"] == "deliberate console error 42"
            and e["url"].endswith("/noisy.html") and e["line"] == 5 for e in errors)
    and any(e["kind"] == "exception" and "deliberate rejection" in e["text"] for e in errors)
    and any(e["kind"] == "exception" and "undefinedFunctionOnPurpose" in e["text"] for e in errors)
    and any(e["kind"] == "load" and e["url"].endswith("/absent.png") for e in errors)
    and any(e["kind"] == "dialog" and e["text"] == "alert: deliberate alert" for e in errors)
    and len(errors) == 5'
check fault_in_handler report.html 'await click("#faulty"); return "clicked";'
expect fault_in_handler 0 'r == "clicked" and len(errors) == 1
    and "deliberate fault in a click handler" in errors[0]["text"]'

# waitFor: an expression that becomes true, a function, one that never does.
check waiting report.html '
return {expression: await waitFor("window.settled"), fn: await waitFor(() => window.clicks.length === 0)};'
expect waiting 0 'r == {"expression": "yes", "fn": True}'
check waiting_in_vain report.html 'await waitFor("window.never", 300); return "done";'
expect waiting_in_vain 1 '"still false after 300 ms" in out["exception"]'

# The screenshot shows the page as the script left it.
check picture report.html 'document.getElementById("banner").style.background = "rgb(0, 255, 0)"; return 1;' \
    --screenshot "$work/shot.png"
expect picture 0 'r == 1'
if [ -f "$work/shot.png" ]; then
    got=$(python3 "$pixels" "$work/shot.png" 100,50 300,50 | tr '\n' '|')
    case "$got" in
    "1280 "*"|0 255 0 255|255 255 255 255|") ;;
    *) fail "screenshot: size and pixels $got" ;;
    esac
else
    fail "screenshot: no $work/shot.png"
fi

# A script error: status 1, the stack names the script's own line.
printf 'const x = 1;\n\nnull.property;\n' >"$work/thrower.js"
python3 "$harness" "$site/report.html" "$work/thrower.js" >"$work/thrower.out" 2>"$work/thrower.err"
echo $? >"$work/thrower.rc"
expect thrower 1 'r is None and "thrower.js:3:" in out["exception"] and errors == []'
grep -q "^browser_check: the script threw: TypeError" "$work/thrower.err" ||
    fail "thrower: stderr $(cat "$work/thrower.err")"

# A script that never ends is cut off by --timeout.
started=$(date +%s)
check hanging report.html 'await new Promise(() => {});' --timeout 3
elapsed=$(($(date +%s) - started))
expect hanging 1 ''
grep -q "timed out" "$work/hanging.err" || fail "hanging: stderr $(cat "$work/hanging.err")"
[ "$elapsed" -le 15 ] || fail "hanging: took $elapsed s with --timeout 3"

# A terminating signal: the harness cleans up and dies by that signal.
printf 'await new Promise(() => {});\n' >"$work/forever.js"
python3 "$harness" "$site/report.html" "$work/forever.js" >/dev/null 2>&1 &
pid=$!
wait_until pgrep -f -- "$TMPDIR/" >/dev/null || fail "signal: no browser started"
kill -TERM "$pid"
wait "$pid"
status=$?
[ "$status" -eq 143 ] || fail "signal: status $status after SIGTERM, expected 143"

# No browser: status 2 and a reason, for a missing program and one that
# ends at once.
for stand_in in "$work/no-such-browser" false; do
    PELKON_CHROMIUM=$stand_in python3 "$harness" "$site/report.html" "$work/forever.js" \
        >"$work/nobrowser.out" 2>"$work/nobrowser.err"
    status=$?
    [ "$status" -eq 2 ] || fail "PELKON_CHROMIUM=$stand_in: status $status, expected 2"
    [ -s "$work/nobrowser.err" ] || fail "PELKON_CHROMIUM=$stand_in: no reason on stderr"
    [ ! -s "$work/nobrowser.out" ] || fail "PELKON_CHROMIUM=$stand_in: output $(cat "$work/nobrowser.out")"
done

# A page that is not there, a bad option: status 1 before any browser.
python3 "$harness" "$site/none.html" "$work/forever.js" >/dev/null 2>"$work/usage.err"
status=$?
[ "$status" -eq 1 ] && grep -q "no such page" "$work/usage.err" || fail "missing page: status $status"

# Every run above took its browser and its temporary directory with it.
if pgrep -f -- "$TMPDIR/" >/dev/null; then
    fail "a browser outlived its harness: $(pgrep -a -f -- "$TMPDIR/")"
fi
left=$(ls -A "$TMPDIR")
[ -z "$left" ] || fail "temporary files left: $left"

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "browser harness: all checks passed"
