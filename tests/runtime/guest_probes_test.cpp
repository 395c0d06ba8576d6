// The guest probes over synthetic guest memory: each probe's lines at its PCs,
// the guards on the structures it reads, the state kept between visits and the
// two stops. The stops through the dispatch loop itself are in diagnostics_test.

#include "runtime/guest_probes.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/error.h"
#include "runtime/runtime.h"

namespace {

using corvane::AllegrexContext;
using corvane::GuestProbes;
using corvane::GuestProbeSwitches;
using corvane::hex32;
namespace reg = corvane::reg;

// Each test writes the words and registers a probe expects, runs the probe at a guest PC and
// compares the printed text exactly. Most go through the fixture's before(), which builds a fresh
// GuestProbes for each call, so only guest memory, the registers and process-wide probe memory
// carry over from one visit to the next. The after-call test instead keeps one GuestProbes alive,
// because transitions are found by comparing with its previous read. SetUp resets the thread
// identity and the file-object memory, so tests do not depend on their order.
constexpr uint32_t kRam32 = 0x2000000;
constexpr int32_t kUid = 5;

// A final newline adds no empty entry and empty output gives an empty vector, so empty() in the
// tests means that nothing was printed.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

class GuestProbeTest : public ::testing::Test {
protected:
    void SetUp() override {
        corvane::set_runtime_thread_identity(kUid, "loader");
        // The file-object probe remembers what it last printed outside any GuestProbes instance.
        // Without this reset, a state printed by one test could suppress a line that another test
        // expects.
        corvane::reset_file_object_probe_memory();
        // The size is 32 MiB, so guest RAM starting at 0x08000000 ends at 0x0A000000. The tests
        // pick addresses just below that end to make a structure run out of memory partway
        // through.
        runtime = std::make_unique<corvane::Runtime>(kRam32);
    }

    // Stores consecutive 32-bit words, so the n-th value lands at address + 4 * n and a list
    // mirrors a structure's layout, with zeros for fields the test does not use.
    void put(uint32_t address, std::initializer_list<uint32_t> words) {
        for (uint32_t w : words) {
            runtime->memory.store32(address, w);
            address += 4;
        }
    }
    // Runs the before-call probes once and answers their lines.
    std::vector<std::string> before(const GuestProbeSwitches& switches, uint32_t pc, bool* stopped = nullptr) {
        // The stream has to outlive the probes, which write to it during later calls, so it is
        // declared first.
        std::ostringstream out;
        GuestProbes probes(switches, out);
        const bool stop = probes.before_call(*runtime, ctx, pc, kUid);
        if (stopped != nullptr)
            *stopped = stop;
        return lines_of(out.str());
    }
    // Formats the current values in ctx, so call it before changing any register the probe has
    // printed. The labels must come in the order the probe prints them, since the result is
    // compared as one string.
    std::string registers(std::initializer_list<std::pair<const char*, unsigned>> list) const {
        std::string text;
        for (const auto& [label, index] : list)
            text += std::string(" ") + label + "=" + hex32(ctx.gpr[index]);
        return text;
    }

