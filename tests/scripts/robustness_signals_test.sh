#!/usr/bin/env bash
# Interrupting a real run: SIGINT, SIGTERM and SIGHUP while the program waits
# at a prompt, and a signal in the middle of a long conversion. Each must end
# by that signal (a shell shows 128 + its number), leave an old target byte for
# byte as it was (and make none where there was none), and leave no file of
# the run behind: while it runs, the new target and the spill file have no
# name. SIGKILL, which no handler sees, leaves nothing behind either. A
# signal that was ignored when the program started (nohup) stays ignored and
# the run completes.
#
# usage: robustness_signals_test.sh PATH-TO-PELKON
scripts_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
set -uo pipefail
set -m  # background jobs keep the default signal dispositions

binary=$(realpath "${1:?usage: $0 PATH-TO-PELKON}")
work=$(mktemp -d "${TMPDIR:-/tmp}/pelkon-signals-XXXXXX")
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done
    exec 3>&- 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=checks.sh
. "$scripts_dir/checks.sh"

# $work is the current directory and the targets'; the program's directory
# is $work/prog and the system's temporary directory $work/tmp.
mkdir "$work/prog" "$work/tmp"
ln -s "$binary" "$work/prog/pelkon"
export TMPDIR="$work/tmp"
cd "$work" || exit 1

# Format 0, one program change before a note: the run stops at the prompt.
printf 'MThd\x00\x00\x00\x06\x00\x00\x00\x01\x00\x60' >prompt.mid
printf 'MTrk\x00\x00\x00\x0f\x00\xc0\x05\x00\x90\x3c\x40\x60\x80\x3c\x00\x00\xff\x2f\x00' >>prompt.mid
printf 'instrument data: offsets 36 to 51 are copied -> 0123456789ABCDEF' >PIANO.TVQ
# An earlier conversion that a failed or interrupted run must not touch.
printf 'KWAZ\x00\x01 an old target that no interrupted run may change' >old.kbx

# About 75 MB of running-status note data: a conversion that takes a while
# (a quarter of a second or more even in an optimised build), so that the
# signal sent once the spill file grows still finds it converting on a
# machine busy with other work.
PYTHONDONTWRITEBYTECODE=1 PYTHONPATH="$scripts_dir" python3 - <<'EOF'
from smf import write_format0
body = bytes([0x00, 0x90, 0x3C, 0x40]) + bytes([0x00, 0x3C, 0x40]) * 25_000_000 + bytes([0x00, 0xFF, 0x2F, 0x00])
write_format0("long.mid", body)
EOF

mkfifo answers
exec 3<>answers  # held open and never written: a read of it blocks

# Every entry of the three directories, hidden ones too.
listing() { ls -A "$work" "$work/prog" "$work/tmp"; }
# Names a run could leave: spill files and stand-ins of a new target.
stray_files() {
    find "$work" "$work/prog" "$work/tmp" -maxdepth 1 \( -name 'pelkon-*' -o -name '.pelkon-*' \) \
        ! -name 'pelkon-signals-*' | wc -l
}
# The files process $1 holds open that have no name, in the targets'
# directory: one line each, "descriptor size".
unnamed_files() {
    local fd link
    for fd in /proc/"$1"/fd/*; do
        link=$(readlink "$fd" 2>/dev/null) || continue
        case $link in
        "$work"/*" (deleted)") echo "${fd##*/} $(stat -L -c %s "$fd" 2>/dev/null || echo 0)" ;;
        esac
    done
}

prompt_shown() { grep -qF -- "$1" "$2"; }
spill_growing() { unnamed_files "$1" | awk '$2 > 0 { found = 1 } END { exit !found }'; }

# check_left NAME TARGET OLD-OR-"none" LISTING-BEFORE
check_left() {
    local name=$1 target=$2 old=$3 before=$4
    if [ "$old" = none ]; then
        [ ! -e "$target" ] || fail "$name: a target was made ($(stat -c %s "$target") bytes)"
    else
        cmp -s "$old" "$target" || fail "$name: the old target changed ($(stat -c %s "$target" 2>&1))"
    fi
    [ "$(stray_files)" -eq 0 ] || fail "$name: file of the run left: $(listing | tr '\n' ' ')"
    [ "$(listing)" = "$before" ] || fail "$name: directories changed: $(listing | tr '\n' ' ')"
}

