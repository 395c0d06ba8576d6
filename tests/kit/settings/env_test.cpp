/*
 * Checks that a setting's short name is turned into an environment variable by putting SKELDA_
 * before it, with its case kept, and that lookups read the live environment. The tests set and
 * unset real variables of this process, so each one is removed again at the end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "kit/settings/env.h"

namespace {

TEST(Env, FullNameIsTheProfileKeyAndTheNameAsSpelled) {
    EXPECT_EQ(halvard::env_name("TRACE_IO"), "SKELDA_TRACE_IO");
    EXPECT_EQ(halvard::env_name("Mixed_case"), "SKELDA_Mixed_case");
}

TEST(Env, PresenceCountsWhateverTheValue) {
    // An empty text and "0" count as set too: being there decides, not the value.
    struct Case {
        const char* value;
    } cases[] = {{""}, {"0"}, {"yes"}};
    for (const auto& c : cases) {
        ::setenv("SKELDA_ENV_TEST_SWITCH", c.value, 1);
        const char* value = halvard::env("ENV_TEST_SWITCH");
        ASSERT_NE(value, nullptr) << c.value;
        EXPECT_EQ(std::string(value), c.value);
        EXPECT_TRUE(halvard::env_set("ENV_TEST_SWITCH")) << c.value;
        // The environment's own text, not a copy.
        EXPECT_EQ(value, std::getenv("SKELDA_ENV_TEST_SWITCH"));
    }
    ::unsetenv("SKELDA_ENV_TEST_SWITCH");
    EXPECT_EQ(halvard::env("ENV_TEST_SWITCH"), nullptr);
    EXPECT_FALSE(halvard::env_set("ENV_TEST_SWITCH"));
    // Without the prefix the variable is another one.
    ::setenv("ENV_TEST_SWITCH", "1", 1);
    EXPECT_FALSE(halvard::env_set("ENV_TEST_SWITCH"));
    ::unsetenv("ENV_TEST_SWITCH");
}

}  // namespace
