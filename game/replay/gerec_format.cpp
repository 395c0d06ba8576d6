/*
 * Turns draw calls and block transfers into recording payloads and back, and works out the sizes
 * and hashes the recorder needs. ByteWriter appends to a caller's vector, while PayloadReader
 * walks a payload with bounds checks and a failure flag that stays set. write_draw() and
 * read_draw() go through the same fields in the same order with no tags between them, so a change
 * to one needs the same change in the other, and a new field belongs at the end behind a check of
 * the bytes left. read_draw() reports failure through the reader's flag, read_transfer() through
 * its result.
 */
#include "game/replay/gerec_format.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace skelda::gerec {

// ByteWriter, the vertex copy in write_draw() and content_hash() take values from memory as they
// lie, so their result depends on the host's byte order. PayloadReader builds its values with
// shifts and does not.
static_assert(std::endian::native == std::endian::little, "the recording is written from little-endian memory");

using halvard::gpu::BlockTransfer;
using halvard::gpu::DrawCall;
using halvard::gpu::LightState;
using halvard::gpu::TestState;
using halvard::gpu::Vertex;

std::string_view kind_name(uint8_t kind) {
    // The order must follow RecordKind, whose values start at 1: kind 5 reads entry 4, "Draw".
    static constexpr std::string_view kNames[13] = {"Begin",    "Memory",         "Words",          "DisplayList",
                                                    "Draw",     "Transfer",       "ReadBack",       "WriteBackFrame",
                                                    "WriteBackDepth", "Upload",   "FrameEnd",       "End",
                                                    "Resolution"};
    return kind >= 1 && kind <= 13 ? kNames[kind - 1] : std::string_view("?");
}

uint32_t scale_of_size(uint32_t width, uint32_t height) {
    // The height fixes the scale and the width must agree: 960x544 gives 544 / 272 = 2 and 2 * 480
    // = 960, so 2, while 960x272 gives scale 1, whose width would be 480, so 0. Height 0 is
    // refused here because it would pass the remainder test.
    if (height == 0 || height % 272 != 0) return 0;
    const uint32_t scale = height / 272;
    return scale <= 8 && uint64_t{width} == uint64_t{scale} * 480 ? scale : 0;
}

uint64_t texture_level_bytes(uint8_t format, uint32_t width, uint32_t height, uint32_t buffer_width) {
    // Rows are counted at the wider of the two widths, so padding between rows is included. The
    // 64-bit type keeps the products below from wrapping.
    const uint64_t t = std::max(width, buffer_width);
    const uint64_t h = height;
    switch (format) {
    case 3:
    case 7: return 4 * t * h;
    // Two texels share a byte here, and an odd row width is rounded down.
    case 4: return (t >> 1) * h;
    case 5: return t * h;
    case 0:
    case 1:
    case 2:
    case 6: return 2 * t * h;
    // Sizes in 4x4 blocks of 8 bytes, with both directions rounded up. Height 5 gives (10 + 6) &
    // 0x3FFF8 = 16, two block rows of 8 bytes per block, and width 5 gives (5 + 3) >> 2 = 2 blocks
    // across, 32 bytes in all.
    case 8: return ((2 * h + 6) & 0x3FFF8) * ((t + 3) >> 2);
    case 9:
    // The same rounding with 16 bytes a block: height 5 gives (20 + 12) & 0x7FFF0 = 32, two block
    // rows.
    case 10: return ((4 * h + 12) & 0x7FFF0) * ((t + 3) >> 2);
    default: return 0;
    }
}

// A length of 13 is hashed as one 8-byte word and then five single bytes. The value is not the one
// a bytewise FNV-1a gives, so the two cannot be compared.
uint64_t content_hash(const uint8_t* bytes, uint32_t length) {
    constexpr uint64_t kPrime = 0x100000001B3ull;
    uint64_t h = 0xCBF29CE484222325ull;
    uint32_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t word;
        // memcpy is used because the guest range need not be aligned to 8 bytes.
        std::memcpy(&word, bytes + i, 8);  // the words are little-endian, as the hosts are
        h = (h ^ word) * kPrime;
    }
    for (; i < length; ++i) h = (h ^ bytes[i]) * kPrime;
    return h ^ uint64_t{length};
}

