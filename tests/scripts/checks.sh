# Sourced by the scripted tests: failed checks counted, and a wait for a
# condition that a running program brings about.

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# wait_until COMMAND [ARGUMENTS...]: true as soon as the command succeeds,
# false after about 20 s.
wait_until() {
    local i
    for ((i = 0; i < 2000; i++)); do
        if "$@"; then return 0; fi
        sleep 0.01
    done
    return 1
}
