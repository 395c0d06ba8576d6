// The GE module through its bound HLE functions: list ids, stalls, syncs, signal and finish
// interrupts queued in the kernel and run as guest callbacks, depth write-backs, block
// transfers and aborted lists, with a backend that records what reaches it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kit/gpu/ge_module.h"
#include "kit/hle/hle_registrar.h"
#include "kit/kernel/kernel.h"
#include "list_builder.h"
#include "runtime/error.h"
#include "runtime/nid_registry.h"
#include "runtime/runtime.h"
#include "runtime/runtime_hooks.h"

using namespace gpu_test;
namespace cmd = halvard::gpu::cmd;
namespace reg = corvane::reg;
using Context = corvane::AllegrexContext;

namespace {

// Calls the GE functions the way a guest would, through the handlers bound in the runtime, and
// checks the module's state, the kernel's interrupt queue and a log of backend calls. The fixture
// builds a new runtime for each test, resets the kernel and writes one block of callback data;
// tests then lay command lists into guest memory and enqueue them. Lists run inside the enqueue or
// stall call itself, so results can be checked as soon as it returns. Interrupts stay queued
// unless a test runs the runtime, as the last one does with host functions in place of guest code.
constexpr uint32_t kCallbackData = 0x08400000;
// The two handler addresses are plain numbers to the tests that look at the queue; code is placed
// at them just in the last test, where the handlers run.
constexpr uint32_t kSignalHandler = 0x08500000;
constexpr uint32_t kFinishHandler = 0x08500100;
constexpr uint32_t kStubBase = 0x08880000;
constexpr uint32_t kCodeBase = 0x08890000;

// Notes every backend call that the GE module makes, in order.
class RecordingBackend final : public halvard::gpu::GeBackend {
public:
    bool initialize(const halvard::gpu::BackendConfig&, std::string&) override { return true; }
    void shutdown() override {}
    void begin_frame() override {}
    void begin_display_list() override { calls.push_back("begin_display_list"); }
    bool gpu_decode() const override { return decode; }
    bool check_gpu_decode() const override { return check; }
    // The call is noted before the throw, so a draw that aborts its list still shows in the log.
    void submit(const halvard::gpu::DrawCall& draw, const corvane::GuestMemory&) override {
        calls.push_back("submit " + std::to_string(draw.vertex_count));
        if (throw_on_submit)
            throw corvane::Error("Bad vertex data.");
    }
    void block_transfer(const halvard::gpu::BlockTransfer&, corvane::GuestMemory& memory) override {
        // What the destination held when the backend was told: the module copies afterwards.
        calls.push_back("block_transfer dest=" + std::to_string(memory.load8(watch_address)));
    }
    void write_back_frame(corvane::GuestMemory&) override {}
    void read_back_framebuffer(uint32_t, corvane::GuestMemory&) override {}
    bool write_back_depth(uint32_t frame_buffer, uint32_t depth_address, uint32_t depth_width, corvane::GuestMemory&,
                          const char* reason) override {
        calls.push_back("write_back_depth " + corvane::hex32(frame_buffer) + " " + corvane::hex32(depth_address) +
                        " " + std::to_string(depth_width) + " " + reason);
        return true;
    }
    void upload_frame(uint32_t, const uint8_t*, uint32_t, uint32_t, uint32_t) override {}
    halvard::gpu::PresentImage present_image(uint32_t) override { return {}; }
    bool capture_frame(const std::string&) override { return false; }
    uint64_t draws_submitted() const override { return 0; }
    uint64_t frames_presented() const override { return 0; }
    uint64_t target_size() const override { return 0; }

