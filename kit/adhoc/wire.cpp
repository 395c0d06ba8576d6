/*
 * Turns matchmaking and relay messages into byte strings and back. Matchmaking builders write one
 * opcode byte and then fixed-width fields, so the opcode and direction alone tell a receiver how
 * many bytes to wait for. Relay messages carry no opcode: a connection opens with one init, and
 * what follows depends on the kind it named. The readers take bare pointers and check neither
 * length nor content, so a caller must first hold the whole message, as the relay does before it
 * reads an init or a frame header.
 */
#include "kit/adhoc/wire.h"

#include <algorithm>

namespace halvard::adhoc::wire {
namespace {

void append_mac(std::string& out, const Mac& mac) { out.append(reinterpret_cast<const char*>(mac.data()), mac.size()); }

// Cuts by bytes, not characters, so a multibyte character at the limit can be split.
std::string_view cut(std::string_view text, std::size_t most) { return text.substr(0, std::min(text.size(), most)); }

}  // namespace

// Sizes include the opcode byte. The direction matters: opcode 2 from a client is a join of 1 + 8
// = 9 bytes, from the server a joined peer of 139.
std::size_t client_message_size(uint8_t opcode) {
    switch (opcode) {
    case kPing: return 1;
    case kLogin: return kLoginSize;
    case kJoinGroup: return kJoinGroupSize;
    case kLeaveGroup: return 1;
    case kScan: return 1;
    case kChat: return kChatSize;
    default: return 0;
    }
}

std::size_t server_message_size(uint8_t opcode) {
    switch (opcode) {
    case kPing: return 1;
    case kPeerJoined: return kPeerJoinedSize;
    case kPeerLeft: return kPeerLeftSize;
    case kGroupFound: return kGroupFoundSize;
    case kScanDone: return 1;
    case kGroupBssid: return kGroupBssidSize;
    case kPeerChat: return kPeerChatSize;
    default: return 0;
    }
}

// The shift binds tighter than the or: bytes 0x34, 0x12 give 0x1234.
uint16_t read_u16(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] | bytes[1] << 8); }

uint32_t read_u32(const uint8_t* bytes) {
    // Each byte is widened to unsigned before its shift; as a plain int, a top byte of 0x80 or
    // more would not fit after moving up 24 bits.
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

void append_u16(std::string& out, uint16_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>(value >> 8));
}

void append_u32(std::string& out, uint32_t value) {
    // Lowest byte first: 300 (0x12C) goes out as 2C 01 00 00.
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

Mac read_mac(const uint8_t* bytes) {
    Mac mac;
    std::copy(bytes, bytes + mac.size(), mac.begin());
    return mac;
}

std::string read_text(const uint8_t* bytes, std::size_t width) {
    // With no zero byte in the field, find returns its end and the text is the full width, so a
    // group name of exactly 8 bytes survives.
    const uint8_t* end = std::find(bytes, bytes + width, 0);
    return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(end - bytes));
}

void append_text(std::string& out, std::string_view text, std::size_t width) {
    const std::string_view kept = cut(text, width);
    out.append(kept);
    // Cannot wrap below zero, because the text was already cut to the width.
    out.append(width - kept.size(), '\0');
}

std::string ping() { return std::string(1, static_cast<char>(kPing)); }

// 1 + 6 + 128 + 9 bytes make kLoginSize. The name may fill its whole field here, with no zero left
// at the end.
std::string login(const Mac& mac, std::string_view name, std::string_view product) {
    std::string out(1, static_cast<char>(kLogin));
    append_mac(out, mac);
    append_text(out, name, kNameWidth);
    append_text(out, product, kProductWidth);
    return out;
}

std::string join_group(std::string_view group) {
    std::string out(1, static_cast<char>(kJoinGroup));
    append_text(out, group, kGroupWidth);
    return out;
}

std::string leave_group() { return std::string(1, static_cast<char>(kLeaveGroup)); }

std::string scan() { return std::string(1, static_cast<char>(kScan)); }

std::string chat(std::string_view text) {
    std::string out(1, static_cast<char>(kChat));
    append_text(out, text, kChatWidth);
    return out;
}

