/*
 * Reports a race only while both guest words hold values user_ram() accepts.
 */
#include "game/race_words.h"

#include "runtime/guest_memory.h"

namespace halvard::race {

bool in_race(const corvane::GuestMemory& memory) {
    return user_ram(memory.load32(kRaceWord)) && user_ram(memory.load32(kRaceRecordWord));
}

}  // namespace halvard::race