    // Holds the calls in order from the start of the test; a test that wants to see a single run
    // clears it first.
    std::vector<std::string> calls;
    bool decode = false;
    bool check = false;
    bool throw_on_submit = false;
    // Guest address whose byte block_transfer logs; the default is the first byte of RAM.
    uint32_t watch_address = 0x08000000;
};

// Host blocks standing in for guest code, found by address.
std::map<uint32_t, std::function<void(Context&)>>& blocks() {
    static std::map<uint32_t, std::function<void(Context&)>> table;
    return table;
}

// Finds the callable by the program counter, which on entry holds the block's own address. A block
// has to set pc itself to say where control goes next.
void run_block(corvane::CorpusRuntime&, Context& context) {
    const auto it = blocks().find(context.pc);
    ASSERT_NE(it, blocks().end()) << "no test block at " << corvane::hex32(context.pc);
    // Runs a copy, so that a block which replaces or clears table entries does not destroy the
    // function being executed.
    const auto block = it->second;
    block(context);
}

class GeModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Pacing reads the settings; keep them away from the user's own folder.
        // This process's folder, removed again when the process ends.
        struct Folder {
            std::filesystem::path path =
                std::filesystem::temp_directory_path() / ("ge-module-tests-" + std::to_string(::getpid()));
            Folder() { std::filesystem::create_directories(path); }
            // The error_code form does not throw on a failed removal; an exception leaving this
            // destructor at exit would end the process.
            ~Folder() {
                std::error_code ignored;
                std::filesystem::remove_all(path, ignored);
            }
        };
        // Static, so the folder is made by the first test and shared by the later ones in this
        // process.
        static const Folder folder;
        const std::filesystem::path& data = folder.path;
        ::setenv("SKELDA_DATA_DIR", data.c_str(), 1);
        corvane::set_runtime_starvation_hook(nullptr, 0);
        // Process-wide state is cleared at the start as well as at the end, so a test does not
        // depend on what ran before it.
        blocks().clear();
        halvard::gpu::GeState::reset_ignored_commands_for_tests();

        runtime = std::make_unique<corvane::Runtime>(kRam);
        corvane::add_builtin_nid_table(runtime->nids());
        halvard::reset_kernel_for_tests();
        halvard::kernel().install(*runtime, 0x08888000, 0x08900000);
        halvard::kernel().paced = false;
        registrar = std::make_unique<halvard::HleRegistrar>(*runtime);
        // The lambda looks at backend_running when it is called, so a test can take the backend
        // away between two lists.
        module.backend = [this]() -> halvard::gpu::GeBackend* { return backend_running ? &backend : nullptr; };
        halvard::gpu::register_ge(*registrar, module);

