// Overlay support: loading the overlay folder, attaching a library when its
// image is found in a slot, dropping it when the slot is overwritten, and the
// report and dump of code that no library matches.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "corpus/overlay_support.h"
#include "kit/hle/hle_helpers.h"
#include "kit/settings/game_profile.h"
#include "runtime/error.h"
#include "runtime/runtime.h"
#include "runtime/runtime_hooks.h"
#include "tests/corpus/corpus_harness.h"
#include "corpus_overlay_loader/corpus.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;

constexpr uint32_t kSlot = 0x08C00000;       // the overlay images' own slot
constexpr uint32_t kPlainSlot = 0x08D00000;  // for code without a header
constexpr uint32_t kEmptySlot = 0x08E00000;
// The images carry a header in front of their code, and the code starts 0x40 bytes into the slot.
constexpr uint32_t kCode = kSlot + 0x40;

// Slots: [0x08C00000, 0x08C10000), then after a gap two more.
const uint32_t kSlots[] = {kSlot, 0x08C10000, 0, kPlainSlot, 0x08D10000, kEmptySlot, 0x08E10000};
// set_active_variant receives the address of this object, so it is kept at namespace scope, where
// it outlives each test's use of it.
const halvard::ProfileVariant kEdition{.executable_sha256 = nullptr,
                                       .edition = "overlay test",
                                       .register_extra_hle = nullptr,
                                       .patch_loaded_image = nullptr,
                                       .overlay_slots = kSlots};

