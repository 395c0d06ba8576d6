// The infrastructure network modules answering as a PSP with no network.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kit/adhoc/net_offline.h"
#include "kit/hle/hle_registrar.h"
#include "runtime/nid_registry.h"
#include "tests/support/guest_runtime_test.h"
#include "tests/support/temp_folder.h"

namespace {

// Calls the guest's network functions by module and name and checks what they return, what they
// write to guest memory and which error number they leave behind. Each test gets a fresh runtime
// with the functions bound and the module's counters and states reset, so ids start at 1.
// Arguments and results pass as 32-bit words, and anything larger goes through guest memory at a
// scratch address. Bad addresses are part of the contract: such stores are skipped, and the call
// still returns an answer.
constexpr uint32_t scratch = 0x08A00000;
// The first address past guest RAM, which starts at 0x08000000. Tests subtract a few bytes from it
// to make accesses that run off the end.
constexpr uint32_t ram_end = 0x08000000 + test_support::ram_size;

class NetOffline : public test_support::GuestRuntimeTest {
protected:
    // The name table goes in before the functions are registered, and call also searches it for
    // its numbers. The reset comes last, since the tests count on ids from 1 and an error number
    // of 0.
    void SetUp() override {
        start_guest_runtime(folder.path() / "data");
        corvane::add_builtin_nid_table(runtime->nids());
        registrar = std::make_unique<halvard::HleRegistrar>(*runtime);
        halvard::register_net_offline(*registrar);
        halvard::reset_net_offline_for_tests();
    }
    void TearDown() override { stop_guest_runtime(); }

    // Finds the function's number in the runtime's table by module and name, then calls whatever
    // is bound to it. An unknown name leaves 0 and fails the expectation, which names the
    // function.
    uint32_t call(const std::string& module, const std::string& name, std::initializer_list<uint32_t> args = {}) {
        uint32_t nid = 0;
        for (const corvane::NidEntry& entry : runtime->nids().all()) {
            if (entry.module == module && entry.name == name)
                nid = entry.nid;
        }
        EXPECT_NE(nid, 0u) << name;
        return call_bound(module, name, nid, args);
    }
    uint32_t inet(const std::string& name, std::initializer_list<uint32_t> args = {}) {
        return call("sceNetInet", name, args);
    }
    void put_text(uint32_t address, const std::string& text) {
        // Running up to and including size() stores the closing zero, so the text takes size() + 1
        // bytes.
        for (size_t i = 0; i <= text.size(); ++i)
            memory().store8(address + static_cast<uint32_t>(i), i < text.size() ? static_cast<uint8_t>(text[i]) : 0);
    }

