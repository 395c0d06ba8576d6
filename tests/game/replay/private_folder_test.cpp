// The private capture folder: made on first use, removed with its owner, and a folder that a
// killed run left is removed by the next run that makes one.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "game/replay/private_folder.h"

namespace {

namespace fs = std::filesystem;

TEST(PrivateFolder, TheFolderOfAnEndedRunIsRemovedAndALiveOnesKept) {
    const std::string prefix = "private-folder-test-" + std::to_string(::getpid()) + "x";
    const pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    int status = 0;
    ::waitpid(ended, &status, 0);
    const fs::path base = fs::temp_directory_path();
    const fs::path left = base / (prefix + std::to_string(ended) + "-abcdef");
    const fs::path live = base / (prefix + "1-abcdef");  // pid 1 runs
    for (const fs::path& folder : {left, live}) {
        fs::create_directories(folder);
        std::ofstream(folder / "frame.bmp") << "BM";
    }
    std::string made;
    {
        skelda::gerec::PrivateFolder folder(prefix);
        made = folder.path();
        ASSERT_FALSE(made.empty());
        EXPECT_TRUE(fs::is_directory(made));
        EXPECT_EQ(fs::path(made).filename().string().rfind(prefix + std::to_string(::getpid()) + "-", 0), 0u);
    }
    EXPECT_FALSE(fs::exists(made));
    EXPECT_FALSE(fs::exists(left));
    EXPECT_TRUE(fs::exists(live / "frame.bmp"));
    fs::remove_all(live);
}

}  // namespace
