/*
 * Settles who the player is on the ad hoc network and starts the client with it. Name, MAC,
 * product code and server address are gathered into one identity each time the client starts. The
 * MAC is fixed at its first use, while the name is read anew from the settings on each call and
 * left in a locked copy for other threads. Changed settings come in through adhoc_apply_settings,
 * which decides between a restart and a mere refresh of that copy.
 */
#include "kit/adhoc/adhoc_identity.h"

#include <cstdio>
#include <mutex>

#include "kit/adhoc/adhoc_hosting.h"
#include "kit/adhoc/client.h"
#include "kit/settings/game_profile.h"
#include "kit/settings/settings.h"

namespace halvard {
namespace {

constexpr std::size_t kMaxNameBytes = 127;

struct NameCopy {
    std::mutex mutex;
    std::string name;
};

// Allocated and never freed, so a thread that reads the name during exit still finds the mutex.
NameCopy& name_copy() {
    static NameCopy* copy = new NameCopy();
    return *copy;
}

struct MacRecord {
    adhoc::Mac mac{};
    bool settled = false;
};

MacRecord& mac_record() {
    static MacRecord record;
    return record;
}

// Wants six hexadecimal numbers of at most 255 with colons between them. It may fill part of mac
// before it fails, so the caller must not use mac after false.
bool parse_mac(const std::string& text, adhoc::Mac& mac) {
    unsigned values[6] = {};
    if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &values[0], &values[1], &values[2], &values[3], &values[4],
                    &values[5]) != 6) {
        return false;
    }
    for (int i = 0; i < 6; ++i) {
        if (values[i] > 255) return false;
        mac[static_cast<std::size_t>(i)] = static_cast<uint8_t>(values[i]);
    }
    // The lowest bit of the first byte marks a group address: 02 passes, 03 is refused.
    return (mac[0] & 1) == 0;
}

bool& client_started() {
    static bool started = false;
    return started;
}

}  // namespace

AdhocState& adhoc_state() {
    static AdhocState* state = [] {
        auto* made = new AdhocState();
        // A profile may have no product code, and a std::string can't be made from a null pointer.
        const char* code = game().adhoc_product_code;
        made->product_code = code != nullptr ? code : "";
        return made;
    }();
    return *state;
}

std::string adhoc_player_name() {
    const settings::Settings& current = settings::current();
    std::string name = !current.nickname.empty() ? current.nickname
                       : !current.name.empty()   ? current.name
                                                 : std::string(game().title != nullptr ? game().title : "");
    if (name.size() > kMaxNameBytes) name.resize(kMaxNameBytes);
    NameCopy& copy = name_copy();
    std::lock_guard<std::mutex> lock(copy.mutex);
    copy.name = name;
    return name;
}

std::string adhoc_player_name_copy() {
    NameCopy& copy = name_copy();
    std::lock_guard<std::mutex> lock(copy.mutex);
    return copy.name;
}

adhoc::Mac adhoc_mac() {
    MacRecord& record = mac_record();
    // Once settled the address holds for the whole run, whatever is later written to the settings.
    if (record.settled) return record.mac;
    settings::Settings& current = settings::current();
    if (parse_mac(current.mac, record.mac)) {
        record.settled = true;
        return record.mac;
    }
    adhoc::Mac mac{};
    if (FILE* random = std::fopen("/dev/urandom", "rb")) {
        for (auto& byte : mac) {
            unsigned value = 0;
            if (std::fread(&value, sizeof value, 1, random) == 1) byte = static_cast<uint8_t>(value);
        }
        std::fclose(random);
    }
    // Clears the group bit and sets the locally administered one: 0xFF becomes 0xFE, and 0x01
    // becomes 0x02.
    mac[0] = static_cast<uint8_t>((mac[0] & 0xFC) | 0x02);
    if (mac[1] == 0) mac[1] = 1;
    record.mac = mac;
    record.settled = true;
    // Saving makes the next run find the same address and skip the random one.
    if (settings::overridden_by("network.mac").empty()) {
        current.mac = adhoc::format_mac(mac);
        settings::save();
    }
    return record.mac;
}

void adhoc_start_client() {
    adhoc::Identity identity;
    // With ad hoc play switched off the client is still started, but with an empty server address.
    identity.server = settings::current().adhoc ? adhoc_server_address() : std::string();
    identity.name = adhoc_player_name();
    identity.mac = adhoc_mac();
    identity.product = adhoc_state().product_code;
    client_started() = true;
    adhoc::Client::get().start(identity);
}

bool adhoc_client_started() { return client_started(); }

void adhoc_apply_settings(bool restart) {
    if (!adhoc_state().ctl_initialized) {
        // The hosting producer's copy of the name follows the settings even before the game
        // starts ad hoc control.
        adhoc_player_name();
        return;
    }
    // A client with a nonzero server state is left running, and only the name copy is refreshed; a
    // new name or address reaches it with a restart. Switching ad hoc off or clearing the address
    // fails this test and starts the client again with the new identity.
    if (settings::current().adhoc && !adhoc_server_address().empty() && !restart &&
        adhoc::Client::get().server_state() != 0) {
        adhoc_player_name();
        return;
    }
    adhoc_start_client();
}

}  // namespace halvard