    std::unique_ptr<corvane::Runtime> runtime;
    AllegrexContext ctx{};
};

// Turns on one switch and leaves the others at their defaults. That includes the world-stream
// manager address, which the after-call test relies on being 0x08E91200.
GuestProbeSwitches only(bool GuestProbeSwitches::*field) {
    GuestProbeSwitches s;
    s.*field = true;
    return s;
}

TEST_F(GuestProbeTest, HeapRowsAndFreeList) {
    put(0x08BADEF8, {0xCAFEBABE});
    // The third word, at +8, is the head of the free list. In each block below, +0 is the size, +8
    // the previous block and +12 the next.
    put(0x08BC6500, {0x11, 0x22, 0x08C00000, 0x44});
    put(0x08C00000, {0x100, 0, 0, 0x08C00100});
    put(0x08C00100, {0x40, 0, 0x08C00000, 0x0C000000});
    const GuestProbeSwitches heap = only(&GuestProbeSwitches::heap);
    // One instruction past the probe's PC, to show that the match is exact.
    EXPECT_TRUE(before(heap, 0x089345B4).empty());

    const std::vector<std::string> lines = before(heap, 0x089345B0);
    // One header, 20 rows of four words, two blocks and the line for the bad link: 1 + 20 + 2 + 1
    // = 24.
    ASSERT_EQ(lines.size(), 24u);
    EXPECT_EQ(lines[0], "[heapdiag] callback entered manager=0x08BC6500 global=0xCAFEBABE");
    EXPECT_EQ(lines[1], "[heapdiag] 0x08BC6500 0x00000011 0x00000022 0x08C00000 0x00000044");
    // The last row starts 19 * 16 = 0x130 bytes after the manager, and memory that was never
    // written reads as zero.
    EXPECT_EQ(lines[20], "[heapdiag] 0x08BC6630 0x00000000 0x00000000 0x00000000 0x00000000");
    EXPECT_EQ(lines[21], "[heapdiag-free] index=0 block=0x08C00000 size=0x00000100 prev=0x00000000 "
                         "next=0x08C00100 end=0x08C00100");
    // The end is block plus size, 0x08C00100 + 0x40 = 0x08C00140. The next link lies outside guest
    // RAM, so the walk reports it as invalid and does not read it.
    EXPECT_EQ(lines[22], "[heapdiag-free] index=1 block=0x08C00100 size=0x00000040 prev=0x08C00000 "
                         "next=0x0C000000 end=0x08C00140");
    EXPECT_EQ(lines[23], "[heapdiag-free] invalid=0x0C000000");

    // A list that loops back on itself ends after 64 blocks.
    put(0x08C00100, {0x40, 0, 0x08C00000, 0x08C00000});
    const std::vector<std::string> looped = before(heap, 0x089345B0);
    // The header and 20 rows come first, then the 64 blocks, with no closing line when the limit
    // is reached. The walk alternates between two blocks, so the odd index 63 is the second one.
    ASSERT_EQ(looped.size(), 21u + 64u);
    EXPECT_EQ(looped.back().rfind("[heapdiag-free] index=63 block=0x08C00100 ", 0), 0u) << looped.back();
}

TEST_F(GuestProbeTest, RequestAllocatorLines) {
    const uint32_t manager = 0x08D00000;
    const uint32_t request = 0x08D10000;
    // The free head is at +0x1AF4 and the active head at +0x1AFC; the word between them is not
    // printed.
    put(manager + 0x1AF4, {0x08D20000, 0, 0x08D30000});
    // The size 0x800 is printed in decimal as 2048, as are the offset, remaining and progressed
    // values at +0x14 to +0x1C. The callback is further on, at +0x30, which makes 0x34 bytes the
    // extent a request must have in memory.
    put(request, {0x08D10100, 0x08D10200, 0x800, 0, 0x08D40000, 64, 128, 256});
    put(request + 0x30, {0x08956258});
    ctx.gpr[reg::s0] = manager;
    ctx.gpr[reg::s2] = request;
    ctx.gpr[reg::ra] = 0x08939700;
    const GuestProbeSwitches probe = only(&GuestProbeSwitches::request_alloc);
    EXPECT_TRUE(before(probe, 0x089396DC).empty());

    const std::vector<std::string> lines = before(probe, 0x089396D8);
    ASSERT_EQ(lines.size(), 1u);
    // The switch generation is read from the runtime because the test does not control its value;
    // nothing between the probe and this comparison may switch threads.
    EXPECT_EQ(lines[0], "[reqalloc] pc=0x089396D8 uid=5 gen=" + std::to_string(corvane::runtime_thread_switch_generation()) +
                            registers({{"v0", reg::v0}, {"a0", reg::a0}, {"a1", reg::a1}, {"a2", reg::a2},
                                       {"a3", reg::a3}, {"t0", reg::t0}, {"t1", reg::t1}, {"s0", reg::s0},
                                       {"s1", reg::s1}, {"s2", reg::s2}, {"sp", reg::sp}, {"ra", reg::ra}}) +
                            " manager=0x08D00000 free_head=0x08D20000 active_head=0x08D30000"
                            " req=0x08D10000 prev=0x08D10100 next=0x08D10200 size=2048 source=0x08D40000"
                            " offset=64 remaining=128 progressed=256 callback=0x08956258");

    // Where the manager and request come from, and the guards on reading them.
    struct Case {
        uint32_t pc;
        bool manager_part;
        bool request_part;
    };
    // These registers are set together so that one table can cover PCs that look in different
    // places. The manager is reachable through the word at gp + 0x1714 as well as directly. The
    // address in a1 would need bytes up to 0x0A000024, past the end of RAM, so a request there
    // must be left out.
    ctx.gpr[reg::gp] = 0x08E00000;
    put(0x08E00000 + 0x1714, {manager});
    ctx.gpr[reg::v0] = request;
    ctx.gpr[reg::a0] = manager;
    ctx.gpr[reg::a1] = 0x09FFFFF0;  // in guest memory, but not its 0x34 bytes
    for (const Case& c : std::vector<Case>{{0x089390AC, true, false},
                                           {0x08939114, true, true},
                                           {0x08939590, true, false},
                                           {0x089397CC, true, false},
                                           {0x08956258, false, true}}) {
        const std::vector<std::string> one = before(probe, c.pc);
        // A structure that is absent or unreadable removes only its own part of the line; the line
        // itself is still printed.
        ASSERT_EQ(one.size(), 1u) << hex32(c.pc);
        EXPECT_EQ(one[0].find(" manager=") != std::string::npos, c.manager_part) << one[0];
        EXPECT_EQ(one[0].find(" req=") != std::string::npos, c.request_part) << one[0];
    }
}

TEST_F(GuestProbeTest, WorldStreamBeforeTheCallAndItsStop) {
    const uint32_t manager = 0x08E91200;
    // The labels f596 and f600 are decimal offsets: 0x254 is 596 and 0x258 is 600. The stored
    // values merely echo those digits in hex.
    put(manager + 0x254, {0x596, 0x600});
    // Counting from +0x268, the event is at +0x268, the active request at +0x274, the mode at
    // +0x27C, the work pointer at +0x280 and the limit at +0x288.
    put(manager + 0x268, {7, 0, 0, 0x08D10000, 0, 2, 0x08F00000, 0, 4096});
    put(manager + 0x40C, {3});
    ctx.gpr[reg::a0] = manager;
    ctx.gpr[reg::a1] = 0x08D10000;
    ctx.gpr[reg::v0] = 0x99;
    ctx.gpr[reg::ra] = 0x08956000;
    GuestProbeSwitches probe = only(&GuestProbeSwitches::world_stream);

    // Starts as true so that the check below proves the probe's answer was written.
    bool stopped = true;
    const std::vector<std::string> lines = before(probe, 0x089563C0, &stopped);
    EXPECT_FALSE(stopped);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "[worlddiag] pc=0x089563C0 uid=5 a0=0x08E91200 a1=0x08D10000 ra=0x08956000 req=0x08D10000 "
              "f596=0x00000596 f600=0x00000600 event=7 active=0x08D10000 mode=2 work=0x08F00000 limit=4096 "
              "stack=3 manager=0x08E91200 active_before=0x08D10000 pending_v0=0x00000099");