        // Callback data is four words: signal handler, signal argument, finish handler, finish
        // argument.
        memory().store32(kCallbackData, kSignalHandler);
        memory().store32(kCallbackData + 4, 0x5151);
        memory().store32(kCallbackData + 8, kFinishHandler);
        memory().store32(kCallbackData + 12, 0xF1F1);
    }

    // The kernel is reset here, while the runtime it was installed on still exists; the fixture's
    // members are destroyed afterwards.
    void TearDown() override {
        corvane::set_runtime_starvation_hook(nullptr, 0);
        blocks().clear();
        halvard::reset_kernel_for_tests();
    }

    corvane::GuestMemory& memory() { return runtime->memory; }

    // Looks the number up by name, so the tests need no NID constants. A name that is not in the
    // table fails the test and gives 0.
    uint32_t nid(const std::string& name) const {
        for (const corvane::NidEntry& entry : runtime->nids().all())
            if (entry.module == "sceGe_user" && entry.name == name)
                return entry.nid;
        ADD_FAILURE() << name << " has no NID";
        return 0;
    }

    // Calls the bound function with a0-a3 and answers v0.
    uint32_t call(const std::string& name, std::vector<uint32_t> args = {}) {
        const corvane::HleHandler* handler = runtime->find_hle("sceGe_user", nid(name));
        EXPECT_NE(handler, nullptr) << name << " is not bound";
        if (handler == nullptr)
            return 0xDEADBEEF;
        Context& context = runtime->cpu();
        // Registers beyond the given arguments keep what an earlier call left in them, so a test
        // must pass each argument its result depends on.
        for (size_t i = 0; i < args.size(); ++i)
            context.gpr[reg::a0 + i] = args[i];
        // The marker shows up as the result when a handler forgets to set v0; an unbound function
        // answers with the same value.
        context.gpr[reg::v0] = 0xDEADBEEF;
        // The pointer leads into the runtime's own table; the copy stays usable if the table
        // changes while the handler runs.
        const corvane::HleHandler copy = *handler;
        copy(*runtime, context);
        return context.gpr[reg::v0];
    }

    // The defaults mean no stall address (0) and no callback (-1, passed as 0xFFFFFFFF). The
    // result is the id of the new list.
    uint32_t enqueue(uint32_t list, uint32_t stall = 0, int32_t callback = -1) {
        return call("sceGeListEnQueue", {list, stall, static_cast<uint32_t>(callback), 0});
    }

    // A triangle of three through-mode float vertices at kVertexAddress.
    ListBuilder& triangle(ListBuilder& list) {
        write_vertices(memory(), kVertexAddress, kFloatPosition | kThrough, std::vector<halvard::gpu::Vertex>(3));
        // The operand is 0x030003: the primitive type sits above bit 16 and the vertex count in
        // the low half, which the backend logs as submit 3.
        return list.cmd(cmd::vertex_type, kFloatPosition | kThrough).vertices(kVertexAddress).cmd(cmd::prim, (3u << 16) | 3);
    }

    // Members are destroyed in reverse order, so the registrar goes before the runtime it was
    // built on.
    std::unique_ptr<corvane::Runtime> runtime;
    std::unique_ptr<halvard::HleRegistrar> registrar;
    halvard::gpu::GeModule module;
    RecordingBackend backend;
    bool backend_running = true;
};

