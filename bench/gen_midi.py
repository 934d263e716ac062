#!/usr/bin/env python3
"""Large Standard MIDI Files for the converter's benchmarks.

Writes, into the output directory:
  smf1_16.mid     format 1, 16 tracks (one voice per track, track 0 also
                  carries the tempo map, markers and signatures)
  smf1_1000.mid   format 1, 1,000 tracks: the same 16 voices in tracks 0-15,
                  their text events spread over 984 text-only tracks that
                  stay live until the end of the piece
  smf0.mid        format 0: the 16 voices merged into one track
  NAME.json       sidecar per file: event counts, sizes, prompts
  INST00.TVQ ...  one 52-byte instrument file per voice
  answers.txt     one instrument name per line, one line per prompt

At most 16 distinct pairs of track and channel may carry channel messages,
so only 16 tracks of the 1,000-track file hold channel events; the other
984 hold text events only.

The music is built bar by bar from one seeded random generator, so every
run with the same options writes the same bytes. Each file grows until it
reaches the target size (10,000,000 bytes times --scale). Channel events
use running status; notes are released by Note On with velocity 0 (a few
by Note Off); control-change and pitch-bend sweeps interleave with them.

Python 3 standard library only.
"""

import argparse
import heapq
import json
import os
import random
import sys

DIVISION = 480
BAR = 4 * DIVISION
VOICES = 16
EXTRA_TRACKS = 1000 - VOICES
BASE_SIZE = 10_000_000
SEED = 0x5EED_2024
# Roughly what one bar of all 16 voices adds to the 16-track file; only
# used to place the few tempo changes across the expected length.
BYTES_PER_BAR_ESTIMATE = 4200

PROGRAMS = [0, 24, 32, 40, 48, 56, 64, 72, 80, 0, 88, 4, 16, 26, 33, 41]
TEMPI = [500000, 468750, 545454, 428571, 600000, 500000]

# Event tuples: (time, priority, seq, status, a, b)
#   channel message: a, b are data bytes (b is None for one-byte messages)
#   meta event: status 0xFF, a = type, b = payload bytes
# Priority 0 sorts note releases before other events of the same time.


def vlq(value):
    if value < 0x80:
        return bytes((value,))
    out = [value & 0x7F]
    value >>= 7
    while value:
        out.append(0x80 | (value & 0x7F))
        value >>= 7
    return bytes(reversed(out))


class TrackEncoder:
    """One track chunk's event bytes, with running status."""

    __slots__ = ("data", "last_time", "last_status", "events", "channel_events", "meta_events")

    def __init__(self):
        self.data = bytearray()
        self.last_time = 0
        self.last_status = None
        self.events = 0
        self.channel_events = 0
        self.meta_events = 0

    def add(self, ev):
        time, _prio, _seq, status, a, b = ev
        delta = time - self.last_time
        if delta < 0:
            raise ValueError("events out of time order")
        self.last_time = time
        data = self.data
        if delta < 0x80:
            data.append(delta)
        else:
            data += vlq(delta)
        self.events += 1
        if status == 0xFF:
            data.append(0xFF)
            data.append(a)
            data += vlq(len(b))
            data += b
            # A meta event cancels running status.
            self.last_status = None
            self.meta_events += 1
            return
        self.channel_events += 1
        if status != self.last_status:
            data.append(status)
            # A program change is never followed by running status: the
            # next event names its status again.
            self.last_status = None if (status & 0xF0) == 0xC0 else status
        data.append(a)
        if b is not None:
            data.append(b)

    def end_of_track(self, time):
        self.add((time, 1, 0, 0xFF, 0x2F, b""))

    def chunk(self):
        return b"MTrk" + len(self.data).to_bytes(4, "big") + bytes(self.data)

    def size(self):
        return 8 + len(self.data)


