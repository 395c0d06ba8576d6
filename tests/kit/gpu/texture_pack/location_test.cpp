// Where the pack of the running game is looked for.

#include <gtest/gtest.h>

#include "kit/gpu/texture_pack/texture_pack_location.h"
#include "tests/support/scoped_env.h"

namespace {

using halvard::gpu::TexturePackSource;

// The sources are tried in order: a usable environment value, then the chosen setting, then the
// game's own folder under the data root. An empty value and switch words such as OFF, Yes, 1 or
// false do not count as a path, so they fall through to the next source. Whatever else is set is
// taken as written: "My Pack " keeps its trailing space, and 00 is a folder name.
TEST(PackLocation, EnvironmentThenSettingThenDataFolder) {
    struct Case { const char* env; const char* chosen; const char* folder; TexturePackSource source; };
    const Case cases[] = {
        {nullptr, "", "/data/textures/ZKXQ40271", TexturePackSource::data_folder},
        {nullptr, "/packs/mine", "/packs/mine", TexturePackSource::setting},
        {"", "/packs/mine", "/packs/mine", TexturePackSource::setting},
        {"OFF", "", "/data/textures/ZKXQ40271", TexturePackSource::data_folder},
        {"Yes", "/packs/mine", "/packs/mine", TexturePackSource::setting},
        {"1", "", "/data/textures/ZKXQ40271", TexturePackSource::data_folder},
        {"false", "", "/data/textures/ZKXQ40271", TexturePackSource::data_folder},
        {"My Pack ", "/packs/mine", "My Pack ", TexturePackSource::environment},
        {"00", "", "00", TexturePackSource::environment},
    };
    for (const Case& c : cases) {
        // Declared inside the loop, so each case's value ends with its iteration.
        test_support::ScopedEnv env("SKELDA_TEXTURE_PACK", c.env);
        const auto location = halvard::gpu::texture_pack_location("/data/textures", "ZKXQ40271", c.chosen);
        EXPECT_EQ(location.folder, c.folder) << (c.env ? c.env : "unset");
        EXPECT_EQ(location.source, c.source) << (c.env ? c.env : "unset");
    }
}

}  // namespace
