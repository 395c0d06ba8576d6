/*
 * Checks where the program looks for the files shipped beside it: its own path, the folder rule
 * for application bundles, and the list of fonts. The bundle rule is tried as a plain function on
 * made-up paths, while the font test works on a real temporary folder. That test sets an override
 * for the whole process and has to clear it at its end.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "kit/settings/resource_paths.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;

TEST(ResourcePaths, ExecutableIsThisTestProgram) {
    const fs::path path = halvard::executable_path();
    EXPECT_EQ(path, fs::canonical("/proc/self/exe"));
    EXPECT_EQ(path.filename(), "settings_tests");
    EXPECT_EQ(halvard::executable_directory(), path.parent_path());
    EXPECT_EQ(halvard::bundled_overlay_directory(), path.parent_path() / "overlays");
}

// Only a folder ending in Contents/MacOS, in exactly this case, is a bundle: its last part is
// replaced by the section. Elsewhere the section is ignored and the leaf is put right under the
// folder. An empty folder gives an empty path, not a bare "overlays".
TEST(ResourcePaths, BundleRule) {
    struct Case {
        const char* folder;
        const char* section;
        const char* leaf;
        const char* expected;
    } cases[] = {
        {"/Applications/X.app/Contents/MacOS", "Frameworks", "overlays", "/Applications/X.app/Contents/Frameworks/overlays"},
        {"/Applications/X.app/Contents/MacOS", "Resources", "fonts", "/Applications/X.app/Contents/Resources/fonts"},
        {"/home/u/build", "Frameworks", "overlays", "/home/u/build/overlays"},
        {"/home/u/build", "Resources", "fonts", "/home/u/build/fonts"},
        {"/home/u/MacOS", "Frameworks", "overlays", "/home/u/MacOS/overlays"},
        {"/home/u/contents/MacOS", "Frameworks", "overlays", "/home/u/contents/MacOS/overlays"},
        {"", "Frameworks", "overlays", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(halvard::bundle_subdirectory(fs::path(c.folder), c.section, c.leaf), fs::path(c.expected))
            << c.folder;
    }
}

// "c.TTF" is left out because the extension has to match in case, and "A.otf" sorts before
// "b.ttf".
TEST(ResourcePaths, FontsOfTheOverrideFolderSortedByExactExtension) {
    settings_test::TempFolder root;
    halvard::set_bundled_resource_directory(root.path());
    EXPECT_EQ(halvard::bundled_font_directory(), root.path() / "fonts");
    EXPECT_TRUE(halvard::bundled_fonts().empty());  // no fonts folder: no fonts, no error

    fs::create_directory(root.path() / "fonts");
    for (const char* name : {"b.ttf", "A.otf", "c.TTF", "d.txt", "e.ttc"}) {
        settings_test::write_text(root.path() / "fonts" / name, "");
    }
    fs::create_directory(root.path() / "fonts" / "sub.ttf");  // entry type is not looked at
    const std::vector<fs::path> expected = {root.path() / "fonts/A.otf", root.path() / "fonts/b.ttf",
                                            root.path() / "fonts/e.ttc", root.path() / "fonts/sub.ttf"};
    EXPECT_EQ(halvard::bundled_fonts(), expected);
    // The overlay folder still follows the bundle rule.
    EXPECT_EQ(halvard::bundled_overlay_directory(), halvard::executable_directory() / "overlays");

    // An empty path removes the override, so later tests see the program's own folder again.
    halvard::set_bundled_resource_directory({});
    EXPECT_EQ(halvard::bundled_font_directory(), halvard::executable_directory() / "fonts");
}

}  // namespace
