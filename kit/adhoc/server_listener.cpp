/*
 * Opens the TCP socket the server accepts on, trying first a single IPv6 socket that also takes
 * IPv4 peers, and plain IPv4 only if that one cannot be made or bound. A failure closes whatever
 * descriptor was opened and leaves the reason in the error string.
 */
#include "kit/adhoc/server_listener.h"

#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace halvard::adhoc {
namespace {

constexpr int kBacklog = 64;

bool listen_non_blocking(int fd) {
    if (listen(fd, kBacklog) != 0) return false;
    // F_SETFL replaces the whole set of status flags, so the present ones are read first and kept.
    const int flags = fcntl(fd, F_GETFL, 0);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

std::string in_use(uint16_t port) { return "TCP port " + std::to_string(port) + " is in use by another program"; }

std::string cannot_listen(uint16_t port) { return "cannot listen on TCP port " + std::to_string(port); }

}  // namespace

int open_listener(uint16_t port, std::string& error) {
    const int on = 1;
    const int off = 0;
    int socket6 = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket6 >= 0) {
        setsockopt(socket6, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // Must come before bind; with the option off, IPv4 peers arrive here as IPv4-mapped
        // addresses.
        setsockopt(socket6, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 any{};
        any.sin6_family = AF_INET6;
        any.sin6_addr = in6addr_any;
        any.sin6_port = htons(port);
        if (bind(socket6, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0) {
            if (listen_non_blocking(socket6)) return socket6;
            close(socket6);
            error = cannot_listen(port);
            return -1;
        }
        // Saved first because close may overwrite errno.
        const int bind_error = errno;
        close(socket6);
        // No fallback here: an IPv4 bind could still succeed beside another program's IPv6 socket,
        // and IPv6 clients would then reach that program.
        if (bind_error == EADDRINUSE) {
            error = in_use(port);
            return -1;
        }
    }
    const int socket4 = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket4 < 0) {
        error = "cannot make a socket";
        return -1;
    }
    setsockopt(socket4, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons(port);
    if (bind(socket4, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        error = errno == EADDRINUSE ? in_use(port) : cannot_listen(port);
        close(socket4);
        return -1;
    }
    if (!listen_non_blocking(socket4)) {
        close(socket4);
        error = cannot_listen(port);
        return -1;
    }
    return socket4;
}

}  // namespace halvard::adhoc
