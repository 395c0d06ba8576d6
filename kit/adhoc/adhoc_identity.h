#pragma once
// Who the player is on the ad hoc network and how the ad hoc client is
// started with it: the ad hoc HLE's process-wide state, the player's name and
// MAC address, the client's start and the settings brought to it.

#include <cstdint>
#include <map>
#include <string>

#include "kit/adhoc/net_address.h"

namespace halvard {

// One of the game's ad hoc control event handlers.
struct CtlHandler {
    uint32_t entry = 0;     // guest address of the handler
    uint32_t argument = 0;  // its third argument
};

// One of the game's datagram sockets; the id is the client's handle.
struct PdpSocket {
    int32_t id = 0;
    uint16_t port = 0;
    uint32_t buffer_size = 0;
};

// One of the game's stream sockets; the id is the client's handle.
struct PtpSocket {
    int32_t id = 0;
    uint8_t listener = 0;  // 1: made by PtpListen
};

struct AdhocState {
    bool adhoc_initialized = false;  // sceNetAdhocInit is in force
    bool ctl_initialized = false;    // sceNetAdhocctlInit is in force
    std::string product_code;        // the game profile's ad hoc product code until the game names one
    std::map<uint32_t, CtlHandler> handlers;
    uint32_t next_handler_id = 1;    // never reset, so a game never sees an id twice
    std::map<int32_t, PdpSocket> pdp_sockets;
    std::map<int32_t, PtpSocket> ptp_sockets;
    uint32_t netconf_status = 0;     // connection dialog: 0 none, 1 init, 2 visible, 3 quit, 4 finished
    uint32_t netconf_params = 0;     // guest address of the dialog's parameter record
    bool netconf_joining = false;    // a join the dialog started is pending
    uint32_t netconf_result = 0;     // what the dialog reports when it quits
    bool event_pump_installed = false;
};

// The one state, made on first use (main thread).
AdhocState& adhoc_state();

// network.nickname, else input.name, else the profile's title; at most 127 bytes. Each call
// also refreshes the copy that adhoc_player_name_copy gives.
std::string adhoc_player_name();
// The last name adhoc_player_name gave, for threads that must not read the settings.
std::string adhoc_player_name_copy();
// The player's MAC: network.mac when it is a valid unicast address, else a random locally
// administered one, stored in the settings unless the environment forces the key.
adhoc::Mac adhoc_mac();
// Starts (or restarts) the client with the current identity.
void adhoc_start_client();
// Whether adhoc_start_client has run: until then the client (and its thread) need not exist.
bool adhoc_client_started();
// Brings the network settings to the client once the game has started ad hoc control.
void adhoc_apply_settings(bool restart);

}  // namespace halvard
