#!/usr/bin/env bash
# The live screen in a real terminal: pelkon runs in an 80 x 25 tmux pane,
# converts a file with program changes and meta events (one text holding an
# escape sequence), gets its instrument answers typed with send-keys, and the
# pane is read back: the counter on the status line at the bottom and nowhere
# else, the cursor at each prompt, the listing, the escape text shown as dots.
# A listing longer than the window scrolls whole into the history above the
# status line; narrow and resized windows keep the status line on one row;
# after the run and after Ctrl-C the whole window scrolls again. Then the cost
# of the counter: a large file converted to the pane against the same run to
# a file.
#
# usage: terminal_tmux_test.sh PATH-TO-PELKON
# Without tmux it skips, except in CI (CI set, e.g. CI=true), where it fails.
scripts_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
set -uo pipefail

binary=$(realpath "${1:?usage: $0 PATH-TO-PELKON}")

# shellcheck source=checks.sh
. "$scripts_dir/checks.sh"
# shellcheck source=tmux.sh
. "$scripts_dir/tmux.sh"
need "CI must run the terminal test" tmux python3
tmux_work tmux

# --- the files -------------------------------------------------------------

PYTHONDONTWRITEBYTECODE=1 PYTHONPATH="$scripts_dir" python3 - "$work" <<'EOF'
import os, sys
from smf import ev, meta, write_format0
out = sys.argv[1]

t = b""
t += meta(0x03, b"Terminal check")
t += meta(0x01, b"\x1b]0;pwned\x07 hi")          # must not retitle the terminal
t += meta(0x51, (500000).to_bytes(3, "big"))
t += ev(0x90, 60, 100) + ev(0x90, 64, 100) + ev(0x90, 67, 100)   # 3 sounding
t += ev(0xC0, 5, delta=10)                          # prompt 1 (counter 3)
t += ev(0x91, 40, 90) + ev(0x91, 47, 90)            # 5
t += ev(0xC1, 33, delta=10)                         # prompt 2 (counter 5)
t += ev(0x80, 60, 0, delta=10) + ev(0x90, 64, 0)    # 3
t += meta(0x06, b"Verse")
t += ev(0xC0, 5)                                    # known: no prompt
t += ev(0xC2, 10, delta=10)                         # prompt 3 (counter 3)
t += ev(0x92, 36, 80) + ev(0x92, 38, 80)            # 5
t += ev(0xB2, 7, 100)                               # 5
t += ev(0x81, 40, 0, delta=10)                      # 4 at the end
t += meta(0x07, b"end")
t += meta(0x2F, b"", delta=10)
write_format0(os.path.join(out, "song.mid"), t)

for name, seed in (("PIANO.TVQ", 1), ("BASS.TVQ", 2), ("DRUMS.TVQ", 3)):
    with open(os.path.join(out, name), "wb") as f:
        f.write(bytes(36) + bytes([seed] * 16))

# A listing longer than the window: 60 text lines with a note each, a
# prompt (60 sounding), 30 more lines.
t = b""
for i in range(60):
    t += ev(0x90, 30 + i, 100) + meta(0x01, b"listing line %02d, a text of its own" % i)
t += ev(0xC0, 5, delta=10)
for i in range(30):
    t += ev(0x80, 30 + i, 0) + meta(0x06, b"after the prompt %02d" % i)
t += meta(0x2F, b"", delta=10)
write_format0(os.path.join(out, "long.mid"), t)

# More releases than notes before the first prompt: the counter shows 1.
f = ev(0x80, 60, 0) + ev(0x80, 61, 0) + ev(0x90, 62, 0) + ev(0x90, 64, 100)
f += ev(0xC0, 5, delta=10) + ev(0x80, 64, 0, delta=10) + meta(0x2F, b"")
write_format0(os.path.join(out, "floor.mid"), f)

