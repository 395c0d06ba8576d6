#pragma once
// The GE recording file (.gerec): a header, then records of a kind byte, a payload
// length and the payload, all little-endian with no padding. This file is the one
// place where the byte form of DrawCall and BlockTransfer is defined; the recording
// backend writes it and the replay reads it back.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kit/gpu/draw_call.h"

namespace skelda::gerec {

inline constexpr char kMagic[8] = {'H', 'V', 'G', 'E', 'R', 'E', 'C', '\0'};
inline constexpr uint32_t kFormatVersion = 1;
inline constexpr size_t kHeaderSize = 12;
inline constexpr size_t kRecordHeaderSize = 5;
// The largest recording the replay tool reads (it holds the whole file in memory).
inline constexpr uint64_t kLargestRecording = uint64_t{1} << 32;
// A Draw payload without vertices, indices, raw bytes or bone matrices.
inline constexpr size_t kEmptyDrawPayload = 1011;

enum class RecordKind : uint8_t {
    Begin = 1,
    Memory = 2,
    Words = 3,
    DisplayList = 4,
    Draw = 5,
    Transfer = 6,
    ReadBack = 7,
    WriteBackFrame = 8,
    WriteBackDepth = 9,
    Upload = 10,
    FrameEnd = 11,
    End = 12,
    // The inner backend's render size changed (a resolution setting, a window resize under
    // Auto): u32 width, u32 height, u8 placement. Readers that predate it skip the kind.
    Resolution = 13,
};

// Where a Resolution record's change happened: between the present of the frame its
// FrameEnd closed and that frame's capture (the record follows the FrameEnd at once), or
// at its own place among the records.
enum class ResolutionPlacement : uint8_t { before_capture = 0, in_place = 1 };

// The internal scale of a render size that is a whole multiple of 480x272 (1-8), else 0.
uint32_t scale_of_size(uint32_t width, uint32_t height);

// "Begin" … "Resolution" for kinds 1-13, "?" for any other.
std::string_view kind_name(uint8_t kind);

// Bytes of one texture level as the recorder copies them; 0 for formats it cannot size.
uint64_t texture_level_bytes(uint8_t format, uint32_t width, uint32_t height, uint32_t buffer_width);
// Bytes of a CLUT as the recorder copies it.
inline uint32_t clut_record_bytes(uint32_t clut_format) { return clut_format == 3 ? 2048u : 1024u; }

// The recorder's content value of a guest range: a 64-bit FNV-1a over its 8-byte words
// and then its last bytes, XOR the length. A range whose value did not change since it
// was last recorded is not recorded again.
uint64_t content_hash(const uint8_t* bytes, uint32_t length);

// Appends little-endian fields to a payload.
class ByteWriter {
public:
    explicit ByteWriter(std::vector<uint8_t>& out) : out_(out) {}
    void u8(uint8_t v) { out_.push_back(v); }
    void u16(uint16_t v);
    void u32(uint32_t v);
    void u64(uint64_t v);
    void f32(float v);
    void boolean(bool v) { u8(v ? 1 : 0); }
    void string(std::string_view text);
    void bytes(const uint8_t* data, size_t count);

private:
    std::vector<uint8_t>& out_;
};

// A cursor over one payload. A read past the end yields zero, sets `failed` and leaves
// the position where it was.
class PayloadReader {
public:
    PayloadReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t u8();
    uint16_t u16();
    uint32_t u32();
    uint64_t u64();
    float f32();
    bool boolean() { return u8() != 0; }
    std::string string();
    // Pointer to the next `count` bytes (taken), or null with `failed` set.
    const uint8_t* bytes(uint64_t count);
    size_t remaining() const { return size_ - position_; }
    size_t position() const { return position_; }
    bool failed() const { return failed_; }
    void fail() { failed_ = true; }

private:
    bool take(uint64_t count);
    const uint8_t* data_;
    size_t size_;
    size_t position_ = 0;
    bool failed_ = false;
};

// A draw read back from a recording, with its own copies of the raw vertex bytes and the
// bone matrices that the DrawCall's pointers point into (so it is neither copied nor moved).
struct RecordedDraw {
    RecordedDraw() = default;
    RecordedDraw(const RecordedDraw&) = delete;
    RecordedDraw& operator=(const RecordedDraw&) = delete;

    halvard::gpu::DrawCall draw;
    std::vector<uint8_t> raw_vertices;
    std::array<float, 96> bones{};
};

void write_draw(std::vector<uint8_t>& out, const halvard::gpu::DrawCall& draw);
void write_transfer(std::vector<uint8_t>& out, const halvard::gpu::BlockTransfer& transfer);

// Fills `out` (default-constructed) from a Draw payload. The reader's failed flag is
// set when the payload does not parse or breaks what every backend relies on: raw bytes
// that are not count x stride, an index at or past the vertices, a level count outside 1-8.
void read_draw(PayloadReader& reader, RecordedDraw& out);

// Eleven words in field order; false when fewer than 44 bytes are there.
bool read_transfer(PayloadReader& reader, halvard::gpu::BlockTransfer& out);

}  // namespace skelda::gerec