// Reads an overlay image as raw bytes. A file that cannot be opened gives an empty vector and no
// error, which would show only in the checks that follow.
std::vector<uint8_t> image(const char* name) {
    std::ifstream file(fs::path(IMAGES_DIR) / name, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

struct Output {
    std::string out, err;
};

// Runs the action and returns what it printed on each stream. GoogleTest allows one capture per
// stream at a time, so the action must not start its own. An action that throws would leave both
// captures open.
template <typename F>
Output captured(F&& action) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    action();
    Output o;
    o.out = testing::internal::GetCapturedStdout();
    o.err = testing::internal::GetCapturedStderr();
    return o;
}

// The hooks, the active variant, the overlay support's records and the environment are shared by
// the whole process, so they are reset before and after each test. The runtime is a member and
// therefore new for each test.
class OverlaySupport : public testing::Test {
protected:
    void SetUp() override {
        corpus_test::clear_runtime_hooks();
        halvard::reset_overlay_support_for_tests();
        halvard::forget_logged_once_for_tests();  // a miss is reported once per slot and process
        halvard::set_active_variant(&kEdition);
        ::setenv("SKELDA_OVERLAY_DIR", OVERLAYS_DIR, 1);
        ::unsetenv("SKELDA_DUMP_OVERLAYS");
    }
    void TearDown() override {
        halvard::set_active_variant(nullptr);
        halvard::reset_overlay_support_for_tests();
        corpus_test::clear_runtime_hooks();
        ::unsetenv("SKELDA_OVERLAY_DIR");
        ::unsetenv("SKELDA_DUMP_OVERLAYS");
    }
    // The overlay folder is read from SKELDA_OVERLAY_DIR during this call, so a test that wants
    // another folder sets the variable first.
    Output install() {
        return captured([&] { halvard::install_overlay_support(rt); });
    }
    void load(uint32_t address, const std::vector<uint8_t>& bytes) { rt.memory.copy_in(address, bytes); }
    // Asks the hook directly, as the runtime would on reaching an address without translated code.
    // True means the hook has dealt with the address, normally by attaching a library.
    bool miss(uint32_t address) { return halvard::overlay_missing_function_hook(rt, rt.cpu(), address); }
    // Runs the slot's code as a call from 0x08900000 with a0 = argument.
    uint32_t call_slot(uint32_t argument) {
        auto& ctx = rt.cpu();
        ctx.gpr[4] = argument;
        // The return address doubles as a check: the code must end with pc equal to it, or it did
        // not return to its caller.
        ctx.gpr[31] = 0x08900000;
        ctx.pc = kCode;
        EXPECT_TRUE(rt.invoke_isolated_aot(kCode, ctx));
        EXPECT_EQ(ctx.pc, 0x08900000u);
        return ctx.gpr[2];
    }
    fs::path temporary(const char* leaf) {
        // The path is cleared but not created, so a test can use it as a missing folder or create
        // what it needs. Its parent belongs to this process alone, which lets tests clean up by
        // removing the parent.
        const fs::path path = fs::temp_directory_path() / ("overlay_test_" + std::to_string(::getpid())) / leaf;
        fs::remove_all(path);
        return path;
    }

    // Guest memory is 32 MiB, from 0x08000000 up to 0x0A000000, so the slots used here all lie
    // inside it.
    corvane::Runtime rt{0x2000000};
};

TEST_F(OverlaySupport, LoadsTheOverlayFolderAndRefusesWhatIsNoOverlayLibrary) {
    const Output o = install();
    // Only accepted libraries are counted, and a refused one does not keep the others from
    // loading.
    EXPECT_EQ(o.out, "Overlay corpora: 2 from " + std::string(OVERLAYS_DIR) + "\n");
    EXPECT_THAT(o.err, HasSubstr("[overlay] overlay_no_register.so is not an overlay library\n"));
    EXPECT_THAT(o.err, HasSubstr("[overlay] overlay_version1.so was built for a different host\n"));
    EXPECT_THAT(o.err, HasSubstr("[overlay] overlay_null_info.so was built for a different host\n"));
    EXPECT_THAT(o.err, HasSubstr("[overlay] overlay_outside.so describes code outside guest memory\n"));
    EXPECT_THAT(o.err, HasSubstr("[overlay] overlay_wrapping.so describes code outside guest memory\n"));
    EXPECT_THAT(o.err, HasSubstr("[overlay] cannot load garbage.so: "));
    // Entries of the folder that are not candidates for loading are passed over without a message.
    EXPECT_THAT(o.err, Not(HasSubstr("notes.txt")));
    EXPECT_THAT(o.err, Not(HasSubstr("not_a_folder")));
    EXPECT_EQ(corvane::runtime_hooks().missing_function, &halvard::overlay_missing_function_hook);
    EXPECT_EQ(corvane::runtime_hooks().unsupported, &halvard::overlay_unsupported_hook);
}

TEST_F(OverlaySupport, WithoutTheFolderOrThroughALinkOutOfItNothingIsLoaded) {
    const fs::path missing = temporary("missing");
    ::setenv("SKELDA_OVERLAY_DIR", missing.c_str(), 1);
    Output o = install();
    EXPECT_EQ(o.err, "[overlay] no overlay libraries in " + missing.string() + "\n");
    EXPECT_EQ(o.out, "");
    // The hooks are installed even when there is nothing to load, so overlays the guest loads
    // later can still be reported and dumped.
    EXPECT_EQ(corvane::runtime_hooks().missing_function, &halvard::overlay_missing_function_hook);

    const fs::path linked = temporary("linked");
    fs::create_directories(linked);
    // The library itself is good and loads from its own folder in the other tests; it is refused
    // here only because the link leaves the folder.
    fs::create_symlink(fs::path(OVERLAYS_DIR) / "overlay_a.so", linked / "overlay_a.so");
    ::setenv("SKELDA_OVERLAY_DIR", linked.c_str(), 1);
    o = install();
    EXPECT_EQ(o.err, "[overlay] cannot load overlay_a.so: it links to a file outside its folder\n");
    EXPECT_EQ(o.out, "Overlay corpora: 0 from " + linked.string() + "\n");
    fs::remove_all(linked.parent_path());
}

TEST_F(OverlaySupport, AttachesTheMatchingLibraryAndDropsItWhenTheSlotIsOverwritten) {
    install();
    load(kSlot, image("overlay_a.bin"));
    Output o = captured([&] { EXPECT_TRUE(miss(kCode)); });
    // Sizes are printed in whole KiB, so this image of 96 bytes shows as 0.
    EXPECT_EQ(o.out, "[overlay] installed skelda_overlay_a (0 KiB) at 0x08C00000\n");
    EXPECT_EQ(call_slot(1), 101u);  // translated: a0 + 4 * 25
    // Per-word registration only: nothing entered the fast unit table.
    EXPECT_EQ(rt.lookup_generated_unit(kCode), nullptr);
    // A second miss in the attached slot where its corpus has nothing.
    o = captured([&] { EXPECT_FALSE(miss(kSlot + 0x1000)); });
    EXPECT_EQ(o.out + o.err, "");

    // Bytes past the hashed image change: the attachment stays.
    rt.memory.store8(kSlot + 0x200, 0x5A);
    // The changed byte is at offset 0x200, well past the 96 bytes of the image, so revalidation
    // still finds the image it attached.
    o = captured([&] { halvard::revalidate_overlays(rt); });
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(rt.has_function(kCode));

    load(kSlot, image("overlay_b.bin"));
    // Revalidation only drops what no longer matches. Until it runs, the functions of the first
    // overlay stay registered over the bytes of the second.
    o = captured([&] { halvard::revalidate_overlays(rt); });
    EXPECT_EQ(o.out, "[overlay] skelda_overlay_a was replaced in 0x08C00000\n");
    EXPECT_FALSE(rt.has_function(kCode));
    // The new image is attached by the next miss, not by the revalidation itself.
    o = captured([&] { EXPECT_TRUE(miss(kCode)); });
    EXPECT_EQ(o.out, "[overlay] installed skelda_overlay_b (0 KiB) at 0x08C00000\n");
    // The same address and argument now give 1 + 200 instead of 1 + 100, so the code of the second
    // library is the one that ran.
    EXPECT_EQ(call_slot(1), 201u);
}

TEST_F(OverlaySupport, CodeThatNoLibraryMatchesIsReportedOnceAndDumped) {
    install();
    const fs::path dumps = temporary("dumps");
    ::setenv("SKELDA_DUMP_OVERLAYS", dumps.c_str(), 1);
    const uint32_t words[] = {0x24020001, 0x03E00008, 0x00000000};  // no header: the slot up to its last non-zero byte
    load(kPlainSlot, std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(words),
                                          reinterpret_cast<const uint8_t*>(words) + sizeof words));
    const fs::path file = dumps / "overlay_08D00000.bin";
    Output o = captured([&] { EXPECT_FALSE(miss(kPlainSlot)); });
    EXPECT_EQ(o.err, "[overlay] no recompiled corpus for the overlay loaded at 0x08D00000\n");
    // The dump's 8 bytes are also shown as 0 KiB. The printed command repeats the file and the
    // slot address.
    EXPECT_EQ(o.out, "[overlay] dumped 0 KiB to " + file.string() + "\n[overlay] recompile it with: tools/add_overlay "
                         "<build_dir> " + file.string() + " 0x08D00000\n");
    // Twelve bytes were loaded, but the last word is zero. The last non-zero byte is the 0x03 that
    // ends the second word in little-endian order, at offset 7, which makes 8 bytes.
    EXPECT_EQ(fs::file_size(file), 8u);
    // Only the finished dump may remain, with no temporary file beside it.
    EXPECT_FALSE(fs::exists(dumps / "overlay_08D00000.bin.tmp"));

    // Unchanged contents are not looked at again, until the cache is invalidated.
    o = captured([&] { EXPECT_FALSE(miss(kPlainSlot + 4)); });
    EXPECT_EQ(o.out + o.err, "");
    // With the first dump removed, a file found below can only have been written by the second
    // look.
    fs::remove(file);
    halvard::forget_unmatched_overlays();
    o = captured([&] { EXPECT_FALSE(miss(kPlainSlot)); });
    EXPECT_EQ(o.err, "");  // the miss message is once per slot
    EXPECT_TRUE(fs::exists(file));

    // With a header the image's own size is dumped; an all-zero slot is empty.
    std::vector<uint8_t> changed = image("overlay_a.bin");
    // One flipped bit in the code, past the header, is enough to stop the library from matching.
    // The header is intact, so the message can still name the overlay.
    changed[0x44] ^= 1;
    load(kSlot, changed);
    o = captured([&] { EXPECT_FALSE(miss(kCode)); });
    EXPECT_EQ(o.err, "[overlay] no recompiled corpus for skelda_overlay_a loaded at 0x08C00000\n");
    EXPECT_EQ(fs::file_size(dumps / "overlay_08C00000.bin"), 96u);
    o = captured([&] { EXPECT_FALSE(miss(kEmptySlot)); });
    EXPECT_THAT(o.err, HasSubstr("[overlay] slot 0x08E00000 is empty\n"));
    EXPECT_FALSE(fs::exists(dumps / "overlay_08E00000.bin"));

    // A header whose sizes run past guest memory sizes no buffer and dumps nothing.
    fs::remove(dumps / "overlay_08C00000.bin");
    changed[0x44] ^= 2;
    // Writes 0x7FFFFF00 into the header word at offset 12, lowest byte first: 00 FF FF 7F. That
    // declares nearly 2 GiB, far beyond the 32 MiB of guest memory.
    for (int i = 0; i < 4; ++i)
        changed[12 + i] = static_cast<uint8_t>(0x7FFFFF00u >> (8 * i));
    load(kSlot, changed);
    halvard::forget_unmatched_overlays();
    o = captured([&] { EXPECT_FALSE(miss(kCode)); });
    EXPECT_THAT(o.err, HasSubstr("[overlay] slot 0x08C00000 declares an image of "));
    EXPECT_THAT(o.err, HasSubstr(" bytes, more than guest memory holds there; nothing is dumped\n"));
    EXPECT_FALSE(fs::exists(dumps / "overlay_08C00000.bin"));
    fs::remove_all(dumps.parent_path());
}