class Music:
    """The 16 voices and the conductor, one bar at a time."""

    def __init__(self, seed, expected_bars):
        self.rng = random.Random(seed)
        self.seq = 0
        self.pending = [[] for _ in range(VOICES)]  # per voice, a heap
        self.bar = 0
        self.tempo_every = max(8, expected_bars // 5)
        self.sustain = [False] * VOICES

    def _push(self, voice, ev):
        heapq.heappush(self.pending[voice], ev)

    def _next_seq(self):
        self.seq += 1
        return self.seq

    def start_events(self):
        """Time-0 events: conductor list and per-voice list."""
        conductor = [
            (0, 1, self._next_seq(), 0xFF, 0x03, b"Conductor"),
            (0, 1, self._next_seq(), 0xFF, 0x58, bytes((4, 2, 24, 8))),
            (0, 1, self._next_seq(), 0xFF, 0x59, bytes((0, 0))),
            (0, 1, self._next_seq(), 0xFF, 0x51, TEMPI[0].to_bytes(3, "big")),
        ]
        voices = []
        for v in range(VOICES):
            voices.append([
                (0, 1, self._next_seq(), 0xFF, 0x03, b"Voice %02d" % v),
                (0, 1, self._next_seq(), 0xC0 | v, PROGRAMS[v], None),
            ])
        return conductor, voices

    def _notes(self, v, start):
        rng = self.rng
        drums = v == 9
        steps = 16 if (drums or v % 3 == 0) else 8
        step = BAR // steps
        chance = 0.8 if drums else 0.55
        low = 36 if v < 4 else 48 + (v % 4) * 6
        for s in range(steps):
            if rng.random() >= chance:
                continue
            t = start + s * step + (rng.randrange(4) if not drums else 0)
            chord = 1 if drums else rng.choice((1, 1, 2, 2, 3))
            length = step // 2 if drums else step * rng.choice((1, 1, 2, 3, 4))
            for _ in range(chord):
                key = (35 + rng.randrange(12)) if drums else low + rng.randrange(24)
                vel = 40 + rng.randrange(80)
                self._push(v, (t, 1, self._next_seq(), 0x90 | v, key, vel))
                end = t + length - rng.randrange(8)
                if rng.random() < 0.06:
                    release = (end, 0, self._next_seq(), 0x80 | v, key, 64)
                else:
                    release = (end, 0, self._next_seq(), 0x90 | v, key, 0)
                self._push(v, release)

    def _sweeps(self, v, start):
        rng = self.rng
        if rng.random() < 0.5:
            controller = rng.choice((1, 7, 10, 11))
            count = 8 + rng.randrange(9)
            at = start + rng.randrange(BAR // 2)
            gap = 4 + rng.randrange(24)
            base = rng.randrange(64)
            for i in range(count):
                self._push(v, (at + i * gap, 1, self._next_seq(), 0xB0 | v, controller, (base + i * 4) & 0x7F))
        if rng.random() < 0.4:
            count = 8 + rng.randrange(17)
            at = start + rng.randrange(BAR // 2)
            gap = 3 + rng.randrange(16)
            depth = 256 + rng.randrange(3000)
            for i in range(count):
                # up and back to the centre
                phase = i / (count - 1)
                value = 0x2000 + int(depth * (1 - abs(2 * phase - 1)))
                value = min(value, 0x3FFF)
                self._push(v, (at + i * gap, 1, self._next_seq(), 0xE0 | v, value & 0x7F, value >> 7))
        if v < 4 and rng.random() < 0.25:
            self.sustain[v] = not self.sustain[v]
            self._push(v, (start, 1, self._next_seq(), 0xB0 | v, 64, 127 if self.sustain[v] else 0))

    def _text(self, v, start):
        if self.rng.random() < 0.125:
            t = start + self.rng.randrange(BAR)
            words = b"v%02d bar %d" % (v, self.bar)
            self._push(v, (t, 1, self._next_seq(), 0xFF, 0x01, words))

    def next_bar(self):
        """Generates one bar; returns (conductor events, per-voice events)
        that are due before the bar's end, each list in time order."""
        start = self.bar * BAR
        conductor = []
        if self.bar % 16 == 0:
            conductor.append((start, 1, self._next_seq(), 0xFF, 0x06, b"Section %d" % (self.bar // 16)))
        if self.bar > 0 and self.bar % self.tempo_every == 0:
            tempo = TEMPI[(self.bar // self.tempo_every) % len(TEMPI)]
            conductor.append((start, 1, self._next_seq(), 0xFF, 0x51, tempo.to_bytes(3, "big")))
        for v in range(VOICES):
            self._notes(v, start)
            self._sweeps(v, start)
            self._text(v, start)
        self.bar += 1
        limit = self.bar * BAR
        voices = []
        for v in range(VOICES):
            heap = self.pending[v]
            due = []
            while heap and heap[0][0] < limit:
                due.append(heapq.heappop(heap))
            voices.append(due)
        return conductor, voices

    def drain(self):
        """Every event still pending, per voice, in time order."""
        voices = []
        for v in range(VOICES):
            voices.append(sorted(self.pending[v]))
            self.pending[v] = []
        return voices


def is_text(ev):
    return ev[3] == 0xFF and ev[4] == 0x01


def header_chunk(fmt, tracks):
    return b"MThd" + (6).to_bytes(4, "big") + fmt.to_bytes(2, "big") + tracks.to_bytes(2, "big") + DIVISION.to_bytes(2, "big")


def write_smf(path, fmt, encoders):
    with open(path, "wb") as f:
        f.write(header_chunk(fmt, len(encoders)))
        for enc in encoders:
            f.write(enc.chunk())


def sidecar(path, fmt, encoders, prompts, end_tick):
    info = {
        "file": os.path.basename(path),
        "format": fmt,
        "tracks": len(encoders),
        "bytes": os.path.getsize(path),
        "events": sum(e.events for e in encoders),
        "channel_events": sum(e.channel_events for e in encoders),
        "meta_events": sum(e.meta_events for e in encoders),
        "prompts": prompts,
        "division": DIVISION,
        "end_tick": end_tick,
    }
    with open(os.path.splitext(path)[0] + ".json", "w") as f:
        json.dump(info, f, indent=1)
        f.write("\n")
    return info


def build_format1(outdir, target, expected_bars):
    """The 16-track and the 1,000-track file from one pass over the music."""
    music = Music(SEED, expected_bars)
    a = [TrackEncoder() for _ in range(VOICES)]  # 16-track file
    b = [TrackEncoder() for _ in range(VOICES + EXTRA_TRACKS)]  # 1,000-track file
    text_turn = 0

    conductor, voices = music.start_events()
    for ev in conductor:
        a[0].add(ev)
        b[0].add(ev)
    for v in range(VOICES):
        for ev in voices[v]:
            a[v].add(ev)
            b[v].add(ev)
    for k in range(EXTRA_TRACKS):
        b[VOICES + k].add((0, 1, 0, 0xFF, 0x03, b"Lyrics %03d" % k))

    def place(conductor, voices):
        nonlocal text_turn
        # The conductor's events of a bar all fall on its first tick, before
        # anything else in track 0 at that tick.
        merged0 = sorted(conductor + voices[0])
        for ev in merged0:
            a[0].add(ev)
        texts = []
        for ev in merged0:
            if is_text(ev):
                texts.append((ev, 0))
            else:
                b[0].add(ev)
        for v in range(1, VOICES):
            for ev in voices[v]:
                a[v].add(ev)
                if is_text(ev):
                    texts.append((ev, v))
                else:
                    b[v].add(ev)
        texts.sort(key=lambda item: (item[0][0], item[1], item[0][2]))
        for ev, _v in texts:
            b[VOICES + text_turn % EXTRA_TRACKS].add(ev)
            text_turn += 1

    size = 14 + sum(e.size() for e in a)
    while size < target:
        place(*music.next_bar())
        size = 14 + sum(e.size() for e in a)
    place([], music.drain())

    end_tick = max(e.last_time for e in b)
    end_tick = -(-end_tick // BAR) * BAR
    for enc in a + b:
        enc.end_of_track(end_tick)

    infos = []
    for name, encs in (("smf1_16.mid", a), ("smf1_1000.mid", b)):
        path = os.path.join(outdir, name)
        write_smf(path, 1, encs)
        # A prompt for every pair of track and program met.
        infos.append(sidecar(path, 1, encs, VOICES, end_tick))
    return infos


def build_format0(outdir, target, expected_bars):
    music = Music(SEED, expected_bars)
    track = TrackEncoder()

    conductor, voices = music.start_events()
    for ev in conductor:
        track.add(ev)
    for v in range(VOICES):
        for ev in voices[v]:
            track.add(ev)

    def place(conductor, voices):
        merged = list(conductor)
        for v in range(VOICES):
            merged.extend(voices[v])
        # File order at one tick: releases first, then by voice.
        merged.sort(key=lambda ev: (ev[0], ev[1], ev[3] & 0x0F if ev[3] != 0xFF else -1, ev[2]))
        for ev in merged:
            track.add(ev)

    while 14 + track.size() < target:
        place(*music.next_bar())
    place([], music.drain())
    end_tick = -(-track.last_time // BAR) * BAR
    track.end_of_track(end_tick)

    path = os.path.join(outdir, "smf0.mid")
    write_smf(path, 0, [track])
    # One track: voices with the same program share one prompt.
    return [sidecar(path, 0, [track], len(set(PROGRAMS)), end_tick)]


def write_instruments(outdir, prompts):
    names = ["INST%02d" % v for v in range(VOICES)]
    for v, name in enumerate(names):
        data = bytearray(52)
        data[:8] = b"TVQBENCH"
        data[36:52] = bytes((v * 16 + i) & 0xFF for i in range(16))
        with open(os.path.join(outdir, name + ".TVQ"), "wb") as f:
            f.write(data)
    with open(os.path.join(outdir, "answers.txt"), "w") as f:
        for i in range(prompts):
            f.write(names[i % VOICES] + "\n")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("-o", "--outdir", default=os.path.join(os.environ.get("TMPDIR", "/tmp"), "pelkon-bench"),
                        help="output directory, created if missing (default $TMPDIR/pelkon-bench)")
    parser.add_argument("-s", "--scale", type=float, default=1.0,
                        help="size factor: each file is about 10 MB times this (default 1.0)")
    parser.add_argument("--only", choices=("format1", "format0"), help="write only these files")
    args = parser.parse_args(argv)
    if args.scale <= 0:
        parser.error("--scale must be positive")

    os.makedirs(args.outdir, exist_ok=True)
    target = int(BASE_SIZE * args.scale)
    expected_bars = max(1, target // BYTES_PER_BAR_ESTIMATE)
    infos = []
    if args.only in (None, "format1"):
        infos += build_format1(args.outdir, target, expected_bars)
    if args.only in (None, "format0"):
        infos += build_format0(args.outdir, target, expected_bars)
    write_instruments(args.outdir, max(i["prompts"] for i in infos))
    for info in infos:
        print("%-14s format %d  %4d tracks  %10d bytes  %8d events (%d channel, %d meta)" % (
            info["file"], info["format"], info["tracks"], info["bytes"], info["events"],
            info["channel_events"], info["meta_events"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
