// Two players through the real program: two SkeldaNative processes run the adhoc guest
// program, each from a game and data folder of its own, over the kit's server in a
// child process on loopback. Each must see the other, and each side's received
// checksums must equal what the other says it sent.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "adhoc_test_support.h"
#include "tests/support/running_child.h"
#include "tests/support/temp_folder.h"

#if defined(SKELDA_NATIVE) && defined(ADHOC_ELF)

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Player {
    std::string mac;
    std::string name;
};

// The player's folders and the program, started with its own environment through env(1),
// which execs the program under the same pid.
std::unique_ptr<test_support::RunningChild> start_player(const fs::path& root, const Player& player, uint16_t port) {
    const fs::path game = root / player.name / "game";
    const fs::path data = root / player.name / "data";
    fs::create_directories(game / "ms0");
    fs::create_directories(data);
    fs::copy_file(ADHOC_ELF, game / "EBOOT.ELF");
    return std::make_unique<test_support::RunningChild>(
        "env", std::vector<std::string>{"-u", "SKELDA_TRACE_ADHOC", "-u", "SKELDA_ADHOC_HOST_PORT",
                                        "SKELDA_DATA_DIR=" + data.string(), "SKELDA_NO_RENDER=1",
                                        "SKELDA_GE_BACKEND=null", "SDL_AUDIO_DRIVER=dummy", "SKELDA_ADHOC=1",
                                        "SKELDA_ADHOC_SERVER=127.0.0.1:" + std::to_string(port),
                                        "SKELDA_ADHOC_MAC=" + player.mac, "SKELDA_ADHOC_NICKNAME=" + player.name,
                                        SKELDA_NATIVE, game.string()});
}

// The checksum a line "adhoc: <what> <count> checksum 0x..." names, if the output has it.
std::optional<std::string> checksum(const std::string& output, const std::string& what) {
    const std::regex line("adhoc: " + what + " (\\d+) checksum (0x[0-9A-F]{8})");
    std::smatch match;
    if (!std::regex_search(output, match, line))
        return std::nullopt;
    return match[1].str() + " " + match[2].str();
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(AdhocTwoPlayers, DatagramsAndAStreamBothWays) {
    test_support::TempFolder root;
    std::unique_ptr<test_support::RunningChild> server;
    uint16_t port = 0;
    for (int attempt = 0; attempt < 20 && port == 0; ++attempt) {
        const uint16_t candidate = adhoc_test::random_port();
        server = std::make_unique<test_support::RunningChild>(ADHOC_TEST_SERVER,
                                                              std::vector<std::string>{std::to_string(candidate)});
        if (server->wait_for_output("ready\n", 10s))
            port = candidate;
    }
    ASSERT_NE(port, 0) << server->out();

    const Player players[2] = {{"02:00:00:00:00:0a", "alice"}, {"02:00:00:00:00:0b", "bob"}};
    std::unique_ptr<test_support::RunningChild> runs[2];
    for (int i = 0; i < 2; ++i) {
        runs[i] = start_player(root.path(), players[i], port);
        ASSERT_TRUE(runs[i]->started());
    }
    // Both share one 60-second cap; one still running then is ended by its pid.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::string out[2];
    for (int i = 0; i < 2; ++i) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const int code = runs[i]->wait(std::max(left, 0ms));
        if (code < 0)
            runs[i]->send_signal(SIGKILL);
        out[i] = runs[i]->out() + runs[i]->err();
        EXPECT_GE(code, 0) << players[i].name << " still ran after 60 s";
    }
    server->send_signal(SIGTERM);
    server->wait(10s);
    const std::string shown = "\n--- alice ---\n" + out[0] + "\n--- bob ---\n" + out[1] + "\n--- server ---\n" +
                              server->out() + server->err();

    for (int i = 0; i < 2; ++i) {
        const Player& other = players[1 - i];
        EXPECT_TRUE(has(out[i], "adhoc: peer " + other.mac + " " + other.name + "\n")) << shown;
        EXPECT_TRUE(has(out[i], "adhoc: event 1\n")) << shown;
        EXPECT_TRUE(has(out[i], "adhoc: done\n")) << shown;
        EXPECT_TRUE(has(out[i], "Runtime stopped: guest called sceKernelExitGame\n")) << shown;
        EXPECT_TRUE(checksum(out[i], "stream received") && checksum(out[i], "datagrams received")) << shown;
        EXPECT_EQ(checksum(out[i], "stream received"), checksum(out[1 - i], "stream sent")) << shown;
        EXPECT_EQ(checksum(out[i], "datagrams received"), checksum(out[1 - i], "datagrams sent")) << shown;
    }
    EXPECT_TRUE(has(out[0], "adhoc: role listen\n")) << shown;
    EXPECT_TRUE(has(out[1], "adhoc: role connect\n")) << shown;
    EXPECT_EQ(checksum(out[0], "stream sent").value_or("").substr(0, 7), "262144 ") << shown;
    EXPECT_EQ(checksum(out[0], "datagrams sent").value_or("").substr(0, 3), "11 ") << shown;
}

}  // namespace

#endif
