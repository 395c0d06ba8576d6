#pragma once
// Test discs made with xorriso from a staged folder, as a player's disc tool
// would make them: the good disc (PARAM.SFO with this game's disc id and a
// kit guest program as BOOT.BIN) and its variants for the refusals.

#include "param_sfo_writer.h"
#include "tests/kit/io/iso_test_files.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace disc_test {

using Files = std::map<std::string, std::vector<uint8_t>>;

inline std::vector<uint8_t> bytes_of(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

inline bool have_xorriso() {
    return std::string(SKELDA_TEST_XORRISO).size() > 0;
}

// The kit's demo guest program when the build made it, else a small plain ELF.
inline std::vector<uint8_t> boot_bin() {
    const std::filesystem::path demo = SKELDA_TEST_DEMO_ELF;
    if (!demo.empty() && std::filesystem::is_regular_file(demo)) return iso_test::read_bytes(demo);
    std::vector<uint8_t> elf = bytes_of(std::string("\x7F" "ELF\x01\x01\x01", 7));
    elf.resize(4096, 0x5A);
    return elf;
}

inline std::vector<uint8_t> good_param_sfo() {
    return sfo_test::write_param_sfo({
        {"CATEGORY", sfo_test::text("UG")},
        {"DISC_ID", sfo_test::text("ZKXQ40271"), 0x0204, 16},
        {"DISC_VERSION", sfo_test::text("2.00")},
        {"TITLE", sfo_test::text("Glidewake Skelda"), 0x0204, 128},
    });
}

inline Files good_files() {
    return {{"PSP_GAME/PARAM.SFO", good_param_sfo()},
            {"PSP_GAME/SYSDIR/BOOT.BIN", boot_bin()},
            {"PSP_GAME/SYSDIR/EBOOT.BIN", bytes_of("~PSP encrypted")},
            {"PSP_GAME/USRDIR/DATA.BIN", bytes_of("game data")}};
}

// Writes `files` (and the empty folders `folders`) into a staging folder
// beside `out` and makes `out` from it.
inline void make_disc(const std::filesystem::path& out, const Files& files,
                      const std::vector<std::string>& folders = {}) {
    const std::filesystem::path stage = out.string() + ".stage";
    std::filesystem::remove_all(stage);
    std::filesystem::create_directories(stage);
    for (const auto& folder : folders) std::filesystem::create_directories(stage / folder);
    for (const auto& [path, bytes] : files) {
        std::filesystem::create_directories((stage / path).parent_path());
        iso_test::write_bytes(stage / path, std::string(bytes.begin(), bytes.end()));
    }
    const std::string xorriso = SKELDA_TEST_XORRISO;
    const std::string out_text = out.string();
    const std::string stage_text = stage.string();
    std::vector<const char*> argv{xorriso.c_str(), "-as", "mkisofs", "-quiet", "--norock", "-iso-level", "2",
                                  "-V", "TESTDISC", "-sysid", "PSP GAME", "-o", out_text.c_str(),
                                  stage_text.c_str(), nullptr};
    // xorriso greets on stderr even when quiet; its words are kept for a failure.
    const std::string log = out_text + ".log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int spawned =
        posix_spawn(&pid, xorriso.c_str(), &actions, nullptr, const_cast<char**>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start xorriso");
    int status = 0;
    waitpid(pid, &status, 0);
    std::filesystem::remove_all(stage);
    const auto words = iso_test::read_bytes(log);
    std::filesystem::remove(log);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("xorriso failed for " + out_text + ": " + std::string(words.begin(), words.end()));
    }
}

}  // namespace disc_test