# A note sounds (the status line stands), then a delta time too large for
# the music file (division 1): error 16 ends the run.
t = ev(0x90, 60, 100) + meta(0x01, b"before the error") + ev(0x80, 60, 0, delta=0x0FFFFFFF)
write_format0(os.path.join(out, "late.mid"), t, division=1)

# Text events whose heading fills a 41-column row exactly, between notes that
# keep the counter changing.
t = b""
for i in range(3000):
    t += ev(0x90, 40 + i % 40, 100) + meta(0x01, b"text %04d" % i)
    t += ev(0x80, 40 + i % 40, 0) + meta(0x01, b"off %04d" % i)
write_format0(os.path.join(out, "edge.mid"), t)

# The large file: chords on and off, so the counter changes with every event.
n, k, t = 0, 0, bytearray(meta(0x03, b"Large"))
while n < 300000:
    size = 1 + k % 4
    for j in range(size):
        t += ev(0x90, 40 + (k + j * 5) % 40, 100, delta=0 if j else 2)
    for j in range(size):
        t += ev(0x80, 40 + (k + j * 5) % 40, 0, delta=1 if j == 0 else 0)
    n += 2 * size
    k += 1
t += meta(0x2F, b"")
write_format0(os.path.join(out, "large.mid"), t)
EOF
[ -f "$work/song.mid" ] || { echo "FAIL: could not write the test files" >&2; exit 1; }

cat >"$work/tmux.conf" <<'EOF'
set -g status off
set -g history-limit 2000
EOF

# --- helpers ---------------------------------------------------------------

screen() { tm capture-pane -p -t main; }
row() { screen | sed -n "$(($1 + 1))p"; }
cursor() { tm display -p -t main '#{cursor_x},#{cursor_y}'; }
# The history and the screen, every line the pane has held.
everything() { tm capture-pane -p -S - -E - -t main; }
pane_rows() { tm display -p -t main '#{pane_height}'; }
bottom() { row $(($(pane_rows) - 1)); }
# "UPPER,LOWER" of the scrolling region, and whether the cursor shows.
region() { tm display -p -t main '#{scroll_region_upper},#{scroll_region_lower}'; }
cursor_shown() { tm display -p -t main '#{cursor_flag}'; }

# status_line_is NAME TEXT: the bottom row shows TEXT, no other row holds
# any part of the counter, and the rows above it are the scrolling region.
status_line_is() {
    local name=$1 want=$2 got
    got=$(bottom | sed 's/ *$//')
    [ "$got" = "$want" ] || fail "$name: the bottom row shows \"$got\", not \"$want\""
    screen | sed '$d' | grep -q "Channel used\|used:\|Used:" &&
        fail "$name: a row above the bottom holds part of the counter"
    [ "$(region)" = "0,$(($(pane_rows) - 2))" ] ||
        fail "$name: the scrolling region is $(region), not the rows above the status line"
}

# given_back NAME: the whole window scrolls, the cursor shows, no counter.
given_back() {
    local name=$1
    [ "$(region)" = "0,$(($(pane_rows) - 1))" ] || fail "$name: the scrolling region is $(region), not the whole window"
    [ "$(cursor_shown)" = 1 ] || fail "$name: the cursor is hidden"
    everything | grep -q "Channel used\|Used:" && fail "$name: the counter is still on the screen or in the history"
}

# Waits until the pane shows `count` lines holding `text`.
wait_for() {
    local text=$1 count=${2:-1}
    for _ in $(seq 600); do
        [ "$(screen | grep -cF -- "$text")" -ge "$count" ] && return 0
        sleep 0.05
    done
    fail "waited in vain for \"$text\" (x$count); the pane shows:"
    screen >&2
    return 1
}

wait_for_file() {
    for _ in $(seq "${2:-200}"); do
        [ -s "$1" ] && return 0
        sleep 0.05
    done
    return 1
}

