// The draw programs compiled into the library: every module passes spirv-val, and the patched
// fragment program has no Index decoration left and out_source_alpha at Location 1.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "kit/gpu/vulkan/spirv_programs.h"
#include "tests/support/temp_folder.h"

namespace {

namespace spirv = halvard::gpu::spirv;

// Passes only when spirv-val exits with status 0 for the module written out as raw words.
bool validates(std::span<const uint32_t> words, const std::string& name) {
    const test_support::TempFolder folder;
    const std::string path = (folder.path() / (name + ".spv")).string();
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the validator opens the path.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(words.size() * 4));
    const std::string command = std::string(SPIRV_VAL) + " --target-env vulkan1.1 " + path;
    return std::system(command.c_str()) == 0;
}

// Result ids named `name` by OpName.
uint32_t id_named(std::span<const uint32_t> w, const char* name) {
    // Instructions start after the five-word SPIR-V header. The high half of an instruction's
    // first word is its length in words, the low half its opcode; 5 is OpName.
    for (size_t at = 5; at < w.size(); at += w[at] >> 16) {
        if ((w[at] & 0xFFFF) == 5 && std::strcmp(reinterpret_cast<const char*>(&w[at + 2]), name) == 0) {
            return w[at + 1];
        }
        // A zero length would leave `at` where it is and loop forever.
        if ((w[at] >> 16) == 0) break;
    }
    // No SPIR-V result has id 0, so 0 can mean that the name is absent.
    return 0;
}

// The literal of decoration `decoration` on `id`, or -1.
int64_t decoration_of(std::span<const uint32_t> w, uint32_t id, uint32_t decoration) {
    // 71 is OpDecorate: target id, decoration, then its literal. The 64-bit return type keeps -1
    // apart from every 32-bit literal.
    for (size_t at = 5; at < w.size(); at += w[at] >> 16) {
        if ((w[at] & 0xFFFF) == 71 && w[at + 1] == id && w[at + 2] == decoration) return w[at + 3];
        if ((w[at] >> 16) == 0) break;
    }
    return -1;
}

// Looks for a non-zero Index (decoration 32) on any id; an explicit Index 0 does not count.
bool any_index_decoration(std::span<const uint32_t> w) {
    for (size_t at = 5; at < w.size(); at += w[at] >> 16) {
        if ((w[at] & 0xFFFF) == 71 && w[at + 2] == 32 && w[at + 3] != 0) return true;
        if ((w[at] >> 16) == 0) break;
    }
    return false;
}

TEST(SpirvPrograms, EveryModuleValidates) {
    EXPECT_TRUE(validates(spirv::vertex_program(), "vertex"));
    EXPECT_TRUE(validates(spirv::decode_program(), "decode"));
    EXPECT_TRUE(validates(spirv::decode_check_program(), "decode_check"));
    EXPECT_TRUE(validates(spirv::fragment_program(), "fragment"));
    EXPECT_TRUE(validates(spirv::patch_second_output(spirv::fragment_program()), "patched"));
}

TEST(SpirvPrograms, PatchMovesTheSecondOutputToLocationOne) {
    const auto original = spirv::fragment_program();
    const uint32_t alpha = id_named(original, "out_source_alpha");
    const uint32_t colour = id_named(original, "out_color");
    ASSERT_NE(alpha, 0u);
    // Both outputs start at Location 0, and Index 1 marks this one as the second blend source.
    EXPECT_EQ(decoration_of(original, alpha, 32), 1);  // Index 1
    EXPECT_EQ(decoration_of(original, alpha, 30), 0);

    const std::vector<uint32_t> patched = spirv::patch_second_output(original);
    EXPECT_FALSE(any_index_decoration(patched));
    // The ids looked up in the original are reused here, so the patch must not renumber them.
    EXPECT_EQ(decoration_of(patched, alpha, 30), 1);
    EXPECT_EQ(decoration_of(patched, colour, 30), 0);
}

TEST(SpirvPrograms, OnlyTheCheckingBuildWritesCheckOut) {
    EXPECT_NE(id_named(spirv::decode_check_program(), "CheckOut"), 0u);
    EXPECT_EQ(id_named(spirv::decode_program(), "CheckOut"), 0u);
}

}  // namespace