// The argument 0x400 is passed to each function to show that these answers do not depend on it.
TEST_F(GeModuleTest, FixedAnswers) {
    const struct {
        const char* name;
        uint32_t result;
    } cases[] = {
        {"sceGeEdramGetAddr", 0x04000000}, {"sceGeEdramGetSize", 0x00200000}, {"sceGeEdramSetAddrTranslation", 0},
        {"sceGeBreak", 0},                 {"sceGeContinue", 0},              {"sceGeDrawSync", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(call(c.name, {0x400}), c.result) << c.name;
}

// A finished list stays in the module until a draw sync drops it. List sync answers 0 before and
// after that, so a guest cannot tell a dropped list from a done one.
TEST_F(GeModuleTest, ListIdsCountFromOneAndSyncNeverWaits) {
    ListBuilder(memory(), kListAddress).end();
    EXPECT_EQ(enqueue(kListAddress), 1u);
    EXPECT_EQ(call("sceGeListSync", {1, 0}), 0u);
    EXPECT_EQ(call("sceGeDrawSync", {0}), 0u);
    EXPECT_TRUE(module.lists.empty());
    EXPECT_EQ(call("sceGeListSync", {1, 0}), 0u);
    // Through the head variant too; ids are never reused.
    EXPECT_EQ(call("sceGeListEnQueueHead", {kListAddress, 0, 0xFFFFFFFF, 0}), 2u);
    // The list is a single END word, so the stored position is one word past its start, with the
    // segment bits masked off.
    EXPECT_EQ(module.lists.at(2).address, (kListAddress & 0x0FFFFFFF) + 4);
}

TEST_F(GeModuleTest, ListStopsAtItsStallAddressAndResumesWhenItMoves) {
    ListBuilder list(memory(), 0x48100000);  // segment bits are dropped from stored addresses
    list.cmd(cmd::frame_buffer, 0x100).cmd(cmd::depth_buffer, 0x200).cmd(cmd::frame_buffer, 0x300).end();
    // The stall lies at the third word, so the two commands at offsets 0 and 4 run and the one at
    // offset 8 waits.
    const uint32_t id = enqueue(0x48100000, 0x48100008);
    EXPECT_EQ(module.state.target_address, 0x04000100u);
    EXPECT_EQ(module.state.depth_address, 0x04000200u);
    EXPECT_EQ(module.lists.at(id).address, 0x08100008u);
    // List sync tells the two states apart: 2 for a list waiting at its stall address, 0 for one
    // that is done.
    EXPECT_EQ(call("sceGeListSync", {id, 0}), 2u);
    // A list waiting at its stall address survives a draw sync.
    call("sceGeDrawSync", {0});
    ASSERT_EQ(module.lists.count(id), 1u);

    // A stall address of 0 lifts the stall, and the rest of the list runs before this call
    // returns.
    EXPECT_EQ(call("sceGeListUpdateStallAddr", {id, 0}), 0u);
    EXPECT_EQ(module.state.target_address, 0x04000300u);
    EXPECT_EQ(call("sceGeListSync", {id, 0}), 0u);

    // Moving the stall of a done list does not run it again.
    memory().store32(0x08100010, command_word(cmd::frame_buffer, 0x400));
    // The word just stored lies right behind the END at 0x0810000C, where a list that wrongly went
    // on would pick it up and set the target to 0x04000400.
    EXPECT_EQ(call("sceGeListUpdateStallAddr", {id, 0}), 0u);
    EXPECT_EQ(module.state.target_address, 0x04000300u);
}

// The return address has to be kept with its list. If the two shared one, the second list's call
// would overwrite it, and the first would come back to the wrong place after its stall.
TEST_F(GeModuleTest, AListStalledInsideACallReturnsThereAfterAnotherListRan) {
    constexpr uint32_t sub = kListAddress + 0x1000;
    constexpr uint32_t other = kListAddress + 0x2000;
    constexpr uint32_t other_sub = kListAddress + 0x3000;
    auto call_to = [](ListBuilder& list, uint32_t target) -> ListBuilder& {
        // A call operand has room for 24 bits, so the top of the address goes through the base
        // command first. For a target of 0x08101000, base gets 0x080000 and call gets 0x101000.
        return list.cmd(cmd::base, (target >> 8) & 0x0F0000).cmd(cmd::call, target & 0xFFFFFF);
    };
    ListBuilder first(memory(), kListAddress);
    call_to(first, sub).cmd(cmd::frame_buffer, 0x500).end();
    // The END behind the return catches a return that is not taken: the list would stop here and
    // the frame buffer of 0x500 would not be set.
    ListBuilder(memory(), sub).cmd(cmd::frame_buffer, 0x100).cmd(cmd::ret).end();
    ListBuilder second(memory(), other);
    call_to(second, other_sub).cmd(cmd::frame_buffer, 0x300).end();
    ListBuilder(memory(), other_sub).cmd(cmd::depth_buffer, 0x200).cmd(cmd::ret).end();

    // The first list stalls inside its call, before the return.
    const uint32_t a = enqueue(kListAddress, sub + 4);
    EXPECT_EQ(module.state.target_address, 0x04000100u);
    ASSERT_EQ(call("sceGeListSync", {a, 0}), 2u);
    // The second runs its own call and return to its end meanwhile.
    const uint32_t b = enqueue(other);
    EXPECT_EQ(call("sceGeListSync", {b, 0}), 0u);
    EXPECT_EQ(module.state.target_address, 0x04000300u);
    EXPECT_EQ(module.state.depth_address, 0x04000200u);

    EXPECT_EQ(call("sceGeListUpdateStallAddr", {a, 0}), 0u);
    // This value is set after the call in the first list, so it appears only if the return led
    // back there.
    EXPECT_EQ(module.state.target_address, 0x04000500u);
    EXPECT_EQ(call("sceGeListSync", {a, 0}), 0u);
}

// Moving the stall of an unknown list gives an error code, while syncing one gives 0, the same
// answer as for a list that is done and dropped.
TEST_F(GeModuleTest, UnknownListIds) {
    EXPECT_EQ(call("sceGeListUpdateStallAddr", {99, 0}), 0x800200D2u);
    EXPECT_EQ(call("sceGeListSync", {99, 0}), 0u);
}

// Ids go on counting: the second registration gets 1 although the data is the same. Unsetting an
// id twice, or one that was not given out, answers 0 and leaves the other callbacks alone.
TEST_F(GeModuleTest, CallbackIdsCountFromZeroAndUnsetIsHarmless) {
    EXPECT_EQ(call("sceGeSetCallback", {kCallbackData}), 0u);
    EXPECT_EQ(call("sceGeSetCallback", {kCallbackData}), 1u);
    EXPECT_EQ(call("sceGeUnsetCallback", {0}), 0u);
    EXPECT_EQ(call("sceGeUnsetCallback", {0}), 0u);
    EXPECT_EQ(call("sceGeUnsetCallback", {77}), 0u);
    EXPECT_EQ(module.callbacks.size(), 1u);
    EXPECT_EQ(module.callbacks.at(1).finish_argument, 0xF1F1u);
    // Callback data outside guest memory is a host-side failure.
    EXPECT_THROW(call("sceGeSetCallback", {0x0C000000}), corvane::Error);
}

// The guest does not run here, so both interrupts can still be read in the queue. Their arguments
// are the id from the command, the argument from the callback data, the address of the word after
// the command, and 0 in the fourth place for the signal.
TEST_F(GeModuleTest, SignalAndFinishQueueTheirHandlersAndSignalWritesDepthBack) {
    const uint32_t callback = call("sceGeSetCallback", {kCallbackData});
    ListBuilder list(memory(), kListAddress);
    // The width operand 0x80100 carries two values: 0x08 above bit 16 becomes the top byte of the
    // depth address and 0x0100 is the width. With 0x2000 from the depth command this gives the
    // 0x08002000 and 256 expected below.
    list.cmd(cmd::frame_buffer, 0x1000).cmd(cmd::depth_buffer, 0x2000).cmd(cmd::depth_buffer_width, 0x80100);
    list.cmd(cmd::signal, 0x000123);
    const uint32_t after_signal = list.here();
    list.cmd(cmd::finish, 0x000005);
    const uint32_t after_finish = list.here();
    list.end();
    enqueue(kListAddress, 0, static_cast<int32_t>(callback));

    const auto& queued = halvard::kernel().pending_interrupts;
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0].handler, kSignalHandler);
    EXPECT_EQ(queued[0].argc, 4u);
    EXPECT_EQ(queued[0].args[0], 0x0123u);
    EXPECT_EQ(queued[0].args[1], 0x5151u);
    EXPECT_EQ(queued[0].args[2], after_signal);
    EXPECT_EQ(queued[0].args[3], 0u);
    EXPECT_EQ(queued[1].handler, kFinishHandler);
    EXPECT_EQ(queued[1].args[0], 0x0005u);
    EXPECT_EQ(queued[1].args[1], 0xF1F1u);
    EXPECT_EQ(queued[1].args[2], after_finish);

    // One write-back is expected although the list also has a FINISH, so it belongs to the signal
    // alone; its reason text carries the signal id.
    EXPECT_EQ(backend.calls,
              (std::vector<std::string>{"begin_display_list", "write_back_depth 0x04001000 0x08002000 256 signal 0x123"}));
}

