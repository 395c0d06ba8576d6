#pragma once
// Network namespaces that a test makes for itself (root only): two of them
// joined by a veth pair with 10.x addresses, and a way to run code inside one.
// A thread that enters a namespace takes it into every thread and socket it
// makes, so a Discovery or Client made there lives in that namespace.

#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <sched.h>
#include <string>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace adhoc_test {

class NamespacePair {
public:
    // Namespaces "<tag>-a" (10.<net>.0.1/24) and "<tag>-b" (10.<net>.0.2/24).
    explicit NamespacePair(const std::string& tag, int net = 77) {
        const std::string base = tag + "-" + std::to_string(getpid());
        a_ = base + "-a";
        b_ = base + "-b";
        if (geteuid() != 0) return;
        remove();
        const std::string veth_a = "va" + std::to_string(getpid() % 100000);
        const std::string veth_b = "vb" + std::to_string(getpid() % 100000);
        const std::string prefix = "10." + std::to_string(net) + ".0.";
        made_ = run("ip netns add " + a_) && run("ip netns add " + b_) &&
                run("ip link add " + veth_a + " netns " + a_ + " type veth peer name " + veth_b + " netns " + b_) &&
                in(a_, "ip addr add " + prefix + "1/24 broadcast " + prefix + "255 dev " + veth_a) &&
                in(b_, "ip addr add " + prefix + "2/24 broadcast " + prefix + "255 dev " + veth_b) &&
                in(a_, "ip link set lo up") && in(b_, "ip link set lo up") && in(a_, "ip link set " + veth_a + " up") &&
                in(b_, "ip link set " + veth_b + " up");
        address_a_ = prefix + "1";
        address_b_ = prefix + "2";
    }
    ~NamespacePair() {
        if (geteuid() == 0) remove();
    }
    bool made() const { return made_; }
    const std::string& a() const { return a_; }
    const std::string& b() const { return b_; }
    const std::string& address_a() const { return address_a_; }
    const std::string& address_b() const { return address_b_; }

private:
    static bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }
    static bool in(const std::string& ns, const std::string& command) {
        return run("ip netns exec " + ns + " " + command);
    }
    void remove() {
        run("ip netns del " + a_);
        run("ip netns del " + b_);
    }
    std::string a_, b_, address_a_, address_b_;
    bool made_ = false;
};

// Runs `work` on a thread inside the named namespace and waits for it.
inline bool in_namespace(const std::string& name, const std::function<void()>& work) {
    bool entered = false;
    std::thread thread([&] {
        const int fd = open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        entered = setns(fd, CLONE_NEWNET) == 0;
        close(fd);
        if (entered) work();
    });
    thread.join();
    return entered;
}

#define REQUIRE_NAMESPACES(pair) \
    if (!(pair).made()) GTEST_SKIP() << "needs root and network namespaces (ip netns) to announce and listen"

}  // namespace adhoc_test
