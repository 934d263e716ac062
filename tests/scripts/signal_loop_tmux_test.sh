#!/usr/bin/env bash
# A shell loop over three conversions at a real terminal (a tmux pane) stops
# at the first Ctrl-C: the run dies by SIGINT, so the shell stops too, and
# no target and no file of the run is left. The same loop under xargs stops
# at a SIGTERM sent to the first run.
#
# usage: signal_loop_tmux_test.sh PATH-TO-PELKON
# Without tmux it skips, except in CI (CI set, e.g. CI=true), where it fails.
scripts_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
set -uo pipefail

binary=$(realpath "${1:?usage: $0 PATH-TO-PELKON}")
# shellcheck source=checks.sh
. "$scripts_dir/checks.sh"
# shellcheck source=tmux.sh
. "$scripts_dir/tmux.sh"
need "CI must run the terminal test" tmux
tmux_work loop
cd "$work" || exit 1

# Three songs, each stopping at an instrument prompt.
for f in a b c; do
    printf 'MThd\x00\x00\x00\x06\x00\x00\x00\x01\x00\x60' >$f.mid
    printf 'MTrk\x00\x00\x00\x0f\x00\xc0\x05\x00\x90\x3c\x40\x60\x80\x3c\x00\x00\xff\x2f\x00' >>$f.mid
done
printf 'instrument data: offsets 36 to 51 are copied -> 0123456789ABCDEF' >PIANO.TVQ

screen() { tm capture-pane -p -t main; }
shows() { [ "$(screen | grep -cF -- "$1")" -ge "${2:-1}" ]; }
stray() { find "$work" -mindepth 1 \( -name '*.kbx' -o -name '.pelkon-*' -o -name 'pelkon-*' \) | wc -l; }

# The outer shell catches SIGINT, so it lives on to say how the loop ended.
cat >loop.sh <<SCRIPT
trap : INT
bash -c 'for f in a b c; do "$binary" \$f.mid \$f.kbx; echo "after \$f"; done'
echo "loop status \$?"
SCRIPT
tm new-session -d -x 80 -y 25 -s main "cd '$work' && env -u SOUND TERM=xterm bash loop.sh; exec sleep 600"
if wait_until shows " Enter instrument name:"; then
    tm send-keys -t main C-c
    if wait_until shows "loop status"; then
        screen | grep -qx "loop status 130" || fail "the loop ended with \"$(screen | grep "loop status")\""
        shows "after a" && fail "the loop went on after the first Ctrl-C"
        [ "$(screen | grep -cF " Enter instrument name:")" -eq 1 ] || fail "a second conversion started"
        echo "ok: Ctrl-C stops the loop"
    else
        fail "the loop never ended; the pane shows: $(screen)"
    fi
else
    fail "no prompt; the pane shows: $(screen)"
fi
[ "$(stray)" -eq 0 ] || fail "files left: $(ls -A "$work" | tr '\n' ' ')"

# xargs stops at a run killed by a signal (after exit 143 it would go on):
# three runs that wait at their prompt on a FIFO that is never written, the
# first sent SIGTERM.
mkfifo answers
exec 3<>answers
printf '%s\n' a b c >names
xargs -a names -I{} "$binary" {}.mid {}.kbx <answers >xargs.log 2>&1 &
xargs_pid=$!
pelkon_pid=""
find_run() { pelkon_pid=$(pgrep -P "$xargs_pid" -n) && [ -n "$pelkon_pid" ] && grep -qF "Enter instrument name:" xargs.log; }
if wait_until find_run; then
    kill -TERM "$pelkon_pid"
    xargs_gone() { ! kill -0 "$xargs_pid" 2>/dev/null; }
    if wait_until xargs_gone; then
        status=0
        wait "$xargs_pid" || status=$?
        [ "$status" -eq 125 ] || fail "xargs ended with $status, not 125 (a command killed by a signal)"
        [ "$(grep -cF "Enter instrument name:" xargs.log)" -eq 1 ] && echo "ok: SIGTERM stops xargs" ||
            fail "xargs went on after SIGTERM: $(cat xargs.log)"
    else
        fail "xargs went on after SIGTERM: $(cat xargs.log)"
        pkill -KILL -P "$xargs_pid"
        kill -KILL "$xargs_pid"
        wait "$xargs_pid" 2>/dev/null
    fi
else
    fail "the run under xargs was not found"
    kill -KILL "$xargs_pid"
fi
exec 3>&-
[ "$(stray)" -eq 0 ] || fail "files left: $(ls -A "$work" | tr '\n' ' ')"

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "all loop checks passed"
