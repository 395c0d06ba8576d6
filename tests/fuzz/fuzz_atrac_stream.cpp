// deps: halvard_audio halvard_hle
// The input drives a game's streaming calls on an ATRAC id over guest memory
// holding a generated track, with a decoder double: stream-data info, adds of
// any count, decodes, resets at any sample with any byte count, loop counts.
// After every call the stream copy lies inside the file, windows inside the
// game's buffer, the position inside the track, and the remaining frames at
// least -1. A guest-memory error for a game address ends the input.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "kit/audio/atrac_context.h"
#include "kit/audio/atrac_module.h"
#include "kit/audio/atrac_stream.h"
#include "kit/hle/hle_registrar.h"
#include "runtime/error.h"
#include "runtime/nid_registry.h"
#include "runtime/runtime.h"

namespace {

namespace reg = corvane::reg;
using halvard::audio::AtracCodec;

// Builds a small RIFF track from the first input bytes, puts it into guest memory and lets the
// remaining bytes choose streaming calls, with check() after each. World owns the runtime and the
// handlers by name, and its call() passes arguments and results through guest registers. Double
// takes the codec's place, so the track needs no real compressed audio. The three addresses keep
// the game's buffer, the complete track and the words the calls write apart. World outlives a
// single input, so the ATRAC state is reset and the game's buffer cleared before each track is
// opened.
constexpr uint32_t buffer_at = 0x08800000;
constexpr uint32_t source_at = 0x09000000;
constexpr uint32_t words_at = 0x09F00000;

class Double : public halvard::audio::AtracFrameDecoder {
public:
    bool open(AtracCodec c, uint32_t, uint32_t, std::span<const uint8_t>) override {
        codec = c;
        return true;
    }
    // Fills both channels with the frame's first byte and reports a full frame, except that a
    // first byte of 0xEE reports 0 samples. The frame must not be empty, and out needs room for
    // two values per sample.
    size_t decode(std::span<const uint8_t> frame, int16_t* out) override {
        const size_t n = halvard::audio::atrac_frame_samples(codec);
        std::fill(out, out + 2 * n, static_cast<int16_t>(frame[0]));
        return frame[0] == 0xEE ? 0 : n;
    }
    void reset() override {}

private:
    AtracCodec codec = AtracCodec::atrac3;
};

struct Input {
    const uint8_t* data;
    size_t size;
    // Reads little-endian, and bytes missing at the end of the input count as zero: 34 12 read
    // with take(4) gives 0x1234. The count must not exceed 4, or the shift would leave the 32-bit
    // value.
    uint32_t take(unsigned bytes) {
        uint32_t value = 0;
        for (unsigned i = 0; i < bytes && size > 0; ++i, ++data, --size)
            value |= uint32_t{*data} << (8 * i);
        return value;
    }
};

void put32(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 0; i < 4; ++i)
        v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// Writes the id, a little-endian length and the contents, without a pad byte. Only the data chunk
// can have an odd length here, and it comes last, so no later chunk is displaced.
void chunk(std::vector<uint8_t>& file, std::string_view id, const std::vector<uint8_t>& contents) {
    file.insert(file.end(), id.begin(), id.end());
    put32(file, static_cast<uint32_t>(contents.size()));
    file.insert(file.end(), contents.begin(), contents.end());
}

struct World {
    corvane::Runtime runtime{0x2000000};
    std::unique_ptr<halvard::HleRegistrar> registrar;
    World() {
        corvane::add_builtin_nid_table(runtime.nids());
        registrar = std::make_unique<halvard::HleRegistrar>(runtime);
        halvard::set_atrac_decoder_factory_for_tests([] { return std::make_unique<Double>(); });
        halvard::register_atrac(*registrar);
        // Runs last because it needs both the name table and the registered handlers: each
        // sceAtrac3plus entry is looked up by its nid and the result dereferenced.
        for (const corvane::NidEntry& entry : runtime.nids().all()) {
            if (entry.module == "sceAtrac3plus")
                handlers[entry.name] = *runtime.find_hle("sceAtrac3plus", entry.nid);
        }
    }
    uint32_t call(const char* name, std::initializer_list<uint32_t> args) {
        corvane::AllegrexContext& cpu = runtime.cpu();
        unsigned i = 0;
        for (uint32_t value : args) {
            // The fifth argument goes on in t0 rather than on the stack: for sceAtracDecodeData
            // that is words_at + 8.
            cpu.gpr[i < 4 ? reg::a0 + i : reg::t0 + (i - 4)] = value;
            ++i;
        }
        handlers.at(name)(runtime, cpu);
        return cpu.gpr[reg::v0];
    }
    std::map<std::string, corvane::HleHandler, std::less<>> handlers;
};

void check(const halvard::audio::AtracContext& c, World& world) {
    // Added in 64 bits, so a large base cannot wrap round and pass as a small end.
    if (uint64_t{c.stream_base} + c.stream_copy.size() > c.file_size)
        std::abort();
    if (c.stream_copy.size() > halvard::audio::atrac_stream_file_limit)
        std::abort();
    // One past end_sample is allowed, since end_sample is itself still a sample of the track.
    if (c.position < 0 || c.position > c.end_sample + 1)
        std::abort();
    const halvard::audio::StreamWindow w = halvard::audio::stream_window(c);
    if (w.bytes != 0 && (w.pointer < c.buffer_address || uint64_t{w.pointer} + w.bytes > uint64_t{c.buffer_address} + c.buffer_size))
        std::abort();
    world.call("sceAtracGetRemainFrame", {0, words_at});
    // Read as signed: 0xFFFFFFFF is -1 and passes, 0xFFFFFFFE is -2 and aborts.
    if (static_cast<int32_t>(world.runtime.memory.load32(words_at)) < -1)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World world;
    halvard::reset_atrac_for_tests();
    Input in{data, size};

    // The track: codec, frames, block align, fact total and loop from the input.
    const bool plus = in.take(1) & 1;
    // 1 to 64 frames of 1 to 768 bytes keep the audio within 49152 bytes, and a block align of at
    // least 1 keeps the division that fills it valid.
    const uint32_t frames = in.take(1) % 64 + 1;
    const uint32_t align = in.take(2) % 0x300 + 1;
    const uint32_t fact_total = in.take(3);
    // Three bytes reach far beyond 64 frames, so loops outside the track or with their end before
    // their start occur too.
    const uint32_t loop_start = in.take(3), loop_end = in.take(3);
    std::vector<uint8_t> fmt;
    put32(fmt, plus ? 0x0002FFFEu : 0x00010270u);  // tag, channels
    put32(fmt, 44100);
    put32(fmt, 0);
    put32(fmt, align);  // block align, bits 0
    std::vector<uint8_t> file = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
    chunk(file, "fmt ", fmt);
    std::vector<uint8_t> fact;
    put32(fact, fact_total);
    put32(fact, 0);
    chunk(file, "fact", fact);
    std::vector<uint8_t> smpl(60, 0);
    // In a smpl chunk the loop count is at byte 28 and the first loop record at 36, which puts
    // that loop's start at 44 and its end at 48.
    smpl[28] = 1;
    for (int i = 0; i < 4; ++i) {
        smpl[44 + i] = static_cast<uint8_t>(loop_start >> (8 * i));
        smpl[48 + i] = static_cast<uint8_t>(loop_end >> (8 * i));
    }
    chunk(file, "smpl", smpl);
    std::vector<uint8_t> audio(size_t{frames} * align);
    for (size_t i = 0; i < audio.size(); ++i)
        audio[i] = static_cast<uint8_t>(i / align);
    chunk(file, "data", audio);
    const uint32_t file_size = static_cast<uint32_t>(file.size());
    // The RIFF length leaves out the first 8 bytes and can only be filled in once all chunks are
    // in place.
    for (int i = 0; i < 4; ++i)
        file[4 + i] = static_cast<uint8_t>((file_size - 8) >> (8 * i));

    // Ranges from 1 byte to a little more than the file, so both buffers that must stream and
    // buffers that hold the whole track come up.
    const uint32_t buffer_size = in.take(2) % (file_size + 0x100) + 1;
    const uint32_t read_size = std::min(buffer_size, in.take(2) % (file_size + 0x100) + 1);
    corvane::GuestMemory& memory = world.runtime.memory;
    memory.copy_in(source_at, file);
    // Removes what an earlier input left in the buffer, so that a result does not depend on the
    // inputs run before it.
    memory.zero(buffer_at, buffer_size);
    memory.copy_in(buffer_at, std::span<const uint8_t>(file.data(), std::min(read_size, file_size)));

    try {
        // Zero is the id of the context checked below; an error code or another id ends the input
        // here.
        if (world.call("sceAtracSetHalfwayBufferAndGetID", {buffer_at, read_size, buffer_size}) != 0)
            return 0;
        const halvard::audio::AtracContext& c = *halvard::atrac_context(0);
        check(c, world);
        while (in.size > 0) {
            // Each round takes at least this one byte, so the loop ends.
            switch (in.take(1) % 6) {
            case 0: {  // read what the window asks for and add it, or any count
                world.call("sceAtracGetStreamDataInfo", {0, words_at, words_at + 4, words_at + 8});
                const uint32_t pointer = memory.load32(words_at), bytes = memory.load32(words_at + 4),
                               offset = memory.load32(words_at + 8);
                // Clamped twice so that the copy stays in the file: with a file of 1000 bytes,
                // offset 900 and 300 bytes asked for, n is 100; an offset at or past the end gives
                // 0.
                const uint32_t n = std::min(bytes, file_size - std::min(offset, file_size));
                memory.copy_in(pointer, std::span<const uint8_t>(file.data() + std::min(offset, file_size), n));
                const uint32_t extra = in.take(1);
                // Usually reports the bytes just copied; an extra byte of 0xFF reports any 32-bit
                // count instead, without further data behind it.
                world.call("sceAtracAddStreamData", {0, extra == 0xFF ? in.take(4) : n});
                break;
            }
            case 1:
                world.call("sceAtracDecodeData", {0, words_at + 0x100, words_at, words_at + 4, words_at + 8});
                break;
            case 2: {
                const uint32_t sample = in.take(4), bytes = in.take(4);
                if (world.call("sceAtracGetBufferInfoForResetting", {0, sample, words_at + 0x40}) == 0) {
                    const uint32_t pointer = memory.load32(words_at + 0x40), n = memory.load32(words_at + 0x44),
                                   t = memory.load32(words_at + 0x4C);
                    if (t < file_size)
                        memory.copy_in(pointer, std::span<const uint8_t>(file.data() + t, std::min(n, file_size - t)));
                }
                // Passes the input's own byte count, not the n just copied, and runs even when the
                // info call failed, so the reset also meets samples and counts that do not fit.
                world.call("sceAtracResetPlayPosition", {0, sample, bytes});
                break;
            }
            case 3:
                // One case in four sets -1, the others 0, 1 or 2; the second byte is taken only
                // for those.
                world.call("sceAtracSetLoopNum", {0, in.take(1) % 4 == 0 ? 0xFFFFFFFFu : in.take(1) % 3});
                break;
            case 4:
                world.call("sceAtracAddStreamData", {0, in.take(4)});
                break;
            default:
                world.call("sceAtracGetNextSample", {0, words_at});
                break;
            }
            check(c, world);
        }
    } catch (const corvane::Error&) {
        // A game address outside guest memory: the run would end here.
    }
    return 0;
}
