#include "kit/gpu/fast_vertex_decoders.h"

#include <bit>
#include <cstring>

#include "kit/gpu/vertex_elements.h"

#include "kit/gpu/transpose8.h"

#ifdef HALVARD_AVX2
#define HALVARD_SKIN_GATHER 1
#endif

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

// Every 8-bit weight as a float (each exact, so the same as the conversion and product).
struct ByteWeights {
    float value[256];
    constexpr ByteWeights() : value() {
        for (int i = 0; i < 256; ++i)
            value[i] = static_cast<float>(i) * k128;
    }
};
constexpr ByteWeights byte_weights;

// Three signed elements of a fixed format times `scale` (floats as stored).
template <uint32_t Format>
inline void signed_three(const uint8_t* p, float scale, float& a, float& b, float& c) {
    constexpr uint32_t size = element_size(Format);
    a = signed_element<Format>(p, scale);
    b = signed_element<Format>(p + size, scale);
    c = signed_element<Format>(p + 2 * size, scale);
}

template <uint32_t Format>
float weight_element(const uint8_t* p) {
    if constexpr (Format == 1)
        return byte_weights.value[*p];
    else if constexpr (Format == 2)
        return static_cast<float>(load<uint16_t>(p)) * k32768;
    else
        return load<float>(p);
}

#ifdef HALVARD_SKIN_GATHER

// The little-endian word at `offset` in each of eight vertices.
HALVARD_AVX2 inline __m256i words(const uint8_t* p, int32_t offset, __m256i index) {
    return _mm256_i32gather_epi32(reinterpret_cast<const int*>(p + offset), index, 1);
}

HALVARD_AVX2 inline __m256 as_floats(__m256i v) { return _mm256_castsi256_ps(v); }

// Byte `b` of each word, unsigned or sign-extended; halfword `h` likewise. Each conversion of
// these integers and each product by a power of two is exact, as in the one-vertex decoder.
template <int B>
HALVARD_AVX2 inline __m256 unsigned_byte(__m256i v) {
    return _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(v, 8 * B), _mm256_set1_epi32(0xFF)));
}
template <int B>
HALVARD_AVX2 inline __m256 signed_byte(__m256i v) {
    return _mm256_cvtepi32_ps(_mm256_srai_epi32(_mm256_slli_epi32(v, 24 - 8 * B), 24));
}
template <int H>
HALVARD_AVX2 inline __m256 unsigned_half(__m256i v) {
    return _mm256_cvtepi32_ps(H ? _mm256_srli_epi32(v, 16) : _mm256_and_si256(v, _mm256_set1_epi32(0xFFFF)));
}
template <int H>
HALVARD_AVX2 inline __m256 signed_half(__m256i v) {
    return _mm256_cvtepi32_ps(H ? _mm256_srai_epi32(v, 16) : _mm256_srai_epi32(_mm256_slli_epi32(v, 16), 16));
}

// Three signed elements of eight vertices at `offset`, times `scale` (floats as stored).
template <uint32_t Format>
HALVARD_AVX2 inline void signed_three_lanes(const uint8_t* p, int32_t offset, __m256i index, float scale,
                                            __m256 out[3]) {
    const __m256 s = _mm256_set1_ps(scale);
    if constexpr (Format == 1) {
        const __m256i v = words(p, offset, index);
        out[0] = _mm256_mul_ps(signed_byte<0>(v), s);
        out[1] = _mm256_mul_ps(signed_byte<1>(v), s);
        out[2] = _mm256_mul_ps(signed_byte<2>(v), s);
    } else if constexpr (Format == 2) {
        const __m256i v = words(p, offset, index);
        out[0] = _mm256_mul_ps(signed_half<0>(v), s);
        out[1] = _mm256_mul_ps(signed_half<1>(v), s);
        out[2] = _mm256_mul_ps(signed_half<0>(words(p, offset + 4, index)), s);
    } else {
        out[0] = as_floats(words(p, offset, index));
        out[1] = as_floats(words(p, offset + 4, index));
        out[2] = as_floats(words(p, offset + 8, index));
    }
}

