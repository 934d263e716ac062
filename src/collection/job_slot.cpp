#include "collection/job_slot.h"

#include <new>

#include "platform/process.h"

namespace pelkon {

// As many slots as memory allows, up to `count`: fewer slots, fewer jobs at once.
JobSlots::JobSlots(std::size_t count) {
    for (; count > 0; count /= 2) {
        slots_ = static_cast<JobSlot*>(mapShared(count * sizeof(JobSlot)));
        if (slots_) break;
    }
    if (slots_) count_ = count;
}

JobSlots::~JobSlots() {
    unmapShared(slots_, count_ * sizeof(JobSlot));
}

void JobSlots::clear(std::size_t i) {
    JobSlot* slot = at(i);
    if (!slot) return;
    // Only the counts and the flags: the strings' bytes are read no further than they say.
    slot->warnings = 0;
    slot->messages.clear();
    slot->factsValid = slot->channels = slot->clockRate = 0;
    slot->clockTicks = 0;
    slot->instruments.clear();
    slot->targetNamed = 0;
    slot->failureNumber = 0;
    slot->failure.clear();
    slot->exitStatus = 0;
    slot->ended = 0;
}

}  // namespace pelkon
