// SkeldaNative exports what host libraries of corpora call: it loads an
// overlay library that calls the runtime's VFPU support operations, binding
// every symbol at once.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Runs the SkeldaNative program as a child process on the demo game and judges it by what it
// prints. The test builds the child's environment from this process's own, which is why it needs
// environ, sends both output streams to files in a temporary folder, waits for the child to end
// and then searches the text. The test exists only in builds that define SKELDA_NATIVE.
extern char** environ;

namespace {

namespace fs = std::filesystem;

#ifdef SKELDA_NATIVE
// Returns the whole file unchanged, or an empty string if it cannot be opened.
std::string read_text(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

TEST(OverlayProgramExports, SkeldaNativeLoadsAnOverlayLibraryCallingTheVfpuSupport) {
    const fs::path data = fs::temp_directory_path() / ("overlay_exports_" + std::to_string(::getpid()));
    fs::remove_all(data);
    fs::create_directories(data);
    std::vector<std::string> texts;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        // Settings of the program and the runtime that the caller happens to have are dropped, so
        // the child sees only those added below.
        if (text.rfind("SKELDA_", 0) != 0 && text.rfind("CORVANE_", 0) != 0)
            texts.push_back(text);
    }
    for (const std::string& text :
         {"SKELDA_DATA_DIR=" + data.string(), std::string("SKELDA_NO_RENDER=1"), std::string("SKELDA_GE_BACKEND=null"),
          std::string("SDL_AUDIO_DRIVER=dummy"), std::string("CORVANE_MAX_DISPATCHES=20000"),
          std::string("SKELDA_OVERLAY_DIR=") + NATIVE_OVERLAYS_DIR})
        texts.push_back(text);
    // envp points into the strings held by texts, so texts must not grow or change from here until
    // the child has been spawned.
    std::vector<char*> envp;
    for (std::string& text : texts)
        envp.push_back(text.data());
    envp.push_back(nullptr);
    std::string program = SKELDA_NATIVE;
    std::string game = DEMO_GAME_DIR;
    char* argv[] = {program.data(), game.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // With files instead of pipes the child cannot block on a full pipe while this process is only
    // waiting for it.
    posix_spawn_file_actions_addopen(&actions, 1, (data / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (data / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    const std::string out = read_text(data / "out.txt");
    const std::string err = read_text(data / "err.txt");
    EXPECT_THAT(out, testing::HasSubstr(std::string("Overlay corpora: 1 from ") + NATIVE_OVERLAYS_DIR + "\n"))
        << out << err;
    EXPECT_THAT(err, testing::Not(testing::HasSubstr("[overlay] cannot load"))) << err;
    fs::remove_all(data);
}
#endif

}  // namespace