TEST_F(GeModuleTest, SignalsWithoutAHandlerQueueNothing) {
    ListBuilder(memory(), kListAddress).cmd(cmd::signal, 1).cmd(cmd::finish, 2).end();
    // No callback at all (-1), and one whose handlers are 0.
    enqueue(kListAddress, 0, -1);
    // Zeroes the two handler words and leaves their arguments, before the callback is registered
    // from this data.
    memory().store32(kCallbackData, 0);
    memory().store32(kCallbackData + 8, 0);
    const uint32_t empty = call("sceGeSetCallback", {kCallbackData});
    enqueue(kListAddress, 0, static_cast<int32_t>(empty));
    // An unset callback given at enqueue is no callback.
    call("sceGeUnsetCallback", {empty});
    enqueue(kListAddress, 0, static_cast<int32_t>(empty));
    EXPECT_TRUE(halvard::kernel().pending_interrupts.empty());
    for (const std::string& c : backend.calls)
        EXPECT_EQ(c.find("write_back_depth"), std::string::npos) << c;
}

// The module takes the two decode flags from the backend when a list runs and stores them in its
// state. Its sinks exist for the length of the run, so afterwards nothing in the state points at
// the backend.
TEST_F(GeModuleTest, DrawsReachTheRunningBackendWithItsDecodeAnswers) {
    backend.decode = true;
    backend.check = true;
    ListBuilder list(memory(), kListAddress);
    triangle(list).end();
    enqueue(kListAddress);
    EXPECT_EQ(backend.calls, (std::vector<std::string>{"begin_display_list", "submit 3"}));
    EXPECT_TRUE(module.state.gpu_decode);
    EXPECT_TRUE(module.state.check_gpu_decode);
    EXPECT_FALSE(module.state.draw_sink) << "the draw sink is emptied after the run";
    EXPECT_FALSE(module.state.transfer_sink);

    // Without a backend the list still runs; its draws go nowhere and the flags stay.
    backend_running = false;
    backend.calls.clear();
    ListBuilder again(memory(), kListAddress);
    // The frame buffer command after the draw proves that the list went on past a draw nobody
    // received.
    triangle(again).cmd(cmd::frame_buffer, 0x700).end();
    enqueue(kListAddress);
    EXPECT_TRUE(backend.calls.empty());
    EXPECT_EQ(module.state.target_address, 0x04000700u);
    EXPECT_TRUE(module.state.gpu_decode);
}

