// The length of KBX music data in clock ticks, summed from its bytes in
// any number of pieces.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelkon {

// The time of KBX music data in clock ticks, summed from its delta times as
// the bytes go by (the Set Tempo reckoning keeps it nowhere): channel events
// with running status, and the closing meta event.
class MusicClock {
public:
    void feed(const uint8_t* bytes, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) take(bytes[i]);
    }
    uint64_t ticks() const { return total_; }

private:
    enum class Next { delta, event, metaType, metaLength, skip };

    void take(uint8_t b) {
        switch (next_) {
            case Next::delta:
                delta_ = delta_ << 7 | (b & 0x7F);
                if (b & 0x80) return;
                total_ += delta_;
                delta_ = 0;
                next_ = Next::event;
                return;
            case Next::event: return takeEvent(b);
            case Next::metaType: next_ = Next::metaLength; return;
            case Next::metaLength:
                left_ = left_ << 7 | (b & 0x7F);
                if (!(b & 0x80)) endOrSkip();
                return;
            case Next::skip:
                if (--left_ == 0) next_ = Next::delta;
                return;
        }
    }
    void takeEvent(uint8_t b) {
        if (b == 0xFF) {
            next_ = Next::metaType;
            left_ = 0;
            return;
        }
        uint8_t status = b & 0x80 ? b : running_;
        running_ = status;
        uint8_t kind = status >> 4;
        left_ = kind == 0xC || kind == 0xD ? 1 : 2;
        if (!(b & 0x80)) --left_;  // that byte was the first data byte
        endOrSkip();
    }
    void endOrSkip() { next_ = left_ == 0 ? Next::delta : Next::skip; }

    Next next_ = Next::delta;
    uint64_t total_ = 0;
    uint64_t delta_ = 0;
    uint64_t left_ = 0;
    uint8_t running_ = 0;
};

}  // namespace pelkon
