/*
 * Builds MPEG program stream bytes by hand and lets a test call the movie modules' functions as a
 * guest would. A test makes packs with packet() and pack(), places bytes in guest memory with
 * put(), and calls functions by module and name; arguments travel in the guest's registers and the
 * answer comes back in v0. When a function starts a guest callback, call() returns before the work
 * is done, and callback_returns() then plays the callback's end so that it can go on. Kernel and
 * module state is global to the process, so the fixture resets it on both sides of a test.
 */
#pragma once
// Helpers of the movie tests: packs built by hand, and the movie modules over a
// fresh runtime with their functions called by name.

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "kit/hle/hle_registrar.h"
#include "kit/kernel/kernel.h"
#include "kit/movie/mpeg_module.h"
#include "kit/movie/psmf_module.h"
#include "kit/movie/psmfplayer_module.h"
#include "runtime/nid_registry.h"
#include "runtime/runtime.h"

namespace movie_test {

// A PES packet of a stream, with an optional PTS and DTS.
inline std::vector<uint8_t> packet(uint8_t stream, const std::vector<uint8_t>& payload, int64_t pts = -1,
                                   int64_t dts = -1) {
    // Start code, stream id, a 16-bit length filled in at the end, two flag bytes and the size of
    // the optional header, which is filled in once the stamps are known.
    std::vector<uint8_t> p = {0, 0, 1, stream, 0, 0, 0x81, 0, 0};
    auto stamp = [&](uint8_t prefix, int64_t t) {
        const auto v = static_cast<uint64_t>(t);
        // A 33-bit stamp is split into 3, 15 and 15 bits, each group followed by a marker bit of
        // 1. With prefix 2, a stamp of 90000 becomes 21 00 05 BF 21.
        p.push_back(static_cast<uint8_t>(prefix << 4 | ((v >> 30) & 7) << 1 | 1));
        p.push_back(static_cast<uint8_t>(v >> 22));
        p.push_back(static_cast<uint8_t>(((v >> 15) & 0x7F) << 1 | 1));
        p.push_back(static_cast<uint8_t>(v >> 7));
        p.push_back(static_cast<uint8_t>((v & 0x7F) << 1 | 1));
    };
    if (pts >= 0) {
        // The flags and the prefixes must agree: 0x80 with prefix 2 for a PTS alone, 0xC0 with 3
        // and then 1 for both. A DTS given without a PTS is ignored.
        p[7] = dts >= 0 ? 0xC0 : 0x80;
        stamp(dts >= 0 ? 3 : 2, pts);
        if (dts >= 0)
            stamp(1, dts);
    }
    // Counts only the stamps, giving 0, 5 or 10, so it must be taken before the payload is
    // appended.
    p[8] = static_cast<uint8_t>(p.size() - 9);
    p.insert(p.end(), payload.begin(), payload.end());
    // The length counts what follows the length field itself. It has 16 bits, so a packet of more
    // than 65535 such bytes would get a wrong one.
    const size_t length = p.size() - 6;
    p[4] = static_cast<uint8_t>(length >> 8);
    p[5] = static_cast<uint8_t>(length);
    return p;
}

// A pack header followed by the packets.
inline std::vector<uint8_t> pack(std::initializer_list<std::vector<uint8_t>> packets) {
    // A fixed header of 14 bytes. The result is not padded to 2048, so a test that needs full
    // packs must choose its payload to fit.
    std::vector<uint8_t> p = {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 1, 0x89, 0xC3, 0xF8};
    for (const auto& one : packets)
        p.insert(p.end(), one.begin(), one.end());
    return p;
}

class MovieModules : public testing::Test {
protected:
    void SetUp() override {
        halvard::reset_kernel_for_tests();
        halvard::reset_mpeg_for_tests();
        halvard::reset_psmf_for_tests();
        halvard::reset_psmfplayer_for_tests();
        runtime = std::make_unique<corvane::Runtime>(0x2000000);
        // Needed before any call by name, since nid() searches this table.
        corvane::add_builtin_nid_table(runtime->nids());
        registrar = std::make_unique<halvard::HleRegistrar>(*runtime);
        halvard::register_mpeg(*registrar);
        halvard::register_psmfplayer(*registrar);
        halvard::register_psmf(*registrar);
    }
    void TearDown() override {
        // An empty reader takes away whatever a test installed, so the next test does not read
        // through it.
        halvard::set_psmfplayer_file_reader_for_tests({});
        halvard::reset_mpeg_for_tests();
        halvard::reset_psmf_for_tests();
        halvard::reset_psmfplayer_for_tests();
        halvard::reset_kernel_for_tests();
    }

    corvane::GuestMemory& memory() { return runtime->memory; }
    corvane::AllegrexContext& cpu() { return runtime->cpu(); }

    bool bound(const std::string& module, const std::string& name) {
        return runtime->find_hle(module, nid(module, name)) != nullptr;
    }
    uint32_t nid(const std::string& module, const std::string& name) {
        for (const corvane::NidEntry& entry : runtime->nids().all()) {
            if (entry.module == module && entry.name == name)
                return entry.nid;
        }
        ADD_FAILURE() << "no NID for " << name;
        return 0;
    }
    // module::name with arguments in a0-a3 then t0-t3; answers v0.
    uint32_t call(const std::string& module, const std::string& name, std::initializer_list<uint32_t> args = {}) {
        const corvane::HleHandler* handler = runtime->find_hle(module, nid(module, name));
        EXPECT_NE(handler, nullptr) << name << " is not bound";
        if (handler == nullptr)
            return 0xDEADBEEF;
        // Register numbers of a0-a3 and t0-t3. There are eight, so args must not hold more.
        static const unsigned regs[] = {4, 5, 6, 7, 8, 9, 10, 11};
        size_t i = 0;
        for (uint32_t a : args)
            cpu().gpr[regs[i++]] = a;
        // A marker, so a function that sets no result is not mistaken for one that answers 0.
        cpu().gpr[2] = 0xDEADBEEF;
        // Calls a copy, so the running handler does not depend on its entry in the registry
        // staying in place.
        const corvane::HleHandler copy = *handler;
        copy(*runtime, cpu());
        return cpu().gpr[2];
    }
    uint32_t mpeg(const std::string& name, std::initializer_list<uint32_t> args = {}) { return call("sceMpeg", name, args); }
    uint32_t psmf(const std::string& name, std::initializer_list<uint32_t> args = {}) { return call("scePsmf", name, args); }
    uint32_t player(const std::string& name, std::initializer_list<uint32_t> args = {}) {
        return call("scePsmfPlayer", name, args);
    }
    // The guest callback returns: its result goes to the pending completion.
    void callback_returns(uint32_t result) {
        cpu().gpr[2] = result;
        halvard::kernel().guest_call_return_stub(cpu());
    }
    void put(uint32_t address, const std::vector<uint8_t>& bytes) { memory().copy_in(address, std::span<const uint8_t>(bytes)); }

    std::unique_ptr<corvane::Runtime> runtime;
    // Declared after the runtime it was built on, so it is destroyed first.
    std::unique_ptr<halvard::HleRegistrar> registrar;
};

}  // namespace movie_test
