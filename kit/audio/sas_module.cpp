/*
 * Exposes the synthesiser to the guest as the functions of sceSasCore. Each handler takes its
 * arguments from the guest registers, finds the core by the handle in a0, calls it and ends the
 * guest call with a result through done. Settings stay in the core between calls, while sas_output
 * does the rendering: it fills a shared scratch buffer and then copies or mixes it into guest
 * memory. Tracing keeps its own process-wide record of the last values, so that repeated calls
 * with the same values stay quiet.
 */
#include "kit/audio/sas_module.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kit/audio/sas_core.h"
#include "kit/hle/hle_helpers.h"
#include "kit/hle/hle_registrar.h"
#include "kit/kernel/kernel.h"
#include "kit/settings/env.h"
#include "runtime/error.h"
#include "runtime/runtime.h"

namespace halvard {

namespace audio {

namespace {

// The switch is looked up once and kept, so changing the environment later has no effect on these
// traces.
bool trace_sas() {
    static const bool on = env_set("TRACE_SAS");
    return on;
}

// Last traced values, shared by every handle rather than kept per core. Two cores that use the
// same voice with different sends will therefore print on each change between them.
struct TraceState {
    std::array<std::pair<int32_t, int32_t>, kSasVoices> sends{};
    uint32_t end_flags = 0;
    // The transparent comparison lets find take the plain C string without building a std::string.
    std::map<std::string, std::pair<int32_t, int32_t>, std::less<>> reverb;
};

TraceState& trace_state() {
    static TraceState state;
    return state;
}

// Prints a setting the first time its name is seen and after that only when either number differs,
// so a game that sends the same reverb volume every frame gets one line.
void trace_reverb(const char* name, int32_t first, int32_t second) {
    if (!trace_sas())
        return;
    auto& seen = trace_state().reverb;
    const auto found = seen.find(name);
    if (found != seen.end() && found->second == std::make_pair(first, second))
        return;
    seen[name] = {first, second};
    std::cerr << "[sas] " << name << ' ' << first << ' ' << second << '\n';
}

// One buffer reused by all cores to avoid an allocation per grain. Its contents last only until
// the next sas_output call.
std::vector<int16_t>& render_scratch() {
    static std::vector<int16_t> scratch;
    return scratch;
}

}  // namespace

void sas_output(corvane::GuestMemory& memory, uint32_t handle, uint32_t address, bool mix, uint32_t left_volume,
                uint32_t right_volume) {
    SasCore& core = sas_core(handle);
    const size_t frames = core.grain;
    std::vector<int16_t>& scratch = render_scratch();
    // Two samples per frame: a grain of 256 needs 512 samples here and 1024 bytes in the guest
    // buffer.
    scratch.resize(2 * frames);
    // The voices advance by one grain whatever the buffer.
    core.render(memory, scratch.data(), frames);
    // The size is widened before the caller's grain is used, and the pointer is asked for only
    // after rendering, so a bad address loses the sound but not the voices' timing.
    uint8_t* out = memory.raw_pointer(address, 4 * uint64_t(frames));
    if (!out) {
        log_once("sas-output", "[sas] output buffer is not a single mapped range; dropping the grain");
        return;
    }
    if (!mix) {
        // Writes each sample low byte first, which gives the guest's byte order on any host and
        // needs no alignment of the address.
        for (size_t k = 0; k < 2 * frames; ++k) {
            out[2 * k] = uint8_t(uint16_t(scratch[k]));
            out[2 * k + 1] = uint8_t(uint16_t(scratch[k]) >> 8);
        }
        return;
    }
    // 0x1000 is unity, matching the shift by 12 below. The cap is applied to unsigned values, so a
    // negative guest volume such as 0xFFFFFFFF ends up as 0x1000.
    const int32_t volumes[2] = {int32_t(std::min<uint32_t>(left_volume, 0x1000)),
                                int32_t(std::min<uint32_t>(right_volume, 0x1000))};
    for (size_t k = 0; k < 2 * frames; ++k) {
        const int32_t guest = int16_t(uint16_t(out[2 * k] | (out[2 * k + 1] << 8)));
        // Even samples are left and odd ones right. With volume 0x800 a rendered 10000 adds 5000;
        // on top of a guest sample of 30000 that makes 35000, which is held to 32767.
        const int32_t sum = std::clamp(guest + ((volumes[k & 1] * scratch[k]) >> 12), -32768, 32767);
        out[2 * k] = uint8_t(uint16_t(sum));
        out[2 * k + 1] = uint8_t(uint16_t(sum) >> 8);
    }
}

}  // namespace audio

namespace {

namespace reg = corvane::reg;
using audio::sas_core;
using audio::trace_sas;
constexpr const char* kModule = "sceSasCore";
using Context = corvane::AllegrexContext;
using Runtime = corvane::Runtime;

uint32_t arg(const Context& c, int r) { return c.gpr[r]; }
// Same register bits read as signed, for volumes, rates and levels that may be negative.
int32_t sarg(const Context& c, int r) { return int32_t(c.gpr[r]); }
audio::SasCore& core_of(const Context& c) { return sas_core(c.gpr[reg::a0]); }
void done(Context& c, uint32_t value) { kernel().finish(c, value); }

// Needs the whole table, 32 voices of 4 bytes, to be mapped. Otherwise nothing is stored, and the
// call still returns 0.
void get_all_envelope_heights(Runtime& runtime, Context& c) {
    audio::SasCore& core = core_of(c);
    const uint32_t address = arg(c, reg::a1);
    if (runtime.memory.contains(address, 128))
        for (uint32_t i = 0; i < audio::kSasVoices; ++i)
            runtime.memory.store32(address + 4 * i, core.envelope_height(i));
    done(c, 0);
}

void get_pause_flag(Runtime&, Context& c) { done(c, core_of(c).pause_flags()); }

}  // namespace

// The handlers capture nothing, so one binding serves every handle. Arguments run from a0 to a3
// and go on in t0 to t2. Setters whose core method returns no status finish with 0.
void register_sas(HleRegistrar& registrar) {
    registrar.add(kModule, "__sceSasInit", [](Runtime&, Context& c) {
        core_of(c).init(arg(c, reg::a1), arg(c, reg::a2), arg(c, reg::a3));
        done(c, 0);
    });
    registrar.add(kModule, "__sceSasSetVoice", [](Runtime&, Context& c) {
        if (trace_sas())
            std::cerr << "[sas] voice " << arg(c, reg::a1) << " vag=" << corvane::hex32(arg(c, reg::a2))
                      << " size=" << arg(c, reg::a3) << " loop=" << arg(c, reg::t0) << '\n';
        core_of(c).set_voice(arg(c, reg::a1), arg(c, reg::a2), arg(c, reg::a3), arg(c, reg::t0) != 0);
        done(c, 0);
    });
    registrar.try_add(kModule, "__sceSasSetVoicePCM", [](Runtime&, Context& c) {
        core_of(c).set_voice_pcm(arg(c, reg::a1), arg(c, reg::a2), arg(c, reg::a3), sarg(c, reg::t0));
        done(c, 0);
    });
    registrar.try_add(kModule, "__sceSasSetNoise", [](Runtime&, Context& c) {
        core_of(c).set_noise(arg(c, reg::a1), arg(c, reg::a2));
        // This switch is asked for on every call and prints to standard output, unlike the
        // TRACE_SAS lines.
        if (env_set("TRACE_AUDIO"))
            std::cout << "[sas] noise voice " << arg(c, reg::a1) << " clock " << arg(c, reg::a2) << std::endl;
        done(c, 0);
    });
    registrar.add(kModule, "__sceSasSetPitch", [](Runtime&, Context& c) {
        core_of(c).set_pitch(arg(c, reg::a1), arg(c, reg::a2));
        done(c, 0);
    });
    registrar.add(kModule, "__sceSasSetVolume", [](Runtime&, Context& c) {
        const uint32_t voice = arg(c, reg::a1);
        const std::pair<int32_t, int32_t> sends{sarg(c, reg::t0), sarg(c, reg::t1)};
        // The voice number indexes the trace array, so it is checked here; set_volume below
        // receives it unchecked. Remembered sends start at 0, so a first setting of 0 0 prints
        // nothing.
        if (trace_sas() && voice < audio::kSasVoices) {
            auto& last = audio::trace_state().sends[voice];
            if (last != sends)
                std::cerr << "[sas] voice " << voice << " effect sends " << sends.first << ' ' << sends.second << '\n';
            last = sends;
        }
        core_of(c).set_volume(voice, sarg(c, reg::a2), sarg(c, reg::a3), sends.first, sends.second);
        done(c, 0);
    });
    registrar.add(kModule, "__sceSasSetSimpleADSR", [](Runtime&, Context& c) {
        core_of(c).set_simple_adsr(arg(c, reg::a1), arg(c, reg::a2), arg(c, reg::a3));
        done(c, 0);
    });
    registrar.add(kModule, "__sceSasSetKeyOn", [](Runtime&, Context& c) {
        if (trace_sas())
            std::cerr << "[sas] key on " << arg(c, reg::a1) << '\n';
        core_of(c).key_on(arg(c, reg::a1));
        done(c, 0);
    });
    registrar.add(kModule, "__sceSasSetKeyOff", [](Runtime&, Context& c) {
        if (trace_sas())
            std::cerr << "[sas] key off " << arg(c, reg::a1) << '\n';
        core_of(c).key_off(arg(c, reg::a1));
        done(c, 0);
    });
    registrar.try_add(kModule, "__sceSasSetPause", [](Runtime&, Context& c) {
        core_of(c).set_pause(arg(c, reg::a1), arg(c, reg::a2) != 0);
        done(c, 0);
    });
    // a2 is a bit mask that picks which of the four values count, in the order attack, decay,
    // sustain, release from a3 to t2. The core's error code goes straight back to the guest.
    registrar.try_add(kModule, "__sceSasSetADSR", [](Runtime&, Context& c) {
        done(c, core_of(c).set_adsr_rates(arg(c, reg::a1), arg(c, reg::a2),
                                          {sarg(c, reg::a3), sarg(c, reg::t0), sarg(c, reg::t1), sarg(c, reg::t2)}));
    });
    registrar.try_add(kModule, "__sceSasSetADSRmode", [](Runtime&, Context& c) {
        done(c, core_of(c).set_adsr_curves(arg(c, reg::a1), arg(c, reg::a2),
                                           {arg(c, reg::a3), arg(c, reg::t0), arg(c, reg::t1), arg(c, reg::t2)}));
    });
    registrar.try_add(kModule, "__sceSasSetSL", [](Runtime&, Context& c) {
        done(c, core_of(c).set_sustain_level(arg(c, reg::a1), sarg(c, reg::a2)));
    });
    registrar.try_add(kModule, "__sceSasGetAllEnvelopeHeights", get_all_envelope_heights);
    registrar.try_add(kModule, "__sceSasGetGrain", [](Runtime&, Context& c) { done(c, core_of(c).grain); });
    registrar.try_add(kModule, "__sceSasSetGrain", [](Runtime&, Context& c) {
        done(c, core_of(c).set_grain(arg(c, reg::a1)));
    });
    registrar.try_add(kModule, "__sceSasSetOutputmode", [](Runtime&, Context& c) {
        done(c, core_of(c).set_output_mode(arg(c, reg::a1)));
    });
    registrar.try_add(kModule, "__sceSasGetPauseFlag", get_pause_flag);
    registrar.try_add(kModule, "__sceSasGetEnvelopeHeight", [](Runtime&, Context& c) {
        done(c, core_of(c).envelope_height(arg(c, reg::a1)));
    });
    // The table binds these two a second time; the later bodies are the ones in force.
    registrar.try_add(kModule, "__sceSasGetAllEnvelopeHeights", get_all_envelope_heights);
    registrar.try_add(kModule, "__sceSasGetPauseFlag", get_pause_flag);
    registrar.add(kModule, "__sceSasRevType", [](Runtime&, Context& c) {
        audio::trace_reverb("RevType", sarg(c, reg::a1), 0);
        core_of(c).reverb.set_type(sarg(c, reg::a1));
        done(c, 0);
    });
    // The reverb remembers both values whatever its type, so they also apply when type 7 or 8 is
    // chosen later.
    registrar.add(kModule, "__sceSasRevParam", [](Runtime&, Context& c) {
        audio::trace_reverb("RevParam", sarg(c, reg::a1), sarg(c, reg::a2));
        core_of(c).reverb.set_param(sarg(c, reg::a1), sarg(c, reg::a2));
        done(c, 0);
    });
    registrar.add(kModule, "__sceSasRevEVOL", [](Runtime&, Context& c) {
        audio::trace_reverb("RevEVOL", sarg(c, reg::a1), sarg(c, reg::a2));
        core_of(c).set_reverb_volume(sarg(c, reg::a1), sarg(c, reg::a2));
        done(c, 0);
    });
    registrar.add(kModule, "__sceSasRevVON", [](Runtime&, Context& c) {
        audio::trace_reverb("RevVON", sarg(c, reg::a1), sarg(c, reg::a2));
        core_of(c).set_reverb_switches(arg(c, reg::a1) != 0, arg(c, reg::a2) != 0);
        done(c, 0);
    });
    registrar.add(kModule, "__sceSasGetOutputmode", [](Runtime&, Context& c) { done(c, core_of(c).output_mode); });
    registrar.add(kModule, "__sceSasGetEndFlag", [](Runtime&, Context& c) {
        // Read once, so the value traced and the value returned are the same.
        const uint32_t flags = core_of(c).end_flag();
        if (trace_sas()) {
            uint32_t& last = audio::trace_state().end_flags;
            if (flags != last)
                std::cerr << "[sas] end flags " << corvane::hex32(flags) << '\n';
            last = flags;
        }
        done(c, flags);
    });
    registrar.add(kModule, "__sceSasCore", [](Runtime& runtime, Context& c) {
        audio::sas_output(runtime.memory, arg(c, reg::a0), arg(c, reg::a1), false, 0, 0);
        done(c, 0);
    });
    // Returns 0 even when the buffer could not be mapped and the grain was dropped.
    registrar.try_add(kModule, "__sceSasCoreWithMix", [](Runtime& runtime, Context& c) {
        audio::sas_output(runtime.memory, arg(c, reg::a0), arg(c, reg::a1), true, arg(c, reg::a2), arg(c, reg::a3));
        done(c, 0);
    });
}

}  // namespace halvard
