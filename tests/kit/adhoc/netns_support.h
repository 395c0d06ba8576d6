#pragma once
// Network namespaces that a test makes for itself (root only): one with its
// loopback up, or two joined by a veth pair with 10.x addresses, and a way to
// run code inside one. A namespace here has no name and is mounted nowhere:
// this process holds it by a descriptor, so it ends with the process however
// the process ends. A thread that enters a namespace takes it into every
// thread, socket and child process it makes, so a Discovery or Client made
// there, or a program started there, lives in that namespace.

#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <sched.h>
#include <string>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace adhoc_test {

// Runs `work` on a thread inside the namespace whose file is `path` and waits for it.
inline bool in_namespace(const std::string& path, const std::function<void()>& work) {
    bool entered = false;
    std::thread thread([&] {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        entered = setns(fd, CLONE_NEWNET) == 0;
        close(fd);
        if (entered) work();
    });
    thread.join();
    return entered;
}

class OwnNamespace {
public:
    OwnNamespace() {
        if (geteuid() != 0) return;
        // Made on a thread of its own, which leaves the rest of the process where it was.
        std::thread([this] {
            if (unshare(CLONE_NEWNET) == 0) fd_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        }).join();
        if (fd_ >= 0) path_ = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd_);
    }
    ~OwnNamespace() {
        if (fd_ >= 0) close(fd_);
    }
    OwnNamespace(const OwnNamespace&) = delete;
    OwnNamespace& operator=(const OwnNamespace&) = delete;

    bool made() const { return fd_ >= 0; }
    // The namespace's file while this process runs: for in_namespace and `ip ... netns`.
    const std::string& path() const { return path_; }
    // A shell command run inside; true when it succeeded.
    bool command(const std::string& line) const {
        bool ok = false;
        return in_namespace(path_, [&] { ok = std::system((line + " >/dev/null 2>&1").c_str()) == 0; }) && ok;
    }

private:
    int fd_ = -1;
    std::string path_;
};

class NamespacePair {
public:
    // Namespaces a (10.<net>.0.1/24) and b (10.<net>.0.2/24); `tag` names the pair in a skip.
    explicit NamespacePair(const std::string& tag, int net = 77) : tag_(tag) {
        if (!a_.made() || !b_.made()) return;
        const std::string prefix = "10." + std::to_string(net) + ".0.";
        made_ = a_.command("ip link add va type veth peer name vb netns " + b_.path()) &&
                a_.command("ip addr add " + prefix + "1/24 broadcast " + prefix + "255 dev va") &&
                b_.command("ip addr add " + prefix + "2/24 broadcast " + prefix + "255 dev vb") &&
                a_.command("ip link set lo up") && b_.command("ip link set lo up") &&
                a_.command("ip link set va up") && b_.command("ip link set vb up");
        address_a_ = prefix + "1";
        address_b_ = prefix + "2";
    }
    bool made() const { return made_; }
    const std::string& tag() const { return tag_; }
    // The namespaces' files, for in_namespace.
    const std::string& a() const { return a_.path(); }
    const std::string& b() const { return b_.path(); }
    const std::string& address_a() const { return address_a_; }
    const std::string& address_b() const { return address_b_; }

private:
    std::string tag_;
    OwnNamespace a_, b_;
    std::string address_a_, address_b_;
    bool made_ = false;
};

#define REQUIRE_NAMESPACES(pair)                                                                            \
    if (!(pair).made())                                                                                     \
    GTEST_SKIP() << (pair).tag() << ": needs root, network namespaces and ip (iproute2) to announce and listen"

}  // namespace adhoc_test
