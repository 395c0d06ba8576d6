#pragma once
// The GE module, the game's "sceGe_user" library: the tables of display lists and GE
// callbacks, and the running of a list at once, to its end or its stall address, inside
// the HLE call that enqueues it or moves its stall address. There is no GE thread and no
// queue. While a list runs, the GE state's sinks are bound to the backend that draws now;
// SIGNAL and FINISH commands become guest interrupts through the kernel.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "kit/gpu/ge_backend.h"
#include "kit/gpu/ge_state.h"

namespace corvane {
class Runtime;
}

namespace halvard {
class HleRegistrar;
}

namespace halvard::gpu {

// The guest's callback data, as sceGeSetCallback read it.
struct GeCallback {
    uint32_t signal_handler = 0;
    uint32_t signal_argument = 0;
    uint32_t finish_handler = 0;
    uint32_t finish_argument = 0;
};

struct GeList {
    uint32_t address = 0;  // where the list goes on next
    uint32_t stall = 0;    // 0 for none
    int32_t callback = -1;
    bool done = false;  // ran its END or was aborted
    // Its own return addresses, kept while it is stalled or queued behind another list.
    std::vector<uint32_t> call_stack;
};

inline constexpr uint32_t kGeUnknownListId = 0x800200D2;

class GeModule {
public:
    GeModule();

    // sceGeSetCallback: reads the four words at `data` (a guest-memory error passes out).
    int32_t set_callback(const corvane::GuestMemory& memory, uint32_t data);
    void unset_callback(int32_t id);
    // sceGeListEnQueue (and ...Head): records the list, runs it and answers its id.
    uint32_t enqueue(corvane::Runtime& runtime, uint32_t list, uint32_t stall, int32_t callback);
    // 0, or kGeUnknownListId for an id not in the table.
    uint32_t update_stall(corvane::Runtime& runtime, uint32_t id, uint32_t stall);
    // 2 while the list is in the table and not done, else 0; never waits.
    uint32_t list_sync(uint32_t id) const;
    // Forgets every done list; never waits.
    void draw_sync();
    // Runs one list from its stored position; an unknown id does nothing.
    void run_list(corvane::Runtime& runtime, uint32_t id);

    GeState state;
    std::map<int32_t, GeCallback> callbacks;
    std::map<uint32_t, GeList> lists;
    int32_t next_callback_id = 0;
    uint32_t next_list_id = 1;

    // The backend that draws now, or null; the display module binds it to its running
    // backend. Empty: draws are built but go nowhere.
    std::function<GeBackend*()> backend;

private:
    GeBackend* current_backend() const { return backend ? backend() : nullptr; }
    void on_signal(corvane::Runtime& runtime, const std::optional<GeCallback>& entry, uint32_t value,
                   uint32_t next_address);
    void on_transfer(corvane::Runtime& runtime, const BlockTransfer& transfer);
};

// The process's one GE module, built on first use; the display module owns its backend hook
// and reads its state (the view-matrix command address).
GeModule& ge_module();

// Binds the twelve "sceGe_user" functions to `module` (the process's one by default), in
// the library's order; the media registrar calls it after the display functions.
void register_ge(HleRegistrar& registrar);
void register_ge(HleRegistrar& registrar, GeModule& module);

}  // namespace halvard::gpu
