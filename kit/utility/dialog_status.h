#pragma once
// The step of the utility status machine that Update and GetStatus make for the
// dialogs answered at once: started to running to finished, and shut down back to none.

#include <cstdint>

namespace halvard {

inline void advance_dialog_status(uint32_t& status) {
    if (status == 1)
        status = 2;
    else if (status == 2)
        status = 3;
    else if (status == 4)
        status = 0;
}

}  // namespace halvard
