#!/usr/bin/env python3
"""Writes the bundled example: song.mid (format 1, three tracks, tempo
changes, meta events, three instruments), the instrument files it asks for
and the answers to its instrument prompts."""
import os
import struct
import sys


def var_len(value):
    groups = [value & 0x7F]
    value >>= 7
    while value:
        groups.append(0x80 | (value & 0x7F))
        value >>= 7
    return bytes(reversed(groups))


class Track:
    def __init__(self):
        self.data = bytearray()

    def event(self, delta, *payload):
        self.data += var_len(delta) + bytes(payload)
        return self

    def meta(self, delta, kind, payload):
        self.data += var_len(delta) + bytes([0xFF, kind]) + var_len(len(payload)) + payload
        return self

    def chunk(self):
        return b"MTrk" + struct.pack(">I", len(self.data)) + bytes(self.data)


def conductor():
    t = Track()
    t.meta(0, 0x03, b"Little Round")
    t.meta(0, 0x02, b"(c) pelkon example, free to use")
    t.meta(0, 0x58, bytes([4, 2, 24, 8]))
    t.meta(0, 0x59, bytes([0xFF, 0]))          # one flat, major
    t.meta(0, 0x51, (500000).to_bytes(3, "big"))  # 120 beats per minute
    t.meta(96 * 8, 0x06, b"Verse 2")
    t.meta(0, 0x51, (400000).to_bytes(3, "big"))  # 150 beats per minute
    t.meta(96 * 8, 0x51, (600000).to_bytes(3, "big"))  # 100 beats per minute
    t.meta(96 * 4, 0x2F, b"")
    return t


def melody(channel, program, notes, name, step):
    t = Track()
    t.meta(0, 0x03, name)
    t.event(0, 0xC0 | channel, program)
    t.event(0, 0xB0 | channel, 7, 100)       # volume
    first = True
    for key in notes:
        if first:
            t.event(0, 0x90 | channel, key, 90)
            first = False
        else:
            t.event(0, key, 90)                # running status
        t.event(step, key, 0)                  # velocity-0 release
    t.event(0, 0xE0 | channel, 0x00, 0x48)     # a little pitch bend
    t.meta(0, 0x2F, b"")
    return t


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    tune = [60, 62, 64, 60, 60, 62, 64, 60, 64, 65, 67, 64, 65, 67, 67, 69, 67, 65, 64, 60]
    bass = [36, 43, 36, 43, 41, 43, 36, 43, 36, 43]
    tracks = [conductor(),
              melody(0, 0, tune, b"Piano", 96),
              melody(1, 33, bass, b"Bass", 192),
              melody(9, 0, [36, 38, 42, 38] * 5, b"Drums", 96)]
    data = b"MThd" + struct.pack(">IHHH", 6, 1, len(tracks), 96)
    data += b"".join(t.chunk() for t in tracks)
    with open(os.path.join(out, "song.mid"), "wb") as f:
        f.write(data)
    # Instrument files: 36 bytes of preamble, then the 16 bytes that are used.
    for name, seed in (("PIANO.TVQ", 0x10), ("BASS.TVQ", 0x40), ("DRUMS.TVQ", 0x70)):
        body = b"TVQ example instrument".ljust(36, b"\0") + bytes((seed + i) & 0xFF for i in range(16))
        with open(os.path.join(out, name), "wb") as f:
            f.write(body)
    with open(os.path.join(out, "answers.txt"), "w") as f:
        f.write("piano\nbass\ndrums\n")


if __name__ == "__main__":
    main()