// Eight whole skinned vertices (not through mode) from `p`, every field the one-vertex decoder
// gives, skinned by the shared lane kernel. Each word read starts inside a vertex's element and
// may run up to three bytes past it, so a vertex must follow the eight.
template <uint32_t WeightFormat, uint32_t NormalFormat, uint32_t PositionFormat>
HALVARD_AVX2 void decode_skinned_eight(const uint8_t* p, const VertexDecodeParams& params, float texcoord_scale,
                                       Vertex* out, const float* bones) {
    const uint32_t stride = params.stride;
    const __m256i index = _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7),
                                             _mm256_set1_epi32(static_cast<int>(stride)));
    alignas(32) float lanes[6 * 8];
    alignas(32) float weights[8 * 8];
    __m256 position[3];
    signed_three_lanes<PositionFormat>(p, params.position_offset, index, PositionFormat == 1 ? k128 : k32768,
                                       position);
    __m256 normal[3] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    if constexpr (NormalFormat != 0)
        signed_three_lanes<NormalFormat>(p, params.normal_offset, index, NormalFormat == 1 ? k128 : k32768,
                                         normal);
    for (int i = 0; i < 3; ++i) {
        _mm256_store_ps(lanes + 8 * i, position[i]);
        _mm256_store_ps(lanes + 24 + 8 * i, normal[i]);
    }
    const uint32_t weight_count = params.weight_count;
    const int32_t w_offset = params.weight_offset;
    for (uint32_t k = 0; k < weight_count;) {
        if constexpr (WeightFormat == 1) {
            const __m256i v = words(p, w_offset + static_cast<int32_t>(k), index);
            const __m256 scale = _mm256_set1_ps(k128);
            _mm256_store_ps(weights + 8 * k, _mm256_mul_ps(unsigned_byte<0>(v), scale));
            _mm256_store_ps(weights + 8 * k + 8, _mm256_mul_ps(unsigned_byte<1>(v), scale));
            _mm256_store_ps(weights + 8 * k + 16, _mm256_mul_ps(unsigned_byte<2>(v), scale));
            _mm256_store_ps(weights + 8 * k + 24, _mm256_mul_ps(unsigned_byte<3>(v), scale));
            k += 4;
        } else if constexpr (WeightFormat == 2) {
            const __m256i v = words(p, w_offset + static_cast<int32_t>(2 * k), index);
            const __m256 scale = _mm256_set1_ps(k32768);
            _mm256_store_ps(weights + 8 * k, _mm256_mul_ps(unsigned_half<0>(v), scale));
            _mm256_store_ps(weights + 8 * k + 8, _mm256_mul_ps(unsigned_half<1>(v), scale));
            k += 2;
        } else {
            _mm256_store_ps(weights + 8 * k, as_floats(words(p, w_offset + static_cast<int32_t>(4 * k), index)));
            k += 1;
        }
    }
    vertex_elements::skin_lanes(bones, weights, weight_count, lanes);

    __m256 u = _mm256_setzero_ps(), v = _mm256_setzero_ps();
    if (params.texcoord_offset >= 0) {
        const __m256 s = _mm256_set1_ps(texcoord_scale);
        switch (params.texcoord_format) {
        case 1: {
            const __m256i t = words(p, params.texcoord_offset, index);
            u = _mm256_mul_ps(unsigned_byte<0>(t), s);
            v = _mm256_mul_ps(unsigned_byte<1>(t), s);
            break;
        }
        case 2: {
            const __m256i t = words(p, params.texcoord_offset, index);
            u = _mm256_mul_ps(unsigned_half<0>(t), s);
            v = _mm256_mul_ps(unsigned_half<1>(t), s);
            break;
        }
        default:
            u = as_floats(words(p, params.texcoord_offset, index));
            v = as_floats(words(p, params.texcoord_offset + 4, index));
            break;
        }
    }
    __m256 rows[8] = {_mm256_load_ps(lanes + 0),  _mm256_load_ps(lanes + 8),  _mm256_load_ps(lanes + 16),
                      _mm256_set1_ps(1.0f),       _mm256_load_ps(lanes + 24), _mm256_load_ps(lanes + 32),
                      _mm256_load_ps(lanes + 40), u};
    transpose8(rows);
    alignas(32) float v_lanes[8];
    _mm256_store_ps(v_lanes, v);
    const int32_t color_offset = params.color_offset;
    const uint32_t color_format = params.color_format;
