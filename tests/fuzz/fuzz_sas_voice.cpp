// deps: halvard_audio corvane
// The input drives one SAS core over guest memory holding the input's own bytes: VAG, PCM and
// noise sources at any address, size and loop, pitch, volumes, ADSR words, rates, curves and
// sustain levels, pause masks, grains and every reverb setter, with renders between. Guest
// data is read only through the memory object, heights stay in 0..0x7FFF and nothing
// overflows (UBSan).

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kit/audio/sas_core.h"
#include "runtime/guest_memory.h"

namespace {

// Guest RAM runs from here up to, but not including, 0x0A000000.
constexpr uint32_t kRam = 0x08000000;
constexpr uint32_t kRamSize = 0x2000000;
constexpr uint32_t kWindow = 4096;

// Built on the first call and kept for the whole process, so guest bytes written for one input are
// still there for the next unless they are cleared.
corvane::GuestMemory& memory() {
    static corvane::GuestMemory m(kRamSize);
    return m;
}

// Addresses near the guest data, at the ends of RAM and VRAM, or anything at all.
uint32_t address(FuzzedDataProvider& in) {
    // Drawn before the case is chosen, so it uses up input even when the case ignores it. The 64
    // extra bytes let an address fall just outside the window: 4160 from the end of RAM gives
    // 0x09FFEFC0, 64 bytes before the last window starts, and 0 gives 0x0A000000, the first
    // address past RAM.
    const uint32_t offset = in.ConsumeIntegralInRange<uint32_t>(0, kWindow + 64);
    switch (in.ConsumeIntegralInRange(0, 4)) {
    case 0: return kRam + offset;
    case 1: return kRam + kRamSize - offset;
    case 2: return 0x04200000 - offset;
    case 3: return 0;
    default: return in.ConsumeIntegral<uint32_t>();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    corvane::GuestMemory& m = memory();
    // The same guest bytes at the start and at the very end of RAM.
    const std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, kWindow));
    // Both windows are zeroed first because the memory outlives the call: after a longer input its
    // tail would stay behind a shorter one, and a failure could not be repeated from its own input
    // alone.
    std::memset(m.raw_pointer(kRam, kWindow), 0, kWindow);
    std::memset(m.raw_pointer(kRam + kRamSize - kWindow, kWindow), 0, kWindow);
    // An empty vector may give a null data(), and the second address would then be the end of RAM
    // itself, so both copies are skipped.
    if (!bytes.empty()) {
        std::memcpy(m.raw_pointer(kRam, bytes.size()), bytes.data(), bytes.size());
        // Placed so that the last byte is the last byte of RAM: 100 bytes start at 0x09FFFF9C, and
        // a source that reads on past them leaves RAM.
        std::memcpy(m.raw_pointer(kRam + kRamSize - bytes.size(), bytes.size()), bytes.data(), bytes.size());
    }

