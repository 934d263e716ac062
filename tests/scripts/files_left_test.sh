#!/usr/bin/env bash
# What is left on disk when a run is killed outright (SIGKILL, as a power
# cut would end it) during a long conversion and while it waits at a
# prompt: the old target byte for byte, and no other file anywhere. Then the
# program started by its full path, as a user who can write neither the
# program's directory nor the current one, into a folder the user owns.
#
# usage: files_left_test.sh PATH-TO-PELKON
scripts_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
set -uo pipefail
set -m

binary=$(realpath "${1:?usage: $0 PATH-TO-PELKON}")
work=$(mktemp -d "${TMPDIR:-/tmp}/pelkon-left-XXXXXX")
chmod 755 "$work"
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done
    exec 3>&- 2>/dev/null
    chmod -R u+w "$work" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=checks.sh
. "$scripts_dir/checks.sh"

cd "$work" || exit 1
PYTHONDONTWRITEBYTECODE=1 PYTHONPATH="$scripts_dir" python3 - <<'PY'
from smf import write_format0, ev
body = bytes([0x00, 0x90, 0x3C, 0x40]) + bytes([0x00, 0x3C, 0x40]) * 10_000_000 + bytes([0x00, 0xFF, 0x2F, 0x00])
write_format0("long.mid", body)
write_format0("prompt.mid", ev(0xC0, 5) + ev(0x90, 0x3C, 0x40) + ev(0x80, 0x3C, 0, delta=96) + bytes([0, 0xFF, 0x2F, 0]))
PY
printf 'KWAZ old target' >old.kbx
cp old.kbx keep.kbx
mkfifo answers
exec 3<>answers # held open and never written: a read of it blocks

listing() { ls -A "$work" | tr '\n' ' '; }
expected="answers keep.kbx long.mid old.kbx prompt.mid "
expected_dump="answers full.mid keep.kbx keep.mid long.kbx long.mid old.kbx old.mid prompt.mid "
# Only names the program makes count: other runs share this directory.
made_by_pelkon() { ls -A "${TMPDIR:-/tmp}" | grep -cE '^\.?pelkon-[A-Za-z0-9]{6}$' || true; }
tmp_before=$(made_by_pelkon)


# During the conversion: killed once the spill file has taken data (the
# process has written more than the banner).
"$binary" long.mid old.kbx </dev/null >console.txt 2>&1 &
pid=$!
pids+=("$pid")
spilled() { [ "$(awk '/^wchar/ {print $2}' /proc/"$pid"/io 2>/dev/null || echo 0)" -gt 100000 ]; }
wait_until spilled || fail "the long conversion never started writing"
kill -KILL "$pid"
wait "$pid" 2>/dev/null
rm -f console.txt
cmp -s old.kbx keep.kbx || fail "SIGKILL during the conversion: old target changed"
[ "$(listing)" = "$expected" ] || fail "SIGKILL during the conversion left: $(listing)"

# At the instrument prompt.
"$binary" prompt.mid old.kbx <&3 >console.txt 2>&1 &
pid=$!
pids+=("$pid")
at_prompt() { grep -q 'Enter instrument name:' console.txt 2>/dev/null; }
wait_until at_prompt || fail "the prompt never came"
kill -KILL "$pid"
wait "$pid" 2>/dev/null
rm -f console.txt
cmp -s old.kbx keep.kbx || fail "SIGKILL at the prompt: old target changed"
[ "$(listing)" = "$expected" ] || fail "SIGKILL at the prompt left: $(listing)"

tmp_after=$(made_by_pelkon)
[ "$tmp_after" -le "$tmp_before" ] || fail "a file was left in the temporary directory"