// Fields are appended as whole little-endian words (the hosts are little-endian), one
// capacity check each: the recorder writes about 1.5 KB a draw.
void ByteWriter::u16(uint16_t v) { bytes(reinterpret_cast<const uint8_t*>(&v), 2); }
void ByteWriter::u32(uint32_t v) { bytes(reinterpret_cast<const uint8_t*>(&v), 4); }
void ByteWriter::u64(uint64_t v) { bytes(reinterpret_cast<const uint8_t*>(&v), 8); }
// The bits go out unchanged, so the replay gets the recorded float without rounding.
void ByteWriter::f32(float v) { u32(std::bit_cast<uint32_t>(v)); }
void ByteWriter::string(std::string_view text) {
    // The text has its length in front and no terminator; PayloadReader::string() reads this form.
    u32(static_cast<uint32_t>(text.size()));
    bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}
void ByteWriter::bytes(const uint8_t* data, size_t count) {
    // An empty vector may give a null pointer, so a count of zero must not reach the pointer
    // arithmetic.
    if (count != 0) out_.insert(out_.end(), data, data + count);
}

// Compares with the bytes left instead of adding to the position, so a huge count from a file
// cannot wrap. A failure does not block later reads: with 3 bytes left u32() fails, yet a
// following u8() still succeeds. Callers therefore have to look at failed() before they rely on
// what they read.
bool PayloadReader::take(uint64_t count) {
    if (count > remaining()) {
        failed_ = true;
        return false;
    }
    return true;
}
uint8_t PayloadReader::u8() {
    if (!take(1)) return 0;
    return data_[position_++];
}
uint16_t PayloadReader::u16() {
    if (!take(2)) return 0;
    const uint16_t v = static_cast<uint16_t>(data_[position_] | data_[position_ + 1] << 8);
    position_ += 2;
    return v;
}
uint32_t PayloadReader::u32() {
    if (!take(4)) return 0;
    uint32_t v = 0;
    // Lowest byte first: 0x2C 0x01 0x00 0x00 gives 0x12C, which is 300.
    for (int i = 0; i < 4; ++i) v |= uint32_t{data_[position_ + i]} << (8 * i);
    position_ += 4;
    return v;
}
uint64_t PayloadReader::u64() {
    if (!take(8)) return 0;
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t{data_[position_ + i]} << (8 * i);
    position_ += 8;
    return v;
}
float PayloadReader::f32() { return std::bit_cast<float>(u32()); }
std::string PayloadReader::string() {
    // When the count itself cannot be read it is 0, and the result is an empty string with the
    // failed flag set. A count larger than the payload allocates nothing, since bytes() refuses it
    // first.
    const uint32_t count = u32();
    const uint8_t* p = bytes(count);
    return p ? std::string(reinterpret_cast<const char*>(p), count) : std::string();
}
// The pointer leads into the payload itself, so it lasts only as long as that buffer; read_draw()
// copies the raw vertices out for this reason.
const uint8_t* PayloadReader::bytes(uint64_t count) {
    if (!take(count)) return nullptr;
    const uint8_t* p = data_ + position_;
    position_ += count;
    return p;
}

namespace {

// Takes 13 bytes, one flag and three words. The tail check in read_draw() counts on that size.
void write_test(ByteWriter& w, const TestState& t) {
    w.u8(t.enabled);
    w.u32(t.function);
    w.u32(t.reference);
    w.u32(t.mask);
}

void read_test(PayloadReader& r, TestState& t) {
    t.enabled = r.boolean();
    t.function = r.u32();
    t.reference = r.u32();
    t.mask = r.u32();
}

void write_matrix(ByteWriter& w, const float (&m)[16]) {
    for (float v : m) w.f32(v);
}

void read_matrix(PayloadReader& r, float (&m)[16]) {
    for (float& v : m) v = r.f32();
}

}  // namespace