    static halvard::audio::SasCore core;
    // The core is static, so it is set back to a fresh value here; otherwise voices and reverb
    // settings would carry over between inputs.
    core = halvard::audio::SasCore{};
    std::vector<int16_t> out;
    int renders = 0;
    for (int step = 0; step < 96 && in.remaining_bytes() > 0; ++step) {
        const uint32_t voice = in.ConsumeIntegralInRange<uint32_t>(0, 33);
        // Both 20 and 21 fall to the default case, so a render is drawn twice as often as any
        // single setter.
        switch (in.ConsumeIntegralInRange(0, 21)) {
        case 0: core.init(in.ConsumeIntegral<uint32_t>() % 4096, in.ConsumeIntegral<uint32_t>(), in.ConsumeIntegral<uint32_t>()); break;
        // Sizes go up to 8191, almost twice the window, so a source can claim more than the bytes
        // placed for it.
        case 1: core.set_voice(voice, address(in), in.ConsumeIntegral<uint32_t>() % (2 * kWindow), in.ConsumeBool()); break;
        case 2: core.set_voice_pcm(voice, address(in), in.ConsumeIntegral<uint32_t>() % (2 * kWindow), in.ConsumeIntegral<int32_t>()); break;
        case 3: core.set_noise(voice, in.ConsumeIntegral<uint32_t>()); break;
        case 4: core.set_pitch(voice, in.ConsumeIntegral<uint32_t>()); break;
        case 5:
            core.set_volume(voice, in.ConsumeIntegral<int32_t>(), in.ConsumeIntegral<int32_t>(),
                            in.ConsumeIntegral<int32_t>(), in.ConsumeIntegral<int32_t>());
            break;
        case 6: core.set_simple_adsr(voice, in.ConsumeIntegral<uint32_t>(), in.ConsumeIntegral<uint32_t>()); break;
        case 7: {
            const uint32_t flags = in.ConsumeIntegral<uint32_t>();
            std::array<int32_t, 4> rates{};
            for (int32_t& r : rates)
                r = in.ConsumeIntegral<int32_t>();
            core.set_adsr_rates(voice, flags, rates);
            break;
        }
        case 8: {
            const uint32_t flags = in.ConsumeIntegral<uint32_t>();
            std::array<uint32_t, 4> curves{};
            // A small curve number with or without the top bit: 3 is passed as 3 or as 0x80000003.
            for (uint32_t& c : curves)
                c = in.ConsumeIntegralInRange<uint32_t>(0, 7) | (in.ConsumeBool() ? 0x80000000u : 0);
            core.set_adsr_curves(voice, flags, curves);
            break;
        }
        case 9: core.set_sustain_level(voice, in.ConsumeIntegral<int32_t>()); break;
        case 10: core.key_on(voice); break;
        case 11: core.key_off(voice); break;
        case 12: core.set_pause(in.ConsumeIntegral<uint32_t>(), in.ConsumeBool()); break;
        case 13: core.set_grain(in.ConsumeIntegral<uint32_t>() % 4096); break;
        case 14: core.set_output_mode(in.ConsumeIntegral<uint32_t>()); break;
        // The remainder keeps the sign of the drawn number, so types from -15 to 15 are tried: -17
        // gives -1.
        case 15: core.reverb.set_type(in.ConsumeIntegral<int32_t>() % 16); break;
        case 16: core.reverb.set_param(in.ConsumeIntegral<int32_t>(), in.ConsumeIntegral<int32_t>()); break;
        case 17: core.set_reverb_volume(in.ConsumeIntegral<int32_t>(), in.ConsumeIntegral<int32_t>()); break;
        case 18: core.set_reverb_switches(in.ConsumeBool(), in.ConsumeBool()); break;
        case 19: core.reverb.half_rate = in.ConsumeBool(); break;
        default:
            // Six renders at most inside the loop. Later draws do nothing, but this break only
            // leaves the switch, so the height check still follows.
            if (renders++ >= 6)
                break;
            // Sized anew from the core's own grain, two samples for each unit, since earlier steps
            // may have changed it.
            out.assign(2 * size_t(core.grain), 0);
            core.render(m, out.data(), core.grain);
            break;
        }
        // Checked after every step and not only after renders, so a setter that breaks the range
        // is caught at the step that did it.
        for (const halvard::audio::SasVoice& v : core.voices)
            if (v.height < 0 || v.height > 0x7FFF)
                std::abort();
    }
    // This render is outside the limit of six, so settings made after the last render, or without
    // any, are still heard once.
    out.assign(2 * size_t(core.grain), 0);
    core.render(m, out.data(), core.grain);
    for (uint32_t i = 0; i < halvard::audio::kSasVoices; ++i) {
        const halvard::audio::SasVoice& v = core.voices[i];
        if (v.height < 0 || v.height > 0x7FFF)
            std::abort();
        // The bound is 0x3FFF8000, the top height 0x7FFF scaled by 32768, which still fits in 32
        // bits. Voices with an explicit envelope are left out of this check.
        if (!v.explicit_envelope && core.envelope_height(i) > 0x7FFFu * 32768u)
            std::abort();
    }
    return 0;
}