# ended_with WHAT STATUS: the run ended (its status written) with STATUS;
# false, with a failure, when it did not end.
ended_with() {
    if ! wait_for_file "$work/status" 600; then
        fail "$1: the run did not end"
        return 1
    fi
    [ "$(cat "$work/status")" = "$2" ] || fail "$1: exit status $(cat "$work/status")"
}

start() {  # start TERM-VALUE COMMAND...
    start_sized 80 "$@"
}

start_sized() {  # start_sized COLUMNS TERM-VALUE COMMAND...
    local columns=$1 term=$2
    shift 2
    next_server
    tm -f "$work/tmux.conf" new-session -d -x "$columns" -y 25 -s main \
        "cd '$work' && env TERM=$term $*; echo \$? > '$work/status'; exec sleep 600"
    local size
    size=$(tm display -p -t main '#{pane_width}x#{pane_height}')
    [ "$size" = "${columns}x25" ] || fail "the pane is $size, not ${columns}x25"
}

# --- the conversion, answered as a user would --------------------------------

prompt=" Enter instrument name:"
start xterm "'$binary' song.mid out.kbx"

answer() {  # answer NUMBER ROW COUNTER KEYS...
    wait_for "$prompt" "$1" || return
    local at
    at=$(cursor)
    [ "$at" = "${#prompt},$2" ] || fail "prompt $1: cursor at $at, not right after the prompt (${#prompt},$2)"
    status_line_is "prompt $1" "Channel used: $3"
    shift 3
    tm send-keys -t main "$@" Enter
}
answer 1 7 " 3" piano
# A typing slip put right: the echo moves the terminal's cursor back and
# forth, and the status line drawn after it must still leave the cursor
# where the terminal has it.
answer 2 10 " 5" bax BSpace ss
answer 3 17 " 3" drums

if wait_for_file "$work/status" 600; then
    [ "$(cat "$work/status")" = 0 ] || fail "exit status $(cat "$work/status")"
else
    fail "the run did not end"
fi
final=$(screen)
[ -s "$work/out.kbx" ] || fail "no target file written"

expected_rows=(
    "Standard Midi File to Vostrel Music File Convertor  Version 1.00b"
    ""
    ""
    " Meta event         Sequence/Track Track # 0 Terminal check"
    " Meta event         Text Event Track # 0 .]0;pwned. hi"
    " Meta event         Set Tempo Track # 0 120"
    " Change instrument to 05 on Channel 00"
    "$prompt""piano"
    ""
    " Change instrument to 33 on Channel 01"
    "$prompt""bass"
    ""
    " Meta event         Marker Track # 0 Verse"
    " Change instrument to 05 on Channel 00"
    " Instrument name defined : PIANO"
    ""
    " Change instrument to 10 on Channel 02"
    "$prompt""drums"
    ""
    " Meta event         Cue Point Track # 0 end"
    " Meta event         End of Track Track # 0"
)
for i in "${!expected_rows[@]}"; do
    [ "$i" = 1 ] && continue  # the banner's second line is free wording
    want=${expected_rows[$i]}
    got=$(sed -n "$((i + 1))p" <<<"$final" | sed 's/ *$//')
    [ "$got" = "$want" ] || fail "row $i: \"$got\", expected \"$want\""
done
given_back "after the run"
grep -q pwned <<<"$(tm display -p -t main '#{pane_title}')" && fail "the text event retitled the terminal"
if [ "$failures" -gt 0 ]; then
    echo "--- the pane at the end:" >&2
    echo "$final" >&2
fi
tm kill-server 2>/dev/null

# --- a listing longer than the window ------------------------------------------
# Every line of the listing scrolls whole into the history above the status
# line: the pane's history and screen hold the console text of the same run
# made to a file, line for line (at the terminal the typed answer follows
# the prompt, and its Enter makes a line of its own). The screen is not
# cleared: what stood there before the run stays above the banner.

