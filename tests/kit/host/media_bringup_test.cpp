// The media bring-up over stand-in shells and backends registered under the real names: which
// shell and backend end up installed, and the exact messages of every fall-back.

#include <gtest/gtest.h>

#include <map>

#include "host_test_support.h"
#include "kit/gpu/backend_registry.h"
#include "kit/gpu/present_pacing.h"
#include "kit/gpu/registry.h"
#include "kit/host/shell_registry.h"
#include "kit/kernel/kernel.h"
#include "media_test_support.h"

namespace media_test {
namespace {

using halvard::gpu::GeBackend;
using halvard::host::Shell;

// What a case registers: shells by name with their behaviour, backends likewise.
struct Registered {
    // Order matters: the messages for an unknown name list the choices as "null metal vulkan" and
    // "headless metal vulkan", the order in which usual() gives them.
    std::vector<ShellSetup> shells;
    std::vector<std::pair<std::string, BackendSetup>> backends;
};

// By default the shell starts up and has no window. The error text reaches the bring-up only when
// ok is false.
ShellSetup shell(const std::string& name, bool window = false, bool ok = true, std::string error = {}) {
    ShellSetup setup;
    setup.name = name;
    setup.window = window;
    setup.initialize_ok = ok;
    setup.initialize_error = std::move(error);
    return setup;
}

BackendSetup backend(bool needs_renderer, bool ok = true, std::string error = {}) {
    BackendSetup setup;
    setup.needs_renderer = needs_renderer;
    setup.initialize_ok = ok;
    setup.initialize_error = std::move(error);
    return setup;
}

// The usual set: headless, metal (windowed), vulkan (windowed), and the null, metal and
// vulkan backends.
Registered usual() {
    return {{shell("headless"), shell("metal", true), shell("vulkan", true)},
            {{"null", backend(false)}, {"metal", backend(false)}, {"vulkan", backend(true)}}};
}

// One row of the table: what is set and registered before the bring-up, then what it must leave
// behind. Both streams are compared as whole texts, so an additional message fails a case just as
// a missing one does.
struct BringUpCase {
    const char* name;
    std::map<std::string, std::string> env;
    Registered registered;
    std::string out;
    std::string err;
    std::string installed_shell;  // "" for none
    bool backend_installed;
};

// googletest finds this by argument-dependent lookup and prints the name in reports instead of the
// object's raw bytes.
void PrintTo(const BringUpCase& c, std::ostream* out) { *out << c.name; }

class BringUpFixture : public ::testing::Test {
protected:
    // The registries, the kernel and the media state belong to the process, so each test starts by
    // emptying them. Clearing the variables keeps settings of the surrounding environment from
    // choosing another shell or backend.
    void SetUp() override {
        halvard::Registry<Shell>::clear_for_tests();
        halvard::Registry<GeBackend>::clear_for_tests();
        halvard::reset_kernel_for_tests();
        halvard::reset_media_for_tests();
        for (const char* name : {"SKELDA_GE_BACKEND", "SKELDA_SHELL", "SKELDA_NO_RENDER", "SKELDA_WINDOW_TITLE"})
            env.set(name, std::nullopt);
    }
    void TearDown() override {
        halvard::reset_media_for_tests();
        halvard::reset_kernel_for_tests();
        halvard::Registry<Shell>::clear_for_tests();
        halvard::Registry<GeBackend>::clear_for_tests();
    }

    void register_all(const Registered& registered) {
        for (const ShellSetup& setup : registered.shells) {
            halvard::host::register_shell(
                setup.name, [setup] { return std::make_unique<StandInShell>(setup, nullptr); },
                "the " + setup.name + " stand-in");
        }
        for (const auto& [name, setup] : registered.backends) {
            // A lambda can't capture a structured binding before C++20, so the setup is copied
            // into a plain variable first.
            BackendSetup copy = setup;
            halvard::gpu::register_backend(
                name, [copy] { return std::make_unique<StandInBackend>(copy, nullptr); }, "the " + name + " stand-in");
        }
    }

    // Runs the bring-up and answers (stdout, stderr).
    std::pair<std::string, std::string> bring_up() {
        // Both captures start before the call and both are ended after it, since googletest allows
        // one running capture per stream. The streams stay apart, so the tests can tell reports on
        // stdout from complaints on stderr, though not how the two interleaved.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        halvard::ensure_shell_and_backend();
        std::string out = testing::internal::GetCapturedStdout();
        return {out, testing::internal::GetCapturedStderr()};
    }