// Field order is name, MAC, id: 1 + 128 + 6 + 4 = 139 bytes, which has to stay equal to
// kPeerJoinedSize.
std::string peer_joined(std::string_view name, const Mac& mac, uint32_t peer_id) {
    std::string out(1, static_cast<char>(kPeerJoined));
    append_text(out, cut(name, kNameWidth - 1), kNameWidth);
    append_mac(out, mac);
    append_u32(out, peer_id);
    return out;
}

std::string peer_left(uint32_t peer_id) {
    std::string out(1, static_cast<char>(kPeerLeft));
    append_u32(out, peer_id);
    return out;
}

std::string group_found(std::string_view group, const Mac& bssid) {
    std::string out(1, static_cast<char>(kGroupFound));
    append_text(out, group, kGroupWidth);
    append_mac(out, bssid);
    return out;
}

std::string scan_done() { return std::string(1, static_cast<char>(kScanDone)); }

std::string group_bssid(const Mac& bssid) {
    std::string out(1, static_cast<char>(kGroupBssid));
    append_mac(out, bssid);
    return out;
}

// The text goes before the name, in the arguments and on the wire: 1 + 64 + 128 = 193 bytes.
std::string peer_chat(std::string_view text, std::string_view name) {
    std::string out(1, static_cast<char>(kPeerChat));
    append_text(out, cut(text, kChatWidth - 1), kChatWidth);
    append_text(out, cut(name, kNameWidth - 1), kNameWidth);
    return out;
}

std::string relay_init(const RelayInit& init) {
    std::string out;
    append_u32(out, init.kind);
    append_mac(out, init.local_mac);
    // Two zero bytes after the 6-byte MAC put the port at offset 12; read_relay_init skips them.
    append_u16(out, 0);
    append_u16(out, init.local_port);
    append_mac(out, init.remote_mac);
    append_u16(out, 0);
    append_u16(out, init.remote_port);
    return out;
}

// Needs kRelayInitSize bytes. The kind is passed on as read, even when it is no RelayKind; the
// relay's handle_init closes the connection on an unknown one.
RelayInit read_relay_init(const uint8_t* bytes) {
    RelayInit init;
    init.kind = read_u32(bytes);
    init.local_mac = read_mac(bytes + 4);
    init.local_port = read_u16(bytes + 12);
    init.remote_mac = read_mac(bytes + 14);
    init.remote_port = read_u16(bytes + 22);
    return init;
}

// The length counts the payload alone, so a whole frame takes 14 more bytes than it says.
std::string frame_header(const Mac& mac, uint16_t port, uint32_t length) {
    std::string out;
    append_mac(out, mac);
    append_u16(out, 0);
    append_u16(out, port);
    append_u32(out, length);
    return out;
}

// The payload size is not limited here: the relay closes a datagram socket that sends more than
// kMaxDatagram bytes in one frame.
std::string datagram_frame(const Mac& mac, uint16_t port, std::string_view payload) {
    std::string out = frame_header(mac, port, static_cast<uint32_t>(payload.size()));
    out.append(payload);
    return out;
}

// The length comes straight from the sender, so compare it with kMaxDatagram before waiting for or
// using that many bytes, as handle_frames does.
FrameHeader read_frame_header(const uint8_t* bytes) {
    FrameHeader header;
    header.mac = read_mac(bytes);
    header.port = read_u16(bytes + 8);
    header.length = read_u32(bytes + 10);
    return header;
}

// Same layout as the first 10 bytes of a frame header, without the length.
std::string stream_notice(const Mac& mac, uint16_t port) {
    std::string out;
    append_mac(out, mac);
    append_u16(out, 0);
    append_u16(out, port);
    return out;
}

StreamNotice read_stream_notice(const uint8_t* bytes) {
    return StreamNotice{read_mac(bytes), read_u16(bytes + 8)};
}

// The length leaves out its own 4 bytes, so an empty payload still makes a 4-byte block, which the
// relay forwards like any other.
std::string stream_block(std::string_view payload) {
    std::string out;
    append_u32(out, static_cast<uint32_t>(payload.size()));
    out.append(payload);
    return out;
}

}  // namespace halvard::adhoc::wire
