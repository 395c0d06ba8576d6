/*
 * Records what the guest plays by wrapping sceAudio handlers. The reserve and setting wrappers
 * keep a channel's block size and format up to date, and the output wrappers pass each block with
 * its kernel time to capture(). There the time becomes a frame number, the block goes into the
 * channel's own WAV file, and its samples are added to a shared accumulator. write_mix_to() drains
 * that accumulator into the mix file as the clock advances. One mutex guards all this state, and
 * summary() flushes and closes everything at exit.
 */
#include "game/audio_capture.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "kit/hle/hle_registrar.h"
#include "kit/kernel/kernel.h"
#include "kit/settings/env.h"
#include "runtime/guest_memory.h"
#include "runtime/runtime.h"

namespace halvard {

namespace {

namespace reg = corvane::reg;

constexpr uint64_t kRate = 44100;
// Frames of zeros written per call, which bounds the static buffer in append_silence() however
// long the gap is.
constexpr uint64_t kSilenceChunk = 4096;
constexpr uint64_t kGapLimit = 88200;  // two seconds: a longer gap is a pause, not an underrun

void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Builds the header for 16-bit stereo at 44100 Hz, 4 bytes a frame: 44100 frames give a data size
// of 176400 and a RIFF size of 176436. The clamp is the largest data size to which 36 can be added
// without wrapping 32 bits.
void wav_header(uint8_t (&h)[44], uint64_t frames) {
    const uint32_t data = static_cast<uint32_t>(std::min<uint64_t>(frames * 4, 0xFFFFFFDBu));
    std::memcpy(h, "RIFF", 4);
    put32(h + 4, data + 36);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, 1);
    put16(h + 22, 2);
    put32(h + 24, 44100);
    put32(h + 28, 176400);
    put16(h + 32, 4);
    put16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    put32(h + 40, data);
}

// Rounds down to a whole frame: 16683 us gives 735. Every file is placed by this one conversion,
// so the channels and the mix share frame 0 at kernel time 0.
uint64_t frame_of(uint64_t t) { return t * kRate / 1000000; }

int16_t saturate(int32_t v) { return static_cast<int16_t>(std::clamp(v, -32768, 32767)); }

// The process's one capture. It is never destroyed: the summary runs from an exit handler,
// and other exit handlers and threads may still reach it then.
AudioCapture* capture_instance() {
    // The variable is read once, on the first call. Unset or empty gives null for the rest of the
    // process, so register_audio_capture() tests for null before it installs wrappers that
    // dereference the result.
    static AudioCapture* const instance = []() -> AudioCapture* {
        const char* path = env("AUDIO_WAV");
        if (path == nullptr || path[0] == '\0') return nullptr;
        auto* made = new AudioCapture(path);
        std::atexit([] { capture_instance()->summary(); });
        return made;
    }();
    return instance;
}

uint32_t arg(const corvane::AllegrexContext& ctx, int i) { return ctx.gpr[reg::a0 + i]; }

}  // namespace

WavFile::~WavFile() { close(); }

bool WavFile::open(const std::string& path) {
    // A new temporary beside the file, put in place at close; the header is valid throughout.
    // A device, FIFO, link or folder at the name is left as it is.
    frames_ = 0;
    uint8_t header[44];
    wav_header(header, 0);
    if (!file_.open(path)) return false;
    if (!file_.write(header, sizeof header)) fail();
    return file_.is_open();
}

void WavFile::append(const int16_t* samples, uint64_t frames) {
    if (!file_.is_open() || frames == 0) return;
    if (!file_.write(samples, frames * 4)) return fail();
    // Counted only after the whole write succeeded, so the header never claims frames that were
    // not written.
    frames_ += frames;
    patch();
}

void WavFile::append_silence(uint64_t frames) {
    static const int16_t zeros[kSilenceChunk * 2] = {};
    while (frames > 0 && file_.is_open()) {
        // Splits the gap by the buffer size: 10000 frames go out as 4096, 4096 and 1808. The
        // header is patched once, after the last piece.
        const uint64_t n = std::min(frames, kSilenceChunk);
        if (!file_.write(zeros, n * 4)) return fail();
        frames_ += n;
        frames -= n;
    }
    patch();
}