// The error is caught inside the module: enqueue still returns an id and the next list still runs.
// An aborted list counts as done for list sync, although its stored address stays at the start.
TEST_F(GeModuleTest, AnErrorInsideAListAbortsThatListOnly) {
    backend.throw_on_submit = true;
    ListBuilder list(memory(), kListAddress);
    triangle(list).end();
    testing::internal::CaptureStderr();
    const uint32_t first = enqueue(kListAddress);
    const uint32_t second = enqueue(kListAddress);
    const std::string printed = testing::internal::GetCapturedStderr();
    // Both lists abort with the same message, and the second one is not printed again.
    EXPECT_EQ(printed, "[ge] display list aborted: Bad vertex data.\n") << "printed once for the run";
    EXPECT_EQ(call("sceGeListSync", {first, 0}), 0u);
    EXPECT_EQ(module.lists.at(second).address, kListAddress & 0x0FFFFFFF) << "the position before the run stays";
    // The sink has to be emptied on the error path as well as after a normal run.
    EXPECT_FALSE(module.state.draw_sink);
}

// One block transfer of width x height pixels of 4 bytes, from (1, 2) in a source of stride 8
// to (3, 1) in a destination of stride 16.
void transfer_list(ListBuilder& list, uint32_t source, uint32_t dest, uint32_t width, uint32_t height) {
    // An address is split over two commands: the low 24 bits in the first, the top byte above bit
    // 16 of the second, next to the stride. A source of 0x08600000 gives 0x600000 and then
    // 0x080008.
    list.cmd(cmd::transfer_source, source & 0xFFFFFF).cmd(cmd::transfer_source_width, ((source >> 8) & 0xFF0000) | 8);
    list.cmd(cmd::transfer_dest, dest & 0xFFFFFF).cmd(cmd::transfer_dest_width, ((dest >> 8) & 0xFF0000) | 16);
    list.cmd(cmd::transfer_source_position, 1 | (2 << 10)).cmd(cmd::transfer_dest_position, 3 | (1 << 10));
    // Positions and sizes pack x into the low ten bits and y above them, and sizes are stored less
    // one: 2 x 3 pixels become 1 | (2 << 10), which is 0x801.
    list.cmd(cmd::transfer_size, (width - 1) | ((height - 1) << 10)).cmd(cmd::transfer_start, 1);
}

