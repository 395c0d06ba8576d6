#pragma once
// What a careless user or script may leave at the name a writer puts its file at: a device
// node, a FIFO, a socket, a link to a file elsewhere, a folder. Each is made inside a test's
// own folder (never under /dev); state() tells afterwards whether the entry is exactly as it
// was, and whether the file outside the link kept its bytes. Header-only, so any test binary
// can drive its writer through the table.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace test_support {

enum class HostileKind { device, fifo, socket, link_outside, folder };

struct HostileName {
    HostileKind kind;
    const char* label;
    const char* reason;  // the end of the refusal line
};

inline const std::vector<HostileName>& hostile_names() {
    static const std::vector<HostileName> rows = {
        {HostileKind::device, "device", "is not a regular file"},
        {HostileKind::fifo, "FIFO", "is not a regular file"},
        {HostileKind::socket, "socket", "is not a regular file"},
        {HostileKind::link_outside, "link to a file outside", "is a symbolic link"},
        {HostileKind::folder, "folder", "is a folder"},
    };
    return rows;
}

inline std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One hostile entry at `at`; the link points to `outside`, a file with known bytes made beside
// `at`. False when it cannot be made here (a device node needs root): skip the row.
class HostileEntry {
public:
    HostileEntry(HostileKind kind, std::filesystem::path at) : kind_(kind), at_(std::move(at)) {
        outside_ = at_.parent_path() / (at_.filename().string() + ".outside");
        switch (kind_) {
        case HostileKind::device:
            // The numbers of /dev/zero, in the test's own folder.
            made_ = ::geteuid() == 0 && ::mknod(at_.c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0;
            break;
        case HostileKind::fifo: made_ = ::mkfifo(at_.c_str(), 0644) == 0; break;
        case HostileKind::socket: {
            socket_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            made_ = socket_ >= 0 && at_.string().size() < sizeof address.sun_path;
            if (made_) {
                std::strncpy(address.sun_path, at_.c_str(), sizeof address.sun_path - 1);
                made_ = ::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
            }
            break;
        }
        case HostileKind::link_outside: {
            std::ofstream(outside_, std::ios::binary) << "outside bytes";
            std::error_code error;
            std::filesystem::create_symlink(outside_, at_, error);
            made_ = !error;
            break;
        }
        case HostileKind::folder: {
            std::error_code error;
            std::filesystem::create_directories(at_, error);
            std::ofstream(at_ / "kept", std::ios::binary) << "kept";
            made_ = !error;
            break;
        }
        }
    }
    ~HostileEntry() {
        if (socket_ >= 0) ::close(socket_);
        std::error_code error;
        std::filesystem::remove_all(at_, error);
        std::filesystem::remove(outside_, error);
    }
    HostileEntry(const HostileEntry&) = delete;
    HostileEntry& operator=(const HostileEntry&) = delete;

    bool made() const { return made_; }
    // Empty when the entry is what it was and the file outside kept its bytes; else what changed.
    std::string changed() const {
        struct stat info {};
        if (::lstat(at_.c_str(), &info) != 0) return at_.string() + " is gone";
        switch (kind_) {
        case HostileKind::device:
            if (!S_ISCHR(info.st_mode) || info.st_rdev != makedev(1, 5)) return "the device node was replaced";
            break;
        case HostileKind::fifo:
            if (!S_ISFIFO(info.st_mode)) return "the FIFO was replaced";
            break;
        case HostileKind::socket:
            if (!S_ISSOCK(info.st_mode)) return "the socket was replaced";
            break;
        case HostileKind::link_outside:
            if (!S_ISLNK(info.st_mode)) return "the link was replaced";
            if (file_text(outside_) != "outside bytes") return "the file outside was written through the link";
            break;
        case HostileKind::folder:
            if (!S_ISDIR(info.st_mode)) return "the folder was replaced";
            if (file_text(at_ / "kept") != "kept") return "the folder's file changed";
            break;
        }
        return {};
    }

private:
    HostileKind kind_;
    std::filesystem::path at_;
    std::filesystem::path outside_;
    int socket_ = -1;
    bool made_ = false;
};

// Names in `folder` other than those given: what a writer left behind.
inline std::vector<std::string> entries_besides(const std::filesystem::path& folder,
                                                const std::vector<std::string>& expected) {
    std::vector<std::string> extra;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        bool known = false;
        for (const std::string& e : expected) known = known || e == name;
        if (!known) extra.push_back(name);
    }
    return extra;
}

// Runs `body` in a child of its own mount namespace with a tmpfs of `options` at `at` (root
// only: "skip" when the namespace or the mount cannot be made); the child's answer (empty when
// all went well) comes back through a pipe, and the mount ends with the child.
inline std::string in_own_mount_namespace(const std::filesystem::path& at, const char* options,
                                          const std::function<std::string()>& body) {
    int channel[2];
    if (::pipe(channel) != 0) return "no pipe";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        std::string answer;
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", at.c_str(), "tmpfs", 0, options) != 0) {
            answer = "skip";
        } else {
            ::alarm(10);
            answer = body();
        }
        (void)!::write(channel[1], answer.data(), answer.size());
        ::_exit(0);
    }
    ::close(channel[1]);
    std::string answer;
    char buffer[512];
    for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<size_t>(n));
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status)) return "the child ended by signal " + std::to_string(WTERMSIG(status));
    return answer;
}

}  // namespace test_support
