#!/usr/bin/env bash
# `cmake --install` into a DESTDIR: the programs, their man pages, the
# documents and the example under the doc folder, and the bash completions.
# The installed programs convert and check the installed example, and the
# installed completion, sourced in bash, completes what each place takes.
# Needs the build folder (PELKON_BUILD_DIR, set by the test's registration).
. "$(dirname "$0")/checks.sh"
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
build=${PELKON_BUILD_DIR:?the build folder is not given}
make_work install-test

root=$work/root
if ! DESTDIR=$root cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1; then
    cat "$work/install.log" >&2
    fail "cmake --install failed"
    exit 1
fi
doc=$root/usr/share/doc/pelkon
completions=$root/usr/share/bash-completion/completions
for file in usr/bin/pelkon usr/bin/kbxdump usr/share/man/man1/pelkon.1 usr/share/man/man1/kbxdump.1; do
    [ -e "$root/$file" ] || fail "not installed: /$file"
done
for file in README.md CONTRIBUTING.md LICENSE docs/guide.md docs/piano-roll.png docs/report-page.png \
    examples/song.mid examples/answers.txt examples/PIANO.TVQ examples/make_example.py; do
    cmp -s "$source_dir/$file" "$doc/$file" || fail "not installed as it is in the tree: $file"
done
for program in pelkon kbxdump; do
    cmp -s "$source_dir/completions/pelkon.bash" "$completions/$program" ||
        fail "no bash completion installed for $program"
done
# The guide's links to the README and its pictures hold in the installed tree.
python3 "$source_dir/docs/check_docs.py" --contents "$doc/docs/guide.md" "$doc/README.md" ||
    fail "the installed documents' links are broken"

# The installed programs on the installed example.
(cd "$work" && SOUND=$doc/examples "$root/usr/bin/pelkon" "$doc/examples/song.mid" song.kbx \
    <"$doc/examples/answers.txt" >convert.log 2>&1) || fail "the installed pelkon did not convert the example"
"$root/usr/bin/kbxdump" -q "$work/song.kbx" || fail "the installed kbxdump rejects the example's KBX file"

# The completion, in a bash of its own with only the installed file sourced:
# `expect PROGRAM REPLIES WORD...` completes the last WORD (the words as bash
# splits a command line, "=" and ":" words of their own) and compares the
# replies, sorted and joined by "|".
tree=$work/tree
mkdir -p "$tree/sub" "$tree/kbx"
for name in song.mid Other.MID take.kar x.smf y.midi "with space.mid" notes.txt gm.map drums.MAP \
    out.kbx Old.KBX roll.svg sub/inner.mid sub/inner.kbx; do
    : >"$tree/$name"
done
cat >"$work/drive.sh" <<'EOF'
# drive.sh COMPLETION-FILE PROGRAM WORD...: the replies for the last WORD.
file=$1 program=$2
shift 2
. "$file"
registered=$(complete -p "$program") || { echo "NOT REGISTERED"; exit 0; }
function=${registered#*-F }
function=${function%% *}
COMP_WORDS=("$program" "$@")
COMP_CWORD=$#
COMP_LINE="$program $*"
COMP_POINT=${#COMP_LINE}
"$function" "$program" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd '|'
EOF
expect() {
    local program=$1 want=$2 got
    shift 2
    got=$(cd "$tree" && bash --norc --noprofile "$work/drive.sh" "$completions/$program" "$program" "$@" 2>&1)
    [ "$got" = "$want" ] || fail "completing: $program $* -> '$got', not '$want'"
}
midi="Other.MID|kbx|song.mid|sub|take.kar|with space.mid|x.smf|y.midi"
kbx="Old.KBX|kbx|out.kbx|sub"
folders="kbx|sub"

# pelkon: a source, then the KBX name
expect pelkon "$midi" ''
expect pelkon "song.mid" so
expect pelkon "sub/inner.mid" sub/
expect pelkon "$kbx" song.mid ''
expect pelkon "$kbx" --instruments gm.map --exact-timing song.mid ''
expect pelkon "" song.mid out.kbx ''
# options and their values, as "--name value" and as "--name=value"
expect pelkon "drums.MAP|gm.map|kbx|sub" --instruments ''
expect pelkon "drums.MAP|gm.map|kbx|sub" --instruments =
expect pelkon "gm.map" --instruments = g
expect pelkon "--instruments=gm.map" --instruments=g
expect pelkon "$midi" --instruments = gm.map ''
expect pelkon "$folders" -t ''
expect pelkon "$folders" --target-directory = ''
expect pelkon "$folders" -ut ''
expect pelkon "" -j ''
expect pelkon "$midi" -j 4 ''
expect pelkon "$midi" -j4 ''
expect pelkon "--instruments=" --ins
expect pelkon "--verbose|--version" --ver
expect pelkon "--dry-run" --d
expect pelkon "--quiet" --q
expect pelkon "--jobs=|--json" --j
expect pelkon "$midi" -qn ''
expect pelkon "--target-directory=" --ta
# a long option by a unique beginning of its name, as getopt takes it
expect pelkon "$midi" --instr gm.map ''
expect pelkon "--instr=gm.map" --instr=g
expect pelkon "$midi" --target kbx song.mid ''
expect pelkon "$kbx" --ver song.mid ''
# a collection: every name is a source; --exclude's pattern is no name
expect pelkon "" -t kbx --exclude ''
expect pelkon "Old.KBX|Other.MID|drums.MAP|gm.map|kbx|notes.txt|out.kbx|roll.svg|song.mid|sub|take.kar|with space.mid|x.smf|y.midi" \
    -t kbx -0 --files-from ''
expect pelkon "--files-from=" --fil
expect pelkon "--null" --nu
expect pelkon "$midi" -t kbx ''
expect pelkon "$midi" -t kbx song.mid ''
expect pelkon "$midi" --target-directory = kbx song.mid ''
# the / switches; /C:100 split at its colon is still one switch
expect pelkon "/C:|/P|/T:" song.mid out.kbx /
expect pelkon "/C:" song.mid out.kbx /c
expect pelkon "$midi" /C : 100 ''
expect pelkon "$kbx" /P song.mid ''
# after --, names only
expect pelkon "$midi" -- ''
expect pelkon "" -- --ins
expect pelkon "$kbx" -- /song.mid ''

# kbxdump: KBX files, and what each option takes
expect kbxdump "$kbx" ''
expect kbxdump "$kbx" -q out.kbx ''
expect kbxdump "sub/inner.kbx" sub/
expect kbxdump "$midi" --source ''
expect kbxdump "$midi" --source = ''
expect kbxdump "--source=song.mid|--source=sub" --source=s
expect kbxdump "$kbx" --source song.mid ''
expect kbxdump "$folders" --sources ''
expect kbxdump "$folders" --ht ''
expect kbxdump "$kbx" --sou ''
expect kbxdump "$folders" --html = ''
expect kbxdump "Other.MID|kbx|song.mid|sub|with space.mid|y.midi" --midi ''
expect kbxdump "kbx|roll.svg|sub" --svg ''
expect kbxdump "" --sources sub -j ''
expect kbxdump "$kbx" --sources sub -j 8 ''
expect kbxdump "$kbx" -qj8 ''
expect kbxdump "--source=|--sources=" --so
expect kbxdump "--quiet" --q
expect kbxdump "--json" --j
expect kbxdump "" --sources sub --exclude ''
expect kbxdump "--exclude=" --exc
expect kbxdump "--tolerance=" --to
expect kbxdump "" --source song.mid --tolerance ''
expect kbxdump "" --source song.mid --tol ''

exit $((failures > 0))