void write_draw(std::vector<uint8_t>& out, const DrawCall& d) {
    // Room for the fixed fields, 40 bytes a vertex and 2 an index is made at once. Raw vertices
    // and bones are not counted, so a draw with them may still grow the vector.
    out.reserve(out.size() + kEmptyDrawPayload + d.vertices.size() * 40 + d.indices.size() * 2);
    ByteWriter w(out);
    w.u8(d.primitive);
    w.u32(static_cast<uint32_t>(d.vertices.size()));
    // A Vertex is the wire's ten 4-byte values in order.
    w.bytes(reinterpret_cast<const uint8_t*>(d.vertices.data()), d.vertices.size() * sizeof(Vertex));
    w.u32(static_cast<uint32_t>(d.indices.size()));
    // Each count stands directly before its array, which lets the reader check the size before it
    // allocates.
    for (uint16_t i : d.indices) w.u16(i);
    w.u8(d.through);

    const auto& t = d.texture;
    w.u8(t.enabled);
    w.u32(t.address);
    w.u32(t.buffer_width);
    w.u16(t.width);
    w.u16(t.height);
    w.u8(t.format);
    w.u8(t.swizzled);
    for (uint32_t v : {t.clut_address, t.clut_format, t.clut_shift, t.clut_mask, t.clut_offset, t.clut_word,
                       t.clut_loaded_bytes, t.clut_max_bytes, t.function})
        w.u32(v);
    w.u8(t.use_alpha);
    for (uint32_t v : {t.min_filter, t.mag_filter, t.clamp_s, t.clamp_t}) w.u32(v);
    for (float v : {t.scale_u, t.scale_v, t.offset_u, t.offset_v}) w.f32(v);

    for (uint32_t v : {d.target_address, d.target_stride, d.target_format, d.depth_address, d.depth_stride}) w.u32(v);
    w.u8(d.blend.enabled);
    for (uint32_t v : {d.blend.source, d.blend.destination, d.blend.equation, d.blend.fixed_a, d.blend.fixed_b})
        w.u32(v);
    w.u8(d.depth.test_enabled);
    w.u8(d.depth.write_enabled);
    w.u32(d.depth.function);
    w.u16(d.depth.min_z);
    w.u16(d.depth.max_z);
    write_test(w, d.alpha_test);
    const auto& vp = d.viewport;
    for (float v : {vp.scale_x, vp.scale_y, vp.scale_z, vp.center_x, vp.center_y, vp.center_z}) w.f32(v);
    for (uint32_t v : {vp.scissor_x1, vp.scissor_y1, vp.scissor_x2, vp.scissor_y2}) w.u32(v);
    w.f32(vp.offset_x);
    w.f32(vp.offset_y);
    w.u8(d.cull_enabled);
    w.u8(d.cull_clockwise);
    w.u8(d.clear_mode);
    for (uint32_t v : {d.clear_flags, d.vertex_type, d.vertex_address, d.index_address, d.vertex_count,
                       d.material_color})
        w.u32(v);
    w.u8(d.lighting_enabled);
    w.u8(d.vertex_has_color);

    const auto& l = d.lighting;
    for (uint32_t v : {l.material_update, l.emissive, l.diffuse, l.specular}) w.u32(v);
    w.f32(l.specular_power);
    for (uint32_t v : {l.ambient_color, l.ambient_alpha, l.light_mode}) w.u32(v);
    w.u8(l.reverse_normals);
    for (const LightState& light : l.lights) {
        w.u8(light.enabled);
        w.u32(light.kind);  // the wire has the kind before the type
        w.u32(light.type);
        for (float v : light.position) w.f32(v);
        for (float v : light.direction) w.f32(v);
        for (float v : light.attenuation) w.f32(v);
        w.f32(light.spot_exponent);
        w.f32(light.spot_cutoff);
        w.u32(light.ambient);
        w.u32(light.diffuse);
        w.u32(light.specular);
    }
    w.u8(d.fog.enabled);
    w.f32(d.fog.end);
    w.f32(d.fog.scale);
    w.u32(d.fog.color);
    w.u64(d.lighting_generation);
    w.u64(d.material_generation);
    write_matrix(w, d.world);
    write_matrix(w, d.view);
    write_matrix(w, d.projection);
    write_matrix(w, d.texture_matrix);

    const bool raw = d.raw_vertices != nullptr;
    // The product is taken in 64 bits. Count and stride are written even when there are no raw
    // vertices; the byte count of 0 is then what tells the reader that none follow.
    const uint64_t raw_bytes = raw ? uint64_t{d.raw_vertex_count} * d.raw_vertex_stride : 0;
    w.u32(d.raw_vertex_count);
    w.u32(d.raw_vertex_stride);
    w.u32(static_cast<uint32_t>(raw_bytes));
    if (raw) w.bytes(d.raw_vertices, static_cast<size_t>(raw_bytes));
    // One flag byte, followed by 96 floats (384 bytes) only when the draw has bones.
    w.u8(d.bone_matrices != nullptr ? 1 : 0);
    if (d.bone_matrices != nullptr)
        for (int i = 0; i < 96; ++i) w.f32(d.bone_matrices[i]);

    const auto& s = d.stencil;
    w.u8(s.enabled);
    for (uint32_t v : {s.function, s.reference, s.mask, s.fail, s.depth_fail, s.depth_pass}) w.u32(v);
    for (uint32_t v : {d.color_mask, d.alpha_mask, d.texture_map_mode, d.texture_map_source, d.shade_light_s,
                       d.shade_light_t})
        w.u32(v);

    // From here to the slope is the level block of 100 bytes: 16 for count, mode, bias and slope,
    // and 12 for each of seven levels. read_draw() recognises the block by that size.
    w.u32(t.level_count);
    for (const auto& level : t.levels) {
        w.u32(level.address);
        w.u32(level.buffer_width);
        w.u16(level.width);
        w.u16(level.height);
    }
    w.u32(t.level_mode);
    // The bias is signed; it travels as its bit pattern and read_draw() casts it back.
    w.u32(static_cast<uint32_t>(t.level_bias));
    w.f32(t.lod_slope);

    // The last two blocks are 31 bytes (a test of 13, dithering of 17, the clip flag) and 5 bytes
    // (a colour word and the doubling flag). Their sizes are the thresholds in read_draw(), so a
    // field added inside either one would break older recordings.
    write_test(w, d.color_test);
    w.u8(d.dither.enabled);
    for (uint32_t row : d.dither.rows) w.u32(row);
    w.u8(d.clip_enabled);
    w.u32(t.env_color);
    w.u8(t.color_doubling);
}

