#!/usr/bin/env python3
"""Seed corpus for the fuzz targets: small valid and broken files.

    make_seeds.py MIDI_DIR [KBX_DIR]

MIDI_DIR receives Standard MIDI Files for pelkon_fuzz, KBX_DIR (when given)
small KBX music files for kbxdump_fuzz. Every run writes the same bytes.

pelkon_fuzz reads the last bytes of its input as steering: the last byte
holds the switches (/P, live console, /C:, /T:), the one before it a fault
or the SOUND choice (and whether an old target is there and the file system
has unnamed files), and up to six bytes before those the console answers
(the high nibble of the first an instrument map, bit 7 of the second a dry
run).
A converter reads no further than its chunks, so a few trailing bytes after
a valid file change how it is run, not what it converts; seeds with a
trailer use that.

Python 3 standard library only.
"""

import os
import struct
import sys


def varlen(value):
    groups = [value & 0x7F]
    value >>= 7
    while value:
        groups.insert(0, 0x80 | (value & 0x7F))
        value >>= 7
    return bytes(groups)


def header(fmt, tracks, division, length=6):
    return b"MThd" + struct.pack(">IHHH", length, fmt, tracks, division)


def chunk(events, declared=None):
    length = len(events) if declared is None else declared
    return b"MTrk" + struct.pack(">I", length) + events


def ev(delta, *data):
    return varlen(delta) + bytes(data)


def meta(delta, kind, payload):
    return varlen(delta) + bytes([0xFF, kind]) + varlen(len(payload)) + payload


END = meta(0, 0x2F, b"")
TEMPO_100 = meta(0, 0x51, bytes([0x09, 0x27, 0xC0]))  # 600,000 us: 100 bpm


def smf(fmt, division, tracks):
    return header(fmt, len(tracks), division) + b"".join(chunk(t) for t in tracks)


# Steering trailers (see the module text). Answer selectors: 0 piano,
# 1 short, 2 not found, 3 empty, 4 end of input, 5 along SOUND only.
def trailer(answers=(), fault=0x00, switches=0x00):
    return bytes(reversed(answers)) + bytes([fault, switches])