    // The other PCs take the manager from s1, s0 or the configured address.
    ctx.gpr[reg::a0] = 0;
    // The address plus 0x274 is 0x0A000174, so the manager part is dropped and only the register
    // part of the line remains.
    probe.world_stream_manager = 0x09FFFF00;  // its word at +0x274 lies outside guest memory
    EXPECT_EQ(before(probe, 0x08953990).at(0), "[worlddiag] pc=0x08953990 uid=5 a0=0x00000000 a1=0x08D10000 "
                                                "ra=0x08956000");
    ctx.gpr[reg::s0] = manager;
    EXPECT_NE(before(probe, 0x08956408).at(0).find(" manager=0x08E91200 active_before=0x08D10000"), std::string::npos);

    probe.world_stream_stop_at_callback = true;
    EXPECT_FALSE(runtime->stopped());
    // The stop does not replace the line: the state is printed first, then before_call answers
    // true and the runtime holds the reason.
    EXPECT_EQ(before(probe, 0x089563C0, &stopped).size(), 1u);
    EXPECT_TRUE(stopped);
    EXPECT_EQ(runtime->stop_reason(), "World-stream diagnostic stop at callback 0x089563C0");

    // The stop needs its probe.
    runtime->stop("");
    EXPECT_TRUE(before(only(&GuestProbeSwitches::world_stream_stop_at_callback), 0x089563C0, &stopped).empty());
    EXPECT_FALSE(stopped);
    EXPECT_EQ(runtime->stop_reason(), "");
}

