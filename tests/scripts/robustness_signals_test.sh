#!/usr/bin/env bash
# Interrupting a real run: SIGINT, SIGTERM and SIGHUP while the program waits
# at a prompt, and a signal in the middle of a long conversion. Each must
# remove the spill file, leave the target existing and empty, and end with
# exit status 128 + the signal number. A signal that was ignored when the
# program started (nohup) stays ignored and the run completes.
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

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# The program's directory is $work/prog: the spill file is made there.
mkdir "$work/prog"
ln -s "$binary" "$work/prog/pelkon"
cd "$work" || exit 1

# Format 0, one program change before a note: the run stops at the prompt.
printf 'MThd\x00\x00\x00\x06\x00\x00\x00\x01\x00\x60' >prompt.mid
printf 'MTrk\x00\x00\x00\x0f\x00\xc0\x05\x00\x90\x3c\x40\x60\x80\x3c\x00\x00\xff\x2f\x00' >>prompt.mid
printf 'instrument data: offsets 36 to 51 are copied -> 0123456789ABCDEF' >PIANO.TVQ

# About 30 MB of running-status note data: a conversion that takes a while
# (a tenth of a second or more even in an optimised build).
PYTHONDONTWRITEBYTECODE=1 PYTHONPATH="$scripts_dir" python3 - <<'EOF'
from smf import write_format0
body = bytes([0x00, 0x90, 0x3C, 0x40]) + bytes([0x00, 0x3C, 0x40]) * 10_000_000 + bytes([0x00, 0xFF, 0x2F, 0x00])
write_format0("long.mid", body)
EOF

mkfifo answers
exec 3<>answers  # held open and never written: a read of it blocks

spill_files() { find "$work/prog" -maxdepth 1 -name 'pelkon-*' | wc -l; }

# wait_for CONDITION-COMMAND: up to 20 s.
wait_for() {
    local i
    for ((i = 0; i < 2000; i++)); do
        if "$@"; then return 0; fi
        sleep 0.01
    done
    return 1
}

prompt_shown() { grep -qF -- "$1" "$2"; }
spill_growing() { [ -n "$(find "$work/prog" -maxdepth 1 -name 'pelkon-*' -size +0c)" ]; }

# interrupt NAME SIGNAL NUMBER PROMPT-TEXT [SWITCH]
interrupt_at_prompt() {
    local name=$1 sig=$2 number=$3 prompt=$4 switch=${5:-}
    local out="$work/$name.out" target="$work/$name.kbx"
    rm -f "$target"
    # shellcheck disable=SC2086
    "$work/prog/pelkon" prompt.mid "$target" $switch <answers >"$out" 2>&1 &
    local pid=$!
    pids+=("$pid")
    if ! wait_for prompt_shown "$prompt" "$out"; then
        fail "$name: no prompt \"$prompt\"; output: $(cat "$out")"
        kill -KILL "$pid"
        wait "$pid" 2>/dev/null
        return
    fi
    [ "$(spill_files)" -eq 1 ] || fail "$name: no spill file while waiting at the prompt"
    kill -s "$sig" "$pid"
    local status=0
    wait "$pid" || status=$?
    [ "$status" -eq $((128 + number)) ] || fail "$name: exit status $status, expected $((128 + number))"
    [ "$(spill_files)" -eq 0 ] || fail "$name: spill file left: $(ls "$work/prog")"
    [ -f "$target" ] || fail "$name: target missing"
    [ ! -s "$target" ] || fail "$name: target not empty ($(stat -c %s "$target") bytes)"
    echo "ok: $name (status $status)"
}

interrupt_at_prompt int-at-instrument-prompt INT 2 " Enter instrument name:"
interrupt_at_prompt term-at-instrument-prompt TERM 15 " Enter instrument name:"
interrupt_at_prompt hup-at-instrument-prompt HUP 1 " Enter instrument name:"
interrupt_at_prompt term-at-title-prompt TERM 15 " Enter music title: " /P

# During the conversion: the spill file has begun to fill.
out="$work/during.out"
rm -f during.kbx
"$work/prog/pelkon" long.mid during.kbx </dev/null >"$out" 2>&1 &
pid=$!
pids+=("$pid")
if wait_for spill_growing; then
    if kill -s INT "$pid" 2>/dev/null; then
        status=0
        wait "$pid" || status=$?
        [ "$status" -eq 130 ] || fail "during conversion: exit status $status, expected 130"
        [ "$(spill_files)" -eq 0 ] || fail "during conversion: spill file left"
        [ -f during.kbx ] || fail "during conversion: target missing"
        [ ! -s during.kbx ] || fail "during conversion: target not empty"
        echo "ok: int-during-conversion (status $status)"
    else
        fail "during conversion: the run ended before the signal could be sent"
    fi
else
    fail "during conversion: the spill file never grew; output: $(head -c 500 "$out")"
    kill -KILL "$pid" 2>/dev/null
fi
wait "$pid" 2>/dev/null

# Ignored at start (as nohup does): SIGHUP changes nothing, the answer given
# afterwards completes the run.
out="$work/nohup.out"
rm -f nohup.kbx
(trap '' HUP && exec "$work/prog/pelkon" prompt.mid nohup.kbx <answers >"$out" 2>&1) &
pid=$!
pids+=("$pid")
if wait_for prompt_shown " Enter instrument name:" "$out"; then
    kill -s HUP "$pid"
    sleep 0.2
    if kill -0 "$pid" 2>/dev/null; then
        echo piano >&3
        status=0
        wait "$pid" || status=$?
        [ "$status" -eq 0 ] || fail "ignored SIGHUP: exit status $status, expected 0"
        [ "$(head -c 4 nohup.kbx)" = KWAZ ] || fail "ignored SIGHUP: target not converted"
        [ "$(spill_files)" -eq 0 ] || fail "ignored SIGHUP: spill file left"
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
