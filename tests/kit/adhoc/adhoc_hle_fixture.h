#pragma once
// The ad hoc HLE bound over a fresh guest runtime, called by name.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kit/adhoc/adhoc_identity.h"
#include "kit/adhoc/adhoc_module.h"
#include "kit/adhoc/client.h"
#include "kit/hle/hle_registrar.h"
#include "runtime/nid_registry.h"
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
        // afresh too; the client is stopped so nothing of an earlier test reaches it.
        static const std::string profile_code = halvard::adhoc_state().product_code;
        halvard::adhoc_state() = halvard::AdhocState{};
        halvard::adhoc_state().product_code = profile_code;
        halvard::adhoc::Client::get().stop();
    }
    void TearDown() override {
        halvard::adhoc::Client::get().stop();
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

    void put_text(uint32_t address, const std::string& text) {
        for (size_t i = 0; i <= text.size(); ++i)
            memory().store8(address + static_cast<uint32_t>(i), i < text.size() ? static_cast<uint8_t>(text[i]) : 0);
    }

    test_support::TempFolder folder;
    std::unique_ptr<halvard::HleRegistrar> registrar;
};

}  // namespace adhoc_hle_test
