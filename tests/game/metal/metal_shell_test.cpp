// The Metal shell: pacing, the picture's viewport, the window text, and (under a real
// X server) presents of the backend's picture, fast-forward drops, the present rate,
// the overlay, window captures, F3 and the pointer capture.

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "game/metal/metal_shared.h"
#include "game/metal/metal_shell.h"
#include "metal_fixture.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace metal_test;
using skelda::host::MetalShell;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// The delay is the time to the target plus one period: 5 ms ahead gives 5 + 16.683 = 21.683 ms. A
// target 20 ms past is still behind after adding a period, so there is no wait. Targets 8.5 ms
// ahead at a 16.683 ms period, or 10 ms ahead at 4 ms, are too far off and are not waited for
// either.
TEST(MetalShellPacing, OneVblankAfterTheTargetUnlessPastOrTooFar) {
    // A made-up time keeps the result independent of the real clock.
    const Clock::time_point now = Clock::time_point{} + std::chrono::seconds(50);
    struct Case {
        int64_t target_us;
        uint64_t period_us;
        double delay_ms;
    } cases[] = {{5000, 16683, 21.683}, {0, 16683, 16.683}, {8500, 16683, 0}, {-20000, 16683, 0}, {10000, 4000, 0}};
    // pace_delay returns seconds, so the result is multiplied by 1000 to compare with the table's
    // milliseconds.
    for (const Case& c : cases)
        EXPECT_NEAR(skelda::host::pace_delay(now + std::chrono::microseconds(c.target_us), now, c.period_us) * 1000,
                    c.delay_ms, 1e-6)
            << c.target_us << " " << c.period_us;
}

// At 1920x1080 the height limits the picture: 1080 * 480 / 272 = 1905.9, rounded to 1906, which
// leaves 14 columns, 7 on each side. That is no whole multiple of 480, so sampling is nearest only
// when sharp is set. 1920x1088 is exactly four times the picture and 960x544 twice, so they are
// nearest without it.
TEST(MetalShellViewport, OriginalAspectKeepsTheShapeAndSamplesWholeMultiplesNearest) {
    struct Case {
        uint32_t W, H;
        bool original, sharp;
        uint32_t x, y, w, h;
        bool nearest;
    } cases[] = {
        {1920, 1088, true, false, 0, 0, 1920, 1088, true},
        {1920, 1080, true, false, 7, 0, 1906, 1080, false},
        {1920, 1080, true, true, 7, 0, 1906, 1080, true},
        {1920, 1080, false, false, 0, 0, 1920, 1080, false},
        {960, 544, true, false, 0, 0, 960, 544, true},
    };
    for (const Case& c : cases) {
        const auto v = skelda::host::picture_viewport(c.W, c.H, c.original, 480, 272, c.sharp);
        EXPECT_EQ(v.x, c.x);
        EXPECT_EQ(v.y, c.y);
        EXPECT_EQ(v.width, c.w);
        EXPECT_EQ(v.height, c.h);
        EXPECT_EQ(v.nearest, c.nearest) << c.W << "x" << c.H;
    }
}

TEST(MetalShellText, WindowDescription) {
    // The scale is printed without trailing zeros, so 2.0 reads 2x while 1.5 keeps its fraction.
    EXPECT_EQ(skelda::host::window_description(960, 544, 1920, 1088, 2.0f), "960x544 points, 1920x1088 pixels, 2x");
    EXPECT_EQ(skelda::host::window_description(640, 360, 960, 540, 1.5f), "640x360 points, 960x540 pixels, 1.5x");
}

// A shell that was never initialized has to answer each call with a plain refusal or a default,
// since callers may ask before a window exists.
TEST(MetalShellAnswers, WithoutAWindow) {
    MetalShell shell;
    EXPECT_STREQ(shell.name(), "metal");
    EXPECT_EQ(shell.display_name(), "Metal");
    EXPECT_FALSE(shell.available());
    EXPECT_FALSE(shell.pump_events());
    EXPECT_FALSE(shell.present({}, 0, std::nullopt));
    EXPECT_FALSE(shell.supports_frame_rate());
    EXPECT_FALSE(shell.supports_present_mode(halvard::settings::PresentMode::mailbox));
    EXPECT_TRUE(shell.supports_present_mode(halvard::settings::PresentMode::immediate));
    EXPECT_NE(shell.touch_controls(), nullptr);
    shell.set_scripted_key(0, true);
    shell.set_scripted_key(512, true);
    shell.set_scripted_key(4, true);
    // Three keys are set but one flag is on, so two of the calls were ignored. The count would
    // also show a key stored in the wrong place.
    EXPECT_EQ(std::count(shell.pad_.scripted_keys.begin(), shell.pad_.scripted_keys.end(), true), 1);
    shell.set_aspect(halvard::settings::Aspect::fill);  // the profile has no view-aspect hook
    EXPECT_FLOAT_EQ(shell.game_aspect(), 480.0f / 272.0f);
    std::string error;
    EXPECT_FALSE(shell.initialize_ui(error));
    EXPECT_EQ(error, "the Metal shell has no window");
}

