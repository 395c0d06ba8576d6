// What the audio modules bind: the 13 sceAudio and 29 sceSasCore registrations, and the four
// output functions that the game layer's audio capture rebinds by name.

#include <gtest/gtest.h>

#include "audio_fixture.h"
#include "kit/audio/audio_output.h"
#include "kit/audio/sas_module.h"
#include "runtime/nid_registry.h"

namespace audio_test {
namespace {

TEST_F(AudioTest, TheModulesBindEveryFunctionOfTheirTables) {
    corvane::Runtime fresh(0x2000000);
    corvane::add_builtin_nid_table(fresh.nids());
    halvard::HleRegistrar registrar(fresh);
    halvard::register_audio(registrar);
    EXPECT_EQ(registrar.bound_count(), 13u);
    halvard::register_sas(registrar);
    // 29 registrations, two of which bind a function a second time.
    EXPECT_EQ(registrar.bound_count(), 13u + 27u);
    for (const char* name : {"sceAudioOutputPannedBlocking", "sceAudioOutputPanned", "sceAudioOutputBlocking",
                             "sceAudioOutput2OutputBlocking"})
        EXPECT_TRUE(registrar.bound("sceAudio", corvane::nid_of_name(name))) << name;
}

}  // namespace
}  // namespace audio_test