(cd "$work" && "$binary" long.mid long-file.kbx <<<"piano" >long.txt 2>/dev/null)
rm -f "$work/status"
start xterm "echo 'before the run'; '$binary' long.mid long.kbx"
if wait_for "$prompt"; then
    status_line_is "long listing at its prompt" "Channel used: 60"
    tm send-keys -t main piano Enter
    if ended_with "long listing" 0; then
        given_back "after the long listing"
        everything >"$work/long-pane.txt"
        [ "$(head -1 "$work/long-pane.txt")" = "before the run" ] || fail "long listing: the screen was cleared"
        sed -i 1d "$work/long-pane.txt"
        python3 - "$work/long.txt" "$work/long-pane.txt" "$prompt" <<'PY' ||
import sys
want = []
for line in open(sys.argv[1], encoding="latin-1").read().split("\n")[:-1]:
    if line == sys.argv[3]:
        want += [line + "piano", ""]
    else:
        want.append(line)
got = [l.rstrip() for l in open(sys.argv[2], encoding="latin-1").read().split("\n")]
got = got[:len(want)]
want = [l.rstrip() for l in want]
if got != want:
    for i, (g, w) in enumerate(zip(got, want)):
        if g != w:
            print(f"line {i}: pane {g!r}, listing {w!r}", file=sys.stderr)
            break
    else:
        print(f"the pane holds {len(got)} lines, the listing {len(want)}", file=sys.stderr)
    sys.exit(1)
PY
            fail "long listing: the pane's lines differ from the listing (above)"
    fi
fi
tm kill-server 2>/dev/null

# --- narrow and resized windows ------------------------------------------------
# A 40-column window has room for the whole counter: one row, never wrapped.
# Resized at the prompt, the status line moves to the new bottom row; in a
# window narrower than the counter it shows its brief form.

wait_region() {
    for _ in $(seq 100); do
        [ "$(region)" = "$1" ] && return
        sleep 0.05
    done
}
rm -f "$work/status"
start_sized 40 xterm "'$binary' long.mid narrow.kbx"
if wait_for "$prompt"; then
    status_line_is "40 columns" "Channel used: 60"
    [ "$(everything | grep -c "Channel used")" = 1 ] || fail "40 columns: the counter stands more than once"
    tm resize-window -t main -x 60 -y 15
    wait_region 0,13
    status_line_is "resized to 60x15" "Channel used: 60"
    tm resize-window -t main -x 12 -y 20
    wait_region 0,18
    status_line_is "resized to 12x20" "Used: 60"
    tm send-keys -t main piano Enter
    ended_with "narrow window" 0 && given_back "after the narrow window"
fi
tm kill-server 2>/dev/null

# --- text that ends in the last column -----------------------------------------
# In a 41-column window each text event's heading fills its row and the text
# follows on the next one: a status line drawn in between must not make the
# terminal put the text's first letter on the heading's last cell.

rm -f "$work/status"
start_sized 41 xterm "'$binary' edge.mid edge.kbx"
if ended_with "41 columns" 0; then
    cut=$(tm capture-pane -p -J -S - -E - -t main | grep "Text Event" |
        grep -vc 'Track # 0 \(text\|off\) [0-9]\{4\}$')
    [ "$cut" = 0 ] || fail "41 columns: $cut text lines lost the heading's last cell"
    given_back "after the 41-column run"
fi
tm kill-server 2>/dev/null

# --- a person typing while the output goes to a file ------------------------
# Standard input is the terminal, standard output a file: every prompt also
# reaches the terminal through standard error, a typing slip is asked again,
# and the file gets the console text alone.