// An empty DISPLAY counts as none, because no X server can be reached through it.
bool have_display() { return std::getenv("DISPLAY") != nullptr && std::getenv("DISPLAY")[0] != '\0'; }

// A started shell with an injected clock, and a backend whose target holds a pattern.
struct Windowed {
    // The body runs after all members are built, so the backend is already started when the shell
    // initializes. A fatal assertion cannot be used in a constructor; the failure is kept in up,
    // and each test asserts it before touching the window.
    Windowed() {
        std::string error;
        const std::string out = output_of([&] { up = shell.initialize({}, error); });
        EXPECT_TRUE(up) << error;
        EXPECT_NE(out.find("\n[shell] metal: Skelda host-memory GPU, window 960x544 points, 960x544 pixels, 1x, vsync\n"),
                  std::string::npos)
            << out;
    }
    halvard::gpu::PresentImage picture() {
        std::vector<uint32_t> pixels(480 * 272);
        // Red rises with x in the low byte and green with y in the next, while blue stays 0x40, so
        // a shifted or flipped picture shows. Pixel (250, 150) has red 133 and green 141, giving
        // 0xFF408D85.
        for (uint32_t y = 0; y < 272; ++y)
            for (uint32_t x = 0; x < 480; ++x) pixels[y * 480 + x] = 0xFF000000u | (x * 255 / 479) | (y * 255 / 271) << 8 | 0x400000;
        backend.backend.upload_frame(0x08800000, reinterpret_cast<const uint8_t*>(pixels.data()), 480, 272, 480);
        return backend.backend.present_image(0x08800000);
    }
    // Time stands still unless a test moves it, so the present limits and rates below do not
    // depend on how fast the machine is.
    Clock::time_point now = Clock::time_point{} + std::chrono::seconds(1000);
    // The clock reads now through this, so a Windowed must stay at its address while the shell is
    // in use. It is declared before the backend and therefore destroyed after it.
    MetalShell shell{[this] { return now; }};
    StartedBackend backend;
    bool up = false;
};

// The BMP's pixel (x, y from the top) as 0xRRGGBB.
uint32_t bmp_pixel(const std::vector<char>& file, uint32_t width, uint32_t height, uint32_t x, uint32_t y) {
    // BMP rows are padded to a multiple of four bytes and stored bottom row first, after a 54-byte
    // header. At 960x544 a row is 2880 bytes, so the top left pixel starts at 54 + 543 * 2880 =
    // 1563894.
    const uint32_t row = (width * 3 + 3) & ~3u;
    const size_t at = 54 + static_cast<size_t>(height - 1 - y) * row + x * 3;
    // The bytes are stored blue, green, red. The casts keep a byte above 0x7F from being
    // sign-extended into the higher bits.
    return static_cast<uint8_t>(file[at + 2]) << 16 | static_cast<uint8_t>(file[at + 1]) << 8 |
           static_cast<uint8_t>(file[at]);
}

std::vector<char> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that could not be opened gives an empty vector, which the size checks in the tests
    // then catch.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(MetalShellWindow, CapturesTheDrawnPictureFromTheDrawable) {
    if (!have_display()) GTEST_SKIP() << "needs an X server (xvfb-run)";
    Windowed w;
    ASSERT_TRUE(w.up);
    test_support::TempFolder folder;
    const auto path = folder.path() / "window.bmp";
    // This only asks for the capture; the next present writes the file, so the request has to come
    // first.
    w.shell.capture_window(path.string());
    const auto image = w.picture();
    std::string out = output_of([&] { EXPECT_TRUE(w.shell.present(image, 0, std::nullopt)); });
    EXPECT_EQ(out, "[render] window 960x544 -> " + path.string() + "\n");
    const auto file = read_file(path);
    // Fatal, because bmp_pixel does not check its offsets against the file size.
    ASSERT_EQ(file.size(), 54u + 960 * 544 * 3);
    // 960 x 544 is twice the picture on both axes: sampled nearest, 2 x 2 blocks.
    for (uint32_t y : {0u, 1u, 300u, 543u})
        for (uint32_t x : {0u, 1u, 500u, 959u}) {
            // Window pixel (500, 300) comes from picture pixel (250, 150). The upload has red in
            // the low byte while bmp_pixel returns it on top, so the expected value is 0x858D40.
            const uint32_t gx = x / 2, gy = y / 2;
            const uint32_t expected = (gx * 255 / 479) << 16 | (gy * 255 / 271) << 8 | 0x40;
            EXPECT_EQ(bmp_pixel(file, 960, 544, x, y), expected) << x << "," << y;
        }
    // A picture of nothing clears to black and still presents.
    EXPECT_TRUE(w.shell.present({}, 0, std::nullopt));
}