    test_support::TempFolder folder;
    std::unique_ptr<halvard::HleRegistrar> registrar;
};

// The exact count catches a binding that is added or lost, so it has to change together with the
// list of functions.
TEST_F(NetOffline, BindsAllSeventyFiveFunctions) { EXPECT_EQ(registrar->bound_count(), 75u); }

TEST_F(NetOffline, FirstCallIsNotedOnceAndFailuresSetTheErrorNumber) {
    EXPECT_EQ(inet("sceNetInetGetErrno"), 0u);
    EXPECT_EQ(inet("sceNetInetGetPspError"), 0u);
    // Capturing starts here so that only the two connect calls are compared. The second one must
    // add no line.
    testing::internal::CaptureStderr();
    EXPECT_EQ(inet("sceNetInetConnect", {1, scratch, 16}), 0xFFFFFFFFu);
    EXPECT_EQ(inet("sceNetInetConnect", {1, scratch, 16}), 0xFFFFFFFFu);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[net] sceNetInetConnect (UNVERIFIED: no game traced yet; answered as a PSP with no network)\n");
    EXPECT_EQ(inet("sceNetInetGetErrno"), 51u);
    EXPECT_EQ(inet("sceNetInetRecvfrom", {1, scratch, 16, 0}), 0xFFFFFFFFu);
    EXPECT_EQ(inet("sceNetInetGetErrno"), 35u);
    // The same error in another form: 0x80410000 plus 35, which is 0x23. Reading the error number
    // just before did not clear it.
    EXPECT_EQ(inet("sceNetInetGetPspError"), 0x80410023u);
    EXPECT_EQ(inet("sceNetInetSend", {1, scratch, 16, 0}), 0xFFFFFFFFu);
    EXPECT_EQ(inet("sceNetInetGetErrno"), 57u);
}

TEST_F(NetOffline, IdsCountUpAndNeverReset) {
    EXPECT_EQ(inet("sceNetInetSocket", {2, 1, 0}), 1u);
    EXPECT_EQ(inet("sceNetInetClose", {1}), 0u);
    // Closing socket 1 does not free its id, so the next socket is 2.
    EXPECT_EQ(inet("sceNetInetSocket", {2, 1, 0}), 2u);
    EXPECT_EQ(call("sceHttp", "sceHttpCreateTemplate", {scratch, 1, 1}), 1u);
    // Templates, connections and requests share one counter, giving 1, 2 and 3 even though the
    // template is deleted in between. Sockets and handlers count separately.
    EXPECT_EQ(call("sceHttp", "sceHttpCreateConnectionWithURL", {1, scratch, 0}), 2u);
    EXPECT_EQ(call("sceHttp", "sceHttpDeleteTemplate", {1}), 0u);
    EXPECT_EQ(call("sceHttp", "sceHttpCreateRequestWithURL", {2, 0, scratch, 0, 0}), 3u);
    EXPECT_EQ(call("sceHttp", "sceHttpSendRequest", {3, 0, 0}), 0x80431100u);
    EXPECT_EQ(call("sceNetApctl", "sceNetApctlAddHandler", {0x08900000, 0}), 1u);
    // Adding the same handler again is not treated as a duplicate and gets its own id.
    EXPECT_EQ(call("sceNetApctl", "sceNetApctlAddHandler", {0x08900000, 0}), 2u);
    EXPECT_EQ(call("sceNetApctl", "sceNetApctlGetInfo", {8, scratch}), 0x80410A04u);
    EXPECT_EQ(call("sceNetApctl", "sceNetApctlConnect", {1}), 0x80410A04u);
    // Create with no out-pointer keeps the counter.
    EXPECT_EQ(call("sceNetResolver", "sceNetResolverCreate", {0, scratch, 1024}), 0u);
    EXPECT_EQ(call("sceNetResolver", "sceNetResolverCreate", {scratch, scratch, 1024}), 0u);
    EXPECT_EQ(memory().load32(scratch), 1u);
    EXPECT_EQ(call("sceNetResolver", "sceNetResolverStartNtoA", {1, scratch, scratch + 8, 0, 0}), 0x80410408u);
}

TEST_F(NetOffline, InetAddrParsesOnlyFourNumbersUpTo255) {
    struct Case {
        const char* text;
        uint32_t address;
    };
    for (const Case& c : {Case{"192.168.0.1", 0x0100A8C0}, Case{"1.2.3.4x", 0xFFFFFFFF}, Case{"256.1.1.1", 0xFFFFFFFF},
                          Case{"1.2.3", 0xFFFFFFFF}, Case{"0.0.0.0", 0}, Case{"255.255.255.255", 0xFFFFFFFF},
                          Case{"", 0xFFFFFFFF}}) {
        put_text(scratch, c.text);
        EXPECT_EQ(inet("sceNetInetInetAddr", {scratch}), c.address) << c.text;
    }
    // No terminator within 64 bytes: only those 64 are read, and they are no address.
    put_text(scratch, "1.2.3.4" + std::string(100, ' '));
    EXPECT_EQ(inet("sceNetInetInetAddr", {scratch}), 0xFFFFFFFFu);
    // Outside guest memory or running off its end: no address, and the run goes on.
    EXPECT_EQ(inet("sceNetInetInetAddr", {0}), 0xFFFFFFFFu);
    EXPECT_EQ(inet("sceNetInetInetAddr", {0x20000000}), 0xFFFFFFFFu);
    // The text fills the last three bytes of RAM with no closing zero, so the parser has to stop
    // at the end of memory.
    memory().store8(ram_end - 3, '1');
    memory().store8(ram_end - 2, '.');
    memory().store8(ram_end - 1, '2');
    EXPECT_EQ(inet("sceNetInetInetAddr", {ram_end - 3}), 0xFFFFFFFFu);
}

TEST_F(NetOffline, InetNtopWritesOnlyWhenTheTextFits) {
    memory().store32(scratch, 0x0100A8C0);
    const uint32_t out = scratch + 0x100;
    EXPECT_EQ(inet("sceNetInetInetNtop", {2, scratch, out, 16}), out);
    // The byte array starts at guest address 0x08000000, so that base is subtracted to get the
    // index.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&memory().bytes()[out - 0x08000000])), "192.168.0.1");
    put_text(out, "untouched");
    EXPECT_EQ(inet("sceNetInetInetNtop", {2, scratch, out, 10}), 0u);
    EXPECT_EQ(inet("sceNetInetInetNtop", {2, scratch, out, 11}), 0u);
    EXPECT_EQ(inet("sceNetInetInetNtop", {23, scratch, out, 16}), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&memory().bytes()[out - 0x08000000])), "untouched");
    // Source or destination outside guest memory: 0, nothing written.
    EXPECT_EQ(inet("sceNetInetInetNtop", {2, 0, out, 16}), 0u);
    // Only two of the four address bytes lie in RAM here. In the next line the destination has
    // room for only 4 of the 12 bytes.
    EXPECT_EQ(inet("sceNetInetInetNtop", {2, ram_end - 2, out, 16}), 0u);
    EXPECT_EQ(inet("sceNetInetInetNtop", {2, scratch, ram_end - 4, 16}), 0u);
    EXPECT_EQ(inet("sceNetInetInetNtop", {2, scratch, 0, 16}), 0u);
}

