#!/usr/bin/env python3
"""What damaged real-shaped sources become: each run changes one to four
random bytes of a real-shaped Standard MIDI File, converts it and sorts the
outcome:

  well-formed   exit 0 and `kbxdump -q` accepts the file
  numbered      exit 1 with a numbered error ("Error XXnn")
  REJECTED      exit 0 and `kbxdump -q` rejects the file (must be 0)
  other         anything else (another status, a signal, a time-out)

The sources: bench/gen_midi.py's three files at a small scale, the example
song, and a few files shaped as the tests build them (program changes,
running status, meta and system-exclusive events, several tracks).

  bench/corrupt_measure.py PELKON KBXDUMP [--runs 1500] [--seed 1]

Python 3 standard library only. Exit status 1 when a REJECTED run was seen.
"""

import argparse
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)


def varlen(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.insert(0, 0x80 | (n & 0x7F))
        n >>= 7
    return bytes(out)


def chunk(kind, body):
    return kind + struct.pack(">I", len(body)) + body


def smf(fmt, division, tracks):
    return chunk(b"MThd", struct.pack(">HHH", fmt, len(tracks), division)) + b"".join(
        chunk(b"MTrk", t) for t in tracks)


def test_shaped(rng):
    """Files shaped as the tests' builders make them."""
    files = []
    for n in range(4):
        tracks = []
        for t in range(1 + n):
            body = bytearray()
            body += b"\x00\xFF\x03" + varlen(5) + b"track"
            if t == 0:
                body += b"\x00\xFF\x51\x03\x07\xA1\x20"
            ch = t % 4
            body += bytes([0, 0xC0 | ch, rng.randrange(128)])
            for i in range(200):
                key = 40 + rng.randrange(40)
                body += bytes([rng.choice([0, 0, 12, 48]), 0x90 | ch, key, 1 + rng.randrange(126)])
                body += bytes([rng.choice([12, 24, 96]), key, 0])  # running status release
                if i % 50 == 7:
                    body += b"\x00\xF0\x03\x7E\x01\xF7"
                if i % 40 == 3:
                    body += b"\x00\xFF\x06\x03cue"
            body += b"\x00\xFF\x2F\x00"
            tracks.append(bytes(body))
        files.append(smf(0 if n == 0 else 1, 96 * (1 + n), tracks))
    return files


def sources(work, rng):
    gen = os.path.join(work, "gen")
    subprocess.run([sys.executable, os.path.join(HERE, "gen_midi.py"), "-o", gen, "-s", "0.004"],
                   check=True, stdout=subprocess.DEVNULL)
    found = []
    for name in sorted(os.listdir(gen)):
        if name.endswith(".mid"):
            with open(os.path.join(gen, name), "rb") as f:
                found.append((name, f.read()))
    with open(os.path.join(REPO, "examples", "song.mid"), "rb") as f:
        found.append(("examples/song.mid", f.read()))
    for i, data in enumerate(test_shaped(rng)):
        found.append(("shaped%d.mid" % i, data))
    # Instrument files for every answer.
    sound = os.path.join(work, "sound")
    os.makedirs(sound, exist_ok=True)
    for name in os.listdir(gen):
        if name.endswith(".TVQ"):
            shutil.copy(os.path.join(gen, name), sound)
    for name in ("PIANO.TVQ", "BASS.TVQ", "DRUMS.TVQ"):
        shutil.copy(os.path.join(REPO, "examples", name), sound)
    answers = []
    answers_file = os.path.join(gen, "answers.txt")
    if os.path.exists(answers_file):
        with open(answers_file) as f:
            answers = [line.strip() for line in f if line.strip()]
    answers += ["piano"] * 300
    return found, sound, ("\n".join(answers) + "\n").encode()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("pelkon")
    parser.add_argument("kbxdump")
    parser.add_argument("--runs", type=int, default=1500)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--show", type=int, default=5, help="REJECTED and other cases shown")
    args = parser.parse_args()
    rng = random.Random(args.seed)
    work = tempfile.mkdtemp(prefix="pelkon-corrupt-")
    try:
        found, sound, answers = sources(work, rng)
        env = dict(os.environ, SOUND=sound)
        counts = {"well-formed": 0, "numbered": 0, "REJECTED": 0, "other": 0}
        shown = 0
        src = os.path.join(work, "in.mid")
        out = os.path.join(work, "out.kbx")
        for run in range(args.runs):
            name, data = found[run % len(found)]
            data = bytearray(data)
            changes = []
            for _ in range(rng.randint(1, 4)):
                at = rng.randrange(len(data))
                data[at] = rng.randrange(256)
                changes.append("%d=%02X" % (at, data[at]))
            with open(src, "wb") as f:
                f.write(data)
            if os.path.exists(out):
                os.unlink(out)
            try:
                r = subprocess.run([args.pelkon, src, out], input=answers, env=env, capture_output=True, timeout=30)
                status = r.returncode
                text = r.stdout.decode("latin-1")
            except subprocess.TimeoutExpired:
                status, text = None, ""
            why = ""
            if status == 0:
                check = subprocess.run([args.kbxdump, "-q", out], capture_output=True)
                kind = "well-formed" if check.returncode == 0 else "REJECTED"
                why = check.stderr.decode("latin-1").strip().splitlines()[:1]
            elif status == 1 and "Error XX" in text:
                kind = "numbered"
            else:
                kind = "other"
                why = ["status %s" % status]
            counts[kind] += 1
            if kind in ("REJECTED", "other") and shown < args.show:
                shown += 1
                print("%s: %s %s: %s" % (kind, name, " ".join(changes), why[0] if why else ""))
        total = sum(counts.values())
        for kind, n in counts.items():
            print("%-12s %5d  %5.1f%%" % (kind, n, 100.0 * n / total))
        return 1 if counts["REJECTED"] else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