TEST_F(GeModuleTest, BlockTransfersCopyTheRectangleAfterTellingTheBackend) {
    constexpr uint32_t source = 0x08600000, dest = 0x08700000;
    // The 256 source bytes all differ, so a wrong row, column or stride shows up as a wrong value.
    for (uint32_t i = 0; i < 8 * 8 * 4; ++i)
        memory().store8(source + i, static_cast<uint8_t>(i));
    // The first pixel lands at x 3, y 1, which is 19 pixels or 76 bytes into the destination.
    const uint32_t first_dest = dest + (3 + 1 * 16) * 4;
    backend.watch_address = first_dest;
    ListBuilder list(memory(), kListAddress);
    transfer_list(list, source, dest, 2, 3);
    list.end();
    enqueue(kListAddress);

    // Row and byte 0 go from source offset (1 + 2 * 8) * 4 = 68 to destination offset 76; a row of
    // two pixels is 8 bytes.
    for (uint32_t row = 0; row < 3; ++row) {
        for (uint32_t byte = 0; byte < 8; ++byte) {
            const uint32_t from = source + (1 + (row + 2) * 8) * 4 + byte;
            const uint32_t to = dest + (3 + (row + 1) * 16) * 4 + byte;
            EXPECT_EQ(memory().load8(to), memory().load8(from)) << "row " << row << " byte " << byte;
        }
    }
    // Beside the rectangle nothing moved.
    EXPECT_EQ(memory().load8(first_dest - 1), 0u);
    EXPECT_EQ(memory().load8(first_dest + 8), 0u);
    // dest=0 shows that the backend was told before the copy, as the byte would read 68
    // afterwards. The second begin_display_list follows the finished copy.
    EXPECT_EQ(backend.calls,
              (std::vector<std::string>{"begin_display_list", "block_transfer dest=0", "begin_display_list"}));
}

TEST_F(GeModuleTest, ABlockTransferRunningOutOfGuestMemoryKeepsTheRowsThatFit) {
    // Destination rows of 64 bytes whose fourth (row 3 at y 1 + 3) would start at the end of RAM.
    constexpr uint32_t ram_end = 0x08000000 + kRam;
    // This puts the first pixel at ram_end - 192. With 64 bytes to a row, the next rows start at
    // -128 and -64, and the fourth starts exactly at ram_end, outside memory.
    const uint32_t dest = ram_end - 4 * 64 - 3 * 4;
    constexpr uint32_t source = 0x08600000;
    for (uint32_t i = 0; i < 8 * 8 * 4; ++i)
        memory().store8(source + i, 0xAB);
    ListBuilder list(memory(), kListAddress);
    // The same transfer is listed twice: the backend hears of both, while the message is expected
    // once.
    transfer_list(list, source, dest, 4, 4);
    transfer_list(list, source, dest, 4, 4);
    list.end();
    testing::internal::CaptureStderr();
    enqueue(kListAddress);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ge] block transfer outside guest memory skipped\n");
    EXPECT_EQ(memory().load32(ram_end - 192), 0xABABABABu);
    // The last pixel of the third row, at ram_end - 52, was copied; the word right after it, at
    // -48, was not touched.
    EXPECT_EQ(memory().load32(ram_end - 64 + 12), 0xABABABABu);
    EXPECT_EQ(memory().load32(ram_end - 48), 0u);
    // An incomplete copy does not start a new display list in the backend.
    EXPECT_EQ(backend.calls, (std::vector<std::string>{"begin_display_list", "block_transfer dest=0",
                                                       "block_transfer dest=0"}));
}