# interrupt_at_prompt NAME SIGNAL NUMBER PROMPT-TEXT OLD-OR-"none" [SWITCH]
interrupt_at_prompt() {
    local name=$1 sig=$2 number=$3 prompt=$4 old=$5 switch=${6:-}
    local out="$work/$name.out" target="$work/$name.kbx"
    rm -f "$target"
    [ "$old" = none ] || cp "$old" "$target"
    : >"$out"
    local before
    before=$(listing)
    # shellcheck disable=SC2086
    "$work/prog/pelkon" prompt.mid "$target" $switch <answers >"$out" 2>&1 &
    local pid=$!
    pids+=("$pid")
    if ! wait_until prompt_shown "$prompt" "$out"; then
        fail "$name: no prompt \"$prompt\"; output: $(cat "$out")"
        kill -KILL "$pid"
        wait "$pid" 2>/dev/null
        return
    fi
    # Waiting: the new target and the spill file are open beside the target,
    # without a name; what the directories show has not changed.
    [ "$(unnamed_files "$pid" | wc -l)" -eq 2 ] ||
        fail "$name: not two unnamed files beside the target at the prompt: $(unnamed_files "$pid" | tr '\n' ' ')"
    check_left "$name (at the prompt)" "$target" "$old" "$before"
    kill -s "$sig" "$pid"
    local status=0
    wait "$pid" 2>/dev/null || status=$?
    [ "$status" -eq $((128 + number)) ] || fail "$name: exit status $status, expected $((128 + number))"
    check_left "$name" "$target" "$old" "$before"
    echo "ok: $name (status $status)"
}

interrupt_at_prompt int-at-instrument-prompt INT 2 " Enter instrument name:" old.kbx
interrupt_at_prompt term-at-instrument-prompt TERM 15 " Enter instrument name:" old.kbx
interrupt_at_prompt hup-at-instrument-prompt HUP 1 " Enter instrument name:" old.kbx
interrupt_at_prompt term-at-title-prompt TERM 15 " Enter music title: " old.kbx /P
interrupt_at_prompt int-at-title-prompt-no-target INT 2 " Enter music title: " none /P
interrupt_at_prompt kill-at-instrument-prompt KILL 9 " Enter instrument name:" old.kbx
interrupt_at_prompt kill-at-instrument-prompt-no-target KILL 9 " Enter instrument name:" none

# interrupt_during_conversion NAME SIGNAL NUMBER: the spill file has begun
# to fill when the signal comes.
interrupt_during_conversion() {
    local name=$1 sig=$2 number=$3
    local out="$work/$name.out" target="$work/$name.kbx"
    cp old.kbx "$target"
    : >"$out"
    local before
    before=$(listing)
    "$work/prog/pelkon" long.mid "$target" </dev/null >"$out" 2>&1 &
    local pid=$!
    pids+=("$pid")
    if wait_until spill_growing "$pid"; then
        if kill -s "$sig" "$pid" 2>/dev/null; then
            local status=0
            wait "$pid" 2>/dev/null || status=$?
            [ "$status" -eq $((128 + number)) ] || fail "$name: exit status $status, expected $((128 + number))"
            check_left "$name" "$target" old.kbx "$before"
            echo "ok: $name (status $status)"
        else
            fail "$name: the run ended before the signal could be sent"
        fi
    else
        fail "$name: the spill file never grew; output: $(head -c 500 "$out")"
        kill -KILL "$pid" 2>/dev/null
    fi
    wait "$pid" 2>/dev/null
}

interrupt_during_conversion int-during-conversion INT 2
interrupt_during_conversion kill-during-conversion KILL 9

# Ignored at start (as nohup does): SIGHUP changes nothing, the answer given
# afterwards completes the run and replaces the old target.
out="$work/nohup.out"
cp old.kbx nohup.kbx
(trap '' HUP && exec "$work/prog/pelkon" prompt.mid nohup.kbx <answers >"$out" 2>&1) &
pid=$!
pids+=("$pid")
if wait_until prompt_shown " Enter instrument name:" "$out"; then
    kill -s HUP "$pid"
    sleep 0.2
    if kill -0 "$pid" 2>/dev/null; then
        echo piano >&3
        status=0
        wait "$pid" || status=$?
        [ "$status" -eq 0 ] || fail "ignored SIGHUP: exit status $status, expected 0"
        [ "$(head -c 4 nohup.kbx)" = KWAZ ] && ! cmp -s old.kbx nohup.kbx ||
            fail "ignored SIGHUP: target not converted"
        [ "$(stray_files)" -eq 0 ] || fail "ignored SIGHUP: file of the run left: $(listing | tr '\n' ' ')"
        echo "ok: ignored-hup-completes (status $status)"
    else
        fail "ignored SIGHUP: the program ended on a signal it inherited as ignored"
    fi
else
    fail "ignored SIGHUP: no prompt; output: $(cat "$out")"
    kill -KILL "$pid" 2>/dev/null
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "all signal checks passed"
