/*
 * Turns packed vertex records into Vertex structs, either element by element or through a table of
 * specialised decoders. Both public functions forward to decode_from, which takes the record
 * layout from vertex_format, picks the path and has the vertices skinned when there are weights
 * and bones outside through mode. With CHECK_DECODE set, an eligible run goes down both paths,
 * compare_with_fast compares the records, and the caller gets the general path's result. The
 * comparison state is one object for the whole process.
 */
#include "kit/gpu/vertex_decoder.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "kit/gpu/fast_vertex_decoders.h"
#include "kit/gpu/vertex_elements.h"
#include "kit/gpu/perf_hooks.h"
#include "kit/settings/env.h"
#include "runtime/guest_memory.h"

namespace halvard::gpu {

namespace {

// Format 0 means absent; 1 and 2 are 8-bit and 16-bit integers, and 3 is a 4-byte float.
constexpr uint32_t element_size(uint32_t format) {
    constexpr uint32_t sizes[4] = {0, 1, 2, 4};
    return sizes[format & 3];
}

// Formats 1 to 3 give 0, so vertex_format treats such a colour as absent and reserves no bytes for
// it.
constexpr uint32_t color_size(uint32_t format) { return format == 7 ? 4 : (format >= 4 ? 2 : 0); }

// round_up(5, 4) is (5 + 3) / 4 * 4 = 8. Multiples of 0 and 1 return the value unchanged, which
// also keeps 0 out of the division.
uint32_t round_up(uint32_t value, uint32_t multiple) {
    return multiple <= 1 ? value : (value + multiple - 1) / multiple * multiple;
}

// Both counts are stored as one less than their value, so they run from 1 to 8. weight_count is
// therefore at least 1 even without weights: test weight, not the count, to learn whether weights
// are present.
struct TypeFields {
    uint32_t texcoord, color, normal, position, weight, weight_count, morph_count;
    bool through;
    explicit TypeFields(uint32_t vt)
        : texcoord(vt & 3),
          color((vt >> 2) & 7),
          normal((vt >> 5) & 3),
          position((vt >> 7) & 3),
          weight((vt >> 9) & 3),
          weight_count(((vt >> 14) & 7) + 1),
          morph_count(((vt >> 18) & 7) + 1),
          through(((vt >> 23) & 1) != 0) {}
};

// Reads little-endian elements of one draw through a host view when there is one.
class Reader {
public:
    // `memory` may be null when `host` holds every byte read.
    Reader(const corvane::GuestMemory* memory, const uint8_t* host, uint32_t base)
        : memory_(memory), host_(host), base_(base) {}
    uint8_t u8(uint32_t address) const {
        return host_ ? host_[address - base_] : memory_->load8(address);
    }
    uint16_t u16(uint32_t address) const {
        if (!host_)
            return memory_->load16(address);
        uint16_t v;
        // A packed element may sit at any host address, so it is copied out rather than read
        // through a cast pointer.
        std::memcpy(&v, host_ + (address - base_), 2);
        return v;
    }
    uint32_t u32(uint32_t address) const {
        if (!host_)
            return memory_->load32(address);
        uint32_t v;
        std::memcpy(&v, host_ + (address - base_), 4);
        return v;
    }
    float f32(uint32_t address) const {
        const uint32_t bits = u32(address);
        float v;
        std::memcpy(&v, &bits, 4);
        return v;
    }

private:
    const corvane::GuestMemory* memory_;
    const uint8_t* host_;
    // Guest address of host_[0]. It is 0 for gathered bytes, where addresses are plain offsets
    // into the buffer.
    uint32_t base_;
};

using vertex_elements::k128;
using vertex_elements::k32768;

// Used for texture coordinates and weights. An 8-bit 128 becomes 1.0 and 255 becomes 1.9921875; a
// 16-bit 32768 becomes 1.0, or stays 32768.0 when unscaled16 is set. That flag leaves the 8-bit
// scale alone.
float unsigned_value(const Reader& r, uint32_t address, uint32_t format, bool unscaled16) {
    switch (format) {
    case 1: return static_cast<float>(r.u8(address)) * k128;
    case 2: {
        const float v = static_cast<float>(r.u16(address));
        return unscaled16 ? v : v * k32768;
    }
    case 3: return r.f32(address);
    default: return 0.0f;
    }
}

// Used for normals and positions. The cast to a signed type comes before the one to float, so byte
// 0x80 gives -128 and then -1.0, and 0x7F gives 0.9921875. Here the flag turns off scaling for
// both integer widths.
float signed_value(const Reader& r, uint32_t address, uint32_t format, bool unscaled) {
    switch (format) {
    case 1: {
        const float v = static_cast<float>(static_cast<int8_t>(r.u8(address)));
        return unscaled ? v : v * k128;
    }
    case 2: {
        const float v = static_cast<float>(static_cast<int16_t>(r.u16(address)));
        return unscaled ? v : v * k32768;
    }
    case 3: return r.f32(address);
    default: return 0.0f;
    }
}

uint32_t expand_color(const Reader& r, uint32_t address, uint32_t format) {
    if (format == 7)
        return r.u32(address);
    return vertex_elements::expand_color16(format, r.u16(address));
}

// Check mode: the fast decoder's records, and the process-wide comparison counters.
struct DecodeCheck {
    std::vector<Vertex> fast;
    uint64_t compared = 0;
    uint64_t differed = 0;
};

DecodeCheck& decode_check() {
    static DecodeCheck check;
    return check;
}

// Compares bytes, not float values: 0.0 against -0.0 counts as a difference, while NaNs with the
// same bits match. Printing stops after 20 differing runs, but the counter goes on.
void compare_with_fast(uint32_t vertex_type, const std::vector<Vertex>& general) {
    DecodeCheck& check = decode_check();
    ++check.compared;
    const bool same = check.fast.size() == general.size() &&
                      (general.empty() ||
                       std::memcmp(check.fast.data(), general.data(), general.size() * sizeof(Vertex)) == 0);
    if (!same) {
        ++check.differed;
        if (check.differed <= 20)
            std::printf("[decode-check] vertex type 0x%x differs over %zu vertices\n", vertex_type,
                        general.size());
    }
    if (check.compared % 100000 == 0) {
        std::printf("[decode-check] %" PRIu64 " runs compared, %" PRIu64 " differed\n", check.compared,
                    check.differed);
        std::fflush(stdout);
    }
}

}  // namespace

// Places weights, texture coordinates, colour, normal and position in that order, each aligned to
// its own element size. A type with none of them gets size 0, which decode_from takes as nothing
// to decode.
VertexFormat vertex_format(uint32_t vertex_type) {
    const TypeFields f(vertex_type);
    VertexFormat out;
    uint32_t offset = 0;
    uint32_t align = 1;
    if (f.weight != 0) {
        out.weight_offset = 0;
        offset = element_size(f.weight) * f.weight_count;
        align = element_size(f.weight);
    }
    auto place = [&](uint32_t element, uint32_t elements, int32_t& field) {
        if (element == 0)
            return;
        offset = round_up(offset, element);
        field = static_cast<int32_t>(offset);
        offset += element * elements;
        align = std::max(align, element);
    };
    place(element_size(f.texcoord), 2, out.texcoord_offset);
    place(color_size(f.color), 1, out.color_offset);
    place(element_size(f.normal), 3, out.normal_offset);
    place(element_size(f.position), 3, out.position_offset);
    // The record is padded to its widest element, so the next one starts aligned. Three 8-bit
    // weights, 16-bit texture coordinates, a 16-bit colour and a float position: weights at 0 to
    // 3, coordinates at 4, colour at 8, position at 12, size 24.
    out.size = round_up(offset, align);
    return out;
}

namespace {

// Decodes from `bytes` when they are given, else from `memory` at `address`: through its host
// view when the range has one, else through its loads.
uint32_t decode_from(const corvane::GuestMemory* memory, const uint8_t* bytes, uint32_t address,
                     uint32_t vertex_type, uint32_t count, std::vector<Vertex>& out, const float* bones) {
    const TypeFields f(vertex_type);
    const VertexFormat layout = vertex_format(vertex_type);
    // Morph copies lie one after another, so the step to the next vertex spans them all: size 24
    // with two copies gives 48.
    const uint32_t stride = layout.size * f.morph_count;
    if (stride == 0)
        return 0;
    // Given bytes win over guest memory, which may then be null. The length is computed in 64 bits
    // so that a large count cannot wrap to a small range that passes.
    const uint8_t* host = count == 0         ? nullptr
                          : bytes != nullptr ? bytes
                                             : memory->raw_pointer(address, uint64_t{stride} * count);
    static const bool check_decode = env_set("CHECK_DECODE");
    // Through-mode vertices keep their own position and normal even when they carry weights and
    // bones are given.
    const bool skin = f.weight != 0 && bones != nullptr && !f.through;

    bool compare_pending = false;
    // The specialised decoders read from a plain pointer and step by one record, so they need a
    // host block and a single morph copy. A count of 0 leaves host null and falls through to the
    // clearing below.
    if (f.position != 0 && f.morph_count == 1 && host != nullptr) {
        const FastVertexDecoder decoder = fast_vertex_decoders[f.weight][f.normal][f.position];
        static const bool no_fast_decode = env_set("NO_FAST_DECODE");
        // Check mode runs the fast decoder even where the other switches would turn it off;
        // otherwise there would be nothing to compare.
        if (check_decode || (!no_fast_decode && !alternate_off(perf::NewPath::decode))) {
            out.resize(count);
            VertexDecodeParams params;
            params.texcoord_format = f.texcoord;
            params.color_format = f.color;
            params.weight_count = f.weight_count;
            params.weight_offset = layout.weight_offset;
            params.texcoord_offset = layout.texcoord_offset;
            params.color_offset = layout.color_offset;
            params.normal_offset = layout.normal_offset;
            params.position_offset = layout.position_offset;
            params.stride = layout.size;
            params.through = f.through ? 1 : 0;
            params.skinning = skin ? 1 : 0;
            decoder(host, count, params, out.data(), bones);
            if (!check_decode)
                return stride;
            // Has to be copied now, because the general path below clears and refills the same
            // vector.
            decode_check().fast = out;
            compare_pending = true;
        }
    }

    out.clear();
    if (count == 0)
        return stride;
    // Without one host block the range may run out of guest memory, so a count that cannot
    // exist must not size the vector: the guest-memory error comes at the first element outside.
    out.reserve(host != nullptr ? count : std::min<uint32_t>(count, 1u << 16));

    const Reader r(memory, host, address);
    const uint32_t tc_size = element_size(f.texcoord);
    const uint32_t n_size = element_size(f.normal);
    const uint32_t p_size = element_size(f.position);
    const uint32_t w_size = element_size(f.weight);
    std::vector<float> weights;  // eight a vertex, skinned once all are read

    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t vertex = address + i * stride;
        Vertex v;
        if (layout.texcoord_offset >= 0) {
            const uint32_t a = vertex + static_cast<uint32_t>(layout.texcoord_offset);
            v.u = unsigned_value(r, a, f.texcoord, f.through);
            v.v = unsigned_value(r, a + tc_size, f.texcoord, f.through);
        }
        if (layout.color_offset >= 0)
            v.color = expand_color(r, vertex + static_cast<uint32_t>(layout.color_offset), f.color);
        // Normals are scaled in through mode too, unlike positions.
        if (layout.normal_offset >= 0) {
            const uint32_t a = vertex + static_cast<uint32_t>(layout.normal_offset);
            v.nx = signed_value(r, a, f.normal, false);
            v.ny = signed_value(r, a + n_size, f.normal, false);
            v.nz = signed_value(r, a + 2 * n_size, f.normal, false);
        }
        // A 16-bit x of 480 stays 480.0 in through mode and becomes 480 / 32768 = 0.0146484375
        // otherwise.
        if (layout.position_offset >= 0) {
            const uint32_t a = vertex + static_cast<uint32_t>(layout.position_offset);
            v.x = signed_value(r, a, f.position, f.through);
            v.y = signed_value(r, a + p_size, f.position, f.through);
            // Through-mode 16-bit depth is unsigned.
            v.z = (f.through && f.position == 2) ? static_cast<float>(r.u16(a + 2 * p_size))
                                                 : signed_value(r, a + 2 * p_size, f.position, f.through);
        }
        // Padded with zeros to eight because skin_vertices finds the weights of vertex i at 8 * i,
        // whatever the weight count.
        if (skin)
            for (uint32_t k = 0; k < 8; ++k)
                weights.push_back(k < f.weight_count ? unsigned_value(r, vertex + k * w_size, f.weight, false)
                                                     : 0.0f);
        out.push_back(v);
    }
    // Must come before the comparison: the fast decoder was given the same bones and skinning
    // flag.
    if (skin)
        vertex_elements::skin_vertices(bones, weights.data(), f.weight_count, out.data(), count);
    if (compare_pending)
        compare_with_fast(vertex_type, out);
    return stride;
}

}  // namespace

uint32_t decode_vertices(const corvane::GuestMemory& memory, uint32_t address, uint32_t vertex_type,
                         uint32_t count, std::vector<Vertex>& out, const float* bones) {
    return decode_from(&memory, nullptr, address, vertex_type, count, out, bones);
}

// `bytes` must not be null unless count is 0, since a null would send decode_from to the guest
// memory that is not there.
uint32_t decode_vertex_bytes(const uint8_t* bytes, uint32_t vertex_type, uint32_t count, std::vector<Vertex>& out,
                             const float* bones) {
    return decode_from(nullptr, bytes, 0, vertex_type, count, out, bones);
}

}  // namespace halvard::gpu
