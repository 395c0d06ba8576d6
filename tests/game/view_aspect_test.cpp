// The view aspect override over a runtime whose projection set-up is a translated
// function: taken from the corpus registration, replaced, widened, and the scaled float
// kept in step with the picture's shape.

#include <gtest/gtest.h>

#include <bit>

#include "game/view_aspect.h"
#include "runtime/corpus_runtime.h"
#include "runtime/runtime.h"

namespace game_test {
namespace {

constexpr uint32_t kProjection = 0x08A31148;
float seen_aspect = 0;
int body_calls = 0;

void translated_projection(corvane::CorpusRuntime&, corvane::AllegrexContext& ctx) {
    seen_aspect = ctx.fpr[13];
    ++body_calls;
}

// What a translated corpus does at registration: hands each function to the host API.
void corpus_registration(corvane::CorpusRuntime& runtime) {
    runtime.api->register_function(runtime, 0x08A30000, translated_projection, "FUN_08a30000");
    runtime.api->register_function(runtime, kProjection, translated_projection, "FUN_08a31148");
}

TEST(ViewAspect, TheProjectionIsWidenedAndTheScaledFloatFollowsTheShape) {
    corvane::Runtime runtime(0x2000000);
    runtime.register_function(kProjection, translated_projection, "FUN_08a31148");
    runtime.memory.store32(0x08B1FB18, std::bit_cast<uint32_t>(3.0f));
    halvard::aspect::set_corpus_registration(corpus_registration);
    const float a0 = 480.0f / 272.0f;

    testing::internal::CaptureStdout();
    halvard::aspect::view_aspect_frame(runtime, a0);  // the PSP's shape: nothing is tried
    halvard::aspect::view_aspect_frame(runtime, 2.0f);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "[aspect] FUN_08a31148 overridden: the 3D view takes the picture's shape\n");
    EXPECT_EQ(std::bit_cast<float>(runtime.memory.load32(0x08B1FB14)), 6.0f);

    corvane::AllegrexContext& ctx = runtime.cpu();
    auto call = [&](uint32_t ra, float aspect) {
        ctx.gpr[corvane::reg::ra] = ra;
        ctx.fpr[13] = aspect;
        runtime.lookup_function(kProjection)(runtime, ctx);
        return seen_aspect;
    };
    EXPECT_EQ(call(0x08800000, a0), 2.0f);        // widened to the picture's shape
    EXPECT_EQ(call(0x088402C0, a0), a0);          // the race camera: counted, not widened
    EXPECT_EQ(call(0x08800000, 1.25f), 1.25f);    // an aspect of the game's own choosing stays
    EXPECT_EQ(body_calls, 3);

    // Back to the PSP's shape: the scaled float is set back once.
    halvard::aspect::view_aspect_frame(runtime, a0);
    EXPECT_EQ(std::bit_cast<float>(runtime.memory.load32(0x08B1FB14)), 3.0f * a0);
    runtime.memory.store32(0x08B1FB14, 0);
    halvard::aspect::view_aspect_frame(runtime, a0);
    EXPECT_EQ(runtime.memory.load32(0x08B1FB14), 0u);
    EXPECT_EQ(call(0x08800000, a0), a0);
    // A base that is no positive number leaves the scaled float alone.
    runtime.memory.store32(0x08B1FB18, std::bit_cast<uint32_t>(-1.0f));
    halvard::aspect::view_aspect_frame(runtime, 2.0f);
    EXPECT_EQ(runtime.memory.load32(0x08B1FB14), 0u);
}

}  // namespace
}  // namespace game_test
