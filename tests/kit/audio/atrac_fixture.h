#pragma once
// The ATRAC module over a fresh runtime per test, with a decoder double behind
// every context: frames made by marked_frame carry their number, and the
// double decodes frame k to samples whose left value is k and right value the
// sample's index in the frame, so every returned sample names where it came from.

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kit/audio/atrac_context.h"
#include "kit/audio/atrac_decoder.h"
#include "kit/audio/atrac_module.h"
#include "kit/hle/hle_registrar.h"
#include "kit/kernel/kernel.h"
#include "runtime/nid_registry.h"
#include "runtime/runtime.h"
#include "tests/support/riff_wave_writer.h"

namespace atrac_test {

namespace reg = corvane::reg;
using halvard::audio::AtracCodec;

constexpr uint32_t file_at = 0x08800000;    // the game's buffer
constexpr uint32_t out_at = 0x08A00000;     // PCM output
constexpr uint32_t words_at = 0x08B00000;   // output words
constexpr uint32_t source_at = 0x08C00000;  // the whole file, where a streaming game reads it from

// What the double saw: every open, every frame number decoded (-1 for a frame
// without a mark), and where the decoder was reset.
struct DoubleLog {
    std::vector<uint32_t> opened_align;
    std::vector<AtracCodec> opened_codec;
    std::vector<int> frames;
    std::vector<size_t> resets_before;  // frames.size() at each reset
};

// A frame the double recognises: "FR", the frame number (u16), then filler.
inline std::vector<uint8_t> marked_frame(uint32_t block_align, uint32_t number) {
    std::vector<uint8_t> frame(block_align, 0x55);
    frame[0] = 'F';
    frame[1] = 'R';
    frame[2] = static_cast<uint8_t>(number);
    frame[3] = static_cast<uint8_t>(number >> 8);
    return frame;
}

class DecoderDouble : public halvard::audio::AtracFrameDecoder {
public:
    explicit DecoderDouble(std::shared_ptr<DoubleLog> log) : log(std::move(log)) {}
    bool open(AtracCodec c, uint32_t channels, uint32_t align, std::span<const uint8_t>) override {
        codec = c;
        log->opened_align.push_back(align);
        log->opened_codec.push_back(c);
        return channels == 1 || channels == 2;
    }
    size_t decode(std::span<const uint8_t> frame, int16_t* out) override {
        if (frame.size() < 4 || frame[0] != 'F' || frame[1] != 'R') {
            log->frames.push_back(-1);
            return 0;
        }
        const int number = frame[2] | frame[3] << 8;
        log->frames.push_back(number);
        const size_t n = halvard::audio::atrac_frame_samples(codec);
        for (size_t i = 0; i < n; ++i) {
            out[2 * i] = static_cast<int16_t>(number);
            out[2 * i + 1] = static_cast<int16_t>(i);
        }
        return n;
    }
    void reset() override { log->resets_before.push_back(log->frames.size()); }

private:
    std::shared_ptr<DoubleLog> log;
    AtracCodec codec = AtracCodec::atrac3;
};

// An ATRAC3plus (tag 0xFFFE) or ATRAC3 track of marked frames.
struct TrackSpec {
    AtracCodec codec = AtracCodec::atrac3plus;
    uint16_t channels = 2;
    uint16_t block_align = 0x230;
    uint32_t frames = 10;
    std::optional<uint32_t> fact_total;
    uint32_t delay = 0;
    std::optional<std::pair<uint32_t, uint32_t>> loop;
};

inline std::vector<uint8_t> marked_track(const TrackSpec& spec) {
    test_support::RiffWaveWriter w;
    if (spec.codec == AtracCodec::atrac3plus)
        w.fmt(0xFFFE, spec.channels, spec.block_align, std::vector<uint8_t>(34, 0));
    else
        w.atrac3_fmt(spec.channels, spec.block_align);
    if (spec.fact_total)
        w.fact(*spec.fact_total, spec.delay);
    if (spec.loop)
        w.smpl(spec.loop->first, spec.loop->second);
    std::vector<uint8_t> data;
    for (uint32_t k = 0; k < spec.frames; ++k) {
        const std::vector<uint8_t> frame = marked_frame(spec.block_align, k);
        data.insert(data.end(), frame.begin(), frame.end());
    }
    w.data(std::move(data));
    return w.bytes();
}

// The data chunk's file offset in a file made by marked_track (the contents of "data").
inline uint32_t data_offset_of(const std::vector<uint8_t>& file) {
    for (size_t at = 12; at + 8 <= file.size();) {
        const uint32_t size = file[at + 4] | file[at + 5] << 8 | file[at + 6] << 16 | uint32_t{file[at + 7]} << 24;
        if (std::string(file.begin() + static_cast<ptrdiff_t>(at), file.begin() + static_cast<ptrdiff_t>(at) + 4) == "data")
            return static_cast<uint32_t>(at + 8);
        at += 8 + size + (size & 1);
    }
    return 0;
}

struct audio_window {
    uint32_t pointer, bytes, offset;
};

class AtracTest : public testing::Test {
protected:
    void SetUp() override {
        halvard::reset_kernel_for_tests();
        halvard::reset_atrac_for_tests();
        log = std::make_shared<DoubleLog>();
        halvard::set_atrac_decoder_factory_for_tests([log = log] { return std::make_unique<DecoderDouble>(log); });
        runtime = std::make_unique<corvane::Runtime>(0x2000000);
        corvane::add_builtin_nid_table(runtime->nids());
        registrar = std::make_unique<halvard::HleRegistrar>(*runtime);
        halvard::register_atrac(*registrar);
    }
    void TearDown() override {
        halvard::set_atrac_decoder_factory_for_tests({});
        halvard::reset_atrac_for_tests();
        halvard::reset_kernel_for_tests();
    }

