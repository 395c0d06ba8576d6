#include "kit/adhoc/adhoc_hosting.h"

#include <algorithm>
#include <mutex>

#include "kit/adhoc/adhoc_identity.h"
#include "kit/adhoc/client.h"
#include "kit/adhoc/discovery.h"
#include "kit/adhoc/server.h"
#include "kit/settings/game_profile.h"
#include "kit/settings/settings.h"

namespace halvard {
namespace {

constexpr std::size_t kMaxRecent = 5;

struct Hosting {
    std::mutex mutex;
    adhoc::Server server;
    std::string last_error;
    uint16_t hosted_port = 0;
};

Hosting& hosting() {
    static Hosting* record = new Hosting();
    return *record;
}

// Runs on the discovery thread: reads the server's status under its own mutex and the
// name from the copy the main thread keeps, never the settings.
adhoc::Announcement hosting_announcement(const adhoc::Server* server) {
    adhoc::Announcement announcement;
    announcement.name = adhoc_player_name_copy();
    const char* code = game().adhoc_product_code;
    announcement.product = code != nullptr ? code : "";
    announcement.players = static_cast<uint32_t>(server->status().players.size());
    return announcement;
}

}  // namespace

std::string adhoc_server_address() {
    if (!adhoc_hosting()) return settings::current().server;
    const uint16_t port = hosting().hosted_port;
    if (port == adhoc::kDefaultServerPort) return "127.0.0.1";
    return "127.0.0.1:" + std::to_string(port);
}

bool adhoc_hosting() { return hosting().server.running(); }

std::string adhoc_host_error() {
    Hosting& record = hosting();
    std::lock_guard<std::mutex> lock(record.mutex);
    return record.last_error;
}

adhoc::ServerStatus adhoc_host_status() { return hosting().server.status(); }

bool adhoc_host_start() {
    Hosting& record = hosting();
    adhoc_player_name();  // the producer's copy of the name is current before it first runs
    {
        std::lock_guard<std::mutex> lock(record.mutex);
        if (record.server.running()) return true;
        adhoc::ServerConfig config;
        config.port = static_cast<uint16_t>(settings::current().host_port);
        config.log_to_console = false;
        if (!record.server.start(config)) {
            record.last_error = record.server.status().error;
            return false;
        }
        record.last_error.clear();
        record.hosted_port = config.port;
        const adhoc::Server* server = &record.server;
        adhoc::Discovery::get().start_announcing(config.port, [server] { return hosting_announcement(server); });
    }
    settings::Settings& current = settings::current();
    if (!current.adhoc && settings::overridden_by("network.adhoc").empty()) {
        current.adhoc = true;
        settings::save();
    }
    adhoc::Client::log("[adhoc] hosting a session", true);
    adhoc_apply_settings(true);
    return true;
}

void adhoc_host_stop() {
    Hosting& record = hosting();
    {
        std::lock_guard<std::mutex> lock(record.mutex);
        if (!record.server.running()) return;
        adhoc::Discovery::get().stop_announcing();
        record.server.stop();
        record.hosted_port = 0;
    }
    adhoc::Client::log("[adhoc] stopped hosting", true);
    adhoc_apply_settings(true);
}

void adhoc_join(const std::string& address) {
    if (address.empty()) return;
    Hosting& record = hosting();
    if (adhoc_hosting()) {
        std::lock_guard<std::mutex> lock(record.mutex);
        adhoc::Discovery::get().stop_announcing();
        record.server.stop();
        record.hosted_port = 0;
    }
    settings::Settings& current = settings::current();
    if (settings::overridden_by("network.server").empty()) current.server = address;
    if (settings::overridden_by("network.adhoc").empty()) current.adhoc = true;
    std::vector<std::string>& recent = current.recent;
    recent.erase(std::remove(recent.begin(), recent.end(), address), recent.end());
    recent.insert(recent.begin(), address);
    if (recent.size() > kMaxRecent) recent.resize(kMaxRecent);
    settings::save();
    adhoc::Client::log("[adhoc] joining the session at " + address, true);
    adhoc_apply_settings(true);
}

void adhoc_shutdown() noexcept {
    Hosting* record = nullptr;
    try {
        record = &hosting();
        std::lock_guard<std::mutex> lock(record->mutex);
        adhoc::Discovery::get().shutdown();
        record->server.stop();
        record->hosted_port = 0;
    } catch (...) {
    }
    try {
        adhoc::Discovery::get().shutdown();
    } catch (...) {
    }
    try {
        adhoc::Client::get().shutdown();
    } catch (...) {
    }
}

}  // namespace halvard
