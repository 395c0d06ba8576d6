/*
 * Checks how shells are registered by name and created, and how the environment chooses a shell
 * and a window size. A registration stores a name, a description and a factory, and make_shell
 * looks the name up and calls the factory. Choosing a shell does not check the name, so an unknown
 * one shows up only when make_shell returns null. The registry is shared by the whole process, so
 * the tests that fill it empty it before and after.
 */
#include <gtest/gtest.h>

#include <memory>

#include "host_test_support.h"
#include "kit/host/headless_shell.h"
#include "kit/host/shell_registry.h"

namespace {

using namespace halvard::host;
using host_test::NamedShell;
using host_test::ScopedEnv;

class ShellRegistry : public testing::Test {
protected:
    void SetUp() override { halvard::Registry<Shell>::clear_for_tests(); }
    void TearDown() override { halvard::Registry<Shell>::clear_for_tests(); }
};

TEST_F(ShellRegistry, KeepsTheExplicitOrderAndReplacesInPlace) {
    register_headless_shell();
    register_shell("metal", [] { return std::make_unique<NamedShell>("metal"); }, "first metal");
    // Constructing this object is what registers the shell, the same way as a call to
    // register_shell, and its description reads back as empty.
    ShellRegistration vulkan("vulkan", nullptr, [] { return std::make_unique<NamedShell>("vulkan"); });
    EXPECT_EQ(shell_names(), (std::vector<std::string>{"headless", "metal", "vulkan"}));
    EXPECT_EQ(shell_description("headless"), "no window and no GPU; the pad from the input script");
    EXPECT_EQ(shell_description("vulkan"), "");

    // A name registered again takes the new factory and description but keeps its place in the
    // list.
    register_shell("metal", [] { return std::make_unique<NamedShell>("second"); }, "second metal");
    EXPECT_EQ(shell_names(), (std::vector<std::string>{"headless", "metal", "vulkan"}));
    EXPECT_EQ(shell_description("metal"), "second metal");
    std::unique_ptr<Shell> metal = make_shell("metal");
    ASSERT_TRUE(metal);
    EXPECT_STREQ(metal->name(), "second");
    EXPECT_FALSE(metal->available());  // the factory only constructs
}

TEST_F(ShellRegistry, MakesOnlyExactNamesWithAFactory) {
    register_headless_shell();
    register_shell("vulkan", [] { return std::make_unique<NamedShell>("vulkan"); }, "");
    // An entry without a factory can be registered; make_shell then returns null instead of
    // calling it.
    register_shell("empty", nullptr, "no factory");
    EXPECT_TRUE(make_shell("vulkan"));
    // Names are compared exactly: case, a trailing blank and a missing letter each make a
    // different name.
    for (const char* name : {"Vulkan", "vulkan ", "vulka", "", "empty", "none"}) {
        EXPECT_FALSE(make_shell(name)) << name;
    }
    // An unknown name gives the same empty text as a shell without a description, so this cannot
    // tell whether a shell exists.
    EXPECT_EQ(shell_description("none"), "");
    std::unique_ptr<Shell> headless = make_shell("headless");
    ASSERT_TRUE(headless);
    EXPECT_STREQ(headless->name(), "headless");
}

// "3d" stays as it is because its first character is no letter, and the empty name has no first
// character to raise.
TEST(Shell, DisplayNameRaisesAnAsciiFirstLetterOnly) {
    EXPECT_EQ(NamedShell("vulkan").display_name(), "Vulkan");
    EXPECT_EQ(NamedShell("3d").display_name(), "3d");
    EXPECT_EQ(NamedShell("Metal").display_name(), "Metal");
    EXPECT_EQ(NamedShell("").display_name(), "");
    EXPECT_EQ(make_headless_shell()->display_name(), "Headless");
    NamedShell base("x");
    EXPECT_TRUE(base.supports_frame_rate());
    EXPECT_TRUE(base.supports_perf_overlay());
    EXPECT_TRUE(base.supports_aspect(halvard::settings::Aspect::fill));
    EXPECT_TRUE(base.supports_touch_controls());
}

TEST(ShellSwitches, SelectedShellDefaultsToVulkan) {
    ScopedEnv env;
    struct Case {
        std::optional<std::string> value;
        // An unset and an empty variable both mean the default, while any other text is passed on
        // as it is, known shell or not.
        const char* shell;
    } cases[] = {{std::nullopt, "vulkan"}, {"", "vulkan"}, {"headless", "headless"}, {"nonsense", "nonsense"}};
    for (const auto& c : cases) {
        env.set("SKELDA_SHELL", c.value);
        EXPECT_EQ(selected_shell(), c.shell) << c.value.value_or("<unset>");
    }
}

// Both sizes must lie between 1 and 16384 and the whole text must be used up. White space before a
// number is skipped, but anything after the second number, even a blank, makes the text invalid.
TEST(ShellSwitches, WindowSizeTakesExactlyTwoNumbersInRange) {
    struct Case {
        const char* text;
        bool ok;
        int width;
        int height;
    } cases[] = {
        {"1280x720", true, 1280, 720},
        {"16384x16384", true, 16384, 16384},
        {"1x1", true, 1, 1},
        {" 640x 480", true, 640, 480},  // scanf's %d skips white space
        {"+640x480", true, 640, 480},
        {"1280x720p", false, 0, 0},
        {"1280x720 ", false, 0, 0},
        {"1280", false, 0, 0},
        {"0x720", false, 0, 0},
        {"16385x100", false, 0, 0},
        {"x720", false, 0, 0},
        {"1280X720", false, 0, 0},
        {"-5x10", false, 0, 0},
        {"--5x10", false, 0, 0},
        {"99999999999x1", false, 0, 0},
        {"", false, 0, 0},
        {nullptr, false, 0, 0},
    };
    for (const auto& c : cases) {
        // Neither start value is a possible size, so finding them again proves that a failed parse
        // leaves both outputs untouched.
        int width = -7;
        int height = -9;
        EXPECT_EQ(parse_window_size(c.text, width, height), c.ok) << (c.text ? c.text : "<unset>");
        EXPECT_EQ(width, c.ok ? c.width : -7) << (c.text ? c.text : "<unset>");
        EXPECT_EQ(height, c.ok ? c.height : -9) << (c.text ? c.text : "<unset>");
    }
    ScopedEnv env;
    env.set("SKELDA_WINDOW_SIZE", "800x600");
    int width = 0;
    int height = 0;
    EXPECT_TRUE(window_size_switch(width, height));
    EXPECT_EQ(width, 800);
    EXPECT_EQ(height, 600);
    // Without the variable the result is false, which tells the caller that no size was requested.
    env.set("SKELDA_WINDOW_SIZE", std::nullopt);
    EXPECT_FALSE(window_size_switch(width, height));
}

}  // namespace