TEST_F(OverlaySupport, WithoutADumpFolderOnlyAHintOrAnErrorWhenItCannotBeWritten) {
    install();
    // The bytes lie 0x100 into the slot while the miss is at its start, so the slot has to be
    // searched as a whole to be seen as not empty.
    load(kPlainSlot + 0x100, std::vector<uint8_t>{1, 2, 3, 4});  // still in the slot at 0x08D00000
    Output o = captured([&] { EXPECT_FALSE(miss(kPlainSlot)); });
    EXPECT_THAT(o.err, HasSubstr("[overlay] set SKELDA_DUMP_OVERLAYS=<dir> to dump the loaded overlay for recompilation\n"));

    // A regular file takes the place of the parent folder, so the folder for the dumps cannot be
    // created below it.
    const fs::path blocker = temporary("blocker");
    fs::create_directories(blocker.parent_path());
    { std::ofstream(blocker) << "a file where the folder should be\n"; }
    ::setenv("SKELDA_DUMP_OVERLAYS", (blocker / "dumps").c_str(), 1);
    // The first miss recorded these contents as unmatched. Without this call the next miss would
    // answer false at once and no dump would be tried.
    halvard::forget_unmatched_overlays();
    // Standard error is captured by hand because miss is expected to throw, which would skip the
    // release of the captures in captured.
    testing::internal::CaptureStderr();
    try {
        miss(kPlainSlot);
        ADD_FAILURE() << "the dump was written";
    } catch (const corvane::Error& error) {
        EXPECT_EQ(std::string(error.what()), "Cannot write overlay dump: " + (blocker / "dumps" / "overlay_08D00000.bin").string());
    }
    // Ends the capture after the exception has been caught; the text itself is not needed.
    testing::internal::GetCapturedStderr();
    fs::remove_all(blocker.parent_path());
}

