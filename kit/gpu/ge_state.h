#pragma once
// The system's model of the PSP's GE: the command register file, the render state decoded
// from it, the matrices and upload cursors, the display-list call stack, the working draw,
// and the three sinks through which draws, signals and block transfers leave.

#include <cstdint>
#include <functional>
#include <vector>

#include "kit/gpu/draw_call.h"
#include "kit/gpu/named_vertices.h"

namespace corvane {
class GuestMemory;
}

namespace halvard::gpu {

// The host's render-split counters (split 1 is vertex decoding). kit/gpu sits below the host
// kit, so whoever owns the counters binds these; any null member leaves timing off.
struct SplitClock {
    bool (*enabled)() = nullptr;
    uint64_t (*ticks)() = nullptr;
    void (*add)(int split, uint64_t ticks) = nullptr;
};

class GeState {
public:
    // Deepest CALL nesting kept; a deeper call is counted as ignored and skipped.
    static constexpr std::size_t kCallStackLimit = 64;
    // Commands one execute() runs before it returns with its position kept.
    static constexpr uint32_t kCommandBudget = 2000000;

    GeState() = default;

    // Applies one command that the executor does not handle itself.
    void handle_command(const corvane::GuestMemory& memory, uint32_t command, uint32_t data);
    // Copies the decoded render state into a draw; primitive, vertices, indices,
    // index_address, vertex_count and the raw-vertex fields stay the caller's.
    void fill_draw_state(DrawCall& draw) const;

    // A new display list starts: forgets return addresses left by an earlier list.
    // Resuming a list at a new stall address does not call it.
    void begin_list() { call_stack.clear(); }

    // Runs the list from `start` until END, the stall address (0 for none), an address outside
    // guest memory or the command budget; returns where it stopped, for the next resume.
    // `done` is the caller's record of the list: a list already done (ended or aborted) does
    // not run again and `start` comes back unchanged; otherwise `done` becomes true only when
    // an END ran.
    uint32_t execute(const corvane::GuestMemory& memory, uint32_t start, uint32_t stall, bool& done);

    void draw_primitive(const corvane::GuestMemory& memory, uint32_t data);
    void draw_patch(const corvane::GuestMemory& memory, uint32_t command, uint32_t data);

    // The process-wide table of ignored commands; keys are command numbers, or 0xE00 plus the
    // kind of an unhandled signal.
    static void trace_unhandled(uint32_t command, uint32_t data);
    static void report_ignored_commands();
    // Tests only: empties the ignored-command table.
    static void reset_ignored_commands_for_tests();

    uint32_t regs[256] = {};

    uint32_t target_address = 0;
    uint32_t target_stride = 512;
    uint32_t target_format = 0;
    uint32_t depth_address = 0;
    uint32_t depth_stride = 512;
    TextureState texture;
    BlendState blend;
    DepthState depth;
    TestState alpha_test{0, 0, 0, 0xFF};
    StencilState stencil;
    uint32_t color_mask = 0;
    uint32_t alpha_mask = 0;
    uint32_t texture_map_mode = 0;
    uint32_t texture_map_source = 0;
    uint32_t shade_light_s = 0;
    uint32_t shade_light_t = 0;
    TestState color_test{0, 0, 0, 0xFFFFFF};
    DitherState dither;
    uint8_t clip_enabled = 0;
    ViewportState viewport;
    uint8_t cull_enabled = 0;
    uint8_t cull_clockwise = 0;
    uint8_t clear_mode = 0;
    uint32_t clear_flags = 0;
    uint32_t material_color = 0xFFFFFFFFu;
    uint8_t lighting_enabled = 0;
    LightingState lighting;
    FogState fog;
    uint64_t lighting_generation = 1;
    uint64_t material_generation = 1;
    uint32_t vertex_type = 0;
    uint32_t vertex_address = 0;
    uint32_t index_address = 0;

    uint32_t base = 0;
    uint32_t offset = 0;

    float world[16] = {};
    float view[16] = {};
    float projection[16] = {};
    float texture_matrix[16] = {};
    float bones[96] = {};

    uint32_t world_index = 0;
    uint32_t view_index = 0;
    uint32_t view_matrix_command_address = 0;
    uint32_t projection_index = 0;
    uint32_t texture_index = 0;
    uint32_t bone_index = 0;

    std::vector<uint32_t> call_stack;

    DrawCall draw;

    std::function<void(const DrawCall&)> draw_sink;
    std::function<void(uint32_t value, uint32_t next_address)> signal_sink;
    std::function<void(const BlockTransfer&)> transfer_sink;

    bool gpu_decode = false;
    bool check_gpu_decode = false;

    SplitClock split_clock;

private:
    void block_transfer(uint32_t data);
    void trace_lit_draw() const;
    // The end of a primitive that drew: moves the index address (index_size not 0) or the
    // vertex address past it, traces and hands the draw to the sink.
    void finish_draw(uint32_t count, uint32_t index_size, uint32_t stride);
    // Pushes a return address; false (and counted under `key`) when the stack is full.
    bool push_return(uint32_t address, uint32_t key, uint32_t data);

    // Scratch of patch drawing, kept for its capacity.
    std::vector<Vertex> patch_points;
    std::vector<uint32_t> patch_numbers;
    // Scratch of draws whose indices lie far apart (named_vertices.h).
    std::vector<uint32_t> named_indices;
    NamedVertexScratch named_scratch;
};

// The table of guest copies out of VRAM, for the frame-buffer texture trace.
void note_vram_copy(uint32_t destination, uint32_t source, uint32_t length);
bool find_vram_copy(uint32_t address, uint32_t& source, uint32_t& destination);
// Tests only: empties the VRAM copy table.
void reset_vram_copies_for_tests();

}  // namespace halvard::gpu
