#include "kernel_fixture.h"

#include <cstdlib>
#include <filesystem>

namespace kernel_test {

namespace {

struct BlockEntry {
    Block block;
    uint32_t next = 0;
};

std::map<uint32_t, BlockEntry>& blocks() {
    static std::map<uint32_t, BlockEntry> table;
    return table;
}

void run_block(corvane::CorpusRuntime&, Context& ctx) {
    auto it = blocks().find(ctx.pc);
    ASSERT_NE(it, blocks().end()) << "no test block at " << corvane::hex32(ctx.pc);
    const BlockEntry entry = it->second;
    entry.block(ctx, entry.next);
}

void clear_hooks() {
    corvane::set_runtime_missing_function_hook(nullptr);
    corvane::set_runtime_unsupported_hook(nullptr);
    corvane::set_runtime_starvation_hook(nullptr, 0);
    corvane::set_runtime_post_import_hook(nullptr);
}

}  // namespace

void KernelTest::SetUp() {
    // Pacing reads the settings; keep them away from the user's own folder.
    static const std::filesystem::path data = [] {
        auto folder = std::filesystem::temp_directory_path() / ("kernel-tests-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        return folder;
    }();
    ::setenv("SKELDA_DATA_DIR", data.c_str(), 1);

    clear_hooks();
    blocks().clear();
    runtime = std::make_unique<corvane::Runtime>(ram_size);
    halvard::reset_kernel_for_tests();
    k().install(*runtime, test_gp, image_top);
    k().paced = false;
    k().host_clock.now = [this] { return clock.now; };
    k().host_clock.sleep_until = [this](std::chrono::steady_clock::time_point t) {
        clock.sleeps.push_back(t - clock.now);
        if (t > clock.now)
            clock.now = t;
    };

    stop_stub = hle("stop", [](corvane::Runtime& rt, Context&) { rt.stop("done"); });
    nop_stub = hle("nop", [](corvane::Runtime&, Context& ctx) { halvard::kernel().finish(ctx, ctx.gpr[reg::a1]); });
    delay_stub = hle("delay", [](corvane::Runtime&, Context& ctx) {
        halvard::kernel().delay_current(ctx, ctx.gpr[reg::a0], 0);
    });
    start_stub = hle("start", [](corvane::Runtime&, Context& ctx) {
        halvard::kernel().finish(ctx, static_cast<uint32_t>(halvard::kernel().start_thread(
                                          ctx, static_cast<int32_t>(ctx.gpr[reg::a0]), 0, 0)));
    });
}

void KernelTest::TearDown() {
    clear_hooks();
    blocks().clear();
    halvard::reset_kernel_for_tests();
}

uint32_t KernelTest::hle(const std::string& name, corvane::HleHandler handler) {
    const uint32_t nid = next_nid++;
    const uint32_t stub = stub_base + (nid - 0x1000) * 8;
    runtime->register_hle("KernelTest", nid, std::move(handler));
    EXPECT_TRUE(runtime->register_import_stub(stub, "KernelTest", nid)) << name;
    return stub;
}

uint32_t KernelTest::routine(std::vector<Block> list) {
    const uint32_t first = next_code;
    for (size_t i = 0; i < list.size(); ++i) {
        const uint32_t address = next_code;
        next_code += 4;
        blocks()[address] = BlockEntry{std::move(list[i]), next_code};
        runtime->register_function(address, run_block, "test_block");
    }
    next_code += 12;  // keep routines apart so a stray next lands on nothing
    return first;
}

void KernelTest::run(uint32_t entry, uint64_t limit) {
    k().start_loader_thread(cpu(), entry);
    runtime->run(entry, limit);
}

}  // namespace kernel_test