void WavFile::patch() {
    if (!file_.is_open()) return;
    uint8_t header[44];
    wav_header(header, frames_);
    if (!file_.write_at(0, header, sizeof header)) fail();
}

void WavFile::fail() {
    // Printed before abandon(), since the path and the reason are both read from file_.
    std::cout << "[skelda] " << env_name("AUDIO_WAV") << ": cannot write " << file_.path().string() << " ("
              << file_.why() << ")\n";
    file_.abandon();
}

void WavFile::close() {
    if (!file_.is_open()) return;
    patch();
    // patch() may itself have failed and abandoned the file, so the state is tested again before
    // the commit.
    if (file_.is_open() && !file_.commit())
        std::cout << "[skelda] " << env_name("AUDIO_WAV") << ": cannot write " << file_.path().string() << " ("
                  << file_.why() << ")\n";
}

AudioCapture::AudioCapture(std::string path) : path_(std::move(path)) {
    if (mix_.open(path_)) std::cout << "[skelda] audio capture: mix -> " << path_ << "\n";
    else std::cout << "[skelda] " << env_name("AUDIO_WAV") << ": cannot write " << path_ << " (" << mix_.why()
                   << ")\n";
}

AudioCapture::~AudioCapture() { summary(); }

// A sample count of 0 makes capture() skip the channel until a valid count arrives. The file, end
// position and underrun counters survive a new reservation, so the channel goes on along the same
// timeline.
void AudioCapture::reserve(uint32_t channel, uint32_t samples, uint32_t format) {
    std::lock_guard lock(mutex_);
    if (channel > 7) return;
    // A count above the PSP's largest is not kept: no scratch buffer is sized by it.
    channels_[channel].samples = samples <= kLargestBlock ? samples : 0;
    channels_[channel].format = format;
}

void AudioCapture::set_samples(uint32_t channel, uint32_t samples) {
    std::lock_guard lock(mutex_);
    if (channel <= 7) channels_[channel].samples = samples <= kLargestBlock ? samples : 0;
}

void AudioCapture::set_format(uint32_t channel, uint32_t format) {
    std::lock_guard lock(mutex_);
    if (channel <= 7) channels_[channel].format = format;
}

