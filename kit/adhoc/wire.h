#pragma once
// The matchmaking and relay wire layouts, as byte strings: builders for every
// message and readers for their fields, shared by the server, the client and
// the tests. Integers are little-endian; text fields have a fixed width and
// are padded with zero bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kit/adhoc/net_address.h"

namespace halvard::adhoc::wire {

// Matchmaking opcodes; the same byte means different messages in the two directions.
enum Opcode : uint8_t {
    kPing = 0,
    kLogin = 1,         // client
    kJoinGroup = 2,     // client
    kPeerJoined = 2,    // server
    kLeaveGroup = 3,    // client
    kPeerLeft = 3,      // server
    kScan = 4,          // client
    kGroupFound = 4,    // server
    kScanDone = 5,      // server
    kGroupBssid = 6,    // server
    kChat = 7,          // client
    kPeerChat = 7,      // server
};

inline constexpr std::size_t kLoginSize = 144;
inline constexpr std::size_t kJoinGroupSize = 9;
inline constexpr std::size_t kChatSize = 65;
inline constexpr std::size_t kPeerJoinedSize = 139;
inline constexpr std::size_t kPeerLeftSize = 5;
inline constexpr std::size_t kGroupFoundSize = 15;
inline constexpr std::size_t kGroupBssidSize = 7;
inline constexpr std::size_t kPeerChatSize = 193;

inline constexpr std::size_t kNameWidth = 128;
inline constexpr std::size_t kProductWidth = 9;
inline constexpr std::size_t kGroupWidth = 8;
inline constexpr std::size_t kChatWidth = 64;

// The size of a client message by its opcode; 0 for an opcode no client may send.
std::size_t client_message_size(uint8_t opcode);
// The size of a server message by its opcode; 0 for an opcode no server may send.
std::size_t server_message_size(uint8_t opcode);

// Little-endian fields.
uint16_t read_u16(const uint8_t* bytes);
uint32_t read_u32(const uint8_t* bytes);
void append_u16(std::string& out, uint16_t value);
void append_u32(std::string& out, uint32_t value);
Mac read_mac(const uint8_t* bytes);
// The bytes of a fixed-width field up to its first zero byte.
std::string read_text(const uint8_t* bytes, std::size_t width);
// `text` cut to `width` bytes and padded with zero bytes to `width`.
void append_text(std::string& out, std::string_view text, std::size_t width);

// Client to server.
std::string ping();
std::string login(const Mac& mac, std::string_view name, std::string_view product);
std::string join_group(std::string_view group);
std::string leave_group();
std::string scan();
std::string chat(std::string_view text);

// Server to client. Names are cut to 127 bytes and chat texts to 63, so each keeps a zero.
std::string peer_joined(std::string_view name, const Mac& mac, uint32_t peer_id);
std::string peer_left(uint32_t peer_id);
std::string group_found(std::string_view group, const Mac& bssid);
std::string scan_done();
std::string group_bssid(const Mac& bssid);
std::string peer_chat(std::string_view text, std::string_view name);

// Relay: the first 24 bytes of a relay connection.
enum RelayKind : uint32_t { kPdpBind = 0, kPtpListen = 1, kPtpConnect = 2, kPtpAccept = 3 };
inline constexpr std::size_t kRelayInitSize = 24;
struct RelayInit {
    uint32_t kind = 0;
    Mac local_mac{};
    uint16_t local_port = 0;
    Mac remote_mac{};
    uint16_t remote_port = 0;
};
std::string relay_init(const RelayInit& init);
RelayInit read_relay_init(const uint8_t* bytes);

// DATAGRAM_FRAME: a 14-byte header and the payload.
inline constexpr std::size_t kFrameHeaderSize = 14;
inline constexpr uint32_t kMaxDatagram = 20480;
struct FrameHeader {
    Mac mac{};
    uint16_t port = 0;
    uint32_t length = 0;
};
std::string frame_header(const Mac& mac, uint16_t port, uint32_t length);
std::string datagram_frame(const Mac& mac, uint16_t port, std::string_view payload);
FrameHeader read_frame_header(const uint8_t* bytes);

// STREAM_NOTICE: the MAC and port of the other end.
inline constexpr std::size_t kStreamNoticeSize = 10;
struct StreamNotice {
    Mac mac{};
    uint16_t port = 0;
};
std::string stream_notice(const Mac& mac, uint16_t port);
StreamNotice read_stream_notice(const uint8_t* bytes);

// STREAM_BLOCK: a u32 length and that many bytes.
inline constexpr uint32_t kMaxStreamBlock = 102400;
std::string stream_block(std::string_view payload);

}  // namespace halvard::adhoc::wire
