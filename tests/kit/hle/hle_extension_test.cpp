// HLE extensions over the registrar: what binds, what is refused and why, the
// report texts, and the interface of extension code.

#include <gtest/gtest.h>

#include <sstream>

#include "hle_fixture.h"
#include "kit/hle/hle_extension.h"
#include "kit/hle/hle_helpers.h"
#include "runtime/error.h"

namespace hle_test {
namespace {

using halvard::HleExtensionFunction;
using halvard::HleExtensionModule;
using halvard::HleExtensionRegistration;

// The value goes out through hle_extension::finish, not by a write to v0 here. run_bound reads v0
// afterwards, so the expected numbers also show that finish puts the answer there.
corvane::HleHandler answer(uint32_t value) {
    return [value](corvane::Runtime&, Context& ctx) { halvard::hle_extension::finish(ctx, value); };
}

// An empty name leaves the report to use the name the NID table knows, or eight hex digits when it
// knows none. The mark decides about built-ins: at 0 a function that meets one is refused, at 1 it
// takes its place.
HleExtensionFunction plain(std::string library, uint32_t nid, std::string name, uint32_t value, uint32_t mark = 0) {
    HleExtensionFunction f;
    f.library = std::move(library);
    f.nid = nid;
    f.name = std::move(name);
    f.handler = answer(value);
    f.override_mark = mark;
    return f;
}

// A wrapper that adds 100 to what the handler behind it answers.
HleExtensionFunction adding_wrapper(std::string library, uint32_t nid, std::string name) {
    HleExtensionFunction f;
    f.library = std::move(library);
    f.nid = nid;
    f.name = std::move(name);
    f.wrapper = [](corvane::Runtime& rt, Context& ctx, const corvane::HleHandler& previous) {
        // The handler behind runs first because its answer overwrites v0; an addition made before
        // it would be lost. Over a handler that answers 1 this gives 101.
        previous(rt, ctx);
        ctx.gpr[reg::v0] += 100;
    };
    return f;
}

// Three of the four bind. The first meets a built-in without a mark and is refused, which gives
// the 3 and the "1 not used" in Alpha's count line.
void alpha_functions(HleExtensionRegistration& r) {
    r.functions.push_back(plain("ThreadManForUser", 0x293B45B8, "", 1));                  // built-in, not marked
    r.functions.push_back(plain("ThreadManForUser", 0x94AA61EE, "", 77, 1));              // marked override
    r.functions.push_back(plain("Test", 0xBEEF, "", 5));                                  // unnamed, unknown
    r.functions.push_back(plain("Test", 0x1234, "testNamed", 1));                         // teaches its name
}
// Runs after alpha_functions, so 0xBEEF is already taken and the plain function is refused. The
// three wrappers bind without an override mark, even the one over the built-in.
void beta_functions(HleExtensionRegistration& r) {
    r.functions.push_back(plain("Test", 0xBEEF, "", 6));                                  // taken by Alpha
    r.functions.push_back(adding_wrapper("Test", 0x1234, ""));                            // over Alpha's
    r.functions.push_back(adding_wrapper("Test", 0x9999, "testNothing"));                 // over nothing
    r.functions.push_back(adding_wrapper("SysMemUserForUser", 0x13A5ABEF, ""));           // over the built-in
}
void no_functions(HleExtensionRegistration&) {}
void without_library(HleExtensionRegistration& r) { r.functions.push_back(plain("", 1, "x", 0)); }
// plain sets a handler, so it is taken away again afterwards. A function with a wrapper may leave
// its handler empty, as adding_wrapper does; here both are empty and nothing could run.
void without_handler(HleExtensionRegistration& r) {
    r.functions.push_back(plain("Test", 1, "x", 0));
    r.functions.back().handler = nullptr;
}

// The order here is the order of installation and decides who comes first to a NID. Beta's null
// version and Empty's empty one both print as no version at all.
const HleExtensionModule modules[] = {
    {"Alpha", "1.0", "first", alpha_functions},
    {"Beta", nullptr, "second", beta_functions},
    {"Empty", "", "nothing", no_functions},
};

class HleExtensions : public HleTest {
protected:
    // Looks in the runtime's table, not the registrar's. 0xDEADBEEF stands for an unbound NID and
    // is none of the values expected below, so a lost binding can't pass for an answer.
    uint32_t run_bound(const std::string& module, uint32_t nid) {
        const corvane::HleHandler* handler = runtime->find_hle(module, nid);
        if (handler == nullptr)
            return 0xDEADBEEF;
        const corvane::HleHandler copy = *handler;
        copy(*runtime, cpu());
        return cpu().gpr[reg::v0];
    }
};

TEST_F(HleExtensions, ModulesBindInOrderAndReportWhatTheyServe) {
    // Must come before the calls below: the answer of the built-in sceKernelGetThreadId is
    // compared with the current thread.
    make_current_thread();
    std::ostringstream out;
    const halvard::HleExtensionReport report =
        halvard::install_hle_extensions(*runtime, *registrar, modules, out);
    // The text has four parts in a fixed order: the modules, their counts, the overrides and
    // wrappers, then the refused functions. Alpha's 0xBEEF is neither override nor wrapper and has
    // no line, and testNamed appears once, under its last owner.
    EXPECT_EQ(out.str(),
              "HLE extension: Alpha 1.0 (first)\n"
              "HLE extension: Beta (second)\n"
              "HLE extension: Empty (nothing)\n"
              "HLE extensions: 3 functions (1 overriding built-ins, 1 not used) from Alpha\n"
              "HLE extensions: 3 functions (2 overriding built-ins, 1 not used) from Beta\n"
              "HLE extensions: 0 functions (0 overriding built-ins) from Empty\n"
              "[hle-extension] ThreadManForUser::sceKernelGetThreadCurrentPriority is Alpha's, overriding the built-in\n"
              "[hle-extension] Test::testNamed is Beta's, passing what it does not handle to Alpha\n"
              "[hle-extension] Test::testNothing is Beta's, passing what it does not handle to nothing (a logging "
              "stub's behaviour)\n"
              "[hle-extension] SysMemUserForUser::sceKernelPrintf is Beta's, passing what it does not handle to the "
              "built-in\n"
              "[hle-extension] ThreadManForUser::sceKernelGetThreadId from Alpha not used: implemented by the "
              "program; not marked as an override\n"
              "[hle-extension] Test::0x0000BEEF from Beta not used: already provided by Alpha\n");
    EXPECT_FALSE(report.ignored);
    EXPECT_EQ(report.module_count, 3u);
    // The report holds the last module bound to a NID. A refused function isn't in it, hence the
    // null for 0x293B45B8.
    ASSERT_NE(report.find("Test", 0x1234), nullptr);
    EXPECT_EQ(report.find("Test", 0x1234)->module, "Beta");
    EXPECT_EQ(report.find("ThreadManForUser", 0x293B45B8), nullptr);

    // What the bindings now do, in the runtime and in the registrar.
    EXPECT_EQ(run_bound("ThreadManForUser", 0x293B45B8), static_cast<uint32_t>(k().current_thread));
    EXPECT_EQ(run_bound("ThreadManForUser", 0x94AA61EE), 77u);
    EXPECT_EQ(run_bound("Test", 0xBEEF), 5u);
    EXPECT_EQ(run_bound("Test", 0x1234), 101u);
    EXPECT_TRUE(registrar->bound("Test", 0xBEEF));
    EXPECT_EQ(runtime->nids().resolve("Test", 0x1234), "testNamed");
    EXPECT_EQ(runtime->nids().resolve("Test", 0xBEEF), std::nullopt);
    testing::internal::CaptureStderr();
    // v0 still holds 101 from the call of testNamed. Both calls answer 100, so the fallback behind
    // the wrapper sets v0 to 0 each time; had it left v0 alone, the results would be 201 and 301.
    EXPECT_EQ(run_bound("Test", 0x9999), 100u);
    EXPECT_EQ(run_bound("Test", 0x9999), 100u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[hle-extension] Test::testNothing passed on with nothing behind it\n");

    // Six imports give four lines: the second 0x1234 is a duplicate, and 0x293B45B8 is served by
    // the built-in. Beta's sceKernelPrintf is bound but not imported, so it isn't listed.
    const std::vector<corvane::PspImport> imports = {
        {"ThreadManForUser", 0x94AA61EE, 0}, {"Test", 0xBEEF, 0}, {"Test", 0x1234, 0},
        {"Test", 0x9999, 0},                 {"Test", 0x1234, 0}, {"ThreadManForUser", 0x293B45B8, 0},
    };
    std::ostringstream listing;
    halvard::print_hle_extension_imports(listing, report, imports);
    EXPECT_EQ(listing.str(),
              "Imports served by HLE extensions: 4\n"
              "    Test::0x0000BEEF  Alpha (fills in)\n"
              "    Test::testNamed  Beta (wraps Alpha)\n"
              "    Test::testNothing  Beta (wraps nothing (a logging stub's behaviour))\n"
              "    ThreadManForUser::sceKernelGetThreadCurrentPriority  Alpha (overrides the built-in)\n");
}

TEST_F(HleExtensions, NoModulesMeansNothingPrintedOrBound) {
    EXPECT_TRUE(halvard::linked_hle_extensions().empty());
    // The fixture has already bound its two system modules, so the later count is compared with
    // this one, not with 0.
    const size_t before = registrar->bound_count();
    std::ostringstream out;
    const halvard::HleExtensionReport report = halvard::install_hle_extensions(*runtime, *registrar, {}, out);
    EXPECT_EQ(out.str(), "");
    EXPECT_FALSE(report.ignored);
    EXPECT_EQ(report.module_count, 0u);
    EXPECT_TRUE(report.bound_functions.empty());
    EXPECT_EQ(registrar->bound_count(), before);
    std::ostringstream listing;
    halvard::print_hle_extension_imports(listing, report, std::vector<corvane::PspImport>{{"Test", 1, 0}});
    EXPECT_EQ(listing.str(), "");
}

TEST_F(HleExtensions, TheSwitchIgnoresLinkedModules) {
    // Being set is enough: the value "0" switches extensions off too. The modules are still
    // announced, but their functions are neither bound nor counted.
    ScopedEnv off("SKELDA_NO_HLE_EXTENSIONS", "0");
    std::ostringstream out;
    const halvard::HleExtensionReport report =
        halvard::install_hle_extensions(*runtime, *registrar, std::span(modules, 2), out);
    EXPECT_EQ(out.str(),
              "HLE extension: Alpha 1.0 (first)\n"
              "HLE extension: Beta (second)\n"
              "HLE extensions: 2 modules linked, ignored (SKELDA_NO_HLE_EXTENSIONS)\n");
    EXPECT_TRUE(report.ignored);
    EXPECT_EQ(report.module_count, 2u);
    EXPECT_FALSE(registrar->bound("Test", 0xBEEF));
    EXPECT_EQ(run_bound("ThreadManForUser", 0x94AA61EE), 0u);  // the built-in: no current thread
}

TEST_F(HleExtensions, FunctionsWithoutALibraryOrAHandlerStopTheInstallation) {
    const HleExtensionModule no_library[] = {{"Bad", "", "", without_library}};
    const HleExtensionModule no_handler[] = {{"Bad", "", "", without_handler}};
    std::ostringstream out;
    // Turns the outcome into a text, so an accepted list shows up as "no error" in the comparison.
    auto message = [&](std::span<const HleExtensionModule> list) -> std::string {
        try {
            halvard::install_hle_extensions(*runtime, *registrar, list, out);
        } catch (const corvane::Error& error) {
            return error.what();
        }
        return "no error";
    };
    EXPECT_EQ(message(no_library), "HLE extension Bad added a function without a library");
    EXPECT_EQ(message(no_handler), "HLE extension Bad added Test 0x00000001 without a handler");
}

TEST_F(HleExtensions, TheInterfaceOfExtensionCode) {
    const std::array<uint32_t, 9> nine = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const halvard::GuestCallArguments eight = halvard::guest_call_arguments(std::span(nine).first(8));
    EXPECT_EQ(eight.count, 8u);
    EXPECT_EQ(eight.words[7], 8u);
    const halvard::GuestCallArguments two = halvard::guest_call_arguments(std::span(nine).first(2));
    EXPECT_EQ(two.count, 2u);
    // Words past the count read as zero, not as the 3 that lies just behind the span.
    EXPECT_EQ(two.words[2], 0u);
    try {
        halvard::guest_call_arguments(nine);
        FAIL() << "nine arguments accepted";
    } catch (const corvane::Error& error) {
        EXPECT_STREQ(error.what(), "A call into the game takes at most 8 arguments, not 9");
    }
    // The limit of eight holds here too, and the throw comes before anything is queued.
    EXPECT_THROW(halvard::hle_extension::queue_guest_call(0x08890000, nine, {}), corvane::Error);
    EXPECT_TRUE(k().pending_interrupts.empty());

    make_current_thread();
    EXPECT_EQ(halvard::hle_extension::current_thread_id(), static_cast<uint32_t>(k().current_thread));
    // Inside an interrupt the answer is 0 even though the kernel still has a current thread. The
    // flag is cleared again so that it doesn't carry over into the checks below.
    k().in_interrupt = true;
    EXPECT_EQ(halvard::hle_extension::current_thread_id(), 0u);
    k().in_interrupt = false;

    uint32_t completed = 0;
    // Queueing runs nothing: the call waits in pending_interrupts with its arguments, and
    // completed stays 0 until the test itself invokes the completion with 33.
    halvard::hle_extension::queue_guest_call(0x08890000, std::span(nine).first(5), [&](uint32_t r) { completed = r; });
    ASSERT_EQ(k().pending_interrupts.size(), 1u);
    EXPECT_EQ(k().pending_interrupts.front().argc, 5u);
    EXPECT_EQ(k().pending_interrupts.front().args[4], 5u);
    k().pending_interrupts.front().completion(33);
    EXPECT_EQ(completed, 33u);

    // A known return address, so that its saving can be seen: call_guest replaces ra and keeps the
    // old value in the current thread's list of guest calls. The sixth argument lands in t1, after
    // a0-a3 and t0.
    cpu().gpr[reg::ra] = 0x08890040;
    halvard::hle_extension::call_guest(cpu(), 0x08890100, std::span(nine).first(6), [](Context&, uint32_t) {});
    EXPECT_EQ(cpu().pc, 0x08890100u);
    EXPECT_EQ(cpu().gpr[reg::ra], halvard::guest_call_return_address);
    EXPECT_EQ(cpu().gpr[reg::t1], 6u);
    EXPECT_EQ(k().guest_calls[k().current_thread].back().return_address, 0x08890040u);

    k().now_us = 1234;
    EXPECT_EQ(halvard::hle_extension::now_us(), 1234u);
    std::array<uint8_t, 4> bytes{};
    EXPECT_EQ(halvard::hle_extension::read_open_file(3, 0, bytes), 0u);
    EXPECT_FALSE(halvard::hle_extension::set_file_filter(3, nullptr));
    testing::internal::CaptureStderr();
    // Extension code has its own set of keys. The same "k" prints once through each of the two
    // functions, and only the repeat through the extension's is silent.
    halvard::hle_extension::log_once("k", "once");
    halvard::log_once("k", "not the same key");
    halvard::hle_extension::log_once("k", "twice");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "once\nnot the same key\n");
}

}  // namespace
}  // namespace hle_test
