# Sourced (after checks.sh) by the tests that run pelkon in a tmux pane: the
# work folder and private tmux servers, all removed at exit, and tm to talk
# to the current server.

# tmux_work NAME: $work, a new folder named after NAME, and the name of the
# first server ($socket).
tmux_work() {
    make_work "pelkon-$1"
    socket_base="pelkon-$1-$$-$RANDOM"
    servers=0
    socket="$socket_base-0"
    trap tmux_cleanup EXIT
}

# next_server: $socket names a server not used before. Each run gets a
# server of its own: a new one on the socket of a server still shutting
# down can fail to start.
next_server() {
    servers=$((servers + 1))
    socket="$socket_base-$servers"
}

tm() { tmux -L "$socket" "$@"; }

tmux_cleanup() {
    local n
    for n in $(seq 0 "$servers"); do
        tmux -L "$socket_base-$n" kill-server 2>/dev/null
        rm -f "${TMUX_TMPDIR:-/tmp}/tmux-$(id -u)/$socket_base-$n"
    done
    rm -rf "$work"
}
