#pragma once
// The ad hoc HLE bound over a fresh guest runtime, called by name.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kit/adhoc/adhoc_identity.h"
#include "kit/adhoc/adhoc_module.h"
#include "kit/adhoc/client.h"
#include "kit/hle/hle_registrar.h"
#include "kit/settings/settings.h"
#include "runtime/nid_registry.h"
#include "adhoc_test_support.h"
#include "tests/support/guest_runtime_test.h"
#include "tests/support/temp_folder.h"

namespace adhoc_hle_test {

constexpr uint32_t scratch = 0x08A00000;
constexpr uint32_t ram_end = 0x08000000 + test_support::ram_size;

class AdhocHleTest : public test_support::GuestRuntimeTest {
protected:
    void SetUp() override {
        start_guest_runtime(folder.path() / "data");
        corvane::add_builtin_nid_table(runtime->nids());
        registrar = std::make_unique<halvard::HleRegistrar>(*runtime);
        halvard::register_adhoc(*registrar);
        // Each test gets a fresh kernel, so the ad hoc state (with its pump hook) starts
        // afresh too; the client is reset so nothing of an earlier test (a scan's groups)
        // reaches it.
        static const std::string profile_code = halvard::adhoc_state().product_code;
        halvard::adhoc_state() = halvard::AdhocState{};
        halvard::adhoc_state().product_code = profile_code;
        halvard::adhoc::Client::get().reset_for_test();
    }
    void TearDown() override {
        // The client outlives the test: the sockets a test left open are closed.
        halvard::adhoc::Client& client = halvard::adhoc::Client::get();
        for (const auto& [id, socket] : halvard::adhoc_state().pdp_sockets)
            client.pdp_close(id);
        for (const auto& [id, socket] : halvard::adhoc_state().ptp_sockets)
            client.ptp_close(id);
        client.stop();
        stop_guest_runtime();
    }

    uint32_t call(const std::string& module, const std::string& name, std::initializer_list<uint32_t> args = {}) {
        uint32_t nid = 0;
        for (const corvane::NidEntry& entry : runtime->nids().all()) {
            if (entry.module == module && entry.name == name)
                nid = entry.nid;
        }
        EXPECT_NE(nid, 0u) << name;
        return call_bound(module, name, nid, args);
    }
    std::string guest_text(uint32_t address) {
        std::string text;
        for (uint8_t byte; (byte = memory().load8(address)) != 0; ++address)
            text.push_back(static_cast<char>(byte));
        return text;
    }

    // Two started threads, "other" and "game", with "game" current: a blocking call made
    // now waits in "game" and the kernel switches to "other". Answers game's uid.
    int32_t make_game_thread() {
        const int32_t other = k().create_thread("other", 0x08900000, 32, 0x1000, 0, test_support::test_gp);
        const int32_t game = k().create_thread("game", 0x08900000, 32, 0x1000, 0, test_support::test_gp);
        k().start_thread(cpu(), other, 0, 0);
        k().start_thread(cpu(), game, 0, 0);
        k().switch_to(cpu(), *k().find_thread(game));
        return game;
    }
    bool waiting(int32_t uid) { return k().find_thread(uid)->status == halvard::ThreadStatus::waiting; }
    uint32_t thread_v0(int32_t uid) { return k().find_thread(uid)->context.gpr[corvane::reg::v0]; }
    // Moves virtual time on by us and lets the kernel poll its host waits.
    void pass(uint64_t us) {
        k().advance_clock(k().now_us + us);
        k().process_timers();
    }

    void put_text(uint32_t address, const std::string& text) {
        for (size_t i = 0; i <= text.size(); ++i)
            memory().store8(address + static_cast<uint32_t>(i), i < text.size() ? static_cast<uint8_t>(text[i]) : 0);
    }

    // Turns ad hoc play on against the server, creates the group as the player and starts
    // the other player's client joining it; the caller waits for both to be in it.
    void create_group_with(const adhoc_test::TestServer& server, halvard::adhoc::Client& other,
                           const std::string& other_name, const halvard::adhoc::Mac& other_mac,
                           const std::string& group) {
        const std::string address = "127.0.0.1:" + std::to_string(server.port);
        halvard::settings::current().adhoc = true;
        halvard::settings::current().server = address;
        ASSERT_EQ(call("sceNetAdhocctl", "sceNetAdhocctlInit", {0x2000, 0x30, 0}), 0u);
        put_text(scratch + 0x800, group);
        ASSERT_EQ(call("sceNetAdhocctl", "sceNetAdhocctlCreate", {scratch + 0x800}), 0u);
        other.start({address, other_name, other_mac, halvard::adhoc_state().product_code});
        other.join(group);
    }

    test_support::TempFolder folder;
    std::unique_ptr<halvard::HleRegistrar> registrar;
};

}  // namespace adhoc_hle_test