void AudioCapture::capture(const corvane::GuestMemory& memory, uint32_t k, uint32_t left, uint32_t right,
                           uint32_t buffer, uint64_t t) {
    std::lock_guard lock(mutex_);
    // The range test on k must come first, because it protects the index into channels_.
    if (k > 7 || !mix_.is_open() || buffer == 0 || channels_[k].samples == 0) return;
    Channel& ch = channels_[k];
    const uint32_t n = ch.samples;
    const bool mono = (ch.format & 0x10) != 0;
    // Opened at the channel's first block, so a channel that never plays leaves no file.
    if (!ch.file.is_open()) {
        const std::string name = path_ + ".ch" + std::to_string(k) + ".wav";
        if (!ch.file.open(name)) {
            std::cout << "[skelda] " << env_name("AUDIO_WAV") << ": cannot write " << name << " (" << ch.file.why()
                      << ")\n";
            return;
        }
        std::cout << "[skelda] audio capture: channel " << k << " (" << n << " frames, " << (mono ? "mono" : "stereo")
                  << ") from t=" << t << " -> " << name << "\n";
    }
    const uint64_t f = frame_of(t);
    // A block starts at the later of the current frame and the end of the previous block. With
    // 1024-frame blocks, one at t=0 ends at 1024; one at t=20000 (frame 882) queues behind it and
    // ends at 2048; one at t=50000 (frame 2205) comes 157 frames late, which is an underrun of 3
    // ms.
    uint64_t e = ch.end;
    if (e < f) {
        // An end of 0 means nothing has played yet, so the wait before the first block is no
        // underrun. Long pauses are not counted either, but line up through silence all the same.
        if (e != 0 && f - e < kGapLimit) {
            ++ch.underruns;
            ch.underrun_frames += f - e;
            std::cout << "[skelda] audio capture: channel " << k << " underrun of " << (f - e) << " frames ("
                      << (f - e) * 1000 / kRate << " ms) at t=" << t << "\n";
        }
        e = f;
    }
    if (ch.file.frames() < e) ch.file.append_silence(e - ch.file.frames());

    // 0x8000 is full volume, since the product is shifted right by 15; 0x4000 turns a sample of
    // 10000 into 5000. The clamp also keeps the product within 32 bits and the result within 16.
    const uint32_t l = std::min<uint32_t>(left, 0x8000);
    const uint32_t r = std::min<uint32_t>(right, 0x8000);
    // Zeroed first, so a buffer that raw_pointer() cannot resolve is recorded as silence and the
    // block still takes up its time.
    scratch_.assign(size_t{n} * 2, 0);
    const uint8_t* pcm = memory.raw_pointer(buffer, uint64_t{n} * (mono ? 2 : 4));
    if (pcm != nullptr) {
        auto sample = [&](size_t i) {
            int16_t v;
            std::memcpy(&v, pcm + i * 2, 2);
            return int32_t{v};
        };
        for (uint32_t i = 0; i < n; ++i) {
            const int32_t xl = mono ? sample(i) : sample(size_t{i} * 2);
            const int32_t xr = mono ? sample(i) : sample(size_t{i} * 2 + 1);
            scratch_[size_t{i} * 2] = static_cast<int16_t>(static_cast<int32_t>(l) * xl >> 15);
            scratch_[size_t{i} * 2 + 1] = static_cast<int16_t>(static_cast<int32_t>(r) * xr >> 15);
        }
    }
    ch.file.append(scratch_.data(), n);
    ch.end = e + n;

    // Frames before the mix position are written already (a channel that starts behind
    // another's clock): only the rest of the block joins the mix.
    if (e + n > mix_position_) {
        // Element 0 of the accumulator is the left sample of frame mix_position_. With that at
        // 1000, a 256-frame block starting at 900 skips 100 frames and adds the other 156 from
        // element 0; one starting at 1200 skips none and adds from element 400.
        const uint64_t skip = mix_position_ > e ? mix_position_ - e : 0;
        const uint64_t needed = (e + n - mix_position_) * 2;
        if (accumulator_.size() < needed) accumulator_.resize(needed, 0);
        const size_t at = static_cast<size_t>((e + skip - mix_position_) * 2);
        for (size_t i = static_cast<size_t>(skip * 2); i < size_t{n} * 2; ++i)
            accumulator_[at + i - static_cast<size_t>(skip * 2)] += scratch_[i];
    }
    // Only frames before the current one are final: another channel may still add a block that
    // starts at f, so later frames stay in the accumulator.
    write_mix_to(f);
}

// Advances the mix to `frame`, with mutex_ held by the caller. From position 1000 to 1500 with 300
// frames accumulated, it writes those 300 and then 200 of silence. The sums stay 32-bit until
// here, so clipping applies to the total of all channels, not to partial sums.
void AudioCapture::write_mix_to(uint64_t frame) {
    if (mix_position_ >= frame) return;
    const uint64_t c = std::min<uint64_t>(frame - mix_position_, accumulator_.size() / 2);
    std::vector<int16_t> out(static_cast<size_t>(c * 2));
    for (size_t i = 0; i < out.size(); ++i) out[i] = saturate(accumulator_[i]);
    mix_.append(out.data(), c);
    accumulator_.erase(accumulator_.begin(), accumulator_.begin() + static_cast<std::ptrdiff_t>(c * 2));
    if (frame - mix_position_ > c) mix_.append_silence(frame - mix_position_ - c);
    mix_position_ = frame;
}

void AudioCapture::summary() {
    std::lock_guard lock(mutex_);
    if (!mix_.is_open()) return;
    // Asks for exactly what the accumulator still holds, so the tail of the last blocks is written
    // and no silence is added.
    write_mix_to(mix_position_ + accumulator_.size() / 2);
    std::cout << "[skelda] audio capture: mix " << mix_.frames() * 1000 / kRate << " ms";
    for (uint32_t k = 0; k < 8; ++k)
        if (channels_[k].file.is_open())
            std::cout << "; channel " << k << " " << channels_[k].underruns << " underrun(s), "
                      << channels_[k].underrun_frames << " frames";
    std::cout << std::endl;
    mix_.close();
    for (Channel& ch : channels_) ch.file.close();
}