TEST_F(OverlaySupport, HooksAnswerNoOutsideSlotsAndForAnUnsupportedWordInALiveOverlay) {
    install();
    EXPECT_FALSE(miss(0x08804000));
    EXPECT_FALSE(halvard::overlay_unsupported_hook(rt, rt.cpu(), 0x08804000, 0));
    EXPECT_FALSE(miss(0x08C20000));  // in the gap after the 0 entry
    load(kSlot, image("overlay_a.bin"));
    // The image is in the slot but not yet attached, so this hook can attach the library just as a
    // miss does, and answers true.
    captured([&] { EXPECT_TRUE(halvard::overlay_unsupported_hook(rt, rt.cpu(), kCode, 0)); });
    // The library is attached now, so the hook has nothing more to offer for the word and must
    // answer false.
    EXPECT_FALSE(halvard::overlay_unsupported_hook(rt, rt.cpu(), kCode, 0));

    // The game profile lists no slots: both hooks answer no at once.
    halvard::set_active_variant(nullptr);
    EXPECT_FALSE(miss(kSlot + 8));
    EXPECT_FALSE(halvard::overlay_unsupported_hook(rt, rt.cpu(), kCode, 0));
}

TEST_F(OverlaySupport, ACodeMissHookIsAskedFirst) {
    install();
    load(kSlot, image("overlay_a.bin"));
    // This hook claims every address. The image in the slot does have a matching library, so the
    // missing registration below shows that the hook was asked before any search.
    halvard::set_code_miss_hook([](corvane::Runtime&, corvane::AllegrexContext&, uint32_t) { return true; });
    EXPECT_TRUE(miss(kCode));
    EXPECT_FALSE(rt.has_function(kCode));  // the hook answered; nothing was attached
    // The hook is cleared here so that it does not answer misses in later tests.
    halvard::set_code_miss_hook(nullptr);
}

