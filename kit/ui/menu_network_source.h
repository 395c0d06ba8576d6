#pragma once
// What the Network tab reads of the ad hoc components and asks of them. Each entry is the
// ad hoc library's own call unless a test gives it records of its own.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kit/adhoc/client_types.h"
#include "kit/adhoc/discovery.h"
#include "kit/adhoc/local_addresses.h"
#include "kit/adhoc/server_status.h"

namespace halvard::ui {

struct NetworkSource {
    std::function<bool()> hosting;
    std::function<adhoc::ServerStatus()> host_status;
    std::function<bool()> host_start;
    std::function<void()> host_stop;
    std::function<std::string()> host_error;
    std::function<void(const std::string&)> join;
    std::function<void(bool)> apply_settings;
    std::function<std::vector<adhoc::LocalAddress>()> local_addresses;
    std::function<void()> start_listening;
    std::function<void(const std::vector<std::string>&)> query;
    std::function<std::vector<adhoc::FoundHost>()> hosts;
    std::function<adhoc::DiscoveryStatus()> discovery_status;
    std::function<adhoc::Diagnostics()> diagnostics;
    std::function<bool()> tracing;
    std::function<void(bool)> set_tracing;
    std::function<std::filesystem::path(const std::filesystem::path&)> save_log;
    std::function<void()> reconnect_now;
    std::function<void()> disconnect_now;
};

// The process's source: the ad hoc library's calls.
NetworkSource& network_source();
// Tests only: back to the ad hoc library's calls.
void reset_network_source();

// Tests only: the address last copied and the texts the tab keeps, forgotten.
void reset_network_tab_for_tests();

}  // namespace halvard::ui
