#!/usr/bin/env bash
# The plain console: with standard output a file, a pipe, or a terminal whose
# TERM is "dumb", the run writes not one control sequence and no counter.
# A file or a pipe gets the source's text bytes as they are; a terminal, even
# a dumb one, gets its control bytes as dots.
#
# usage: terminal_plain_test.sh PATH-TO-PELKON
scripts_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
set -uo pipefail

binary=$(realpath "${1:?usage: $0 PATH-TO-PELKON}")
# shellcheck source=checks.sh
. "$scripts_dir/checks.sh"
need "" python3
make_work pelkon-plain

PYTHONDONTWRITEBYTECODE=1 PYTHONPATH="$scripts_dir" python3 - "$work" <<'EOF'
import os, sys
from smf import ev, meta, write_format0
out = sys.argv[1]

t = meta(0x03, b"Plain check") + meta(0x01, b"\x1b]0;pwned\x07 hi")
t += ev(0x90, 60, 100) + ev(0x90, 64, 100) + ev(0xC0, 5, delta=10)
t += ev(0x91, 40, 90) + ev(0xC1, 33) + ev(0x80, 60, 0, delta=10)
t += meta(0x06, b"Verse") + meta(0x2F, b"", delta=10)
write_format0(os.path.join(out, "song.mid"), t)
for name in ("PIANO.TVQ", "BASS.TVQ"):
    with open(os.path.join(out, name), "wb") as f:
        f.write(bytes(52))
with open(os.path.join(out, "answers.txt"), "w") as f:
    f.write("piano\nbass\n")

# Bytes 0x80 to 0x9F: a C1 control (CSI), U+0085 in UTF-8, and a UTF-8
# quotation mark whose last two bytes are in that range.
t = meta(0x01, b"\x9b" b"2J caf\xc3\xa9 \xc2\x85 \xe2\x80\x9c") + meta(0x2F, b"", delta=10)
write_format0(os.path.join(out, "c1.mid"), t)
EOF
cd "$work" || exit 1

raw_text=$'\e]0;pwned\a hi'
esc=$'\e'

# check NAME FILE TEXT-LINE: the listing is all there, with the text event's
# line as given, and no escape byte anywhere else.
check() {
    local name=$1 file=$2 text_line=$3
    local listing
    listing=$(tr -d '\r' <"$file")
    for line in " Meta event         Sequence/Track Track # 0 Plain check" \
        " Change instrument to 05 on Channel 00" \
        " Enter instrument name:" \
        " Change instrument to 33 on Channel 01" \
        " Meta event         Marker Track # 0 Verse" \
        " Meta event         End of Track Track # 0 " \
        "$text_line"; do
        grep -qxF -- "$line" <<<"$listing" || fail "$name: no line \"$line\""
    done
    grep -q "Channel used" <<<"$listing" && fail "$name: a counter line was written"
    local rest=${listing//"$raw_text"/}
    [[ $rest == *"$esc"* ]] && fail "$name: an escape byte was written"
    [ -s out.kbx ] || fail "$name: no target file"
    rm -f out.kbx
}

# Standard output a file.
"$binary" song.mid out.kbx <answers.txt >to_file.txt
check "file" to_file.txt " Meta event         Text Event Track # 0 $raw_text"

# Standard output a pipe.
"$binary" song.mid out.kbx <answers.txt | cat >to_pipe.txt
check "pipe" to_pipe.txt " Meta event         Text Event Track # 0 $raw_text"

# Standard output a terminal that takes no control sequences.
# c1_shown NAME FILE TEXT: the text event's line shows TEXT.
c1_shown() {
    LC_ALL=C grep -qxF -- " Meta event         Text Event Track # 0 $3" <(tr -d '\r' <"$2") ||
        fail "$1: the text event is not shown as expected: $(LC_ALL=C grep -a 'Text Event' "$2" | od -c | head -3)"
}
"$binary" c1.mid c1.kbx | cat >c1_pipe.txt
c1_shown "bytes 0x80-0x9F in a pipe" c1_pipe.txt $'\x9b2J caf\xc3\xa9 \xc2\x85 \xe2\x80\x9c'

if command -v script >/dev/null 2>&1; then
    script -qec "TERM=dumb '$binary' song.mid out.kbx <answers.txt" /dev/null </dev/null >to_dumb.txt
    check "TERM=dumb terminal" to_dumb.txt " Meta event         Text Event Track # 0 .]0;pwned. hi"
    # On a terminal: every byte 0x80-0x9F is a dot in an 8-bit locale; in a
    # UTF-8 one those inside well-formed characters pass, U+0085 is a dot.
    script -qec "LC_ALL=C TERM=dumb '$binary' c1.mid c1.kbx" /dev/null </dev/null >c1_8bit.txt
    c1_shown "bytes 0x80-0x9F, 8-bit locale" c1_8bit.txt $'.2J caf\xc3\xa9 \xc2. \xe2..'
    if locale -a 2>/dev/null | grep -qix 'C.utf-\?8'; then
        script -qec "LC_ALL=C.UTF-8 TERM=dumb '$binary' c1.mid c1.kbx" /dev/null </dev/null >c1_utf8.txt
        c1_shown "bytes 0x80-0x9F, UTF-8 locale" c1_utf8.txt $'.2J caf\xc3\xa9 . \xe2\x80\x9c'
    else
        echo "SKIP: no C.UTF-8 locale; the UTF-8 case not checked"
    fi
else
    case "${CI:-}" in
    "" | false | 0) echo "SKIP: script (util-linux) is not installed; TERM=dumb not checked" ;;
    *) fail "script (util-linux) is not installed" ;;
    esac
fi

if [ "$failures" -gt 0 ]; then
    echo "$failures failed" >&2
    exit 1
fi
echo "terminal_plain_test: all checks passed"