// A kit-built program copies three overlay images into the slot and calls each
// after invalidating the instruction cache, as a game loads its overlays.
TEST_F(OverlaySupport, AGuestProgramLoadingOverlaysRunsEachTranslatedOrInterpreted) {
    // The program brings its own runtime, so the support is installed on program.rt() and the
    // fixture's rt takes no part.
    corpus_test::GuestProgram program(OVERLAY_LOADER);
    program.translate(corvane::overlay_loader::register_generated_functions);
    captured([&] { halvard::install_overlay_support(program.rt()); });
    // What sceKernelIcacheInvalidateAll does in the system installation.
    corvane::set_runtime_post_import_hook([](corvane::Runtime& rt, corvane::AllegrexContext&) {
        // Runs after the guest's import calls. Forgetting the unmatched contents lets a newly
        // copied image be looked at, and the revalidation then drops a library whose image was
        // overwritten, before the guest calls into the slot.
        halvard::forget_unmatched_overlays();
        halvard::revalidate_overlays(rt);
    });
    testing::internal::CaptureStdout();
    const corpus_test::RunOutcome out = program.run();
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.stop_reason, corpus_test::kExitReason);
    uint32_t results[3];
    // The guest program stores its three results from 0x09000000 on, which is offset 0x01000000 in
    // the snapshot.
    std::memcpy(results, out.ram.data() + 0x01000000, sizeof results);
    // The calls pass 1, 2 and 3, and each image adds its own constant, so a result shows which
    // image's code ran: 101, 202 and 31.
    EXPECT_EQ(results[0], 1u + 100u);
    EXPECT_EQ(results[1], 2u + 200u);
    EXPECT_EQ(results[2], 3u + 28u);  // no library: interpreted
    // The four messages are matched as one piece of text, which also proves their order and that
    // nothing was printed between them. The last one shows that the second library was dropped
    // before the third image ran.
    EXPECT_THAT(printed, HasSubstr("[overlay] installed skelda_overlay_a (0 KiB) at 0x08C00000\n"
                                   "[overlay] skelda_overlay_a was replaced in 0x08C00000\n"
                                   "[overlay] installed skelda_overlay_b (0 KiB) at 0x08C00000\n"
                                   "[overlay] skelda_overlay_b was replaced in 0x08C00000\n"));
}

}  // namespace