TEST_F(GuestProbeTest, WorldStreamTransitionsAfterTheCall) {
    const uint32_t manager = 0x08E91200;
    const uint32_t request = 0x08D10000;
    put(request + 0x10, {0x08D40000, 16, 32, 48});
    put(request + 0x30, {0x089563C0});
    std::ostringstream out;
    // One instance serves all the calls, because the active word it saw last is what the next call
    // is compared with.
    GuestProbes probes(only(&GuestProbeSwitches::world_stream), out);
    ctx.pc = 0x08956000;

    probes.after_call(runtime->memory, ctx, 0x08900000, kUid);  // first read: no transition
    probes.after_call(runtime->memory, ctx, 0x08900000, kUid);  // unchanged
    put(manager + 0x274, {request});
    // The uid passed to after_call is the one from before the call, while the probe takes the uid
    // after it from the current thread identity. Changing the identity here gives 5 before and 6
    // after on the first transition.
    corvane::set_runtime_thread_identity(6, "stream");
    probes.after_call(runtime->memory, ctx, 0x08900004, kUid);
    put(manager + 0x274, {0});
    // This PC also prints a worlddiag-after line on top of the transition. The new active word is
    // zero, so there is no request to describe and the transition line ends at next_pc.
    probes.after_call(runtime->memory, ctx, 0x08955E7C, 6);
    EXPECT_EQ(lines_of(out.str()),
              (std::vector<std::string>{
                  "[worlddiag-transition] dispatch_pc=0x08900004 uid_before=5 uid_after=6 manager=0x08E91200 "
                  "active=0x00000000->0x08D10000 next_pc=0x08956000 source=0x08D40000 offset=16 remaining=32 "
                  "progressed=48 callback=0x089563C0",
                  "[worlddiag-transition] dispatch_pc=0x08955E7C uid_before=6 uid_after=6 manager=0x08E91200 "
                  "active=0x08D10000->0x00000000 next_pc=0x08956000",
                  "[worlddiag-after] dispatch_pc=0x08955E7C uid_before=6 uid_after=6 manager=0x08E91200 "
                  "active_after=0x00000000 next_pc=0x08956000"}));

    // No manager address: nothing after the call.
    GuestProbeSwitches none = only(&GuestProbeSwitches::world_stream);
    none.world_stream_manager = 0;
    std::ostringstream quiet;
    GuestProbes unmanaged(none, quiet);
    // The PC is the one that printed an after line above, so silence here comes from the zero
    // address alone.
    unmanaged.after_call(runtime->memory, ctx, 0x08955E7C, kUid);
    EXPECT_EQ(quiet.str(), "");
}

