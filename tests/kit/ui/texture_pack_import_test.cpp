// The texture-pack import on a headless layer with a test double of the renderer's pack
// operations: the review's rows and texts, the log line, a review that throws, a slow review
// left behind, a drop, and a real copy and install that waits for the renderer's hold.

#include "fake_pack_check.h"
#include "ui_test_shell.h"

#include "kit/gpu/texture_pack/png_encode.h"
#include "kit/gpu/texture_pack/texture_pack_renderer.h"
#include "kit/settings/settings.h"
#include "kit/ui/screen_rows.h"
#include "kit/ui/texture_pack_import_screen.h"
#include "tests/support/temp_folder.h"

#include <gmock/gmock.h>

#include <atomic>
#include <fstream>
#include <thread>

using namespace halvard;
using testing::Contains;
using testing::HasSubstr;
using testing::Not;
namespace fs = std::filesystem;

namespace {

// Stands in for the renderer: it logs each switch, reload and hold in order, and leaves it to the
// test to say when a hold has taken effect.
class FakeRenderer : public gpu::TexturePackRenderer {
public:
    void set_texture_pack(bool on) override { calls.push_back(on ? "on" : "off"); }
    std::string texture_pack_status() const override { return "3 textures loaded"; }
    void reload_texture_pack() override { calls.push_back("reload"); }
    void hold_texture_pack(bool hold) override {
        calls.push_back(hold ? "hold" : "release");
        // Cleared by a hold and by a release alike, so a grant given for an earlier hold can't
        // answer a new one. A test must therefore set held after the hold was requested.
        held = false;
        holding = hold;
    }
    bool texture_pack_held() const override { return holding && held; }
    std::vector<std::string> calls;
    bool holding = false;
    bool held = false;
};

// Creates the parent folders as well, which put_png does not: a test calls this first for a file
// in the same folder. Binary mode keeps the line ends as written.
void put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

void put_png(const fs::path& path) {
    // 4 x 4 pixels of 4 bytes each, 64 bytes in all: an opaque white image, encoded for real so
    // that a real check can read it.
    const std::vector<uint8_t> rgba(4 * 4 * 4, 0xFF);
    const std::vector<uint8_t> png = gpu::encode_png(4, 4, rgba.data());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
}

// The label must match exactly, and null means no such row. The pointer leads into the given
// vector, so it is dead once that vector is reassigned.
const ui::ShownRow* find_row(const std::vector<ui::ShownRow>& rows, const std::string& label) {
    for (const auto& row : rows)
        if (row.label == label) return &row;
    return nullptr;
}

// Registers the fake renderer for the whole process and starts every test without an installed
// pack. Tests then play the menu one frame at a time and read back the rows, texts and calls that
// come of it.
class TexturePackTest : public ui_test::LayerTest {
protected:
    void SetUp() override {
        LayerTest::SetUp();
        gpu::set_texture_pack_renderer(&renderer);
        folder_setting_ = settings::current().texture_pack_folder;
        ui::record_rows(true);
        root = ui::pack_textures_root();
        // Tests check whether the installed folder exists, so a pack left by an earlier run would
        // spoil them.
        fs::remove_all(root);
    }
    void TearDown() override {
        ui::record_rows(false);
        // The screen is reset while the fake is still registered; the pointer to it must be gone
        // before the fixture, which owns it, is destroyed.
        ui::reset_texture_pack_screen_for_tests();
        gpu::set_texture_pack_renderer(nullptr);
        settings::current().texture_pack_folder = folder_setting_;
        fs::remove_all(root);
        LayerTest::TearDown();
    }
    // One menu frame: the import's tick runs first, then the import screen, and the ordinary rows
    // only if that screen is not open. The result says whether it was. Passing back gives the
    // screen a back press for this frame alone.
    bool menu_frame(bool back = false) {
        bool shown = false;
        frame([&] {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
            ImGui::Begin("##menu");
            ui::texture_pack_import_tick();
            shown = ui::texture_pack_screen(back);
            if (!shown) ui::texture_pack_rows();
            ImGui::End();
        });
        return shown;
    }
    std::vector<ui::ShownRow> rows_of_frame(bool back = false) {
        // Throws away rows recorded by earlier frames, so the result holds this frame's only.
        ui::take_rows();
        menu_frame(back);
        return ui::take_rows();
    }
    // Reviews the folder and waits (bounded) for the review stage.
    void review(const fs::path& path) {
        ui::open_texture_pack_browser();
        ui::begin_review(path);
        // Keeps drawing frames while the check runs, as the menu would. After 2000 rounds of 1 ms
        // the ASSERT below fails; it ends only this helper, not the test that called it.
        for (int i = 0; i < 2000 && ui::texture_pack_state().stage == ui::ImportStage::checking; ++i) {
            menu_frame();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(ui::texture_pack_state().stage, ui::ImportStage::review);
    }
    FakeRenderer renderer;
    test_support::TempFolder folder;
    fs::path root;
    std::string folder_setting_;
};

}  // namespace

TEST(TexturePackTexts, CountsMissingNamesEstimateAndTheLogLine) {
    // Only 1 takes the singular; 0 is plural.
    EXPECT_EQ(ui::count_text(1, "key", "keys"), "1 key");
    EXPECT_EQ(ui::count_text(0, "key", "keys"), "0 keys");
    EXPECT_EQ(ui::count_text(2, "file", "files"), "2 files");
    // The first number is the full count and the list may be just a sample of it: the ellipsis
    // appears when 5 are missing and 2 are named, but not when the names are complete.
    EXPECT_EQ(ui::missing_text(5, {"a.png", "b.png"}), "5 (a.png, b.png, \xE2\x80\xA6)");
    EXPECT_EQ(ui::missing_text(2, {"a.png", "b.png"}), "2 (a.png, b.png)");
    EXPECT_EQ(ui::copy_estimate(0.5, 2.0), "") << "not in the first 2 seconds";
    EXPECT_EQ(ui::copy_estimate(0.02, 60.0), "") << "not before 2 %";
    // 3 s at a quarter done leaves 3 * 0.75 / 0.25 = 9 s.
    EXPECT_EQ(ui::copy_estimate(0.25, 3.0), "About 9 s left.");

    ui::TexturePackReview r;
    r.check.folder = "/in";
    // Without a pack path the line stops early and leaves out the counts.
    EXPECT_EQ(ui::review_log_text(r), "import from /in: no pack found");
    r.check.pack = "/in/pack";
    r.check.key_count = 3;
    r.check.image_files = 2;
    r.check.files = 4;
    r.check.bytes = 999'999;  // just under a megabyte: whole MB, rounded down
    r.check.pack_disc_id = "ABCD12345";
    // A problem is added to the end of the line as a refusal, after the counts, which are still
    // logged.
    r.check.problem = "No.";
    EXPECT_EQ(ui::review_log_text(r),
              "import from /in: /in/pack, 3 keys, 2 images, 4 files, 0 MB, 0 missing, made for ABCD12345; refused: No.");
}

TEST_F(TexturePackTest, AShortVolumeDisablesTheCopyWithBothSizes) {
    const fs::path pack = folder.path() / "pack";
    fs::create_directories(pack);
    // The pack takes 2.00 GB and 2.03 GB will be free, so the files alone would fit. The row is
    // disabled all the same because the copy asks for some room beyond the pack's size, shown as
    // 2.1 GB.
    ui_test::fake_pack_check(2'000'000'000, pack);
    ui::texture_pack_review_steps().free_space = [](const fs::path&, uint64_t& bytes) {
        bytes = 2'030'000'000;
        return true;
    };
    review(pack);
    auto rows = rows_of_frame();
    const ui::ShownRow* copy = find_row(rows, "Copy into Glidewake Skelda Native's data folder");
    ASSERT_NE(copy, nullptr) << rows.size();
    EXPECT_TRUE(copy->disabled);
    EXPECT_THAT(copy->help, HasSubstr("needs 2.1 GB and 2.0 GB is free"));
    // Using the pack in place writes no second copy, so the space doesn't matter to it.
    EXPECT_FALSE(find_row(rows, "Use it where it is")->disabled);

    // False means that the free space could not be read. That must not block the copy, and the
    // help then says nothing about space.
    ui::texture_pack_review_steps().free_space = [](const fs::path&, uint64_t&) { return false; };
    review(pack);
    rows = rows_of_frame();
    // Looked up again because rows was replaced, which left the old pointer dangling.
    copy = find_row(rows, "Copy into Glidewake Skelda Native's data folder");
    EXPECT_FALSE(copy->disabled);
    EXPECT_THAT(copy->help, Not(HasSubstr("free")));
}

TEST_F(TexturePackTest, TheInstalledPackInUseDisablesBothRows) {
    const fs::path installed = ui::installed_pack_folder();
    fs::create_directories(installed);
    ui_test::fake_pack_check(1000, installed);
    review(installed);
    const auto rows = rows_of_frame();
    // With a pack already installed the copy row has another label. Each row is disabled for its
    // own reason: one would copy the pack onto itself, the other would choose what is in use
    // already.
    const ui::ShownRow* copy = find_row(rows, "Copy and replace");
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(copy->disabled);
    EXPECT_EQ(copy->help, "This is the installed pack already.");
    EXPECT_TRUE(find_row(rows, "Use it where it is")->disabled);
    EXPECT_EQ(find_row(rows, "Use it where it is")->help, "This pack is the one in use already.");
}

TEST_F(TexturePackTest, APackNamedByTheVariableKeepsUseInPlaceAndWarns) {
    const fs::path pack = folder.path() / "env-pack";
    fs::create_directories(pack);
    ui_test::fake_pack_check(1000, pack);
    // Reports the reviewed folder as the one in use, but named by the environment. That source is
    // what keeps the row enabled here, unlike for the installed pack above. The path is captured
    // by value so the step doesn't depend on this local.
    ui::texture_pack_review_steps().location = [pack](const fs::path&, const std::string&, const std::string&) {
        return gpu::TexturePackLocation{pack, gpu::TexturePackSource::environment};
    };
    review(pack);
    ui::record_drawn_texts(true);
    const auto rows = rows_of_frame();
    const auto texts = ui::take_drawn_texts();
    ui::record_drawn_texts(false);
    EXPECT_FALSE(find_row(rows, "Use it where it is")->disabled);
    EXPECT_THAT(texts, Contains("SKELDA_TEXTURE_PACK names this folder, so it stays in use until the variable is unset."));
    EXPECT_THAT(texts, Contains("Pack folder"));
}

TEST_F(TexturePackTest, AReviewThatThrowsIsARefusalAndTheScreenStays) {
    const fs::path gone = folder.path() / "gone";
    fs::create_directories(gone);
    // The return type has to be spelled out: a body that only throws would be deduced as void,
    // which doesn't fit the step. Removing the folder first makes the failure a real one, with
    // nothing left to look at.
    ui::texture_pack_review_steps().check = [](const fs::path& f, const std::string&) -> gpu::TexturePackCheck {
        fs::remove_all(f);
        throw fs::filesystem_error("cannot read", f, std::make_error_code(std::errc::no_such_file_or_directory));
    };
    // Starts before the review, since the log line is written while the review finishes.
    testing::internal::CaptureStdout();
    review(gone);
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                HasSubstr("[texpack] import from " + gone.string() + ": no pack found; refused: The folder could not be checked: "));
    ui::record_drawn_texts(true);
    const auto rows = rows_of_frame();
    const auto texts = ui::take_drawn_texts();
    ui::record_drawn_texts(false);
    EXPECT_THAT(texts, Contains(HasSubstr("The folder could not be checked: ")));
    // Neither copying nor using in place is offered after a refusal. The size must be right before
    // rows[0] is read.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].label, "Choose another folder");
    EXPECT_TRUE(ui::texture_pack_screen_open());
}

TEST_F(TexturePackTest, ChoosingAnotherFolderDuringASlowCheckDoesNotWait) {
    // Shared with the check through a shared_ptr, because the check left behind may still be
    // polling the flag after this test has returned.
    auto release = std::make_shared<std::atomic<bool>>(false);
    ui::texture_pack_review_steps().check = [release](const fs::path& f, const std::string&) {
        // Holds the first check for some 10 seconds unless released, well beyond the 2 seconds
        // allowed below, so a begin_review that waited for it would be caught.
        for (int i = 0; i < 10'000 && !*release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        gpu::TexturePackCheck c;
        c.folder = f;
        return c;
    };
    ui::open_texture_pack_browser();
    ui::begin_review(folder.path() / "slow");
    menu_frame();
    const auto start = std::chrono::steady_clock::now();
    ui::texture_pack_review_steps().check = [](const fs::path& f, const std::string&) {
        gpu::TexturePackCheck c;
        c.folder = f;
        return c;
    };
    ui::begin_review(folder.path() / "fast");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    for (int i = 0; i < 2000 && ui::texture_pack_state().stage == ui::ImportStage::checking; ++i) {
        menu_frame();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The result shown must belong to the later folder, whatever becomes of the check left behind.
    EXPECT_EQ(ui::texture_pack_state().review.check.folder, folder.path() / "fast");
    *release = true;
}

TEST_F(TexturePackTest, ADroppedFileReviewsItsFolder) {
    put(folder.path() / "drop" / "readme.txt", "x");
    ui::open_texture_pack_browser();
    // Set directly on the layer in place of an SDL event; the next frame picks it up. The review
    // takes the file's parent folder, so dropping drop/readme.txt checks drop.
    layer.dropped_file = folder.path() / "drop" / "readme.txt";
    menu_frame();
    EXPECT_EQ(ui::texture_pack_state().checking_folder, folder.path() / "drop");
}

TEST_F(TexturePackTest, ACopyInstallsOnceTheRendererHoldsAndACancelAfterItChangesNothing) {
    const fs::path pack = folder.path() / "download";
    // A real pack for the real check and copy: both images named here are written below, so none
    // is missing and the copy row is enabled.
    put(pack / "textures.ini", "[options]\nhash = xxh64\n[hashes]\n0000000000000001 = a.png\n0000000000000002 = b.png\n");
    put_png(pack / "a.png");
    put_png(pack / "b.png");
    testing::internal::CaptureStdout();
    review(pack);
    auto rows = rows_of_frame();
    const ui::ShownRow* copy = find_row(rows, "Copy into Glidewake Skelda Native's data folder");
    ASSERT_NE(copy, nullptr);
    ASSERT_FALSE(copy->disabled) << copy->help;
    // The press acts in the next frame that draws the row, hence the menu_frame after it.
    ui::press_row_for_tests("Copy into Glidewake Skelda Native's data folder");
    menu_frame();
    ASSERT_EQ(ui::texture_pack_state().stage, ui::ImportStage::copying);
    ASSERT_TRUE(ui::texture_pack_import_busy());
    // Waits for the copying thread to end, so that the cancel surely comes too late to stop it.
    ui::texture_pack_state().copy->join();
    ui::request_cancel();  // after the copy stored copied
    // The hold has been requested but not granted. The finished copy must stay out of the
    // installed folder while the renderer may still be using the files there.
    for (int i = 0; i < 5; ++i) menu_frame();
    EXPECT_EQ(ui::texture_pack_state().stage, ui::ImportStage::copying) << "waits for the renderer's hold";
    EXPECT_FALSE(fs::exists(ui::installed_pack_folder()));
    // Grants the hold; a single frame is then enough to install the pack and reach the result.
    renderer.held = true;
    menu_frame();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ui::texture_pack_state().stage, ui::ImportStage::result);
    EXPECT_TRUE(ui::texture_pack_state().result.installed);
    EXPECT_THAT(out, HasSubstr("[texpack] installed " + ui::installed_pack_folder().string()));
    EXPECT_TRUE(fs::exists(ui::installed_pack_folder() / "textures.ini"));
    EXPECT_TRUE(fs::exists(ui::installed_pack_folder() / "b.png"));
    EXPECT_EQ(ui::installed_pack_folder().filename(), "ZKXQ40271");
    // The order matters: the hold comes before the files are swapped, and the reload comes last,
    // after the release, so the renderer reads the new pack.
    EXPECT_THAT(renderer.calls, testing::ElementsAre("hold", "on", "release", "reload"));
    ui::record_drawn_texts(true);
    menu_frame();
    EXPECT_THAT(ui::take_drawn_texts(), Contains("3 textures loaded"));
    ui::record_drawn_texts(false);
    // A back press on the result closes the screen.
    menu_frame(true);
    EXPECT_FALSE(ui::texture_pack_screen_open());
}

TEST_F(TexturePackTest, UsingTheInstalledPackInPlaceClearsTheFolderSetting) {
    const fs::path installed = ui::installed_pack_folder();
    put(installed / "textures.ini", "[options]\nhash = xxh64\n");
    // Setting and location both point elsewhere, so the installed pack is not the one in use and
    // its row can be pressed.
    settings::current().texture_pack_folder = "/somewhere";
    ui_test::fake_pack_check(10, installed);
    ui::texture_pack_review_steps().location = [](const fs::path&, const std::string&, const std::string&) {
        return gpu::TexturePackLocation{"/elsewhere", gpu::TexturePackSource::setting};
    };
    review(installed);
    ui::press_row_for_tests("Use it where it is");
    testing::internal::CaptureStdout();
    menu_frame();
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("[texpack] using the pack in place: "));
    // For the installed folder the setting is cleared and doesn't store that folder's path; the
    // folder named before must not stay in force.
    EXPECT_EQ(settings::current().texture_pack_folder, "");
    EXPECT_TRUE(ui::texture_pack_state().result.in_place);
    EXPECT_THAT(renderer.calls, Contains("reload"));
}

TEST_F(TexturePackTest, ACancelledCopyChangesNothing) {
    const fs::path pack = folder.path() / "download";
    put(pack / "textures.ini", "[options]\nhash = xxh64\n[hashes]\n0000000000000001 = a.png\n");
    put_png(pack / "a.png");
    review(pack);
    // The copy's thread waits for the cancel before it starts copying.
    auto copy = std::make_unique<gpu::TexturePackCopy>();
    // The import state takes over ownership below; this pointer still reaches cancel and join, and
    // is good only while the state keeps the copy.
    gpu::TexturePackCopy* raw = copy.get();
    // Replaces the way the thread is started: the copy's body is held back until cancel is set, or
    // for about 5 seconds, so the cancel can't lose a race against a small, quick copy.
    copy->launch = [raw](std::function<void()> body) {
        return std::thread([raw, body = std::move(body)] {
            for (int i = 0; i < 5000 && !raw->cancel; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            body();
        });
    };
    // Has to be in place before the row is pressed, so that the import runs this copy with its
    // delayed start.
    ui::texture_pack_state().copy = std::move(copy);
    ui::press_row_for_tests("Copy into Glidewake Skelda Native's data folder");
    menu_frame();
    ASSERT_TRUE(ui::texture_pack_import_busy());
    // The back press is the cancel here. The same frame already shows the row as disabled, while
    // the thread may still be running.
    auto rows = rows_of_frame(true);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().label, "Cancelling\xE2\x80\xA6");
    EXPECT_TRUE(rows.back().disabled);
    // The thread has to end first; the frame after it then turns the outcome into the result
    // stage.
    raw->join();
    menu_frame();
    EXPECT_EQ(ui::texture_pack_state().stage, ui::ImportStage::result);
    EXPECT_TRUE(ui::texture_pack_state().result.cancelled);
    ui::record_drawn_texts(true);
    menu_frame();
    const auto texts = ui::take_drawn_texts();
    ui::record_drawn_texts(false);
    EXPECT_THAT(texts, Contains("Cancelled"));
    EXPECT_THAT(texts, Contains("Nothing changed: the pack in use before is still in place."));
    EXPECT_FALSE(fs::exists(ui::installed_pack_folder()));
    // The fake logs a hold as soon as it is requested, so an empty list shows that a cancelled
    // copy never gets as far as asking for one.
    EXPECT_TRUE(renderer.calls.empty()) << "nothing held, switched or reloaded";
}