    corvane::GuestMemory& memory() { return runtime->memory; }

    // sceAtrac3plus::name with arguments in a0-a3 then t0; answers v0.
    uint32_t atrac(const std::string& name, std::initializer_list<uint32_t> args = {}) {
        uint32_t nid = 0;
        for (const corvane::NidEntry& entry : runtime->nids().all()) {
            if (entry.module == "sceAtrac3plus" && entry.name == name)
                nid = entry.nid;
        }
        const corvane::HleHandler* handler = runtime->find_hle("sceAtrac3plus", nid);
        EXPECT_NE(handler, nullptr) << name << " is not bound";
        if (handler == nullptr)
            return 0xDEADBEEF;
        corvane::AllegrexContext& cpu = runtime->cpu();
        for (unsigned r = reg::a0; r <= reg::t3; ++r)
            cpu.gpr[r] = 0;
        unsigned i = 0;
        for (uint32_t value : args) {
            cpu.gpr[i < 4 ? reg::a0 + i : reg::t0 + (i - 4)] = value;
            ++i;
        }
        cpu.gpr[reg::v0] = 0xDEADBEEF;
        const corvane::HleHandler copy = *handler;
        copy(*runtime, cpu);
        return cpu.gpr[reg::v0];
    }
    uint32_t word(uint32_t index) { return memory().load32(words_at + 4 * index); }
    uint32_t word_at(uint32_t address) { return memory().load32(address); }

    void put(uint32_t address, std::span<const uint8_t> bytes) { memory().copy_in(address, bytes); }

    // The file at the buffer, set whole; answers the id.
    uint32_t set_whole(const std::vector<uint8_t>& file) {
        put(file_at, file);
        return atrac("sceAtracSetDataAndGetID", {file_at, static_cast<uint32_t>(file.size())});
    }

    struct Decoded {
        uint32_t result = 0;
        uint32_t count = 0;
        uint32_t end = 0;
        int32_t remain = 0;
        std::vector<int16_t> pcm;  // interleaved stereo
    };
    Decoded decode(uint32_t id) {
        memory().store32(words_at, 0xEEEEEEEE);
        memory().store32(words_at + 4, 0xEEEEEEEE);
        memory().store32(words_at + 8, 0xEEEEEEEE);
        Decoded d;
        d.result = atrac("sceAtracDecodeData", {id, out_at, words_at, words_at + 4, words_at + 8});
        d.count = word(0);
        d.end = word(1);
        d.remain = static_cast<int32_t>(word(2));
        if (d.result == 0 && d.count <= 2048) {
            d.pcm.resize(2 * size_t{d.count});
            memory().copy_out(out_at, std::span<uint8_t>(reinterpret_cast<uint8_t*>(d.pcm.data()), d.pcm.size() * 2));
        }
        return d;
    }

    halvard::audio::AtracContext& context(uint32_t id) { return *halvard::atrac_context(id); }

    std::shared_ptr<DoubleLog> log;
    std::unique_ptr<corvane::Runtime> runtime;
    std::unique_ptr<halvard::HleRegistrar> registrar;
};

}  // namespace atrac_test