def midi_seeds():
    notes = ev(0, 0x90, 60, 100) + ev(96, 0x80, 60, 0) + END
    running = ev(0, 0x90, 60, 100) + ev(48, 64, 90) + ev(48, 60, 0) + ev(0, 64, 0) + END
    program = ev(0, 0xC0, 5) + ev(0, 0x90, 60, 64) + ev(96, 0x80, 60, 0) + END
    two_programs = ev(0, 0xC0, 5) + ev(10, 0xC1, 7) + ev(0, 0xC0, 5) + ev(0, 0x91, 60, 1) + END
    drums = ev(0, 0xC0, 0) + ev(0, 0xC9, 0) + ev(0, 0x90, 60, 90) + ev(0, 0x99, 36, 90) + ev(96, 0x89, 36, 0) + END
    drums_unset = ev(0, 0xC0, 0) + ev(0, 0x90, 60, 90) + ev(10, 0xB9, 7, 100) + ev(0, 0x99, 36, 90) + END
    listing = (
        meta(0, 0x00, b"\x00\x07")
        + meta(0, 0x01, b"text")
        + meta(0, 0x02, b"(c) nobody")
        + meta(0, 0x03, b"Track name")
        + meta(0, 0x04, b"Instrument")
        + meta(0, 0x05, b"la")
        + meta(0, 0x06, b"Marker")
        + meta(0, 0x07, b"Cue")
        + meta(0, 0x20, b"\x03")
        + TEMPO_100
        + meta(0, 0x54, b"\x60\x00\x03\x00\x00")
        + meta(0, 0x58, b"\x06\x03\x18\x08")
        + meta(0, 0x59, b"\xFD\x01")
        + meta(0, 0x59, b"\x02\x00")
        + meta(0, 0x21, b"\x01")
        + meta(0, 0x7F, b"\x00\x00\x41\x01")
        + ev(0, 0xF0, 3, 0x43, 0x12, 0xF7)
        + ev(0, 0xF7, 2, 0x01, 0x02)
        + ev(0, 0xF2)
        + ev(0, 0x90, 60, 1)
        + ev(5, 0xE0, 0, 0x40)
        + ev(5, 0xD0, 0x30)
        + ev(5, 0xA0, 60, 9)
        + ev(5, 0xB0, 7, 100)
        + END
    )
    seeds = {
        "f0_notes.mid": smf(0, 96, [notes]),
        "f0_running_status.mid": smf(0, 96, [running]),
        "f0_listing.mid": smf(0, 480, [listing]),
        "f0_program_piano.mid": smf(0, 96, [program]) + trailer([0]),
        "f0_program_short_p.mid": smf(0, 96, [program]) + trailer([5, 2, 1, 1], switches=0x80),
        "f0_program_retry.mid": smf(0, 96, [two_programs]) + trailer([2, 0, 1, 0]),
        "f0_program_empty.mid": smf(0, 96, [program]) + trailer([3]),
        "f0_program_eof.mid": smf(0, 96, [program]) + trailer([4]),
        "f0_live_console.mid": smf(0, 96, [running + listing]) + trailer(switches=0x40),
        "f0_clock_tempo.mid": smf(0, 96, [notes]) + trailer(switches=0x1A),
        "f0_tempo_zero_switch.mid": smf(0, 96, [notes]) + trailer(switches=0x01),
        "f0_delta_70000.mid": smf(0, 96, [ev(70000, 0x90, 60, 1) + END]),
        "f0_no_end_of_track.mid": smf(0, 96, [ev(0, 0x90, 60, 1) + ev(10, 0x80, 60, 0)]),
        "f0_truncated_delta.mid": header(0, 1, 96) + chunk(ev(0, 0x90, 60, 1) + b"\x81", declared=100),
        "f0_chunk_past_end.mid": header(0, 1, 96) + chunk(ev(0, 0x90, 60, 1) + END, declared=0x7FFFFFFF),
        "f0_data_without_status.mid": smf(0, 96, [ev(0, 60, 1) + END]),
        "f0_meta_ffffffff.mid": header(0, 1, 96)
        + chunk(varlen(0) + b"\xFF\x01\x8F\xFF\xFF\xFF\x7F" + b"abc"),
        "f0_varlen_100.mid": smf(0, 96, [b"\x80" * 100 + b"\x00" + bytes([0x90, 60, 1]) + END]),
        "f0_sysex_to_end.mid": header(0, 1, 96) + chunk(ev(0, 0xF0) + varlen(0x0FFFFFFF) + b"\x01\x02\x03"),
        "f0_set_tempo_zero.mid": smf(0, 96, [meta(0, 0x51, b"\x00\x00\x00") + END]),
        "f0_division_zero.mid": smf(0, 0, [notes]),
        "f1_two_tracks.mid": smf(1, 96, [TEMPO_100 + notes, ev(0, 0x90, 64, 1) + ev(96, 0x90, 64, 0) + END]),
        "f1_release_order.mid": smf(
            1,
            96,
            [
                ev(10, 0x90, 60, 1) + END,
                ev(10, 0x80, 62, 0) + END,
                ev(10, 0x91, 64, 0) + ev(0, 0x90, 65, 0) + END,
            ],
        ),
        "f1_seventeen_channels.mid": smf(
            1, 96, [b"".join(ev(0, 0x90 | c, 60, 1) for c in range(16)) + END, ev(0, 0x90, 60, 1) + END]
        ),
        "f1_program_two_tracks.mid": smf(1, 96, [program, program]) + trailer([0, 0]),
        "f1_three_announced_two_present.mid": header(1, 3, 96) + chunk(notes) + chunk(notes),
        "f1_zero_tracks.mid": header(1, 0, 96),
        "f1_65535_tracks.mid": header(1, 65535, 96) + chunk(notes),
        "f1_foreign_chunk.mid": header(1, 2, 96) + b"XFIR" + struct.pack(">I", 4) + b"abcd" + chunk(notes),
        "f1_many_tiny_tracks.mid": header(1, 300, 96) + b"".join(chunk(meta(i % 7, 0x2F, b"")) for i in range(300)),
        "f2_refused.mid": smf(2, 96, [notes]),
        "f3_unknown.mid": smf(3, 96, [notes]),
        "smpte_division.mid": smf(0, 0xE728, [notes]),
        "header_length_8.mid": header(0, 1, 96, length=8) + b"\x00\x00" + chunk(notes),
        "starts_with_mtrk.mid": chunk(notes),
        "header_13_bytes.mid": header(0, 1, 96)[:13],
        "header_only.mid": header(0, 1, 96),
        "empty.mid": b"",
        "mth.mid": b"MTh",
        "fault_alloc_1.mid": smf(0, 96, [notes]) + trailer(fault=0xA0),
        "fault_alloc_2.mid": smf(1, 96, [notes]) + trailer(fault=0xA1),
        "fault_write_1.mid": smf(0, 96, [notes]) + trailer(fault=0xB0),
        "fault_disk_full.mid": smf(0, 96, [running * 2]) + trailer(fault=0xC1),
        "fault_read_1.mid": smf(0, 96, [notes]) + trailer(fault=0xD0),
        "fault_sync.mid": smf(0, 96, [notes]) + trailer(fault=0xE0),
        "fault_sync_full_stand_in_old.mid": smf(0, 96, [notes]) + trailer(fault=0xE7),
        "fault_close_stand_in_old.mid": smf(0, 96, [notes]) + trailer(fault=0xF6),
        "old_target.mid": smf(0, 96, [notes]) + trailer(fault=0x08),
        "stand_in.mid": smf(0, 96, [notes]) + trailer(fault=0x04),
        "stand_in_old_target_prompt.mid": smf(0, 96, [program]) + trailer(answers=(0,), fault=0x0C),
        # Instrument maps (high nibble of the first answer byte) and a dry
        # run (bit 7 of the second): drums with and without a program change.
        "map_drums.mid": smf(0, 96, [drums]) + trailer(answers=(0x10,)),
        "map_drums_no_program.mid": smf(0, 96, [drums_unset]) + trailer(answers=(0x20,)),
        "map_quotes_fallback.mid": smf(1, 96, [program, drums_unset]) + trailer(answers=(0x40,)),
        "map_dry_run.mid": smf(0, 96, [drums_unset]) + trailer(answers=(0xA0, 0x80)),
        "map_bad.mid": smf(0, 96, [program]) + trailer(answers=(0xB0,), fault=0x08),
    }
    big = ev(0, 0x90, 60, 64) + ev(0, 62, 64) * 3000 + END  # more than one output buffer
    seeds["f0_spills.mid"] = smf(0, 96, [big])
    seeds["f0_spills_disk_full.mid"] = smf(0, 96, [big]) + trailer(fault=0xC0)
    return seeds