TEST_F(NetOffline, StoresGoOnlyToGuestMemory) {
    // Filling with a non-zero pattern makes the zeros expected below proof of a store.
    for (uint32_t i = 0; i < 32; i += 4)
        memory().store32(scratch + i, 0xAAAAAAAA);
    EXPECT_EQ(inet("sceNetInetGetsockopt", {1, 0xFFFF, 0x1006, scratch, scratch + 4}), 0u);
    EXPECT_EQ(memory().load32(scratch), 0u);
    EXPECT_EQ(memory().load32(scratch + 4), 4u);
    EXPECT_EQ(inet("sceNetInetGetsockname", {1, scratch + 8, scratch + 24}), 0u);
    // Stored low byte first, this is 16 and then 2. The 16 matches the length written at scratch +
    // 24.
    EXPECT_EQ(memory().load32(scratch + 8), 0x0210u);
    EXPECT_EQ(memory().load32(scratch + 12), 0u);
    EXPECT_EQ(memory().load32(scratch + 20), 0u);
    EXPECT_EQ(memory().load32(scratch + 24), 16u);
    memory().store32(scratch, 7);
    EXPECT_EQ(call("sceNetApctl", "sceNetApctlGetState", {scratch}), 0u);
    EXPECT_EQ(memory().load32(scratch), 0u);
    EXPECT_EQ(call("sceHttp", "sceHttpGetNetworkPspError", {1, scratch}), 0u);
    EXPECT_EQ(memory().load32(scratch), 0x80431100u);
    memory().store32(scratch + 4, 9);
    EXPECT_EQ(call("sceHttp", "sceHttpsGetSslError", {1, scratch, scratch + 4}), 0u);
    EXPECT_EQ(memory().load32(scratch), 0u);
    EXPECT_EQ(memory().load32(scratch + 4), 0u);
    // Zero, past RAM's end and running off it: skipped, and every call still answers.
    for (uint32_t bad : {0u, 0x20000000u, ram_end - 2, ram_end - 8, 0xFFFFFFFFu}) {
        EXPECT_EQ(inet("sceNetInetGetsockopt", {1, 0, 0, bad, bad}), 0u);
        EXPECT_EQ(inet("sceNetInetGetsockname", {1, bad, bad}), 0u);
        EXPECT_EQ(call("sceNetApctl", "sceNetApctlGetState", {bad}), 0u);
        EXPECT_EQ(call("sceNetResolver", "sceNetResolverCreate", {bad, 0, 0}), 0u);
        EXPECT_EQ(call("sceHttp", "sceHttpGetNetworkPspError", {1, bad}), 0u);
        EXPECT_EQ(call("sceHttp", "sceHttpsGetSslError", {1, bad, bad}), 0u);
        // The viewer writes to the word 28 bytes into its parameters, so subtracting 28 aims that
        // store at the bad address. For 0 the subtraction wraps round and the addition wraps back.
        EXPECT_EQ(call("sceUtility", "sceUtilityHtmlViewerInitStart", {bad - 28}), 0u);
        // Closing the viewer and reading its status until it is 0 lets the next pass open it
        // again. Opening it while it is open returns an error.
        EXPECT_EQ(call("sceUtility", "sceUtilityHtmlViewerShutdownStart"), 0u);
        EXPECT_EQ(call("sceUtility", "sceUtilityHtmlViewerGetStatus"), 4u);
        EXPECT_EQ(call("sceUtility", "sceUtilityHtmlViewerGetStatus"), 0u);
    }
    // The last word of RAM is still zero, so a store that does not fit is dropped whole, without
    // writing the part that would fit.
    EXPECT_EQ(memory().load32(ram_end - 4), 0u);
}

