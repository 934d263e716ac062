#!/usr/bin/env python3
"""Measures how far the events of a KBX music file lie from their true times
in the Standard MIDI File it was converted from.

  timing_error.py SONG.mid SONG.KBX [/T:nnn]

True times come from the source's own tempo map (Set Tempo events of every
track, the header's division; before the first Set Tempo the /T tempo,
default 120), as exact fractions. Each output channel is paired with the
(track, channel) pair whose channel events it holds in the same order, and
its n-th event with that pair's n-th event. Printed: the events compared,
the largest error in milliseconds and clock ticks, the largest error as a
percentage of the event's true time (events from 1 s on), and the durations
of the last event in both files. Standard library only.
"""

import sys
from fractions import Fraction


def var_len(data, at):
    value = 0
    while True:
        byte = data[at]
        at += 1
        value = (value << 7) | (byte & 0x7F)
        if byte < 0x80:
            return value, at


DATA_BYTES = {0x8: 2, 0x9: 2, 0xA: 2, 0xB: 2, 0xC: 1, 0xD: 1, 0xE: 2}


def read_source(path):
    """Channel events per (track, channel) as (tick, kind, data), the tempo
    map as (tick, microseconds) and the division."""
    data = open(path, "rb").read()
    if data[:4] != b"MThd":
        raise SystemExit(f"{path}: not a Standard MIDI File")
    division = int.from_bytes(data[12:14], "big")
    at = 8 + int.from_bytes(data[4:8], "big")
    pairs, tempi, track = {}, [], 0
    while at + 8 <= len(data):
        length = int.from_bytes(data[at + 4:at + 8], "big")
        body, at = data[at + 8:at + 8 + length], at + 8 + length
        pos, tick, running = 0, 0, 0
        while pos < len(body):
            delta, pos = var_len(body, pos)
            tick += delta
            status = body[pos]
            if status < 0x80:
                status = running
            else:
                pos += 1
            if status == 0xFF:
                kind = body[pos]
                size, pos = var_len(body, pos + 1)
                if kind == 0x51:
                    tempi.append((tick, int.from_bytes(body[pos:pos + 3], "big")))
                pos += size
                if kind == 0x2F:
                    break
            elif status in (0xF0, 0xF7):
                size, pos = var_len(body, pos)
                pos += size
            else:
                running = status
                count = DATA_BYTES[status >> 4]
                pairs.setdefault((track, status & 0x0F), []).append(
                    (tick, status >> 4, bytes(body[pos:pos + count])))
                pos += count
        track += 1
    tempi.sort(key=lambda t: t[0])  # stable: at one tick the later track wins
    return pairs, tempi, division


def read_target(path):
    """Channel events per output channel as (clock tick, kind, data), and
    the clock rate."""
    data = open(path, "rb").read()
    if data[:4] != b"KWAZ":
        raise SystemExit(f"{path}: not a KBX music file")
    clock = int.from_bytes(data[12:14], "little")
    pos = int.from_bytes(data[8:10], "little")
    channels, time, running = {}, 0, 0
    while pos < len(data):
        delta, pos = var_len(data, pos)
        time += delta
        status = data[pos]
        if status == 0xFF:
            break
        if status < 0x80:
            status = running
        else:
            pos += 1
        running = status
        count = DATA_BYTES[status >> 4]
        channels.setdefault(status & 0x0F, []).append((time, status >> 4, bytes(data[pos:pos + count])))
        pos += count
    return channels, clock


def shape(events):
    # A program change carries an instrument number in the KBX file.
    return [(kind, b"" if kind == 0xC else data) for _, kind, data in events]


def true_seconds(tempi, division, start_micros):
    """A function from source tick to exact seconds."""
    marks = [(0, Fraction(0), Fraction(start_micros))]
    for tick, micros in tempi:
        last_tick, last_time, last_micros = marks[-1]
        marks.append((tick, last_time + (tick - last_tick) * last_micros / division / 10**6, Fraction(micros)))

    def seconds(tick):
        lo, hi = 0, len(marks) - 1
        while lo < hi:  # the last mark at or before the tick
            mid = (lo + hi + 1) // 2
            if marks[mid][0] <= tick:
                lo = mid
            else:
                hi = mid - 1
        mark_tick, mark_time, micros = marks[lo]
        return mark_time + (tick - mark_tick) * micros / division / 10**6
    return seconds


def main(argv):
    if len(argv) < 2:
        raise SystemExit(__doc__)
    bpm = 120
    for extra in argv[2:]:
        if extra.upper().startswith("/T:"):
            bpm = int(extra[3:])
    pairs, tempi, division = read_source(argv[0])
    channels, clock = read_target(argv[1])
    seconds = true_seconds(tempi, division, Fraction(60 * 10**6, bpm))
    unpaired = dict(pairs)
    worst_ms = worst_ticks = worst_percent = Fraction(0)
    last_true = last_out = Fraction(0)
    compared = 0
    for channel, out in sorted(channels.items()):
        match = next((key for key, events in unpaired.items() if shape(events) == shape(out)), None)
        if match is None:
            raise SystemExit(f"output channel {channel} matches no source track and channel")
        for (tick, _, _), (out_ticks, _, _) in zip(unpaired.pop(match), out):
            true = seconds(tick)
            out_time = Fraction(out_ticks, clock)
            error = abs(out_time - true)
            worst_ms = max(worst_ms, error * 1000)
            worst_ticks = max(worst_ticks, error * clock)
            if true >= 1:
                worst_percent = max(worst_percent, error / true * 100)
            if true >= last_true:
                last_true, last_out = true, max(last_out, out_time)
            compared += 1
    if unpaired:
        raise SystemExit(f"source pairs missing from the KBX file: {sorted(unpaired)}")
    print(f"events compared      {compared}")
    print(f"largest error        {float(worst_ms):.1f} ms ({float(worst_ticks):.3f} clock ticks)")
    print(f"largest error in %   {float(worst_percent):.3f} % of the event's time (events from 1 s on)")
    drift = (last_out - last_true) / last_true * 100 if last_true else Fraction(0)
    print(f"last event           {float(last_out):.3f} s in the KBX file, {float(last_true):.3f} s true"
          f" ({float(drift):+.3f} %)")


if __name__ == "__main__":
    main(sys.argv[1:])
