/*
 * Prepares a runtime with the audio functions bound and lets tests call them by name. The built-in
 * NID table links the two halves: setup adds it to the runtime, and a lookup searches it for the
 * number under which the handler is then found. An immediate call runs that handler on a fresh
 * register context and reads v0 back.
 */
#include "audio_fixture.h"

#include "kit/audio/audio_output.h"
#include "kit/audio/sas_core.h"
#include "kit/audio/sas_module.h"
#include "runtime/nid_registry.h"

namespace audio_test {

void AudioTest::SetUp() {
    KernelTest::SetUp();
    corvane::add_builtin_nid_table(runtime->nids());
    // Output channels live outside the runtime, so without this a test would inherit earlier
    // reservations.
    halvard::audio::audio_output_state() = halvard::audio::AudioOutputState{};
    halvard::audio::reset_sas_cores();
    halvard::HleRegistrar registrar(*runtime);
    halvard::register_audio(registrar);
    halvard::register_sas(registrar);
}

void AudioTest::TearDown() {
    halvard::audio::reset_sas_cores();
    KernelTest::TearDown();
}

corvane::HleHandler AudioTest::bound(const std::string& module, const std::string& name) {
    uint32_t nid = 0;
    for (const corvane::NidTableRow& row : corvane::builtin_nid_table())
        if (module == row.module && name == row.name)
            nid = row.nid;
    const corvane::HleHandler* handler = runtime->find_hle(module, nid);
    EXPECT_NE(handler, nullptr) << module << "::" << name;
    return handler ? *handler : corvane::HleHandler{};
}

uint32_t AudioTest::invoke(const std::string& module, const std::string& name, std::initializer_list<uint32_t> args) {
    Context context{};
    const unsigned registers[] = {reg::a0, reg::a1, reg::a2, reg::a3, reg::t0, reg::t1, reg::t2, reg::t3};
    size_t i = 0;
    for (uint32_t value : args)
        context.gpr[registers[i++]] = value;
    // A marker, so a handler that leaves v0 unwritten does not pass for answering 0.
    context.gpr[reg::v0] = 0xDEADBEEF;
    bound(module, name)(*runtime, context);
    return context.gpr[reg::v0];
}

}  // namespace audio_test