TEST(MetalShellWindow, CpuPicturesAreCopiedIntoOneReusedTexture) {
    if (!have_display()) GTEST_SKIP() << "needs an X server (xvfb-run)";
    Windowed w;
    ASSERT_TRUE(w.up);
    std::vector<uint32_t> pixels(480 * 272, 0xFF0080FFu);  // R ff, G 80, B 00
    halvard::gpu::PresentImage image;
    image.kind = halvard::gpu::PresentImage::cpu_pixels;
    image.width = 480;
    image.height = 272;
    // The image only points at the vector's memory, so pixels has to outlive both presents.
    image.pixels = reinterpret_cast<const uint8_t*>(pixels.data());
    EXPECT_TRUE(w.shell.present(image, 0, std::nullopt));
    const auto first = w.shell.upload_texture;
    test_support::TempFolder folder;
    w.shell.capture_window((folder.path() / "cpu.bmp").string());
    // This second present serves two checks: it writes the capture, and it shows whether the
    // texture was made anew.
    output_of([&] { EXPECT_TRUE(w.shell.present(image, 0, std::nullopt)); });
    EXPECT_EQ(w.shell.upload_texture, first);
    const auto file = read_file(folder.path() / "cpu.bmp");
    ASSERT_EQ(file.size(), 54u + 960 * 544 * 3);
    // The centre pixel shows the channel order: the low byte 0xFF of the source is red, so it
    // comes out on top.
    EXPECT_EQ(bmp_pixel(file, 960, 544, 480, 272), 0xFF8000u);
}

TEST(MetalShellWindow, FastForwardDropsPresentsUnlessACaptureWaits) {
    if (!have_display()) GTEST_SKIP() << "needs an X server (xvfb-run)";
    Windowed w;
    ASSERT_TRUE(w.up);
    const auto image = w.picture();
    w.shell.set_fast_forward(true);
    EXPECT_TRUE(w.shell.present(image, 0, std::nullopt));
    // 20 ms after a drawn present is too soon for another while fast-forwarding; the 34 ms at the
    // end of the test is enough.
    w.now += milliseconds(20);
    EXPECT_FALSE(w.shell.present(image, 0, std::nullopt));
    test_support::TempFolder folder;
    w.shell.capture_window((folder.path() / "ff.bmp").string());
    w.now += milliseconds(20);
    const std::string out = output_of([&] { EXPECT_TRUE(w.shell.present(image, 0, std::nullopt)); });
    EXPECT_NE(out.find("[render] window 960x544 -> "), std::string::npos);
    w.now += milliseconds(34);
    EXPECT_TRUE(w.shell.present(image, 0, std::nullopt));
}

TEST(MetalShellWindow, PresentRateKeepsExactlyOneSecond) {
    if (!have_display()) GTEST_SKIP() << "needs an X server (xvfb-run)";
    // The rate counts presents no older than one second, with the limit included. Exactly one
    // second apart, both count and the rate is 2; one nanosecond more drops the first and leaves
    // 1.
    for (int64_t extra_ns : {0, 1}) {
        // A new shell each round keeps the previous round's presents out of the count.
        Windowed w;
        ASSERT_TRUE(w.up);
        EXPECT_TRUE(w.shell.present({}, 0, std::nullopt));
        w.now += std::chrono::seconds(1) + nanoseconds(extra_ns);
        EXPECT_TRUE(w.shell.present({}, 0, std::nullopt));
        EXPECT_EQ(w.shell.frame_rate_now(), extra_ns == 0 ? 2.0 : 1.0);
    }
}