#pragma GCC unroll 8
    for (int l = 0; l < 8; ++l) {
        _mm256_storeu_ps(reinterpret_cast<float*>(&out[l]), rows[l]);
        out[l].v = v_lanes[l];
        uint32_t color = 0xFFFFFFFFu;
        if (color_offset >= 0) {
            const uint8_t* c = p + static_cast<size_t>(l) * stride + color_offset;
            color = color_format == 7 ? load<uint32_t>(c) : vertex_elements::expand_color16(color_format, load<uint16_t>(c));
        }
        out[l].color = color;
    }
}

#endif

// Vertices without skinning, every format fixed but through mode: no format test per vertex.
// Color is 0 for no colour, else the colour format (4-7).
template <uint32_t NormalFormat, uint32_t PositionFormat, uint32_t Texcoord, uint32_t Color>
struct Unskinned {
    const uint8_t* data;
    size_t stride;
    // An absent component's offset is -1: its offset stays unused at 0.
    size_t t, c, n, q;
    float texcoord_scale, position_scale;
    int32_t depth_sign;  // a 16-bit depth is (z ^ m) - m: sign-extended with m = 0x8000, else unsigned
    static constexpr float n_scale = NormalFormat == 1 ? k128 : k32768;

    explicit Unskinned(const uint8_t* bytes, const VertexDecodeParams& params)
        : data(bytes),
          stride(params.stride),
          t(Texcoord != 0 ? static_cast<size_t>(params.texcoord_offset) : 0),
          c(Color != 0 ? static_cast<size_t>(params.color_offset) : 0),
          n(NormalFormat != 0 ? static_cast<size_t>(params.normal_offset) : 0),
          q(static_cast<size_t>(params.position_offset)),
          texcoord_scale(Texcoord == 1 ? k128 : (Texcoord == 2 && params.through == 0 ? k32768 : 1.0f)),
          position_scale(params.through != 0 ? 1.0f : (PositionFormat == 1 ? k128 : k32768)),
          depth_sign(params.through != 0 ? 0 : 0x8000) {}

    uint32_t color(const uint8_t* p) const {
        if constexpr (Color == 7)
            return load<uint32_t>(p + c);
        else if constexpr (Color != 0)
            return vertex_elements::expand_color16(Color, load<uint16_t>(p + c));
        else
            return 0xFFFFFFFFu;
    }

    // Element by element; reads nothing past the vertex.
    void one(uint32_t i, Vertex& out) const {
        const uint8_t* p = data + i * stride;
        Vertex v;
        if constexpr (Texcoord == 1) {
            v.u = static_cast<float>(p[t]) * texcoord_scale;
            v.v = static_cast<float>(p[t + 1]) * texcoord_scale;
        } else if constexpr (Texcoord == 2) {
            v.u = static_cast<float>(load<uint16_t>(p + t)) * texcoord_scale;
            v.v = static_cast<float>(load<uint16_t>(p + t + 2)) * texcoord_scale;
        } else if constexpr (Texcoord == 3) {
            v.u = load<float>(p + t);
            v.v = load<float>(p + t + 4);
        }
        v.color = color(p);
        if constexpr (NormalFormat != 0)
            signed_three<NormalFormat>(p + n, n_scale, v.nx, v.ny, v.nz);
        if constexpr (PositionFormat == 2) {
            v.x = static_cast<float>(load<int16_t>(p + q)) * position_scale;
            v.y = static_cast<float>(load<int16_t>(p + q + 2)) * position_scale;
            v.z = static_cast<float>((int32_t{load<uint16_t>(p + q + 4)} ^ depth_sign) - depth_sign) * position_scale;
        } else {
            signed_three<PositionFormat>(p + q, position_scale, v.x, v.y, v.z);
        }
        out = v;
    }

#if defined(__GNUC__)
    using F4 = float __attribute__((vector_size(16)));
    using I4 = int32_t __attribute__((vector_size(16)));
    using U4 = uint32_t __attribute__((vector_size(16)));
    using B16 = uint8_t __attribute__((vector_size(16)));

    using H8 = uint16_t __attribute__((vector_size(16)));
    using L2 = int64_t __attribute__((vector_size(16)));