    // A member, so the settings made in SetUp and in the test body last until the fixture is
    // destroyed.
    host_test::ScopedEnv env;
};

class MediaBringUp : public BringUpFixture, public ::testing::WithParamInterface<BringUpCase> {};

// The environment and the registrations have to be in place first, as the bring-up consults both
// while it runs and does its work a single time.
TEST_P(MediaBringUp, InstallsAndReports) {
    const BringUpCase& c = GetParam();
    for (const auto& [name, value] : c.env) env.set(name, value);
    register_all(c.registered);

    const auto [out, err] = bring_up();
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err, c.err);
    // A null shell is turned into an empty string, so "nothing installed" and a wrong shell go
    // through the same comparison and show by name.
    const Shell* installed = halvard::media_state().shell.get();
    EXPECT_EQ(installed ? std::string(installed->name()) : std::string(), c.installed_shell);
    EXPECT_EQ(halvard::media_state().backend != nullptr, c.backend_installed);
}

// With no variables set, both the shell and the backend default to vulkan. A backend that needs
// the renderer is refused together with its shell when there is none, while other backends go on
// with headless: the "no display" failure ends with nothing for vulkan but with headless for
// metal. SKELDA_NO_RENDER counts by being set, so "0" disables too, and with the null backend it
// overrides SKELDA_SHELL=vulkan. A missing vulkan shell is reported on stdout, an unknown name on
// stderr. A backend that fails to initialize leaves its shell installed.
INSTANTIATE_TEST_SUITE_P(
    Table, MediaBringUp,
    ::testing::Values(
        BringUpCase{"UnknownBackendFallsBackToVulkan",
                    {{"SKELDA_GE_BACKEND", "foo"}},
                    usual(),
                    // This build's Vulkan shell stand-in has no renderer, so the Vulkan backend is refused.
                    "Renderer: the vulkan GE backend draws with the Vulkan shell's renderer, and the vulkan shell "
                    "has none; nothing is drawn\n",
                    "[render] SKELDA_GE_BACKEND=foo: there is no such GE backend (there are: null metal vulkan); "
                    "drawing with vulkan\n",
                    "",
                    false},
        BringUpCase{"NoRenderWithVulkanDisablesTheRenderer",
                    {{"SKELDA_NO_RENDER", "0"}},
                    usual(),
                    "Renderer: disabled by SKELDA_NO_RENDER\n",
                    "",
                    "",
                    false},
        BringUpCase{"NoRenderWithTheNullBackendRunsHeadless",
                    {{"SKELDA_NO_RENDER", "1"}, {"SKELDA_GE_BACKEND", "null"}, {"SKELDA_SHELL", "vulkan"}},
                    usual(),
                    "[shell] headless (the headless stand-in)\n"
                    "[render] GE backend null (the null stand-in), without a window\n",
                    "",
                    "headless",
                    true},
        BringUpCase{"AFailingShellWithABackendThatNeedsTheRendererInstallsNothing",
                    {},
                    {{shell("headless"), shell("vulkan", true, false, "no display")}, {{"vulkan", backend(true)}}},
                    "",
                    "Renderer: unavailable (no display); running headless\n",
                    "",
                    false},
        BringUpCase{"AFailingShellWithAnotherBackendFallsToHeadless",
                    {{"SKELDA_GE_BACKEND", "metal"}},
                    {{shell("headless"), shell("vulkan", true, false, "no display")}, {{"metal", backend(false)}}},
                    "[shell] headless (the headless stand-in)\n"
                    "[render] GE backend metal (the metal stand-in), without a window\n",
                    "Renderer: unavailable (no display); running headless\n",
                    "headless",
                    true},
        BringUpCase{"TheMetalBackendBehindTheHeadlessShellIsNotRefused",
                    {{"SKELDA_GE_BACKEND", "metal"}, {"SKELDA_SHELL", "headless"}},
                    usual(),
                    "[shell] headless (the headless stand-in)\n"
                    "[render] GE backend metal (the metal stand-in), without a window\n",
                    "",
                    "headless",
                    true},
        BringUpCase{"AWindowedShellIsNamedWithItsDescription",
                    {{"SKELDA_GE_BACKEND", "metal"}, {"SKELDA_SHELL", "metal"}},
                    usual(),
                    "[shell] metal (the metal stand-in)\n"
                    "[render] GE backend metal (the metal stand-in), in the window\n",
                    "",
                    "metal",
                    true},
        BringUpCase{"AnUnknownShellFallsBackToVulkan",
                    {{"SKELDA_GE_BACKEND", "null"}, {"SKELDA_SHELL", "bogus"}},
                    usual(),
                    "[render] GE backend null (the null stand-in), in the window\n",
                    "[shell] SKELDA_SHELL=bogus: there is no such shell (there are: headless metal vulkan); using "
                    "vulkan\n",
                    "vulkan",
                    true},
        BringUpCase{"NoVulkanShellBuiltFallsBackToHeadless",
                    {{"SKELDA_GE_BACKEND", "null"}},
                    {{shell("headless")}, {{"null", backend(false)}}},
                    "Renderer: not built\n"
                    "[shell] headless (the headless stand-in)\n"
                    "[render] GE backend null (the null stand-in), without a window\n",
                    "",
                    "headless",
                    true},
        BringUpCase{"NoVulkanBackendBuilt",
                    {},
                    {{shell("headless")}, {{"null", backend(false)}}},
                    "Renderer: not built\n",
                    "",
                    "",
                    false},
        BringUpCase{"AnUnknownBackendWithoutVulkanBuilt",
                    {{"SKELDA_GE_BACKEND", "foo"}},
                    {{shell("headless")}, {{"null", backend(false)}}},
                    "Renderer: not built\n",
                    "[render] SKELDA_GE_BACKEND=foo: there is no such GE backend (there are: null); drawing with "
                    "vulkan\n",
                    "",
                    false},
        BringUpCase{"ABackendThatCannotRunLeavesTheShell",
                    {{"SKELDA_GE_BACKEND", "metal"}, {"SKELDA_SHELL", "headless"}},
                    {{shell("headless")}, {{"metal", backend(false, false, "no device")}}},
                    "[shell] headless (the headless stand-in)\n",
                    "[render] GE backend metal cannot run (no device); nothing is drawn\n",
                    "headless",
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

using MediaBringUpOnce = BringUpFixture;

// The same shell is brought up with and without a window, so the window is the one difference that
// can explain the pacing and the hooks.
TEST_F(MediaBringUpOnce, AWindowedShellPacesAndHooksTheKernelAndHeadlessDoesNot) {
    for (bool window : {true, false}) {
        SCOPED_TRACE(window);
        // SetUp runs once per test and not per round, so the second round has to clear the state
        // itself; otherwise the finished bring-up of the first would stand.
        halvard::Registry<Shell>::clear_for_tests();
        halvard::Registry<GeBackend>::clear_for_tests();
        halvard::reset_kernel_for_tests();
        halvard::reset_media_for_tests();
        env.set("SKELDA_GE_BACKEND", "null").set("SKELDA_SHELL", "s");
        register_all({{shell("s", window)}, {{"null", backend(false)}}});
        bring_up();

        const halvard::Kernel& k = halvard::kernel();
        // The headless round must leave the value present and false. An empty optional would mean
        // that the bring-up made no decision at all, and dereferencing it below would be
        // undefined.
        ASSERT_TRUE(k.paced.has_value());
        EXPECT_EQ(*k.paced, window);
        EXPECT_EQ(static_cast<bool>(k.pace_hook), window);
        EXPECT_EQ(static_cast<bool>(k.schedule_hook), window);
        EXPECT_EQ(halvard::active_shell(), halvard::media_state().shell.get());
        EXPECT_EQ(halvard::active_backend(), halvard::media_state().backend.get());
    }
}

// Shows that the bring-up links present pacing to the kernel's period. The source is emptied
// before it, so the values read afterwards can't come from one that an earlier test installed.
TEST_F(MediaBringUpOnce, PresentPacingFollowsTheKernelsVblankPeriod) {
    halvard::gpu::pacing::set_vblank_period_source({});
    // With one vblank per game frame, the frame time equals the period itself and can be compared
    // directly.
    halvard::gpu::pacing::set_game_frame_vblanks(1);
    env.set("SKELDA_GE_BACKEND", "null").set("SKELDA_SHELL", "s");
    register_all({{shell("s", true)}, {{"null", backend(false)}}});
    bring_up();
    EXPECT_EQ(halvard::gpu::pacing::game_frame_us(), 16683);
    // Changed after the bring-up and seen at once by the next call, so the period is looked up
    // each time and not copied during the bring-up.
    halvard::kernel().vblank_period_us = 20000;
    EXPECT_EQ(halvard::gpu::pacing::game_frame_us(), 20000);
    // The rate is 1000980 divided by the frame time, about 50.05 here. At 16683 the division comes
    // out at exactly 60, since 16683 * 60 = 1000980, which is why the later check can compare
    // without tolerance.
    EXPECT_DOUBLE_EQ(halvard::gpu::pacing::game_rate(), 1000980.0 / 20000.0);
    halvard::kernel().vblank_period_us = 16683;
    EXPECT_EQ(halvard::gpu::pacing::game_rate(), 60.0);
    // The source is process-wide and is not among the things TearDown resets, so the test takes it
    // away itself.
    halvard::gpu::pacing::set_vblank_period_source({});
}

// The first attempt fails because the default vulkan backend is not registered.
TEST_F(MediaBringUpOnce, AFailedBringUpIsNeverRetried) {
    register_all({{shell("headless")}, {{"null", backend(false)}}});
    EXPECT_EQ(bring_up().first, "Renderer: not built\n");

    // With this setting a fresh attempt would succeed, as null and headless are both registered.
    // The null result and the silence after it thus show that the first outcome is kept, not that
    // a second attempt failed as well.
    env.set("SKELDA_GE_BACKEND", "null");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(halvard::ensure_renderer(), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(halvard::media_state().shell, nullptr);
}

// Two titles are used because an empty one must arrive as empty and not be treated as if the
// variable were unset.
TEST_F(MediaBringUpOnce, TheWindowTitleAndTheCaptureCallbackReachTheShell) {
    for (const std::optional<std::string>& title : {std::optional<std::string>(""), std::optional<std::string>("Demo")}) {
        SCOPED_TRACE(*title);
        // Forgets the bring-up of the previous round, which would otherwise make the next one
        // return without building a shell that sees the new title.
        halvard::reset_media_for_tests();
        env.set("SKELDA_GE_BACKEND", "null").set("SKELDA_SHELL", "headless").set("SKELDA_WINDOW_TITLE", title);
        register_all({{shell("headless")}, {{"null", backend(false, true)}}});
        bring_up();

        auto* installed = dynamic_cast<StandInShell*>(halvard::media_state().shell.get());
        ASSERT_NE(installed, nullptr);
        EXPECT_EQ(installed->config_.window_title, *title);
        ASSERT_TRUE(installed->config_.capture_frame);
        EXPECT_TRUE(installed->config_.capture_frame("/nowhere/x.bmp")) << "the running backend captures";
        // Drops the backend while the shell and its callback live on. The callback has to look up
        // the current backend when it is called; one that had stored the pointer would now use a
        // destroyed object.
        halvard::media_state().backend.reset();
        EXPECT_FALSE(installed->config_.capture_frame("/nowhere/x.bmp")) << "without a backend nothing captures";
    }
}

// Fills the media state by hand instead of running the bring-up, which would refuse this pair
// before it could be installed.
TEST_F(MediaBringUpOnce, ABackendThatNeedsTheRendererIsNotRunningBehindAShellWithout) {
    halvard::media_state().shell = std::make_unique<StandInShell>(shell("headless"), nullptr);
    std::string error;
    // Makes the shell available. Left out, the null backend below could be explained by a shell
    // that never started, and not by the missing renderer.
    halvard::media_state().shell->initialize({}, error);
    halvard::media_state().backend = std::make_unique<StandInBackend>(backend(true), nullptr);
    EXPECT_EQ(halvard::active_backend(), nullptr);
    EXPECT_EQ(halvard::gpu::running_backend(), nullptr);
    // The same shell with a backend that needs no renderer is accepted straight away, so the
    // answer is worked out per call from what is installed.
    halvard::media_state().backend = std::make_unique<StandInBackend>(backend(false), nullptr);
    EXPECT_EQ(halvard::gpu::running_backend(), halvard::media_state().backend.get());
}

}  // namespace
}  // namespace media_test