def kbx(music, strings=(b"", b"", b""), instruments=(), clock=64, tpq=32, channels=(0,)):
    offsets = []
    position = 37
    body = b""
    for text in strings:
        if text:
            offsets.append(position)
            body += text + b"\x00"
            position += len(text) + 1
        else:
            offsets.append(0)
    instrument_offset = position if instruments else 0
    for row in instruments:
        body += row
        position += 16
    in_use = bytes(1 if k in channels else 0 for k in range(16))
    head = (
        b"KWAZ"
        + struct.pack("<HHHHHHHH", 0x0100, instrument_offset, position, tpq, clock, *offsets)
        + in_use
        + bytes([len(instruments)])
    )
    return head + body + music


def kbx_seeds():
    music = b"\x00\x90\x3c\x40\x20\x80\x3c\x00\x00\xff\x2f\x00"
    running = b"\x00\x90\x3c\x40\x10\x3e\x40\x10\x3c\x00\x00\x3e\x00\x00\xff\x2f\x00"
    every_kind = (
        b"\x00\xc0\x00\x00\x91\x3c\x40\x01\xa1\x3c\x10\x01\xb1\x07\x64"
        b"\x01\xd1\x20\x01\xe1\x00\x40\x81\x80\x00\x81\x3c\x00\x00\xff\x2f\x00"
    )
    rows = (bytes(range(16)), bytes(range(16, 32)))
    return {
        "minimal.kbx": kbx(music),
        "running_status.kbx": kbx(running),
        "strings.kbx": kbx(music, strings=(b"T", b"Co", b"Rem")),
        "composer_only.kbx": kbx(music, strings=(b"", b"Co", b"")),
        "instruments.kbx": kbx(every_kind, instruments=rows, channels=(0, 1)),
        "no_end_of_track.kbx": kbx(music[:-4]),
        "empty_music.kbx": kbx(b""),
        "header_short.kbx": kbx(music)[:20],
        "music_offset_past_end.kbx": kbx(music)[:8] + b"\xff\x7f" + kbx(music)[10:],
        "string_without_end.kbx": kbx(b"", strings=(b"Title", b"", b""))[:-1],
        "bad_magic.kbx": b"KWAX" + kbx(music)[4:],
        "data_without_status.kbx": kbx(b"\x00\x3c\x40\x00\xff\x2f\x00"),
        "long_delta.kbx": kbx(b"\xff\xff\xff\x7f\x90\x3c\x40\x00\xff\x2f\x00"),
        "empty.kbx": b"",
        # MIDI files: kbxdump_fuzz also reads its input as the source of a
        # comparison.
        "source_format1.mid": smf(1, 96, [
            ev(0, 0xC0, 5) + ev(0, 0x90, 60, 90) + ev(48, 60, 0) + meta(0, 0x2F, b""),
            meta(0, 0x51, b"\x07\xa1\x20") + ev(10, 0x99, 36, 100) + ev(0, 0xC1, 2) + ev(5, 7) + meta(40, 0x2F, b""),
        ]),
        "source_format0.mid": smf(0, 120, [ev(0, 0x90, 60, 1) + meta(0, 0x06, b"m") + ev(7, 0x80, 60, 0) + meta(0, 0x2F, b"")]),
    }


def write_all(directory, seeds):
    os.makedirs(directory, exist_ok=True)
    for name, data in sorted(seeds.items()):
        with open(os.path.join(directory, name), "wb") as out:
            out.write(data)


def main(argv):
    if len(argv) not in (2, 3) or any(a.startswith("-") for a in argv[1:]):
        sys.stderr.write(__doc__)
        return 2
    write_all(argv[1], midi_seeds())
    if len(argv) == 3:
        write_all(argv[2], kbx_seeds())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