rm -f "$work/status"
start xterm "'$binary' song.mid typed.kbx /P > typed.log"
typed_ok=true
# type TEXT COUNT KEYS: once the pane shows TEXT COUNT times, type KEYS and
# Enter. (The pane is read without trailing blanks.)
type_after() {
    $typed_ok && wait_for "$1" "$2" || { typed_ok=false; return; }
    if [ -n "$3" ]; then tm send-keys -t main "$3" Enter; else tm send-keys -t main Enter; fi
}
type_after " Enter music title:" 1 Title
type_after " Enter name of composer:" 1 Composer
type_after " Enter music remark:" 1 ""
type_after "$prompt" 1 pinao
type_after "Instrument file not found!" 1 piano  # the prompt again beside it
type_after "$prompt" 3 bass
type_after "$prompt" 4 drums
if $typed_ok && wait_for_file "$work/status" 600; then
    [ "$(cat "$work/status")" = 0 ] || fail "typed with output to a file: exit status $(cat "$work/status")"
    cmp -s "$work/typed.kbx" "$work/out.kbx" &&
        fail "typed with /P: the target should differ from the run without strings"
    grep -qF " Enter music title:  Enter name of composer:  Enter music remark: " "$work/typed.log" ||
        fail "typed.log lacks the /P prompts"
    [ "$(grep -c "$prompt" "$work/typed.log")" = 4 ] || fail "typed.log does not hold the four instrument prompts"
    grep -qF "Instrument file not found!" "$work/typed.log" || fail "typed.log lacks the not-found line"
    grep -q "pelkon:\|Channel used" "$work/typed.log" && fail "typed.log holds more than the console text"
    grep -qF " Meta event         Marker Track # 0 Verse" "$work/typed.log" || fail "typed.log lacks the listing"
    [ "$(screen | grep -c "Meta event")" = 0 ] || fail "the listing reached the terminal, not the file"
else
    $typed_ok && fail "typed with output to a file: the run did not end"
fi
tm kill-server 2>/dev/null

# --- the counter's floor, and Ctrl-C at a prompt ------------------------------
# floor.mid releases three notes that never sounded, then sounds one: the
# counter shows 1 at the prompt. Ctrl-C there ends the run by SIGINT (the
# inner shell stops there too; the outer one, which catches it, reports 130),
# and what the shell prints next starts on a line of its own, whether the
# prompt stood on standard output or on standard error.

for redirect in "" "> floor.log"; do
    rm -f "$work/status"
    cat >"$work/ctrl_c.sh" <<EOF
trap : INT
bash -c "'$binary' floor.mid floor.kbx $redirect; echo went on"
echo after status \$?
EOF
    start xterm "bash '$work/ctrl_c.sh'"
    wait_for "$prompt" || continue
    [ -z "$redirect" ] && status_line_is "floor.mid" "Channel used:  1"
    tm send-keys -t main C-c
    wait_for "after status" || continue
    screen | grep -qx "after status 130" ||
        fail "after Ctrl-C ${redirect:-on the terminal}: \"$(screen | grep "after status")\" does not start its own line"
    given_back "after Ctrl-C ${redirect:-on the terminal}"
    screen | grep -q "went on" && fail "after Ctrl-C ${redirect:-on the terminal}: the shell went on after the run"
    tm kill-server 2>/dev/null
done
[ -e "$work/floor.kbx" ] && [ -s "$work/floor.kbx" ] && fail "Ctrl-C left a written target"
ls "$work" | grep -q '^pelkon-' && fail "Ctrl-C left a spill file"

# --- the end of input at a prompt, and an error, on one terminal -------------
# Both endings give the terminal back. Standard error is the terminal too:
# the line for no answer shows once, and an error's numbered line is not
# repeated in words.