// Must run after the sceAudio functions are bound, because each wrapper encloses the handler found
// here. Without a capture the bindings stay untouched.
void register_audio_capture(HleRegistrar& registrar) {
    if (capture_instance() == nullptr) return;
    struct Wrapped {
        uint32_t nid;
        corvane::HleHandler (*wrap)(corvane::HleHandler);
    };
    static const Wrapped wrappers[] = {
        {0x5EC81C55,
         [](corvane::HleHandler body) -> corvane::HleHandler {
             return [body](corvane::Runtime& rt, corvane::AllegrexContext& ctx) {
                 // Copied before the body runs, since the body may change the registers. The
                 // channel number is taken from the result afterwards, and a value above 7, such
                 // as an error code, reserves nothing.
                 const uint32_t samples = arg(ctx, 1), format = arg(ctx, 2);
                 body(rt, ctx);
                 if (ctx.gpr[reg::v0] <= 7) capture_instance()->reserve(ctx.gpr[reg::v0], samples, format);
             };
         }},
        {0xCB2E439E,
         [](corvane::HleHandler body) -> corvane::HleHandler {
             return [body](corvane::Runtime& rt, corvane::AllegrexContext& ctx) {
                 const uint32_t channel = arg(ctx, 0), samples = arg(ctx, 1);
                 body(rt, ctx);
                 // The new size is kept only when the call reported success, so the recorder does
                 // not drift from the channel's real setting.
                 if (ctx.gpr[reg::v0] == 0) capture_instance()->set_samples(channel, samples);
             };
         }},
        {0x95FD0C2D,
         [](corvane::HleHandler body) -> corvane::HleHandler {
             return [body](corvane::Runtime& rt, corvane::AllegrexContext& ctx) {
                 const uint32_t channel = arg(ctx, 0), format = arg(ctx, 1);
                 body(rt, ctx);
                 if (ctx.gpr[reg::v0] == 0) capture_instance()->set_format(channel, format);
             };
         }},
        {0x13F592BC,
         [](corvane::HleHandler body) -> corvane::HleHandler {
             return [body](corvane::Runtime& rt, corvane::AllegrexContext& ctx) {
                 // Captured before the body, so the block is stamped with the time of the call
                 // even if the body advances the clock.
                 capture_instance()->capture(rt.memory, arg(ctx, 0), arg(ctx, 1), arg(ctx, 2), arg(ctx, 3),
                                             kernel().now_us);
                 body(rt, ctx);
             };
         }},
        {0xE2D56B2D,
         [](corvane::HleHandler body) -> corvane::HleHandler {
             return [body](corvane::Runtime& rt, corvane::AllegrexContext& ctx) {
                 capture_instance()->capture(rt.memory, arg(ctx, 0), arg(ctx, 1), arg(ctx, 2), arg(ctx, 3),
                                             kernel().now_us);
                 body(rt, ctx);
             };
         }},
        {0x136CAF51,
         [](corvane::HleHandler body) -> corvane::HleHandler {
             return [body](corvane::Runtime& rt, corvane::AllegrexContext& ctx) {
                 // This function takes a single volume, so argument 1 serves both sides and the
                 // buffer is argument 2.
                 capture_instance()->capture(rt.memory, arg(ctx, 0), arg(ctx, 1), arg(ctx, 1), arg(ctx, 2),
                                             kernel().now_us);
                 body(rt, ctx);
             };
         }},
    };
    for (const Wrapped& w : wrappers) {
        corvane::HleHandler body = registrar.bound_function("sceAudio", w.nid);
        if (!body) {
            char nid[16];
            std::snprintf(nid, sizeof nid, "%x", w.nid);
            std::cout << "[skelda] " << env_name("AUDIO_WAV") << ": nothing bound for sceAudio:0x" << nid << "\n";
            // A missing function is reported and skipped; the others are still wrapped.
            continue;
        }
        registrar.bind("sceAudio", w.nid, w.wrap(std::move(body)));
    }
}

}  // namespace halvard