    // The four or eight bytes at p in the low bytes of a vector (one scalar load and a move).
    template <size_t N>
    static B16 bytes_at(const uint8_t* p) {
        if constexpr (N == 4)
            return std::bit_cast<B16>(I4{load<int32_t>(p), 0, 0, 0});
        else
            return std::bit_cast<B16>(L2{load<int64_t>(p), 0});
    }
    // The first four bytes or halfwords of `b` moved to the top of four lanes, so that a shift
    // right by 24 or 16 extends them (arithmetic: signed, logical: unsigned). Byte and
    // halfword interleaves, which every vector unit has.
    static I4 halves_high(B16 b) {
        const H8 h = std::bit_cast<H8>(b);
        return std::bit_cast<I4>(__builtin_shufflevector(h, h, 0, 0, 1, 1, 2, 2, 3, 3));
    }
    static I4 bytes_high(B16 b) {
        return halves_high(__builtin_shufflevector(b, b, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7));
    }
    static F4 to_float(I4 v) { return __builtin_convertvector(v, F4); }

    // Three signed elements at p and whatever follows in lane 3, as floats times `scale`
    // (floats as stored). The same numbers as signed_three: exact conversions and products.
    template <uint32_t Format>
    static F4 three_lanes(const uint8_t* p, float scale) {
        if constexpr (Format == 1) {
            return to_float(bytes_high(bytes_at<4>(p)) >> 24) * scale;
        } else if constexpr (Format == 2) {
            return to_float(halves_high(bytes_at<8>(p)) >> 16) * scale;
        } else {
            F4 v;
            std::memcpy(&v, p, 16);
            return v;
        }
    }

    // Four lanes at a time. A load takes a whole word or vector and so runs up to four bytes
    // past its element: inside the vertex when the position follows, else into the next
    // vertex (a position is at least as long as the bytes it over-reads). So the last vertex
    // of a call goes through one().
    void lanes(uint32_t i, Vertex& out, I4 depth_mask) const {
        const uint8_t* p = data + i * stride;
        uint8_t* record = reinterpret_cast<uint8_t*>(&out);
        F4 position;
        if constexpr (PositionFormat == 2)
            position = to_float((halves_high(bytes_at<8>(p + q)) >> 16) & depth_mask) * position_scale;
        else if constexpr (PositionFormat == 1)
            position = three_lanes<1>(p + q, position_scale);
        else
            std::memcpy(&position, p + q, 16);
        I4 bits;
        std::memcpy(&bits, &position, 16);
        bits = (bits & I4{-1, -1, -1, 0}) | I4{0, 0, 0, 0x3F800000};  // w = 1.0
        std::memcpy(record, &bits, 16);
        // nx, ny, nz and a lane that u and v overwrite next.
        F4 normal{};
        if constexpr (NormalFormat != 0)
            normal = three_lanes<NormalFormat>(p + n, n_scale);
        std::memcpy(record + 16, &normal, 16);
        F4 uv{};
        if constexpr (Texcoord == 1) {
            uv = to_float(std::bit_cast<I4>(std::bit_cast<U4>(bytes_high(bytes_at<4>(p + t))) >> 24)) * texcoord_scale;
        } else if constexpr (Texcoord == 2) {
            uv = to_float(std::bit_cast<I4>(std::bit_cast<U4>(halves_high(bytes_at<8>(p + t))) >> 16)) * texcoord_scale;
        } else if constexpr (Texcoord == 3) {
            std::memcpy(&uv, p + t, 8);
        }
        std::memcpy(record + 28, &uv, 8);
        const uint32_t colour = color(p);
        std::memcpy(record + 36, &colour, 4);
    }
#endif

    void run(uint32_t count, Vertex* out) const {
        uint32_t i = 0;
#if defined(__GNUC__)
        // A 16-bit depth is unsigned in through mode: the sign-extended value's low half.
        const I4 depth_mask{-1, -1, depth_sign != 0 ? -1 : 0xFFFF, -1};
        for (; i + 1 < count; ++i)
            lanes(i, out[i], depth_mask);
#endif
        for (; i < count; ++i)
            one(i, out[i]);
    }
};

template <uint32_t NormalFormat, uint32_t PositionFormat, uint32_t Texcoord, uint32_t Color>
void decode_unskinned(const uint8_t* data, uint32_t count, const VertexDecodeParams& params, Vertex* out) {
    Unskinned<NormalFormat, PositionFormat, Texcoord, Color>(data, params).run(count, out);
}

