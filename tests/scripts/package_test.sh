#!/usr/bin/env bash
# `cpack -G DEB` makes pelkon_VERSION_ARCH.deb: both programs, their man
# pages, the documents, the completions, a maintainer, a description and the
# libraries it needs. Unpacked with dpkg-deb -x, both programs run from
# there; lintian, where installed, finds no error.
# Needs the build folder (PELKON_BUILD_DIR, set by the test's registration).
. "$(dirname "$0")/checks.sh"
build=${PELKON_BUILD_DIR:?the build folder is not given}
need "the package test makes a Debian package" cpack dpkg-deb dpkg-shlibdeps
make_work package-test

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
package=$work/pkg/pelkon_${version}_$arch.deb
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log" >&2
    fail "cpack -G DEB failed"
    exit 1
fi
[ -f "$package" ] || { fail "no $(basename "$package"): $(ls "$work/pkg")"; exit 1; }

field() { dpkg-deb -f "$package" "$1"; }
[ "$(field Package)" = pelkon ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
[[ $(field Maintainer) =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "Maintainer: $(field Maintainer)"
description=$(field Description)
[[ $description == "convert Standard MIDI Files into KBX music files"$'\n'*kbxdump* ]] ||
    fail "Description: $description"
for library in libc6 libstdc++6; do
    [[ $(field Depends) == *"$library "* ]] || fail "Depends lacks $library: $(field Depends)"
done

dpkg-deb -c "$package" | awk '{print $NF}' | sed 's|^\./||' >"$work/contents"
for file in usr/bin/pelkon usr/bin/kbxdump usr/share/man/man1/pelkon.1.gz usr/share/man/man1/kbxdump.1.gz \
    usr/share/doc/pelkon/copyright usr/share/doc/pelkon/changelog.gz usr/share/doc/pelkon/README.md \
    usr/share/doc/pelkon/docs/guide.md usr/share/doc/pelkon/CONTRIBUTING.md usr/share/doc/pelkon/LICENSE \
    usr/share/doc/pelkon/examples/song.mid usr/share/bash-completion/completions/pelkon \
    usr/share/bash-completion/completions/kbxdump; do
    grep -qx "$file" "$work/contents" || fail "not in the package: /$file"
done

# Both programs from the unpacked tree.
dpkg-deb -x "$package" "$work/x"
usr=$work/x/usr
[ "$("$usr/bin/pelkon" --version | head -1)" = "pelkon $version" ] || fail "the packaged pelkon --version"
[ "$("$usr/bin/kbxdump" --version | head -1)" = "kbxdump (pelkon) $version" ] || fail "the packaged kbxdump --version"
examples=$usr/share/doc/pelkon/examples
(cd "$work" && SOUND=$examples "$usr/bin/pelkon" "$examples/song.mid" song.kbx <"$examples/answers.txt" >/dev/null) ||
    fail "the packaged pelkon did not convert the example"
"$usr/bin/kbxdump" -q --source "$examples/song.mid" "$work/song.kbx" ||
    fail "the packaged kbxdump does not find the example's KBX file matching its source"
gzip -dc "$usr/share/man/man1/pelkon.1.gz" | grep -q '^\.TH PELKON 1' || fail "the packaged man page of pelkon"

if command -v lintian >/dev/null 2>&1; then
    lintian "$package" >"$work/lintian.log" 2>&1
    if grep '^E:' "$work/lintian.log" >&2; then
        fail "lintian finds errors in the package"
    fi
else
    echo "lintian is not installed: the package is not checked by it"
fi
exit $((failures > 0))
