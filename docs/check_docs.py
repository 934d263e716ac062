#!/usr/bin/env python3
"""Checks the Markdown documents' links and the user guide's contents.

usage: check_docs.py [--contents GUIDE] FILE.md...

Every link of every FILE to a local file must name one that exists, and its
#anchor a heading of that file (anchors as GitHub makes them). The file
given with --contents must have a "## Contents" list that links every one
of its ## and ### headings, in order, and nothing else. Exit status 0 when
all holds, 1 otherwise, with each fault on standard error.

check_docs.py --print-contents GUIDE prints the list that its headings call for.
"""
import os
import re
import sys
import unicodedata

HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")
LINK = re.compile(r"(?<!\\)\[(?:[^\]\\]|\\.)*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")


def outside_fences(path):
    """(line number, line) of each line of a file outside its fenced code
    blocks (``` or ~~~), the fences themselves left out too."""
    fence = None
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            stripped = line.strip()
            if fence:
                if stripped.startswith(fence):
                    fence = None
                continue
            if stripped.startswith("```") or stripped.startswith("~~~"):
                fence = stripped[:3]
                continue
            yield number, line


def headings(path):
    """(level, text, line number) of each heading outside code blocks."""
    found = []
    for number, line in outside_fences(path):
        if line.startswith("    ") or line.startswith("\t"):
            continue
        m = HEADING.match(line.rstrip("\n"))
        if m:
            found.append((len(m.group(1)), m.group(2), number))
    return found


def slug(text):
    """GitHub's anchor for a heading: markup dropped, lower case, punctuation
    other than '-' and '_' dropped, each space a '-'."""
    text = re.sub(r"`([^`]*)`", r"\1", text)
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", text)
    text = re.sub(r"<[^>]+>", "", text)
    text = text.strip().lower()
    kept = []
    for ch in text:
        category = unicodedata.category(ch)
        if ch in "-_ " or category[0] in "LN" or category == "Mn":
            kept.append(ch)
    return "".join(kept).replace(" ", "-")


def anchors(path):
    """Every anchor of a file, with GitHub's -1, -2 ... for repeated ones."""
    seen = {}
    result = []
    for _, text, _ in headings(path):
        base = slug(text)
        n = seen.get(base, 0)
        seen[base] = n + 1
        result.append(base if n == 0 else "%s-%d" % (base, n))
    return result


def links(path):
    """(target, line number) of each link outside code, code blocks included."""
    found = []
    for number, line in outside_fences(path):
        if line.startswith("    "):
            continue
        line = re.sub(r"`[^`]*`", "", line)
        for m in LINK.finditer(line):
            found.append((m.group(1), number))
    return found


def contents_entries(path):
    """The links of the "## Contents" section: (level of nesting, text, anchor, line)."""
    entries = []
    inside = False
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if re.match(r"^##\s+Contents\s*$", line):
                inside = True
                continue
            if inside and line.startswith("#"):
                break
            if not inside or not line.strip():
                continue
            m = re.match(r"^( *)[-*] \[(.*)\]\(#([^)]*)\)\s*$", line)
            if not m:
                entries.append((None, line.strip(), None, number))
                continue
            entries.append((len(m.group(1)) // 2, m.group(2), m.group(3), number))
    return entries if inside else None


def wanted_contents(path):
    lines = []
    for (level, text, _), anchor in zip(headings(path), anchors(path)):
        if level in (2, 3) and text != "Contents":
            lines.append("%s- [%s](#%s)" % ("  " * (level - 2), text, anchor))
    return lines


def check_links(path, faults):
    here = os.path.dirname(path)
    for target, number in links(path):
        if re.match(r"^[a-z][a-z0-9+.-]*:", target):  # http:, mailto: ...
            continue
        name, _, anchor = target.partition("#")
        linked = os.path.normpath(os.path.join(here, name)) if name else path
        if not os.path.exists(linked):
            faults.append("%s:%d: the link %s names no file" % (path, number, target))
            continue
        if anchor and linked.endswith(".md") and anchor not in anchors(linked):
            faults.append("%s:%d: the link %s names no heading of %s" % (path, number, target, linked))


def check_contents(path, faults):
    entries = contents_entries(path)
    if entries is None:
        faults.append("%s: no '## Contents' section" % path)
        return
    own = anchors(path)
    listed = []
    for level, text, anchor, number in entries:
        if anchor is None:
            faults.append("%s:%d: not a contents entry: %s" % (path, number, text))
        elif anchor not in own:
            faults.append("%s:%d: the contents entry '%s' links #%s, which no heading has" % (path, number, text, anchor))
        else:
            listed.append(anchor)
    for (level, text, number), anchor in zip(headings(path), own):
        if level in (2, 3) and text != "Contents" and anchor not in listed:
            faults.append("%s:%d: the heading '%s' is not in the contents" % (path, number, text))
    order = [a for (level, text, _), a in zip(headings(path), own) if a in listed]
    if not faults and listed != order:
        faults.append("%s: the contents are not in the order of the headings" % path)


def main(argv):
    if len(argv) == 3 and argv[1] == "--print-contents":
        print("\n".join(wanted_contents(argv[2])))
        return 0
    guide = None
    files = []
    args = argv[1:]
    while args:
        if args[0] == "--contents" and len(args) > 1:
            guide = args[1]
            args = args[2:]
        else:
            files.append(args.pop(0))
    if guide and guide not in files:
        files.append(guide)
    if not files:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    faults = []
    for path in files:
        check_links(path, faults)
    if guide:
        check_contents(guide, faults)
    for fault in faults:
        print("check_docs: " + fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