TEST_F(GuestProbeTest, FileObjects) {
    const GuestProbeSwitches probe = only(&GuestProbeSwitches::file_object);
    ctx.gpr[reg::a0] = 0x08D00000;
    runtime->memory.copy_in(0x08D00000, std::vector<uint8_t>{'d', 'i', 's', 'c', '0', ':', '/', 'A', 0});
    const std::string head = "[fileobj] pc=0x08938F04 uid=5 name=loader";
    EXPECT_EQ(before(probe, 0x08938F04),
              std::vector<std::string>{head + registers({{"v0", reg::v0}, {"a0", reg::a0}, {"a1", reg::a1},
                                                         {"a2", reg::a2}, {"a3", reg::a3}, {"s0", reg::s0},
                                                         {"s1", reg::s1}, {"sp", reg::sp}, {"ra", reg::ra}}) +
                                       " path=\"disc0:/A\""});
    runtime->memory.copy_in(0x08D00000, std::vector<uint8_t>(600, 'p'));  // no terminator within 512
    // When no terminator is found, the line ends right after the opening quote, with neither the
    // characters nor a closing quote.
    const std::string unterminated = before(probe, 0x08938F04).at(0);
    EXPECT_EQ(unterminated.substr(unterminated.size() - 7), " path=\"");

    // The seeks print only for a null file object, and stop only when asked.
    EXPECT_TRUE(before(probe, 0x08938F7C).empty());
    ctx.gpr[reg::a1] = 0x08D00000;
    EXPECT_TRUE(before(probe, 0x089394A4).empty());
    ctx.gpr[reg::a1] = 0;
    bool stopped = true;
    EXPECT_EQ(before(probe, 0x089394A4, &stopped).size(), 1u);
    EXPECT_FALSE(stopped);
    GuestProbeSwitches stopping = probe;
    stopping.file_object_stop_on_null = true;
    EXPECT_EQ(before(stopping, 0x089394A4, &stopped).size(), 1u);
    EXPECT_TRUE(stopped);
    EXPECT_EQ(runtime->stop_reason(), "File-object diagnostic stop before null seek at 0x089394A4");
}

TEST_F(GuestProbeTest, FileObjectManagerPrintsOnlyChanges) {
    const GuestProbeSwitches probe = only(&GuestProbeSwitches::file_object);
    const uint32_t manager = 0x08E91200;
    put(manager + 0x254, {0x596, 0x600});
    // The same layout as in the world-stream test, with the file object at +0x270 and the offset
    // at +0x284 filled in as well. The word at +0x288 is labelled length here and limit there.
    put(manager + 0x268, {7, 0, 0x08DF0000, 0x08D10000, 0, 2, 0x08F00000, 512, 4096});
    ctx.gpr[reg::s1] = manager;
    const std::vector<std::string> first = before(probe, 0x08955DFC);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_NE(first[0].find(" manager=0x08E91200 f596=0x00000596 f600=0x00000600 event=7 fileobj=0x08DF0000 "
                            "active=0x08D10000 mode=2 work=0x08F00000 offset=512 length=4096"),
              std::string::npos)
        << first[0];
    // Each before() call builds new probes, so this silence shows that the remembered state
    // outlives the instance and is shared between PCs.
    EXPECT_TRUE(before(probe, 0x08955E58).empty());  // the same state, at another manager PC
    put(manager + 0x268, {8});                        // the event is not one of the remembered words
    EXPECT_TRUE(before(probe, 0x08955E7C).empty());
    // The mode at +0x27C is remembered, so changing it from 2 to 3 brings the line back.
    put(manager + 0x27C, {3});
    EXPECT_EQ(before(probe, 0x08955E7C).size(), 1u);
    // 0x08955DCC reads the manager from a0; an unreadable manager prints nothing.
    ctx.gpr[reg::a0] = 0x09FFFF00;
    EXPECT_TRUE(before(probe, 0x08955DCC).empty());
    ctx.gpr[reg::a0] = manager;
    // Silent for a different reason than the unreadable visit: this manager is readable but its
    // state was already printed, and the failed read in between did not clear what was remembered.
    EXPECT_TRUE(before(probe, 0x08955DCC).empty());
}

}  // namespace
