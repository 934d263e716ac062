#!/usr/bin/env bash
# Builds for users, each in a scratch folder: without GoogleTest
# (-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON, as on a machine without it) the
# tests are skipped with a notice and the two programs build; with
# -DBUILD_TESTING=OFF no test is set up at all. -Werror is in the compile
# commands only with PELKON_WERROR=ON.
. "$(dirname "$0")/checks.sh"
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
build=${PELKON_BUILD_DIR:?the build folder is not given}
make_work user-build-test
compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
jobs=${PELKON_TEST_BUILD_JOBS:-4}

# configure NAME OPTIONS...: configures $work/NAME (Debug: no whole-program
# optimisation, the quickest build), its output in $work/NAME.log.
configure() {
    local name=$1
    shift
    cmake -S "$source_dir" -B "$work/$name" -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_BUILD_TYPE=Debug \
        -DCMAKE_EXPORT_COMPILE_COMMANDS=ON "$@" >"$work/$name.log" 2>&1 ||
        { cat "$work/$name.log" >&2; fail "$name: configuring with $* failed"; return 1; }
}
# programs NAME: builds pelkon and kbxdump in $work/NAME and runs them.
programs() {
    local name=$1
    cmake --build "$work/$name" -j"$jobs" --target pelkon kbxdump >>"$work/$name.log" 2>&1 ||
        { tail -30 "$work/$name.log" >&2; fail "$name: the programs did not build"; return 1; }
    "$work/$name/src/pelkon" --version | grep -q '^pelkon ' || { fail "$name: pelkon --version"; return 1; }
    "$work/$name/src/kbxdump/kbxdump" --version | grep -q '^kbxdump (pelkon) ' || { fail "$name: kbxdump --version"; return 1; }
}
tests_of() { ctest --test-dir "$work/$1" -N | sed -n 's/^ *Test *#[0-9]*: //p'; }

if configure no-gtest -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DPELKON_WERROR=ON; then
    grep -q "GoogleTest was not found: the tests of the programs are skipped" "$work/no-gtest.log" ||
        fail "no-gtest: no notice that the tests are skipped: $(cat "$work/no-gtest.log")"
    grep -q -- '-Werror' "$work/no-gtest/compile_commands.json" || fail "no-gtest: PELKON_WERROR=ON without -Werror"
    tests_of no-gtest >"$work/no-gtest.tests"
    grep -qv '^docs\.' "$work/no-gtest.tests" && fail "no-gtest: tests that need GoogleTest: $(grep -v '^docs\.' "$work/no-gtest.tests" | head -3)"
    grep -qx 'docs.links' "$work/no-gtest.tests" || fail "no-gtest: the documents' checks are not set up"
    programs no-gtest
fi

if configure no-tests -DBUILD_TESTING=OFF; then
    grep -q "GoogleTest" "$work/no-tests.log" && fail "no-tests: GoogleTest looked for: $(cat "$work/no-tests.log")"
    grep -q -- '-Werror' "$work/no-tests/compile_commands.json" && fail "no-tests: -Werror without PELKON_WERROR"
    [ -z "$(tests_of no-tests)" ] || fail "no-tests: tests set up: $(tests_of no-tests | head -3)"
    if programs no-tests; then
        # What was built installs without the tests having been built.
        cmake --install "$work/no-tests" --prefix "$work/usr" >>"$work/no-tests.log" 2>&1 ||
            fail "no-tests: cmake --install failed: $(tail -5 "$work/no-tests.log")"
        "$work/usr/bin/pelkon" --version >/dev/null || fail "no-tests: the installed pelkon does not run"
        [ -f "$work/usr/share/bash-completion/completions/kbxdump" ] || fail "no-tests: no completion installed"
    fi
fi
exit $((failures > 0))
