#include "kit/gpu/fast_vertex_decoders.h"

#include <cstring>

#include "kit/gpu/vertex_elements.h"

namespace halvard::gpu {

namespace {

using vertex_elements::k128;
using vertex_elements::k32768;

template <typename T>
T load(const uint8_t* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

constexpr uint32_t element_size(uint32_t format) { return format == 3 ? 4 : format; }

// Signed element of a fixed format times `scale`; floats are taken as stored (no product,
// which could quieten a signalling NaN).
template <uint32_t Format>
float signed_element(const uint8_t* p, float scale) {
    if constexpr (Format == 1)
        return static_cast<float>(static_cast<int8_t>(*p)) * scale;
    else if constexpr (Format == 2)
        return static_cast<float>(load<int16_t>(p)) * scale;
    else
        return load<float>(p);
}

template <uint32_t Format>
float weight_element(const uint8_t* p) {
    if constexpr (Format == 1)
        return static_cast<float>(*p) * k128;
    else if constexpr (Format == 2)
        return static_cast<float>(load<uint16_t>(p)) * k32768;
    else
        return load<float>(p);
}

}  // namespace

template <uint32_t WeightFormat, uint32_t NormalFormat, uint32_t PositionFormat>
void decode_fast(const uint8_t* data, uint32_t count, const VertexDecodeParams& params, Vertex* out,
                 const float* bones) {
    static_assert(PositionFormat != 0, "no member without a position");
    const bool through = params.through != 0;
    const uint32_t texcoord_format = params.texcoord_format;
    const uint32_t color_format = params.color_format;
    const float texcoord_scale =
        texcoord_format == 1 ? k128 : (texcoord_format == 2 && !through ? k32768 : 1.0f);
    const float position_scale = through ? 1.0f : (PositionFormat == 1 ? k128 : k32768);
    const int32_t texcoord_offset = params.texcoord_offset;
    const int32_t color_offset = params.color_offset;
    const int32_t normal_offset = params.normal_offset;
    const int32_t position_offset = params.position_offset;
    const uint32_t stride = params.stride;
    const bool skinning = WeightFormat != 0 && params.skinning != 0;
    const uint32_t weight_count = params.weight_count;
    constexpr uint32_t n_size = element_size(NormalFormat);
    constexpr uint32_t p_size = element_size(PositionFormat);
    constexpr uint32_t w_size = element_size(WeightFormat);
    constexpr float n_scale = NormalFormat == 1 ? k128 : k32768;

    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* p = data + static_cast<size_t>(i) * stride;
        Vertex v;
        if (texcoord_offset >= 0) {
            const uint8_t* t = p + texcoord_offset;
            switch (texcoord_format) {
            case 1:
                v.u = static_cast<float>(t[0]) * texcoord_scale;
                v.v = static_cast<float>(t[1]) * texcoord_scale;
                break;
            case 2:
                v.u = static_cast<float>(load<uint16_t>(t)) * texcoord_scale;
                v.v = static_cast<float>(load<uint16_t>(t + 2)) * texcoord_scale;
                break;
            default:
                v.u = load<float>(t);
                v.v = load<float>(t + 4);
                break;
            }
        }
        if (color_offset >= 0) {
            const uint8_t* c = p + color_offset;
            v.color = color_format == 7 ? load<uint32_t>(c)
                                        : vertex_elements::expand_color16(color_format, load<uint16_t>(c));
        }
        if constexpr (NormalFormat != 0) {
            const uint8_t* n = p + normal_offset;
            v.nx = signed_element<NormalFormat>(n, n_scale);
            v.ny = signed_element<NormalFormat>(n + n_size, n_scale);
            v.nz = signed_element<NormalFormat>(n + 2 * n_size, n_scale);
        }
        {
            const uint8_t* q = p + position_offset;
            v.x = signed_element<PositionFormat>(q, position_scale);
            v.y = signed_element<PositionFormat>(q + p_size, position_scale);
            if constexpr (PositionFormat == 2)
                // Through-mode 16-bit depth is unsigned.
                v.z = through ? static_cast<float>(load<uint16_t>(q + 4))
                              : static_cast<float>(load<int16_t>(q + 4)) * position_scale;
            else
                v.z = signed_element<PositionFormat>(q + 2 * p_size, position_scale);
        }
        if constexpr (WeightFormat != 0) {
            if (skinning) {
                float weights[8];
                const uint8_t* w_base = p + params.weight_offset;
                for (uint32_t k = 0; k < weight_count; ++k)
                    weights[k] = weight_element<WeightFormat>(w_base + k * w_size);
                float position[3] = {v.x, v.y, v.z};
                float normal[3] = {v.nx, v.ny, v.nz};
                vertex_elements::skin_vertex(bones, weights, weight_count, position, normal);
                v.x = position[0];
                v.y = position[1];
                v.z = position[2];
                v.nx = normal[0];
                v.ny = normal[1];
                v.nz = normal[2];
            }
        }
        out[i] = v;
    }
}

#define HALVARD_FAST_ROW(W, N) {nullptr, &decode_fast<W, N, 1>, &decode_fast<W, N, 2>, &decode_fast<W, N, 3>}
#define HALVARD_FAST_PLANE(W) \
    {HALVARD_FAST_ROW(W, 0), HALVARD_FAST_ROW(W, 1), HALVARD_FAST_ROW(W, 2), HALVARD_FAST_ROW(W, 3)}

const FastVertexDecoder fast_vertex_decoders[4][4][4] = {
    HALVARD_FAST_PLANE(0), HALVARD_FAST_PLANE(1), HALVARD_FAST_PLANE(2), HALVARD_FAST_PLANE(3)};

#undef HALVARD_FAST_PLANE
#undef HALVARD_FAST_ROW

}  // namespace halvard::gpu
