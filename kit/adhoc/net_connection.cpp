/*
 * Takes one TCP connection from connect to close without blocking. After connect_nonblocking
 * returns true the connection may still be pending; the caller then polls and passes the events to
 * complete_connect until connected is set. From there read_connection appends to input and
 * flush_connection drains output. Errors close the socket and set failed, which stays set until
 * the next connect.
 */
#include "kit/adhoc/net_connection.h"

#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace halvard::adhoc::net {
namespace {

constexpr std::size_t kReadChunk = 16384;
// Bounds one call to 8 * 16384 = 131072 bytes, so a fast peer cannot hold up the caller's loop.
constexpr int kReadsPerTurn = 8;
constexpr auto kConnectTimeout = std::chrono::seconds(8);
constexpr auto kStallTimeout = std::chrono::seconds(15);
constexpr int kKeepIdleSeconds = 5;

}  // namespace

void close_connection(Connection& connection, bool keep_input) {
    if (connection.fd >= 0) ::close(connection.fd);
    // With fd at -1 a second close does nothing, which matters because the system may already have
    // reused the number.
    connection.fd = -1;
    connection.connected = false;
    connection.read_paused = false;
    connection.output.clear();
    if (!keep_input) connection.input.clear();
}

void fail_connection(Connection& connection, bool keep_input) {
    close_connection(connection, keep_input);
    connection.failed = true;
}

bool connect_nonblocking(Connection& connection, const Address& address, ClientTime now) {
    close_connection(connection);
    connection.failed = false;
    const int fd = ::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        connection.failed = true;
        return false;
    }
    connection.fd = fd;
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        fail_connection(connection);
        return false;
    }
    const int on = 1;
    // The results of these options are not checked: the connection works without them, only less
    // promptly.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    // Linux has no SO_NOSIGPIPE: every send passes MSG_NOSIGNAL instead.
    const int idle = kKeepIdleSeconds;
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    connection.connect_started = now;
    connection.last_progress = now;
    if (::connect(fd, address.socket_address(), address.length) == 0) {
        connection.connected = true;
        return true;
    }
    // A connect interrupted by a signal goes on in the background, just like EINPROGRESS, and
    // complete_connect learns its outcome.
    if (errno == EINPROGRESS || errno == EINTR) return true;
    fail_connection(connection);
    return false;
}

void complete_connect(Connection& connection, short revents, ClientTime now) {
    if ((revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
        int error = 0;
        socklen_t length = sizeof error;
        // A socket turns writable when its connect fails as well, so only SO_ERROR tells the two
        // apart.
        if (getsockopt(connection.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
        if (error == 0) {
            connection.connected = true;
            connection.last_progress = now;
        } else {
            fail_connection(connection);
        }
        return;
    }
    // Reached only without an event, so the caller must also call this when poll reports nothing,
    // or a silent connect never times out.
    if (now - connection.connect_started > kConnectTimeout) fail_connection(connection);
}

void read_connection(Connection& connection, short revents) {
    if (!connection.connected || connection.read_paused) return;
    if ((revents & (POLLIN | POLLERR | POLLHUP)) == 0) return;
    char buffer[kReadChunk];
    for (int i = 0; i < kReadsPerTurn; ++i) {
        const ssize_t got = ::recv(connection.fd, buffer, sizeof buffer, 0);
        if (got > 0) {
            connection.input.append(buffer, static_cast<std::size_t>(got));
            // A receive that does not fill the buffer has most likely emptied the socket; anything
            // later shows up in the next poll.
            if (static_cast<std::size_t>(got) < sizeof buffer) return;
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        // Zero bytes means the peer closed. The input is kept so that what arrived before the end
        // can still be processed.
        fail_connection(connection, true);
        return;
    }
}

void flush_connection(Connection& connection, ClientTime now) {
    if (connection.fd < 0 || !connection.connected) return;
    while (!connection.output.empty()) {
        const ssize_t sent = ::send(connection.fd, connection.output.data(), connection.output.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            connection.output.erase(0, static_cast<std::size_t>(sent));
            connection.last_progress = now;
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            // Counted from the last byte taken, so a slow peer that keeps accepting a little is
            // not dropped.
            if (now - connection.last_progress > kStallTimeout) fail_connection(connection);
            return;
        }
        fail_connection(connection);
        return;
    }
    // Nothing is waiting, so idle time must not count as a stall. Without this, output queued
    // after a quiet minute would fail at its first full socket buffer.
    connection.last_progress = now;
}

std::optional<double> round_trip_ms(const Connection& connection) {
    if (connection.fd < 0) return std::nullopt;
    tcp_info info{};
    socklen_t length = sizeof info;
    if (getsockopt(connection.fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
    // Zero means that no round trip has been measured yet. The value is in microseconds, so 1500
    // becomes 1.5 ms.
    if (info.tcpi_rtt == 0) return std::nullopt;
    return static_cast<double>(info.tcpi_rtt) / 1000.0;
}

}  // namespace halvard::adhoc::net