# kbxdump --midi killed at several moments of a long export, by each signal:
# the old export stays, and no temporary file is left.
kbxdump="$(dirname "$binary")/kbxdump/kbxdump"
if [ -x "$kbxdump" ]; then
    "$binary" long.mid long.kbx </dev/null >/dev/null 2>&1 || fail "long.kbx was not made"
    "$kbxdump" --midi full.mid long.kbx >/dev/null 2>&1 || fail "the whole export was not made"
    printf 'MThd old export' >old.mid
    cp old.mid keep.mid
    for signal in INT TERM HUP KILL; do
        for delay in 0.05 0.2 0.5; do
            "$kbxdump" --midi old.mid long.kbx >/dev/null 2>&1 &
            pid=$!
            sleep "$delay"
            kill -s "$signal" "$pid" 2>/dev/null
            wait "$pid" 2>/dev/null
            # The old export, or the whole new one: never anything between.
            if ! cmp -s old.mid keep.mid && ! cmp -s old.mid full.mid; then
                fail "kbxdump killed by SIG$signal after ${delay}s: a broken export"
            fi
            cp keep.mid old.mid
            [ "$(listing)" = "$expected_dump" ] || fail "kbxdump killed by SIG$signal after ${delay}s left: $(listing)"
        done
    done
    rm -f old.mid keep.mid full.mid long.kbx
fi

# Full path, read-only program and current directories. Run as a user other
# than root where the machine has one, since root writes anywhere.
mkdir prog cwd out
cp "$binary" prog/pelkon
cp prompt.mid cwd/
printf 'instrument data: offsets 36 to 51 are copied -> 0123456789ABCDEF' >cwd/PIANO.TVQ
chmod 555 prog cwd
chmod 777 out
as_user=()
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null 2>&1 && id nobody >/dev/null 2>&1; then
    as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
    "${as_user[@]}" true 2>/dev/null || as_user=()
fi
if [ ${#as_user[@]} -gt 0 ]; then
    if (cd cwd && printf 'piano\n' | "${as_user[@]}" touch probe 2>/dev/null); then
        fail "the read-only directory is writable for the test user"
    fi
else
    echo "note: no unprivileged user; the read-only directories bind only a non-root run"
fi
(cd cwd && printf 'piano\n' | "${as_user[@]}" "$work/prog/pelkon" prompt.mid "$work/out/song.kbx" >"$work/ro.txt" 2>&1)
status=$?
[ "$status" -eq 0 ] || fail "read-only directories: exit status $status: $(cat "$work/ro.txt")"
[ "$(head -c 4 out/song.kbx 2>/dev/null)" = KWAZ ] || fail "read-only directories: no target"
[ "$(ls -A out | tr '\n' ' ')" = "song.kbx " ] || fail "read-only directories left: $(ls -A out)"
[ "$(ls -A prog | tr '\n' ' ')" = "pelkon " ] || fail "the program's directory changed"

# A file the user may not write is not replaced behind its back, even in a
# folder the user may write.
if [ ${#as_user[@]} -gt 0 ]; then
    printf 'KWAZ read-only' >out/locked.kbx
    chmod 444 out/locked.kbx
    (cd cwd && printf 'piano\n' | "${as_user[@]}" "$work/prog/pelkon" prompt.mid "$work/out/locked.kbx" >"$work/locked.txt" 2>&1)
    status=$?
    [ "$status" -eq 1 ] || fail "a read-only target: exit status $status"
    grep -q 'Error XX04 : Cannot open file - .*LOCKED.KBX' "$work/locked.txt" || fail "a read-only target: $(cat "$work/locked.txt")"
    [ "$(cat out/locked.kbx)" = "KWAZ read-only" ] || fail "a read-only target was replaced"
    # A MIDI file the user may write but not read is not taken for a target.
    cp prompt.mid out/wo.mid
    chmod 222 out/wo.mid
    chown nobody out/wo.mid 2>/dev/null
    (cd cwd && printf 'piano\n' | "${as_user[@]}" "$work/prog/pelkon" prompt.mid "$work/out/wo.mid" >"$work/wo.txt" 2>&1)
    status=$?
    [ "$status" -eq 1 ] || fail "a write-only target: exit status $status"
    grep -q 'Error XX05 : Cannot read file - .*WO.MID' "$work/wo.txt" || fail "a write-only target: $(cat "$work/wo.txt")"
    cmp -s out/wo.mid prompt.mid || fail "a write-only MIDI target was replaced"
fi

if [ "$failures" -gt 0 ]; then
    echo "$failures failure(s)" >&2
    exit 1
fi
echo "files left: all checks passed"