TEST(MetalShellWindow, OverlayNeedsRoomAndHoldKeepsThePicture) {
    if (!have_display()) GTEST_SKIP() << "needs an X server (xvfb-run)";
    Windowed w;
    ASSERT_TRUE(w.up);
    const auto image = w.picture();
    w.shell.set_perf_overlay(true);
    EXPECT_TRUE(w.shell.present(image, 0, std::nullopt));
    EXPECT_TRUE(w.shell.overlay_drawn);
    // 199 pixels is too narrow for the overlay. The sync waits for the resize to take effect, and
    // pump_events then passes the new size on to the shared drawable size.
    SDL_SetWindowSize(w.shell.window(), 199, 300);
    SDL_SyncWindow(w.shell.window());
    output_of([&] { w.shell.pump_events(); });
    uint32_t dw = 0, dh = 0;
    skelda::metal::drawable_size(dw, dh);
    // Fatal, since the overlay check below means nothing if the window kept its old width.
    ASSERT_EQ(dw, 199u);
    EXPECT_TRUE(w.shell.present(image, 0, std::nullopt));
    EXPECT_FALSE(w.shell.overlay_drawn);
    // Holding before any picture changes nothing; with one it keeps a copy.
    MetalShell fresh;
    fresh.hold_frame(true);
    // No picture was ever presented by this shell, so there is nothing to hold and the flag stays
    // off.
    EXPECT_FALSE(fresh.holding);
    w.shell.hold_frame(true);
    EXPECT_TRUE(w.shell.holding);
    ASSERT_NE(w.shell.held_picture, nullptr);
    // The copy is made by submitted commands, so they have to finish before the held picture is
    // compared with the current one.
    w.shell.last_commands->wait_until_completed();
    EXPECT_EQ(w.shell.held_picture->bytes(), w.shell.picture->bytes());
    // The size is shared by the whole process, so the narrow window's value is cleared for later
    // tests.
    skelda::metal::set_drawable_size(0, 0);
}

// X11 window number of an SDL window, for xdotool.
std::string x_window(SDL_Window* window) {
    // The 0 is returned when the window has no X11 number, for example under another video driver.
    return std::to_string(SDL_GetNumberProperty(SDL_GetWindowProperties(window), SDL_PROP_WINDOW_X11_WINDOW_NUMBER, 0));
}

// A fatal assertion needs a function returning void, and it leaves only this function: the calling
// test goes on after a failed command.
void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// Pumps events for up to two seconds until `done`.
template <typename Done>
bool pump_until(MetalShell& shell, Done done) {
    // 200 rounds of 10 ms make up the two seconds. The condition is tested right after each pump,
    // because handling the events is what changes the shell's state.
    for (int i = 0; i < 200; ++i) {
        shell.pump_events();
        if (done()) return true;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
}

// Runs alone with SKELDA_TRACE_PAD set (see CMakeLists.txt), under xvfb-run with xdotool.
TEST(MetalWindowAlone, FocusCapturesThePointerAndF3TogglesTheOverlay) {
    if (std::getenv("SKELDA_METAL_TEST_WINDOW_EVENTS") == nullptr) GTEST_SKIP() << "runs in its own process";
    if (!have_display()) GTEST_SKIP() << "needs an X server (xvfb-run)";
    Windowed w;
    ASSERT_TRUE(w.up);
    // Failure messages go to stdout too, so the outcomes are kept in variables and checked after
    // the capture has ended; otherwise the text would be swallowed.
    testing::internal::CaptureStdout();
    run("xdotool windowfocus --sync " + x_window(w.shell.window()));
    const bool captured = pump_until(w.shell, [&] { return w.shell.pointer_captured; });
    // The starting state is read rather than assumed, so the test asks only that F3 changes it.
    const bool overlay = w.shell.overlay_shown;
    run("xdotool key --window " + x_window(w.shell.window()) + " F3");
    const bool toggled = pump_until(w.shell, [&] { return w.shell.overlay_shown != overlay; });
    // Moving the focus to a second window makes the shell lose it, which has to free the pointer.
    // The window stays until that has been seen, so the focus cannot return early.
    SDL_Window* other = SDL_CreateWindow("other", 100, 100, 0);
    ASSERT_NE(other, nullptr);
    SDL_SyncWindow(other);
    run("xdotool windowfocus --sync " + x_window(other));
    const bool freed = pump_until(w.shell, [&] { return !w.shell.pointer_captured; });
    SDL_DestroyWindow(other);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(captured);
    EXPECT_TRUE(toggled);
    EXPECT_TRUE(freed);
    // Many pumps ran while the focus was held, so a count of one shows that the capture is
    // reported when it changes and not on each pump.
    EXPECT_EQ(count_of(out, "[pad] pointer captured\n"), 1u) << out;
    EXPECT_EQ(count_of(out, "[pad] pointer free\n"), 1u) << out;
}

}  // namespace
