#pragma once
// Guest probes of the diagnostic dispatch loop: at chosen guest PCs of this
// game's executable they print the registers and the game's own heap,
// request-allocator, world-stream and file-object structures, and two of them
// can stop the run just before a guest function runs. The PCs and offsets are
// facts of that one executable.

#include <cstdint>
#include <iosfwd>

#include "runtime/allegrex_context.h"

namespace corvane {

class GuestMemory;
class Runtime;

struct GuestProbeSwitches {
    bool heap = false;                           // CORVANE_HEAP_DIAG
    bool request_alloc = false;                  // CORVANE_REQUEST_ALLOC_DIAG
    bool world_stream = false;                   // CORVANE_WORLD_STREAM_DIAG
    bool world_stream_stop_at_callback = false;  // CORVANE_WORLD_STREAM_STOP_AT_CALLBACK
    bool file_object = false;                    // CORVANE_FILE_OBJECT_DIAG
    bool file_object_stop_on_null = false;       // CORVANE_FILE_OBJECT_STOP_ON_NULL
    uint32_t world_stream_manager = 0x08E91200;  // CORVANE_WORLD_STREAM_MANAGER

    static GuestProbeSwitches from_environment();
};

// What the file-object probe last saw of a world-stream manager: kept for the
// whole process, so a later run prints only what changed.
struct FileObjectProbeMemory {
    uint32_t manager = 0;
    uint32_t file_object = 0xFFFFFFFF;
    uint32_t active_request = 0xFFFFFFFF;
    uint32_t mode = 0xFFFFFFFF;
};
FileObjectProbeMemory& file_object_probe_memory();
// Back to the start-up values; for tests only.
void reset_file_object_probe_memory();

// One per run. Reads guest memory and the context, changes neither.
class GuestProbes {
public:
    explicit GuestProbes(const GuestProbeSwitches& switches, std::ostream& out);

    // Before the call of the translated function at pc, the probes in order heap,
    // request allocator, world stream, file object. True when a probe stopped the
    // runtime: the function must not be called and the run ends.
    bool before_call(Runtime& runtime, const AllegrexContext& ctx, uint32_t pc, int32_t uid);
    // After the call: the world-stream manager's active request.
    void after_call(const GuestMemory& memory, const AllegrexContext& ctx, uint32_t pc, int32_t uid_before);

private:
    void heap_probe(const GuestMemory& memory);
    void request_alloc_probe(const GuestMemory& memory, const AllegrexContext& ctx, uint32_t pc, int32_t uid);
    bool world_stream_probe(Runtime& runtime, const AllegrexContext& ctx, uint32_t pc, int32_t uid);
    bool file_object_probe(Runtime& runtime, const AllegrexContext& ctx, uint32_t pc, int32_t uid);

    GuestProbeSwitches switches_;
    std::ostream& out_;
    bool active_read_ = false;  // an active request was read after a call in this run
    uint32_t last_active_ = 0;
};

}  // namespace corvane