TEST_F(NetOffline, HtmlViewerOpensAndClosesAtOnce) {
    memory().store32(scratch + 28, 0x55);
    // Shutting down a viewer that is not open succeeds and leaves the status at 0.
    EXPECT_EQ(call("sceUtility", "sceUtilityHtmlViewerShutdownStart"), 0u);
    EXPECT_EQ(call("sceUtility", "sceUtilityHtmlViewerGetStatus"), 0u);
    EXPECT_EQ(call("sceUtility", "sceUtilityHtmlViewerInitStart", {scratch}), 0u);
    EXPECT_EQ(memory().load32(scratch + 28), 0u);
    // A second start before a shutdown is refused, and the status below still goes through its
    // normal course.
    EXPECT_EQ(call("sceUtility", "sceUtilityHtmlViewerInitStart", {scratch}), 0x80110001u);
    EXPECT_EQ(call("sceUtility", "sceUtilityHtmlViewerGetStatus"), 1u);
    EXPECT_EQ(call("sceUtility", "sceUtilityHtmlViewerUpdate", {1}), 0u);
    EXPECT_EQ(call("sceUtility", "sceUtilityHtmlViewerGetStatus"), 3u);
    EXPECT_EQ(call("sceUtility", "sceUtilityHtmlViewerGetStatus"), 3u);
    EXPECT_EQ(call("sceUtility", "sceUtilityHtmlViewerShutdownStart"), 0u);
    // Status 4 is seen once after a shutdown; later reads give 0. Status 3, by contrast, stays
    // until the shutdown.
    EXPECT_EQ(call("sceUtility", "sceUtilityHtmlViewerGetStatus"), 4u);
    EXPECT_EQ(call("sceUtility", "sceUtilityHtmlViewerGetStatus"), 0u);
    EXPECT_EQ(call("sceUtility", "sceUtilityHtmlViewerGetStatus"), 0u);
    // A null parameter address still opens the viewer; only the store into the parameters is left
    // out.
    EXPECT_EQ(call("sceUtility", "sceUtilityHtmlViewerInitStart", {0}), 0u);
    EXPECT_EQ(call("sceUtility", "sceUtilityHtmlViewerGetStatus"), 1u);
}

}  // namespace
