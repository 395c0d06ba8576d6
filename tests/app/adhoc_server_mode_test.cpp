// "SkeldaNative --adhoc-server" inside a network namespace made for the test,
// with its own interfaces, so the addresses it offers and its ports are the
// test's alone.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "program_run.h"
#include "tests/kit/adhoc/netns_support.h"
#include "tests/support/running_child.h"

namespace {

using namespace std::chrono_literals;

// The ip program by its full path: the child runners do not search PATH.
std::string ip_program() { return access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip"; }

// A named network namespace with loopback up; removed afterwards.
class Namespace {
public:
    Namespace() : name_("skelda-adhoc-" + std::to_string(getpid())) {
        if (geteuid() != 0) return;
        std::system(("ip netns del " + name_ + " 2>/dev/null").c_str());
        made_ = run("ip netns add " + name_) && in("ip link set lo up");
    }
    ~Namespace() {
        if (made_) std::system(("ip netns del " + name_ + " 2>/dev/null").c_str());
    }
    bool made() const { return made_; }
    const std::string& name() const { return name_; }
    // A command inside the namespace; true when it succeeded.
    bool in(const std::string& command) { return run("ip netns exec " + name_ + " " + command); }
    // An interface that is up with the given IPv4 addresses: a veth end (its peer stays down
    // and has no address), or a tun device for names a VPN would have.
    bool add_interface(const std::string& interface, std::initializer_list<const char*> addresses, bool tun = false) {
        bool ok = tun ? in("ip tuntap add " + interface + " mode tun")
                      : in("ip link add " + interface + " type veth peer name " + interface + "p");
        for (const char* address : addresses) ok = ok && in(std::string("ip addr add ") + address + " dev " + interface);
        return ok && in("ip link set " + interface + " up");
    }

private:
    static bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }
    std::string name_;
    bool made_ = false;
};

#define REQUIRE_NAMESPACE(ns)                                                                     \
    if (!(ns).made()) GTEST_SKIP() << "needs root and network namespaces (ip netns) to run the server mode"

test_support::RunningChild start_mode(const Namespace& ns, const std::string& port) {
    return test_support::RunningChild(ip_program(), {"netns", "exec", ns.name(), SKELDA_NATIVE, "--adhoc-server", port});
}

TEST(AdhocServerMode, OffersItsAddressesAndStopsOnSigterm) {
    Namespace ns;
    REQUIRE_NAMESPACE(ns);
    ASSERT_TRUE(ns.add_interface("d0", {"10.1.2.3/24"}));
    ASSERT_TRUE(ns.add_interface("e0", {"169.254.3.4/16"}));
    ASSERT_TRUE(ns.add_interface("utun0", {"100.64.1.2/24"}, true));
    ASSERT_TRUE(ns.add_interface("e1", {"172.31.0.5/24", "172.32.0.5/24"}));
    test_support::RunningChild server = start_mode(ns, "27400");
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(server.wait_for_output("Ctrl+C stops it.\n", 10s)) << server.out() << server.err();
    const std::string out = server.out();
    const std::string first = out.substr(0, out.find('\n') + 1);
    EXPECT_EQ(first.rfind("Ad hoc server on TCP 27400 and 27401, announced on the local network as \"", 0), 0u) << first;
    EXPECT_EQ(first.substr(first.size() - 3), "\".\n");
    EXPECT_EQ(out.substr(first.size()),
              "Players join with one of:\n"
              "  10.1.2.3:27400   (Local network, d0)\n"
              "  100.64.1.2:27400   (Tailscale, utun0)\n"
              "  172.31.0.5:27400   (Local network, e1)\n"
              "  172.32.0.5:27400   (Internet, e1)\n"
              "  169.254.3.4:27400   (Link-local, e0)\n"
              "Ctrl+C stops it.\n");

    // A second server on the same port cannot start.
    const app_test::RunResult taken =
        app_test::run_program(ip_program(), {"netns", "exec", ns.name(), SKELDA_NATIVE, "--adhoc-server", "27400"}, {});
    EXPECT_EQ(taken.exit_code, 1);
    EXPECT_NE(taken.err.find("Cannot start the ad hoc server: TCP port 27400 is in use by another program\n"),
              std::string::npos)
        << taken.err;

    server.send_signal(SIGTERM);
    EXPECT_EQ(server.wait(10s), 0);
    const std::string err = server.err();
    EXPECT_NE(err.find("[adhoc-server] listening on TCP 27400 (matchmaking) and 27401 (relay)\n"), std::string::npos);
    EXPECT_EQ(err.substr(err.size() - std::string("[adhoc-server] stopped; everyone was disconnected\n").size()),
              "[adhoc-server] stopped; everyone was disconnected\n");
}

TEST(AdhocServerMode, TheDefaultPortIsNotWrittenOutAndFurtherArgumentsAreIgnored) {
    Namespace ns;
    REQUIRE_NAMESPACE(ns);
    ASSERT_TRUE(ns.add_interface("d0", {"10.1.2.3/24"}));
    {
        test_support::RunningChild server = start_mode(ns, "27312");
        ASSERT_TRUE(server.wait_for_output("Ctrl+C stops it.\n", 10s)) << server.err();
        EXPECT_NE(server.out().find("\n  10.1.2.3   (Local network, d0)\n"), std::string::npos) << server.out();
        server.send_signal(SIGINT);
        EXPECT_EQ(server.wait(10s), 0);
    }
    test_support::RunningChild server(ip_program(), {"netns", "exec", ns.name(), SKELDA_NATIVE, "--adhoc-server", "1024", "extra"});
    ASSERT_TRUE(server.wait_for_output("Ctrl+C stops it.\n", 10s)) << server.err();
    EXPECT_NE(server.out().find("\n  10.1.2.3:1024   (Local network, d0)\n"), std::string::npos) << server.out();
    server.send_signal(SIGTERM);
    EXPECT_EQ(server.wait(10s), 0);
}

// The announcement of the server mode reaches a listener in a second namespace across a
// veth pair.
TEST(AdhocServerMode, IsHeardFromASecondNamespace) {
    adhoc_test::NamespacePair pair("skelda-mode", 80);
    if (!pair.made()) GTEST_SKIP() << "needs root and network namespaces (ip netns) to run the server mode";
    test_support::RunningChild server(ip_program(), {"netns", "exec", pair.a(), SKELDA_NATIVE, "--adhoc-server", "27400"});
    ASSERT_TRUE(server.wait_for_output("Ctrl+C stops it.\n", 10s)) << server.err();
    std::string heard;
    std::string from;
    ASSERT_TRUE(adhoc_test::in_namespace(pair.b(), [&] {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(27314);
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (heard.empty() && std::chrono::steady_clock::now() < deadline) {
            pollfd entry{fd, POLLIN, 0};
            if (poll(&entry, 1, 100) <= 0) continue;
            char buffer[512];
            sockaddr_in sender{};
            socklen_t length = sizeof sender;
            const ssize_t got = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender), &length);
            if (got != 58) continue;
            heard.assign(buffer, 58);
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &sender.sin_addr, text, sizeof text);
            from = text;
        }
        close(fd);
    }));
    ASSERT_EQ(heard.size(), 58u);
    EXPECT_EQ(heard.substr(0, 6), std::string("QJAH\x01\x01", 6));
    EXPECT_EQ(heard.substr(6, 6), std::string("\x08\x6b\x09\x6b\x00\x00", 6));  // 27400, 27401, no players
    EXPECT_EQ(heard.substr(16, 10), std::string("ZKXQ40271\0", 10));
    EXPECT_NE(heard[26], '\0');
    EXPECT_EQ(from, pair.address_a());
    server.send_signal(SIGTERM);
    EXPECT_EQ(server.wait(10s), 0);
}

}  // namespace
