# Sourced by the scripted tests: failed checks counted, a wait for a
# condition that a running program brings about, the tools a test needs, and
# its work folder.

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

# missing TOOL [WHY] [SKIP-STATUS]: the test cannot run without TOOL. It is
# skipped (exit SKIP-STATUS, 0 by default), except in CI (CI set, e.g.
# CI=true), where it fails; WHY is added to the failure.
missing() {
    case "${CI:-}" in
    "" | false | 0)
        echo "SKIP: $1 is not installed"
        exit "${3:-0}"
        ;;
    esac
    echo "FAIL: $1 is not installed${2:+; $2}" >&2
    exit 1
}

# need WHY TOOL...: missing TOOL WHY for the first TOOL not on the PATH.
need() {
    local why=$1 tool
    shift
    for tool in "$@"; do
        command -v "$tool" >/dev/null 2>&1 || missing "$tool" "$why"
    done
}

# make_work NAME: $work, a new folder named after NAME, removed at exit.
make_work() {
    work=$(mktemp -d "${TMPDIR:-/tmp}/$1-XXXXXX")
    trap 'rm -rf "$work"' EXIT
}

# need_browser: $browser, the Chromium to drive (the program PELKON_CHROMIUM
# names, else chromium or chromium-browser on the PATH); without one the
# test is skipped with 77 (see missing).
need_browser() {
    if [ -n "${PELKON_CHROMIUM:-}" ]; then
        browser=$(command -v "$PELKON_CHROMIUM")
    else
        browser=$(command -v chromium || command -v chromium-browser)
    fi
    [ -n "$browser" ] || missing chromium "CI must run the browser test" 77
}