rm -f "$work/status"
start xterm "'$binary' floor.mid eof.kbx"
if wait_for "$prompt"; then
    status_line_is "floor.mid before Ctrl-D" "Channel used:  1"
    tm send-keys -t main C-d
    if ended_with "Ctrl-D at a prompt" 1; then
        given_back "after Ctrl-D at a prompt"
        [ "$(screen | grep -c "no answer for the instrument of program 5 (Electric")" = 1 ] ||
            fail "Ctrl-D at a prompt: the no-answer line is not shown once"
    fi
fi
tm kill-server 2>/dev/null

rm -f "$work/status"
start xterm "'$binary' late.mid late.kbx"
if ended_with "error 16" 1; then
    given_back "after error 16"
    [ "$(screen | grep -c "Error XX16")" = 1 ] || fail "error 16: the numbered line is not shown once"
    screen | grep -q "pelkon:" && fail "error 16: the numbered line is repeated in words on the same terminal"
fi
tm kill-server 2>/dev/null

# --- Ctrl-Z at a prompt --------------------------------------------------------
# Stopped, the run gives the shell the whole window; continued with fg, the
# status line is back on the bottom row; answered, the run ends as usual.

rm -f "$work/status"
start xterm "bash --norc --noprofile -i"
tm send-keys -t main "cd '$work' && '$binary' floor.mid stop.kbx; echo \$? > status" Enter
if wait_for "$prompt"; then
    status_line_is "floor.mid before Ctrl-Z" "Channel used:  1"
    tm send-keys -t main C-z
    wait_for "Stopped"
    given_back "stopped by Ctrl-Z"
    sleep 0.2
    rm -f "$work/status"  # the shell's 148 for the stop
    tm send-keys -t main "fg; echo \$? > status" Enter
    wait_region 0,23
    status_line_is "continued by fg" "Channel used:  1"
    tm send-keys -t main piano Enter
    ended_with "after Ctrl-Z and fg" 0 && given_back "after Ctrl-Z and fg"
fi
tm kill-server 2>/dev/null

# --- the cost of the counter ---------------------------------------------------
# The same build converts the large file with its output to the pane and to a
# file. The medians are reported; for an optimized build without sanitizers
# the check allows 3x to absorb a loaded machine (the aim is at most 2x).

# The build's type, from the CMake cache above the binary.
optimized=false
dir=$(dirname "$binary")
while [ "$dir" != / ] && [ ! -f "$dir/CMakeCache.txt" ]; do dir=$(dirname "$dir"); done
if [ -f "$dir/CMakeCache.txt" ]; then
    build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$dir/CMakeCache.txt")
    sanitize=$(sed -n 's/^PELKON_SANITIZE:[A-Z]*=//p' "$dir/CMakeCache.txt")
    case "$build_type" in Release | RelWithDebInfo | MinSizeRel) [ -z "$sanitize" ] && optimized=true ;; esac
fi

# The two kinds of run take turns, so that a change in the machine's load
# falls on both alike.
cat >"$work/time.sh" <<EOF
#!/usr/bin/env bash
stamp() { date +%s%N; }
for _ in \$(seq "\$1"); do
    start=\$(stamp)
    '$binary' large.mid large.kbx
    end=\$(stamp)
    echo \$(( (end - start) / 1000 )) >> times.terminal
    start=\$(stamp)
    '$binary' large.mid large.kbx > listing.txt
    end=\$(stamp)
    echo \$(( (end - start) / 1000 )) >> times.file
done
EOF
runs=9
rm -f "$work/status"
start xterm "bash time.sh $runs"
if wait_for_file "$work/status" 2400 && [ "$(wc -l <"$work/times.file" 2>/dev/null)" = "$runs" ]; then
    median() { sort -n "$1" | sed -n "$(((runs + 1) / 2))p"; }
    terminal_us=$(median "$work/times.terminal")
    file_us=$(median "$work/times.file")
    echo "large file, $runs runs each, median: terminal ${terminal_us} us, file ${file_us} us" \
        "(optimized build: $optimized)"
    given_back "after the timing runs"
    if [ "$optimized" = true ] && [ "$terminal_us" -gt $((file_us * 3)) ]; then
        fail "the terminal run takes more than 3 times the file run"
    fi
    grep -q "Channel used" "$work/listing.txt" && fail "the file's listing holds the counter"
else
    fail "the timing runs did not end"
fi

if [ "$failures" -gt 0 ]; then
    echo "$failures failed" >&2
    exit 1
fi
echo "terminal_tmux_test: all checks passed"