void write_transfer(std::vector<uint8_t>& out, const BlockTransfer& t) {
    ByteWriter w(out);
    for (uint32_t v : {t.source_address, t.source_stride, t.source_x, t.source_y, t.dest_address, t.dest_stride,
                       t.dest_x, t.dest_y, t.width, t.height, t.bytes_per_pixel})
        w.u32(v);
}

bool read_transfer(PayloadReader& r, BlockTransfer& t) {
    // Checked once for all eleven words, so no read below can fail. Here `t` is left untouched,
    // but after a failed range check it already holds the refused values.
    if (r.remaining() < 44) return false;
    for (uint32_t* v : {&t.source_address, &t.source_stride, &t.source_x, &t.source_y, &t.dest_address,
                        &t.dest_stride, &t.dest_x, &t.dest_y, &t.width, &t.height, &t.bytes_per_pixel})
        *v = r.u32();
    // Only what the GE's registers can hold: a file's 0 x 4294967295 transfer would copy nothing
    // for billions of rows.
    const auto within = [](uint32_t v, uint32_t low, uint32_t high) { return v >= low && v <= high; };
    // Strides fit 16 bits, the start coordinates go up to 1023 and the sizes run from 1 to 1024.
    // An empty transfer is refused too, although write_transfer() writes what it is given.
    return within(t.source_stride, 0, 0xFFFF) && within(t.dest_stride, 0, 0xFFFF) && within(t.source_x, 0, 0x3FF) &&
           within(t.source_y, 0, 0x3FF) && within(t.dest_x, 0, 0x3FF) && within(t.dest_y, 0, 0x3FF) &&
           within(t.width, 1, 1024) && within(t.height, 1, 1024) && (t.bytes_per_pixel == 2 || t.bytes_per_pixel == 4);
}