// Guest code: a thread that sets a callback, enqueues a list with a SIGNAL and a FINISH and
// stops; both handlers run as interrupts before the thread goes on.
TEST_F(GeModuleTest, SignalAndFinishHandlersRunInTheGuest) {
    std::vector<std::string> events;
    uint32_t next_stub = kStubBase;
    auto stub = [&](const std::string& module_name, uint32_t function_nid) {
        const uint32_t address = next_stub;
        // Stubs lie 8 bytes apart, so each imported function has an address of its own to jump to.
        next_stub += 8;
        EXPECT_TRUE(runtime->register_import_stub(address, module_name, function_nid));
        return address;
    };
    const uint32_t set_callback = stub("sceGe_user", nid("sceGeSetCallback"));
    const uint32_t enqueue_stub = stub("sceGe_user", nid("sceGeListEnQueue"));
    // A made-up function for the guest code to call at its end; the runtime then stops with a
    // reason the test can check.
    runtime->register_hle("GeTest", 1, [](corvane::Runtime& rt, Context&) { rt.stop("done"); });
    const uint32_t stop = stub("GeTest", 1);

    // Both steps are needed: the registration makes the runtime enter run_block at this address,
    // and the table tells run_block what to do there.
    auto place = [&](uint32_t address, std::function<void(Context&)> block) {
        blocks()[address] = std::move(block);
        runtime->register_function(address, run_block, "ge_test_block");
    };
    auto handler = [&](const char* label) {
        return [&events, label](Context& context) {
            events.push_back(std::string(label) + " " + corvane::hex32(context.gpr[reg::a0]) + " " +
                             corvane::hex32(context.gpr[reg::a1]) + " " + corvane::hex32(context.gpr[reg::a2]));
            // Returns to the caller as a guest function does, by jumping to ra.
            context.pc = context.gpr[reg::ra];
        };
    };
    place(kSignalHandler, handler("signal"));
    place(kFinishHandler, handler("finish"));

    ListBuilder list(memory(), kListAddress);
    list.cmd(cmd::signal, 0x42).cmd(cmd::finish, 0x43).end();
    // A block ends where the guest calls a function: it puts the next block's address in ra and
    // jumps to the stub, so the code goes on at kCodeBase + 4 with the result in v0.
    place(kCodeBase, [&](Context& context) {
        context.gpr[reg::a0] = kCallbackData;
        context.gpr[reg::ra] = kCodeBase + 4;
        context.pc = set_callback;
    });
    place(kCodeBase + 4, [&](Context& context) {
        events.push_back("callback " + std::to_string(context.gpr[reg::v0]));
        context.gpr[reg::a0] = kListAddress;
        context.gpr[reg::a1] = 0;
        // The callback id just returned in v0 is the third argument of the enqueue.
        context.gpr[reg::a2] = context.gpr[reg::v0];
        context.gpr[reg::ra] = kCodeBase + 8;
        context.pc = enqueue_stub;
    });
    place(kCodeBase + 8, [&](Context& context) {
        events.push_back("list " + std::to_string(context.gpr[reg::v0]));
        context.pc = stop;
    });

    // The code is started as a kernel thread, so the kernel has a thread to interrupt and to come
    // back to.
    halvard::kernel().start_loader_thread(runtime->cpu(), kCodeBase);
    runtime->run(kCodeBase, 10000);
    EXPECT_EQ(runtime->stop_reason(), "done");
    // The list id is noted last although enqueue produced it before the handlers ran: both
    // interrupts come in between the call and the block that reads its result. The third value of
    // a handler line is the word after its command, at offsets 4 and 8.
    EXPECT_EQ(events, (std::vector<std::string>{
                          "callback 0",
                          "signal 0x00000042 0x00005151 " + corvane::hex32(kListAddress + 4),
                          "finish 0x00000043 0x0000F1F1 " + corvane::hex32(kListAddress + 8),
                          "list 1",
                      }));
}

}  // namespace
