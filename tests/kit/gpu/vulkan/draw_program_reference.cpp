/*
 * Computes on the CPU, in scalar float code, vertex lighting, texture coordinates taken from
 * lights or a matrix, framebuffer blending and the reduction of colours to bytes. The functions
 * keep no state, so a result depends on the arguments alone. Lighting and environment mapping read
 * the same Environment and Object, whose fourth vector components carry switches and selectors
 * stored as floats. ge_blend returns unclamped colours; quantise16 and bytes_of are where such
 * values are limited and rounded.
 */
#include "draw_program_reference.h"

#include <algorithm>
#include <cmath>

namespace vulkan_test {

namespace {

Vec3 xyz(const Vec4& v) { return {v[0], v[1], v[2]}; }
Vec3 add(Vec3 a, Vec3 b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
Vec3 sub(Vec3 a, Vec3 b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec3 mul(Vec3 a, Vec3 b) { return {a[0] * b[0], a[1] * b[1], a[2] * b[2]}; }
Vec3 scale(Vec3 a, float s) { return {a[0] * s, a[1] * s, a[2] * s}; }
float dot(Vec3 a, Vec3 b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
float length(Vec3 a) { return std::sqrt(dot(a, a)); }
// A zero or NaN length fails the comparison and gives +z, so callers never divide by zero.
Vec3 safe_normalize(Vec3 v) {
    const float len = length(v);
    return len > 0 ? scale(v, 1 / len) : Vec3{0, 0, 1};
}
Vec3 transform_point(const float* m, Vec3 p) {
    return {m[0] * p[0] + m[4] * p[1] + m[8] * p[2] + m[12], m[1] * p[0] + m[5] * p[1] + m[9] * p[2] + m[13],
            m[2] * p[0] + m[6] * p[1] + m[10] * p[2] + m[14]};
}
// Leaves out the translation, since directions and normals must not shift with the object's
// position.
Vec3 transform_vector(const float* m, Vec3 p) {
    return {m[0] * p[0] + m[4] * p[1] + m[8] * p[2], m[1] * p[0] + m[5] * p[1] + m[9] * p[2],
            m[2] * p[0] + m[6] * p[1] + m[10] * p[2]};
}
// Rounds to the nearest integer, so a selector that arrives as 1.9999 still reads as 2. Converting
// a clearly negative value would be undefined.
uint32_t as_uint(float v) { return static_cast<uint32_t>(v + 0.5f); }

}  // namespace

// The fourth components steer the flow: light position switches a light on, light direction holds
// its type, attenuation its kind, emissive the exponent, material specular flips the normal and
// material diffuse keeps the specular colour apart.
Lit light_vertex(const Environment& env, const Object& obj, Vec3 position, Vec3 in_normal) {
    const Vec4 mat_ambient = obj.material_ambient;
    const Vec3 mat_diffuse = xyz(obj.material_diffuse);
    const Vec3 mat_specular = xyz(obj.material_specular);
    const float power = obj.emissive[3];
    const Vec3 world = transform_point(obj.world, position);
    Vec3 normal = safe_normalize(transform_vector(obj.world, in_normal));
    if (obj.material_specular[3] > 0.5f) normal = scale(normal, -1);
    Vec3 sum = add(xyz(obj.emissive), mul(xyz(env.ambient), xyz(mat_ambient)));
    Vec3 specular{0, 0, 0};
    for (int i = 0; i < 4; ++i) {
        if (env.light_position[i][3] < 0.5f) continue;
        const uint32_t type = as_uint(env.light_direction[i][3]);
        const uint32_t kind = as_uint(env.light_attenuation[i][3]);
        // For type 0 the position is used as a direction, with no distance falloff; other types
        // replace it with the vector from the vertex.
        Vec3 to_light = xyz(env.light_position[i]);
        float s = 1;
        if (type != 0) {
            to_light = sub(xyz(env.light_position[i]), world);
            const float d = length(to_light);
            const Vec4& k = env.light_attenuation[i];
            // The floor of 1e-20 prevents a division by zero, and the clamp keeps a near light
            // from gaining strength: a denominator of 0.5 gives 2, cut to 1.
            s = std::clamp(1 / std::max(k[0] + k[1] * d + k[2] * d * d, 1e-20f), 0.0f, 1.0f);
        }
        to_light = safe_normalize(to_light);
        if (type == 2) {
            const float c = dot(safe_normalize(xyz(env.light_direction[i])), scale(to_light, -1));
            // light_spot holds the exponent first, then the cosine of the cutoff. With a negative
            // cutoff c may be negative too, and pow of a negative base with a fractional exponent
            // is NaN, hence the max.
            s *= c >= env.light_spot[i][1] ? std::pow(std::max(c, 0.0f), env.light_spot[i][0]) : 0.0f;
        }
        const float n_dot_l = dot(normal, to_light);
        float diffuse = std::max(n_dot_l, 0.0f);
        if (kind == 2) diffuse = std::pow(diffuse, power);
        // s scales the light's ambient part as well, so a vertex outside the spot cone gets
        // nothing from that light.
        sum = add(sum, scale(add(mul(xyz(env.light_ambient[i]), xyz(mat_ambient)),
                                 scale(mul(xyz(env.light_diffuse[i]), mat_diffuse), diffuse)),
                             s));
        // Needs the surface to face the light or be edge-on. The half vector assumes a viewer
        // fixed along +z, not one derived from the position.
        if (kind == 1 && n_dot_l >= 0) {
            const float h = std::max(dot(normal, safe_normalize(add(to_light, {0, 0, 1}))), 0.0f);
            specular = add(specular, scale(mul(xyz(env.light_specular[i]), mat_specular), std::pow(h, power) * s));
        }
    }
    Lit out;
    const float alpha = env.ambient[3] * mat_ambient[3];
    // Kept apart, the specular colour is clamped on its own; otherwise it joins the sum before the
    // clamp, so 0.8 + 0.5 ends as 1.
    if (obj.material_diffuse[3] > 0.5f) {
        for (int c = 0; c < 3; ++c) out.specular[c] = std::clamp(specular[c], 0.0f, 1.0f);
    } else {
        sum = add(sum, specular);
        out.specular = {0, 0, 0};
    }
    for (int c = 0; c < 3; ++c) out.color[c] = std::clamp(sum[c], 0.0f, 1.0f);
    out.color[3] = std::clamp(alpha, 0.0f, 1.0f);
    return out;
}

std::array<float, 2> environment_map(const Environment& env, const Object& obj, Vec3 position, Vec3 in_normal) {
    Vec3 normal = transform_vector(obj.world, in_normal);
    if (obj.viewer[3] > 0.5f) normal = scale(normal, -1);
    const float len = length(normal);
    // A zero normal gives k = 0 and so a coordinate of 0.5, where safe_normalize would have put in
    // +z.
    const float k = len > 0 ? 1 / len : 0;
    const Vec3 world = transform_point(obj.world, position);
    std::array<float, 2> out{};
    for (int a = 0; a < 2; ++a) {
        // The mask keeps the index within the four lights. The on switch is not consulted, so a
        // light that is off still supplies coordinates.
        const int i = static_cast<int>(obj.texture_map[2 + a] + 0.5f) & 3;
        Vec3 to_light = xyz(env.light_position[i]);
        if (as_uint(env.light_direction[i][3]) != 0) to_light = sub(to_light, world);
        to_light = safe_normalize(to_light);
        if (as_uint(env.light_attenuation[i][3]) == 1) to_light = safe_normalize(add(to_light, xyz(obj.viewer)));
        // Maps a cosine from -1..1 to 0..1, so a normal at right angles to the light gives 0.5.
        out[a] = (dot(normal, to_light) * k + 1) * 0.5f;
    }
    return out;
}

Vec3 texture_matrix_map(const Object& obj, Vec3 source) { return transform_point(obj.texture_matrix, source); }

Vec3 ge_blend(Vec4 src, Vec4 dst, uint32_t source_code, uint32_t destination_code, uint32_t equation,
              uint32_t fix_source, uint32_t fix_destination) {
    const Vec3 s = xyz(src), d = xyz(dst);
    // Equations 3 to 5 compare the raw colours and ignore both factors.
    if (equation == 3) return {std::min(s[0], d[0]), std::min(s[1], d[1]), std::min(s[2], d[2])};
    if (equation == 4) return {std::max(s[0], d[0]), std::max(s[1], d[1]), std::max(s[2], d[2])};
    if (equation == 5) return {std::fabs(s[0] - d[0]), std::fabs(s[1] - d[1]), std::fabs(s[2] - d[2])};
    const auto fixed = [](uint32_t rgb) {
        return Vec3{float(rgb & 0xFF) / 255, float((rgb >> 8) & 0xFF) / 255, float((rgb >> 16) & 0xFF) / 255};
    };
    const auto factor = [&](uint32_t code, bool source) -> Vec3 {
        // Codes 0 and 1 refer to the opposite side's colour: the source factor reads the
        // destination and the other way round.
        const Vec3 other = source ? d : s;
        switch (code) {
        case 0: return other;
        case 1: return sub({1, 1, 1}, other);
        case 2: return {src[3], src[3], src[3]};
        case 3: return {1 - src[3], 1 - src[3], 1 - src[3]};
        case 4: return {dst[3], dst[3], dst[3]};
        case 5: return {1 - dst[3], 1 - dst[3], 1 - dst[3]};
        case 6: return {2 * src[3], 2 * src[3], 2 * src[3]};
        // Doubled alphas are not clamped: a source alpha of 0.75 gives 1.5 here and -0.5 for code
        // 7.
        case 7: return {1 - 2 * src[3], 1 - 2 * src[3], 1 - 2 * src[3]};
        case 8: return {2 * dst[3], 2 * dst[3], 2 * dst[3]};
        case 9: return {1 - 2 * dst[3], 1 - 2 * dst[3], 1 - 2 * dst[3]};
        case 10: return fixed(source ? fix_source : fix_destination);
        default: return source ? Vec3{1, 1, 1} : Vec3{0, 0, 0};
        }
    };
    const Vec3 a = mul(s, factor(source_code, true));
    const Vec3 b = mul(d, factor(destination_code, false));
    if (equation == 1) return sub(a, b);
    if (equation == 2) return sub(b, a);
    return add(a, b);
}

std::array<uint8_t, 3> quantise16(Vec3 rgb, uint32_t sixteen, bool dither, uint32_t rows01, uint32_t rows23,
                                  uint32_t x, uint32_t y) {
    std::array<uint8_t, 3> out{};
    int offset = 0;
    if (dither) {
        // Each word packs two rows of four 4-bit entries, the even row in the low half, and the
        // pattern repeats every 4 pixels both ways.
        const uint32_t rows = (y & 3) < 2 ? rows01 : rows23;
        const uint32_t row = (y & 1) == 0 ? (rows & 0xFFFF) : (rows >> 16);
        // Sign-extends the 4-bit entry to -8..7: 15 becomes 7 - 8 = -1, and 8 becomes 0 - 8 = -8.
        offset = int(((row >> (4 * (x & 3))) & 15) ^ 8) - 8;
    }
    for (int c = 0; c < 3; ++c) {
        // The dither offset is added in 8-bit steps before the low bits are cut, so it can push a
        // value over to the next level. The clamp has to follow, as the sum can leave 0..255.
        int v = static_cast<int>(std::nearbyint(rgb[c] * 255.0f)) + offset;
        v = std::clamp(v, 0, 255);
        uint32_t u = static_cast<uint32_t>(v);
        if (sixteen == 1) {
            if (c == 1) {
                u >>= 2;
                u = (u << 2) | (u >> 4);
            } else {
                u >>= 3;
                // Repeating the top bits below keeps 31 at 255. For example, 200 becomes 25, then
                // 200 | 6 = 206.
                u = (u << 3) | (u >> 2);
            }
        } else if (sixteen == 2) {
            u >>= 3;
            u = (u << 3) | (u >> 2);
        } else if (sixteen == 3) {
            // Multiplying by 17 copies the 4 bits into both halves: 200 gives 12, then 204.
            u = (u >> 4) * 17;
        }
        out[c] = static_cast<uint8_t>(u);
    }
    return out;
}

std::array<uint8_t, 3> bytes_of(Vec3 rgb) {
    std::array<uint8_t, 3> out{};
    // In the default rounding mode ties go to the even number, so 0.5 gives 127.5 and then 128.
    for (int c = 0; c < 3; ++c) out[c] = static_cast<uint8_t>(std::nearbyint(std::clamp(rgb[c], 0.0f, 1.0f) * 255.0f));
    return out;
}

}  // namespace vulkan_test