// `out` may be only partly filled when this fails, so the caller must test the reader's failed
// flag before using the draw. Bytes left after the last known field are ignored.
void read_draw(PayloadReader& r, RecordedDraw& out) {
    DrawCall& d = out.draw;
    d.primitive = r.u8();

    // Arrays are sized only once their bytes are known to be in the payload.
    const uint32_t vertex_count = r.u32();
    // The product is 64-bit: a count of 0x20000000 times 40 would be 0 in 32 bits and pass. The
    // failed flag is tested too, because a count that could not be read comes back as 0.
    if (r.failed() || uint64_t{vertex_count} * 40 > r.remaining()) {
        r.fail();
        return;
    }
    d.vertices.resize(vertex_count);
    for (Vertex& v : d.vertices) {
        // The fields are read one by one in the order of the Vertex memory that write_draw()
        // copies: nine floats, then the colour word.
        for (float* f : {&v.x, &v.y, &v.z, &v.w, &v.nx, &v.ny, &v.nz, &v.u, &v.v}) *f = r.f32();
        v.color = r.u32();
    }
    const uint32_t index_count = r.u32();
    if (r.failed() || uint64_t{index_count} * 2 > r.remaining()) {
        r.fail();
        return;
    }
    d.indices.resize(index_count);
    for (uint16_t& i : d.indices) i = r.u16();
    d.through = r.boolean();

    auto& t = d.texture;
    t.enabled = r.boolean();
    t.address = r.u32();
    t.buffer_width = r.u32();
    t.width = r.u16();
    t.height = r.u16();
    t.format = r.u8();
    t.swizzled = r.boolean();
    for (uint32_t* v : {&t.clut_address, &t.clut_format, &t.clut_shift, &t.clut_mask, &t.clut_offset, &t.clut_word,
                        &t.clut_loaded_bytes, &t.clut_max_bytes, &t.function})
        *v = r.u32();
    t.use_alpha = r.boolean();
    for (uint32_t* v : {&t.min_filter, &t.mag_filter, &t.clamp_s, &t.clamp_t}) *v = r.u32();
    for (float* v : {&t.scale_u, &t.scale_v, &t.offset_u, &t.offset_v}) *v = r.f32();

    for (uint32_t* v : {&d.target_address, &d.target_stride, &d.target_format, &d.depth_address, &d.depth_stride})
        *v = r.u32();
    d.blend.enabled = r.boolean();
    for (uint32_t* v : {&d.blend.source, &d.blend.destination, &d.blend.equation, &d.blend.fixed_a, &d.blend.fixed_b})
        *v = r.u32();
    d.depth.test_enabled = r.boolean();
    d.depth.write_enabled = r.boolean();
    d.depth.function = r.u32();
    d.depth.min_z = r.u16();
    d.depth.max_z = r.u16();
    read_test(r, d.alpha_test);
    auto& vp = d.viewport;
    for (float* v : {&vp.scale_x, &vp.scale_y, &vp.scale_z, &vp.center_x, &vp.center_y, &vp.center_z}) *v = r.f32();
    for (uint32_t* v : {&vp.scissor_x1, &vp.scissor_y1, &vp.scissor_x2, &vp.scissor_y2}) *v = r.u32();
    vp.offset_x = r.f32();
    vp.offset_y = r.f32();
    d.cull_enabled = r.boolean();
    d.cull_clockwise = r.u8();
    d.clear_mode = r.boolean();
    for (uint32_t* v : {&d.clear_flags, &d.vertex_type, &d.vertex_address, &d.index_address, &d.vertex_count,
                        &d.material_color})
        *v = r.u32();
    d.lighting_enabled = r.boolean();
    d.vertex_has_color = r.boolean();

    auto& l = d.lighting;
    for (uint32_t* v : {&l.material_update, &l.emissive, &l.diffuse, &l.specular}) *v = r.u32();
    l.specular_power = r.f32();
    for (uint32_t* v : {&l.ambient_color, &l.ambient_alpha, &l.light_mode}) *v = r.u32();
    l.reverse_normals = r.boolean();
    for (LightState& light : l.lights) {
        light.enabled = r.boolean();
        light.kind = r.u32();
        light.type = r.u32();
        for (float& v : light.position) v = r.f32();
        for (float& v : light.direction) v = r.f32();
        for (float& v : light.attenuation) v = r.f32();
        light.spot_exponent = r.f32();
        light.spot_cutoff = r.f32();
        light.ambient = r.u32();
        light.diffuse = r.u32();
        light.specular = r.u32();
    }
    d.fog.enabled = r.boolean();
    d.fog.end = r.f32();
    d.fog.scale = r.f32();
    d.fog.color = r.u32();
    d.lighting_generation = r.u64();
    d.material_generation = r.u64();
    read_matrix(r, d.world);
    read_matrix(r, d.view);
    read_matrix(r, d.projection);
    read_matrix(r, d.texture_matrix);

    d.raw_vertex_count = r.u32();
    d.raw_vertex_stride = r.u32();
    // The stated size must equal count x stride in 64 bits. A count and stride of 65537 each would
    // wrap to 131073 in 32 bits and could match a small buffer; the full product cannot.
    const uint32_t raw_bytes = r.u32();
    if (raw_bytes != 0) {
        // Backends read raw vertices as count x stride bytes: nothing else is accepted.
        if (uint64_t{d.raw_vertex_count} * d.raw_vertex_stride != raw_bytes) {
            r.fail();
            return;
        }
        const uint8_t* p = r.bytes(raw_bytes);
        if (p == nullptr) return;
        out.raw_vertices.assign(p, p + raw_bytes);
        // The pointer is set after the copy, as assign() may move the vector's storage.
        d.raw_vertices = out.raw_vertices.data();
    }
    if (r.u8() != 0) {
        // Checked as a whole, so the bone pointer is never set over a half-read array.
        if (r.remaining() < 96 * 4) {
            r.fail();
            return;
        }
        for (float& v : out.bones) v = r.f32();
        d.bone_matrices = out.bones.data();
    }

    auto& s = d.stencil;
    s.enabled = r.boolean();
    for (uint32_t* v : {&s.function, &s.reference, &s.mask, &s.fail, &s.depth_fail, &s.depth_pass}) *v = r.u32();
    for (uint32_t* v : {&d.color_mask, &d.alpha_mask, &d.texture_map_mode, &d.texture_map_source, &d.shade_light_s,
                        &d.shade_light_t})
        *v = r.u32();
    // Everything up to here is in each recording, so a short read is an error. The blocks after it
    // are optional and are told apart by the bytes left.
    if (r.failed()) return;

    // Older recordings end before the level block or before the colour test.
    t.level_count = 1;
    for (auto& level : t.levels) level = {};
    t.level_mode = 0;
    t.level_bias = 0;
    t.lod_slope = 0.0f;
    if (r.remaining() >= 100) {
        t.level_count = r.u32();
        for (auto& level : t.levels) {
            level.address = r.u32();
            level.buffer_width = r.u32();
            level.width = r.u16();
            level.height = r.u16();
        }
        t.level_mode = r.u32();
        t.level_bias = static_cast<int32_t>(r.u32());
        t.lod_slope = r.f32();
    }
    d.color_test = {0, 0, 0, 0xFFFFFF};
    d.dither = {};
    d.clip_enabled = 0;
    t.env_color = 0;
    t.color_doubling = 0;
    // Needs the full 31 bytes of colour test, dithering and clip flag; with fewer, the defaults
    // above stay.
    if (r.remaining() > 30) {
        read_test(r, d.color_test);
        d.dither.enabled = r.boolean();
        for (uint32_t& row : d.dither.rows) row = r.u32();
        d.clip_enabled = r.boolean();
        // Older recordings end before the texture environment colour and colour doubling.
        if (r.remaining() >= 5) {
            t.env_color = r.u32();
            t.color_doubling = r.boolean();
        }
    }

    // Recordings without the level block pass with their default count of 1.
    if (t.level_count == 0 || t.level_count > 8) {
        r.fail();
        return;
    }
    // An index must name a vertex the draw holds: decoded ones, or raw ones when it has only those.
    const uint64_t vertices = !d.vertices.empty() || d.raw_vertices == nullptr ? d.vertices.size()
                                                                               : uint64_t{d.raw_vertex_count};
    // With 4 vertices the indices 0 to 3 pass and 4 fails. A draw with indices but neither kind of
    // vertex fails on its first index.
    for (uint16_t i : d.indices)
        if (i >= vertices) {
            r.fail();
            return;
        }
}

}  // namespace skelda::gerec