using UnskinnedDecoder = void (*)(const uint8_t*, uint32_t, const VertexDecodeParams&, Vertex*);

template <uint32_t NormalFormat, uint32_t PositionFormat, uint32_t Texcoord>
constexpr UnskinnedDecoder unskinned_for(uint32_t color) {
    switch (color) {
    case 4: return &decode_unskinned<NormalFormat, PositionFormat, Texcoord, 4>;
    case 5: return &decode_unskinned<NormalFormat, PositionFormat, Texcoord, 5>;
    case 6: return &decode_unskinned<NormalFormat, PositionFormat, Texcoord, 6>;
    case 7: return &decode_unskinned<NormalFormat, PositionFormat, Texcoord, 7>;
    default: return &decode_unskinned<NormalFormat, PositionFormat, Texcoord, 0>;
    }
}

template <uint32_t NormalFormat, uint32_t PositionFormat>
UnskinnedDecoder unskinned_decoder(uint32_t texcoord, uint32_t color) {
    switch (texcoord) {
    case 1: return unskinned_for<NormalFormat, PositionFormat, 1>(color);
    case 2: return unskinned_for<NormalFormat, PositionFormat, 2>(color);
    case 3: return unskinned_for<NormalFormat, PositionFormat, 3>(color);
    default: return unskinned_for<NormalFormat, PositionFormat, 0>(color);
    }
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
    constexpr uint32_t w_size = element_size(WeightFormat);
    constexpr float n_scale = NormalFormat == 1 ? k128 : k32768;

    const auto decode_one = [&](uint32_t i) __attribute__((always_inline)) {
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
            signed_three<NormalFormat>(p + normal_offset, n_scale, v.nx, v.ny, v.nz);
        }
        {
            const uint8_t* q = p + position_offset;
            signed_three<PositionFormat>(q, position_scale, v.x, v.y, v.z);
            if constexpr (PositionFormat == 2)
                if (through)
                    v.z = static_cast<float>(load<uint16_t>(q + 4));  // through-mode 16-bit depth is unsigned
        }
        out[i] = v;
    };

    if constexpr (WeightFormat != 0) {
        if (skinning) {
            // Skinned in batches, so the skinning runs over many vertices at a time. The
            // slots past the weight count stay 0.
            constexpr uint32_t kBatch = 64;
            float weights[kBatch * 8] = {};
            uint32_t start = 0;
#ifdef HALVARD_SKIN_GATHER
            if (vertex_elements::skin_lanes_available())
                for (; start + 8 < count; start += 8)
                    decode_skinned_eight<WeightFormat, NormalFormat, PositionFormat>(
                        data + static_cast<size_t>(start) * stride, params, texcoord_scale, out + start, bones);
#endif
            for (uint32_t first = start; first < count; first += kBatch) {
                const uint32_t n = count - first < kBatch ? count - first : kBatch;
                for (uint32_t j = 0; j < n; ++j) {
                    decode_one(first + j);
                    const uint8_t* w_base = data + static_cast<size_t>(first + j) * stride + params.weight_offset;
                    float* w = weights + j * 8;
                    for (uint32_t k = 0; k < weight_count; ++k)
                        w[k] = weight_element<WeightFormat>(w_base + k * w_size);
                }
                vertex_elements::skin_vertices(bones, weights, weight_count, out + first, n);
            }
            return;
        }
    }
    unskinned_decoder<NormalFormat, PositionFormat>(texcoord_format, color_format)(data, count, params, out);
}

#define HALVARD_FAST_ROW(W, N) {nullptr, &decode_fast<W, N, 1>, &decode_fast<W, N, 2>, &decode_fast<W, N, 3>}
#define HALVARD_FAST_PLANE(W) \
    {HALVARD_FAST_ROW(W, 0), HALVARD_FAST_ROW(W, 1), HALVARD_FAST_ROW(W, 2), HALVARD_FAST_ROW(W, 3)}

const FastVertexDecoder fast_vertex_decoders[4][4][4] = {
    HALVARD_FAST_PLANE(0), HALVARD_FAST_PLANE(1), HALVARD_FAST_PLANE(2), HALVARD_FAST_PLANE(3)};

#undef HALVARD_FAST_PLANE
#undef HALVARD_FAST_ROW

}  // namespace halvard::gpu
