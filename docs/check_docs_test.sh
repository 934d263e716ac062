#!/usr/bin/env bash
# check_docs.py against small documents: GitHub's anchors, a contents entry
# without its heading, a heading left out of the contents, a link to no file.
python=$1 checker=$2
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# expect STATUS TEXT-IN-STDERR FILE...: runs the checker with --contents on
# the first file.
expect() {
  local status=$1 text=$2 got
  shift 2
  got=$("$python" "$checker" --contents "$@" 2>&1)
  local rc=$?
  [ "$rc" = "$status" ] || fail "$*: status $rc, not $status: $got"
  case $got in *"$text"*) ;; *) fail "$*: '$text' not in: $got" ;; esac
}

cat >"$work/good.md" <<'DOC'
# Title

## Contents

- [One: `--source SONG.mid`](#one---source-songmid)
  - [Détails, (and) more_x](#détails-and-more_x)
- [Two](#two)
  - [Two](#two-1)

## One: `--source SONG.mid`

```
## not a heading inside a fence
```

### Détails, (and) more_x

See [two](#two-1) and [the other](other.md#far-away).

## Two

### Two
DOC
printf '# Other\n\n## Far away\n' >"$work/other.md"
expect 0 "" "$work/good.md"

sed 's/(#two-1)/(#two-2)/' "$work/good.md" >"$work/entry.md"
expect 1 "links #two-2, which no heading has" "$work/entry.md"

grep -v '(#two)$' "$work/good.md" >"$work/left.md"
expect 1 "the heading 'Two' is not in the contents" "$work/left.md"

sed 's/other.md#far-away/gone.md/' "$work/good.md" >"$work/file.md"
expect 1 "the link gone.md names no file" "$work/file.md"

sed 's/other.md#far-away/other.md#near/' "$work/good.md" >"$work/anchor.md"
expect 1 "names no heading of" "$work/anchor.md"

{ sed -n 1,4p "$work/good.md"; echo '- [Two](#two)'; sed -n 5,6p "$work/good.md"; echo '  - [Two](#two-1)'; sed -n 9,99p "$work/good.md"; } >"$work/order.md"
expect 1 "not in the order of the headings" "$work/order.md"

exit $((failures > 0))
