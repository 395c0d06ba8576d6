/*
 * Builds GE command lists and vertex arrays in guest memory and runs them through a real GeState.
 * A test writes words with ListBuilder, passes the builder to the fixture's run, and then reads
 * the results from the vectors that the sinks fill. It can also skip the list and send one command
 * straight to the state. Both ways use the fixture's single memory and state, so registers set by
 * one list remain for the next.
 */
#pragma once
// Writes GE command words and vertex data into guest memory for the GE tests.

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kit/gpu/draw_call.h"
#include "kit/gpu/ge_commands.h"
#include "kit/gpu/ge_state.h"
#include "kit/gpu/vertex_decoder.h"
#include "runtime/guest_memory.h"

namespace gpu_test {

using halvard::gpu::command_word;

constexpr uint32_t kRam = 32 * 1024 * 1024;
// The three areas lie 1 MB apart, so a list can hold 262144 words before it runs into the
// vertices.
constexpr uint32_t kListAddress = 0x08100000;
constexpr uint32_t kVertexAddress = 0x08200000;
constexpr uint32_t kIndexAddress = 0x08300000;

// The 24-bit data whose GE float is `value` (its low 8 mantissa bits dropped).
inline uint32_t float_data(float value) { return std::bit_cast<uint32_t>(value) >> 8; }

// Keeps a reference to the memory, which must outlive the builder. Words are stored as soon as
// they are added, so there is no final step.
class ListBuilder {
public:
    ListBuilder(corvane::GuestMemory& memory, uint32_t address) : memory_(memory), start_(address), pc_(address) {}

    ListBuilder& cmd(uint32_t command, uint32_t data = 0) {
        memory_.store32(pc_, command_word(command, data));
        pc_ += 4;
        return *this;
    }
    // Stores the value as it is, without packing a command and its data.
    ListBuilder& word(uint32_t raw) {
        memory_.store32(pc_, raw);
        pc_ += 4;
        return *this;
    }
    ListBuilder& fcmd(uint32_t command, float value) { return cmd(command, float_data(value)); }
    ListBuilder& end() { return cmd(halvard::gpu::cmd::end); }
    // Moves only the write position. start() keeps the first address, so a run still begins there.
    ListBuilder& at(uint32_t address) {
        pc_ = address;
        return *this;
    }
    // Vertex and index addresses through the base register (0x10) and the low 24 bits.
    ListBuilder& vertices(uint32_t address) {
        // For 0x08200000 this sends 0x080000, which the state shifts back to 0x08000000; the next
        // command adds 0x200000. The offset register is added too, so it must be 0 for the address
        // to come out unchanged.
        cmd(halvard::gpu::cmd::base, (address >> 8) & 0x0F0000);
        return cmd(halvard::gpu::cmd::vertex_address, address & 0xFFFFFF);
    }
    ListBuilder& indices(uint32_t address) {
        cmd(halvard::gpu::cmd::base, (address >> 8) & 0x0F0000);
        return cmd(halvard::gpu::cmd::index_address, address & 0xFFFFFF);
    }

    uint32_t start() const { return start_; }
    uint32_t here() const { return pc_; }

private:
    corvane::GuestMemory& memory_;
    uint32_t start_;
    uint32_t pc_;
};

// Writes vertices of a type whose components are all float (and colour 8888) at the
// offsets the decoder's layout gives.
inline uint32_t write_vertices(corvane::GuestMemory& memory, uint32_t address, uint32_t vertex_type,
                               const std::vector<halvard::gpu::Vertex>& vertices) {
    const auto layout = halvard::gpu::vertex_format(vertex_type);
    auto put = [&](uint32_t a, float f) { memory.store32(a, std::bit_cast<uint32_t>(f)); };
    for (size_t i = 0; i < vertices.size(); ++i) {
        const auto& v = vertices[i];
        // Vertices are packed at the decoder's own stride, so its padding is respected.
        const uint32_t base = address + static_cast<uint32_t>(i) * layout.size;
        // A negative offset marks a component that the type does not have.
        if (layout.texcoord_offset >= 0) {
            put(base + layout.texcoord_offset, v.u);
            put(base + layout.texcoord_offset + 4, v.v);
        }
        if (layout.color_offset >= 0)
            memory.store32(base + layout.color_offset, v.color);
        if (layout.normal_offset >= 0) {
            put(base + layout.normal_offset, v.nx);
            put(base + layout.normal_offset + 4, v.ny);
            put(base + layout.normal_offset + 8, v.nz);
        }
        if (layout.position_offset >= 0) {
            put(base + layout.position_offset, v.x);
            put(base + layout.position_offset + 4, v.y);
            put(base + layout.position_offset + 8, v.z);
        }
    }
    // The size of one vertex, not the number of bytes written.
    return layout.size;
}

// Vertex types used across the tests.
constexpr uint32_t kFloatPosition = 3u << 7;
// These are bit fields of the 0x12 data, to be joined with |: float position with float texcoord
// is 0x180 | 0x3 = 0x183.
constexpr uint32_t kFloatNormal = 3u << 5;
constexpr uint32_t kColor8888 = 7u << 2;
constexpr uint32_t kFloatTexcoord = 3u;
constexpr uint32_t kIndex8 = 1u << 11;
constexpr uint32_t kIndex16 = 2u << 11;
constexpr uint32_t kIndex32 = 3u << 11;
constexpr uint32_t kThrough = 1u << 23;

// A GE state over fresh guest memory, with every draw, signal and transfer captured.
struct GeFixtureBase {
    corvane::GuestMemory memory{kRam};
    halvard::gpu::GeState ge;
    std::vector<halvard::gpu::DrawCall> draws;
    std::vector<std::pair<uint32_t, uint32_t>> signals;
    std::vector<halvard::gpu::BlockTransfer> transfers;

    GeFixtureBase() {
        halvard::gpu::GeState::reset_ignored_commands_for_tests();
        // The sinks capture this, so a copied fixture would still record into the original's
        // vectors.
        ge.draw_sink = [this](const halvard::gpu::DrawCall& d) { draws.push_back(d); };
        ge.signal_sink = [this](uint32_t value, uint32_t next) { signals.emplace_back(value, next); };
        ge.transfer_sink = [this](const halvard::gpu::BlockTransfer& t) { transfers.push_back(t); };
    }

    ListBuilder list(uint32_t address = kListAddress) { return ListBuilder(memory, address); }

    // Drops the done flag; a test that needs it calls the overload below.
    uint32_t run(const ListBuilder& l, uint32_t stall = 0) {
        bool done = false;
        return run(l.start(), stall, done);
    }
    uint32_t run(uint32_t start, uint32_t stall, bool& done) { return ge.execute(memory, start, stall, done); }

    void command(uint32_t command, uint32_t data) { ge.handle_command(memory, command, data); }
};

}  // namespace gpu_test
