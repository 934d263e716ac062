"""Small Standard MIDI File pieces for the scripted tests: delta times,
events and meta events, and a format 0 file around one track's bytes."""
import struct


def var_len(value):
    groups = [value & 0x7F]
    value >>= 7
    while value:
        groups.append(0x80 | (value & 0x7F))
        value >>= 7
    return bytes(reversed(groups))


def meta(kind, payload, delta=0):
    return var_len(delta) + bytes([0xFF, kind]) + var_len(len(payload)) + payload


def ev(*payload, delta=0):
    return var_len(delta) + bytes(payload)


def write_format0(path, track, division=96):
    """One track's event bytes as a format 0 file."""
    with open(path, "wb") as f:
        f.write(b"MThd" + struct.pack(">IHHH", 6, 0, 1, division))
        f.write(b"MTrk" + struct.pack(">I", len(track)) + bytes(track))


def programs_track(programs):
    """A track that sets each (channel, program) of `programs` in turn and
    plays one note on that channel after it, then ends."""
    t = b""
    for ch, program in programs:
        t += ev(0xC0 | ch, program) + ev(0x90 | ch, 60, 100) + ev(0x80 | ch, 60, 0, delta=48)
    return t + meta(0x2F, b"")
