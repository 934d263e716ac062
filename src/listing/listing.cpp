/*
 * Prints meta and system-exclusive events on the console. A heading goes out first without a line
 * end; the printer that follows takes the payload through the cursor and ends the line. Printers
 * of text and hex cut the declared length to the bytes that exist, while those of fixed payloads
 * ignore it and take a set number of bytes. All of them move the caller's cursor, and running out
 * of data shows in the global source's endOfInput.
 */
#include "listing/listing.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/console.h"

namespace pelkon {

// kMetaTableSize has to change with the rows: one row too many does not compile, and one too few
// leaves a last row of type 0 with a null name.
const MetaEntry metaTable[kMetaTableSize] = {
    {0x00, "Sequence Number", printWord},
    {0x01, "Text Event", printText},
    {0x02, "Copyright Notice", printText},
    {0x03, "Sequence/Track", printText},
    {0x04, "Instrument Name", printText},
    {0x05, "Lyric", printText},
    {0x06, "Marker", printText},
    {0x07, "Cue Point", printText},
    {0x20, "Midi Channel Prefix", printByte},
    {0x2F, "End of Track", nullptr},
    {0x51, "Set Tempo", nullptr},
    {0x54, "SMPTE", printSmpte},
    {0x58, "Time Signature", printTimeSignature},
    {0x59, "Key Signature", printKeySignature},
    {0x7F, "Specific Meta-Event", printHex},
};

namespace {

// A declared length is never read beyond the end of the source: the bytes
// that exist are listed, and the end of input is noted.
uint32_t boundedCount(ByteCursor cursor, uint32_t count) {
    uint32_t left = bytesLeft(cursor);
    if (count <= left) return count;
    // Set here because the shortened loop stops at the last byte and would never run into the end
    // itself: 10 declared with 4 left returns 4 and sets the flag.
    source.endOfInput = true;
    return left;
}

// Takes `count` as given. A fixed count that passes the end prints 00 for each absent byte, as
// nextByte yields 0 there.
void dumpHex(ByteCursor& cursor, uint32_t count) {
    static const char digits[] = "0123456789ABCDEF";
    std::string line;
    line.reserve(count < 4096 ? count * 3 + 1 : 4096 * 3 + 1);
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t b = nextByte(cursor);
        line.push_back(digits[b >> 4]);
        line.push_back(digits[b & 0x0F]);
        line.push_back(' ');
        // Each byte adds three characters, so a long payload is written in pieces of 4096 bytes
        // and the string stays small; the line end comes once, after the loop.
        if (line.size() >= 4096 * 3) {
            consoleWrite(line);
            line.clear();
        }
    }
    line.push_back('\n');
    consoleWrite(line);
}

}  // namespace

const MetaEntry* findMeta(uint8_t type) {
    for (const MetaEntry& entry : metaTable) {
        if (entry.type == type) return &entry;
    }
    return nullptr;
}

void printMetaHeading(const MetaEntry& entry, int track) {
    consolePrint(" %-18s %s Track #%2d ", "Meta event", entry.name, track);
}

void printUnnamedMeta(ByteCursor& cursor, uint8_t type, uint32_t length) {
    consolePrint(" %-18s %02X %08lX ", "Meta event", type, static_cast<unsigned long>(length));
    dumpHex(cursor, boundedCount(cursor, length));
}

void printSysex(ByteCursor& cursor, uint32_t length) {
    consolePrint(" %-18s %08lX ", "Sysex event", static_cast<unsigned long>(length));
    dumpHex(cursor, boundedCount(cursor, length));
}

void printText(ByteCursor& cursor, uint32_t length, int) {
    uint32_t count = boundedCount(cursor, length);
    // Text from the file never reaches a terminal as control sequences.
    bool sanitize = consoleKeepsTextSafe();
    std::string text;
    text.reserve(count + 1);
    for (uint32_t i = 0; i < count; ++i) {
        char c = static_cast<char>(nextByte(cursor));
        // Compared as unsigned: where char is signed, a byte such as 0xE9 would be negative and
        // pass for a control character.
        auto u = static_cast<unsigned char>(c);
        if (sanitize && (u < 0x20 || u == 0x7F)) c = '.';
        text.push_back(c);
    }
    text.push_back('\n');
    consoleWrite(text);
}

void printHex(ByteCursor& cursor, uint32_t length, int) {
    dumpHex(cursor, boundedCount(cursor, length));
}

// Two bytes are taken whatever length was declared.
void printWord(ByteCursor& cursor, uint32_t, int) {
    consolePrint("%04X\n", readBe16(cursor));
}

void printByte(ByteCursor& cursor, uint32_t, int) {
    consolePrint("%02X\n", nextByte(cursor));
}

void printSmpte(ByteCursor& cursor, uint32_t, int) {
    dumpHex(cursor, 5);
}

// Takes four bytes: 6 and 3 print "6/8 ", then the last two follow in hex and dumpHex ends the
// line.
void printTimeSignature(ByteCursor& cursor, uint32_t, int) {
    int numerator = nextByte(cursor);
    int denominatorPower = nextByte(cursor);
    // 1 shifted left by the power, 16 bits wide.
    unsigned denominator = denominatorPower < 16 ? (1u << denominatorPower) : 0u;
    consolePrint("%d/%u ", numerator, denominator);
    dumpHex(cursor, 2);
}

void printKeySignature(ByteCursor& cursor, uint32_t, int) {
    // The byte is signed: 0xFD is -3 and prints as 3.
    auto sharpsOrFlats = static_cast<int8_t>(nextByte(cursor));
    if (sharpsOrFlats == 0) {
        consolePrint("C key - ");
    } else if (sharpsOrFlats > 0) {
        consolePrint("%d sharp(s) - ", sharpsOrFlats);
    } else {
        consolePrint("%d flag(s) - ", std::abs(static_cast<int>(sharpsOrFlats)));
    }
    uint8_t minor = nextByte(cursor);
    consolePrint("%s\n", minor ? "minor key" : "major key");
}

}  // namespace pelkon
