// Pipelines on lavapipe: the refusals of create_pipeline, the quiet time before a report,
// the cache file's rows, and two runs in one data folder where the second run's prewarm
// makes the first run's pipelines.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include <sys/stat.h>

#include <iterator>
#include <set>

#include "kit/gpu/vulkan/pipeline_key.h"
#include "renderer_fixture.h"
#include "tests/support/hostile_names.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace vulkan_test;
using Impl = halvard::gpu::VulkanRenderer::Impl;
using halvard::gpu::PipelineKey;

// The prewarm thread reads what the refusal test changes: let it finish its list first.
void wait_for_prewarm(Impl& s) {
    // The wait is bounded: 2000 rounds of 5 ms give up after at least ten seconds and return
    // without a failure, so a stuck prewarm does not hang the test run.
    for (int i = 0; i < 2000; ++i) {
        {
            // The lock has a block of its own so that it is released before the sleep; held
            // through it, it would keep the prewarm thread from taking the mutex to set its state.
            std::lock_guard lock(s.prewarm->mutex);
            // A prewarm that was never started would never finish, so it ends the wait as well.
            if (s.prewarm->finished || !s.prewarm->started) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The same three keys are tried twice, first with the device as it is and then with each feature
// taken away in the renderer's state. The renderer is shared between tests, so everything changed
// here is put back before the end.
TEST(RendererPipelines, RefusesKeysTheDeviceCannotDraw) {
    Impl& s = *shared_renderer().state();
    wait_for_prewarm(s);
    PipelineKey dual;
    dual.alpha_output = 3;
    PipelineKey stencil;
    stencil.stencil_state = 5;
    PipelineKey clamp;
    clamp.depth_clamp = 1;
    for (const PipelineKey& key : {dual, stencil, clamp}) {
        const VkPipeline p = s.create_pipeline(key);
        EXPECT_NE(p, VK_NULL_HANDLE);  // lavapipe has all three
        // A pipeline from create_pipeline belongs to the caller, unlike those pipeline_for keeps
        // in s.pipelines, so it is destroyed here.
        vkDestroyPipeline(s.device, p, nullptr);
    }
    // Without the feature each is refused and nothing is made.
    const VkShaderModule dual_module = s.dual_source_fragment_shader;
    // Only the handle is set aside; the module itself stays alive, so that dual_module can be put
    // back below.
    s.dual_source_fragment_shader = VK_NULL_HANDLE;
    s.stencil_buffer = false;
    s.depth_clamp = false;
    EXPECT_EQ(s.create_pipeline(dual), VK_NULL_HANDLE);
    EXPECT_EQ(s.create_pipeline(stencil), VK_NULL_HANDLE);
    EXPECT_EQ(s.create_pipeline(clamp), VK_NULL_HANDLE);
    // A refused key is not remembered: the next lookup tries again.
    const size_t before = s.pipelines.size();
    // pipeline_for is the caching lookup over create_pipeline. An unchanged map size shows that
    // the null result was not stored under the key.
    EXPECT_EQ(s.pipeline_for(clamp), VK_NULL_HANDLE);
    EXPECT_EQ(s.pipelines.size(), before);
    s.dual_source_fragment_shader = dual_module;
    s.stencil_buffer = true;
    s.depth_clamp = true;
    // The same key now succeeds, which it could not if the refusal had been cached.
    EXPECT_NE(s.pipeline_for(clamp), VK_NULL_HANDLE);
}

// Time is driven by hand through s.clock, so the quiet period is tested without waiting. The
// pipeline is made at a fixed moment and the report is asked for 2.9 s and then 3.1 s later.
TEST(RendererPipelines, ReportsNewPipelinesAfterThreeQuietSeconds) {
    Impl& s = *shared_renderer().state();
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    s.clock = [&] { return now; };
    // Start from a clean slate: the background prewarm ended and reported, nothing new.
    s.stop_prewarm();
    // The argument true reports at once, whatever the quiet time. It clears what is pending, so
    // that the count below is exactly one.
    s.report_pipelines(true);
    PipelineKey key;
    key.colour_mask = 0x7;
    // The key has to be one that nothing else has drawn with: a pipeline already in the map would
    // not count as new, and the report would stay empty.
    key.fixed_source = 0x123456;
    ASSERT_NE(s.pipeline_for(key), VK_NULL_HANDLE);
    testing::internal::CaptureStdout();
    now += std::chrono::milliseconds(2900);
    s.report_pipelines(false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // 2900 + 200 = 3100 ms since the pipeline was made, just past the three seconds.
    now += std::chrono::milliseconds(200);
    testing::internal::CaptureStdout();
    s.report_pipelines(false);
    const std::string out = testing::internal::GetCapturedStdout();
    // regex_match takes the whole output, so a second line or a missing "saved" fails as well.
    EXPECT_TRUE(std::regex_match(out, std::regex("\\[render\\] 1 new pipeline in [0-9]+\\.[0-9] ms, [0-9]+ so far; "
                                                 "pipeline cache saved\n")))
        << out;
    EXPECT_EQ(s.new_pipelines, 0u);
    EXPECT_TRUE(std::filesystem::exists(data_folder() / "pipeline_cache.bin"));
    EXPECT_TRUE(std::filesystem::exists(data_folder() / "pipeline_keys.bin"));
    // The keys are in place under their final name and no partial file is left beside them.
    EXPECT_FALSE(std::filesystem::exists(data_folder() / "pipeline_keys.bin.partial"));
    // The lambda refers to the local variable now, while the renderer outlives this test.
    s.clock = {};
}

// Each run is a process of its own, so the data folder is all that carries over from the first to
// the second.
TEST(RendererPipelines, TheSecondRunTakesTheFirstRunsPipelinesFromThePrewarm) {
    const test_support::TempFolder folder;
    const std::map<std::string, std::string> env{{"SKELDA_DATA_DIR", folder.path().string()}};
    const test_support::ChildRun first = run_child("pipelines", env);
    // Without a good first run there is nothing for the second to prewarm, so this stops the test.
    ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
    EXPECT_NE(first.out.find("[render] pipeline cache: new\n"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("made anew: 5, from the prewarm: 0\n"), std::string::npos) << first.out;
    EXPECT_TRUE(std::regex_search(first.out, std::regex("\\[render\\] 5 new pipelines in [0-9.]+ ms, 5 so far; "
                                                        "pipeline cache saved\n")))
        << first.out;
    // 16 bytes and then 100 for each key, 516 for five. A change to the encoded key changes this
    // number too.
    EXPECT_EQ(std::filesystem::file_size(folder.path() / "pipeline_keys.bin"), 16u + 5 * 100);

    const test_support::ChildRun second = run_child("pipelines", env);
    ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
    EXPECT_TRUE(std::regex_search(second.out, std::regex("\\[render\\] pipeline cache: [0-9]+ KiB from .*pipeline_cache\\.bin\n")))
        << second.out;
    EXPECT_TRUE(std::regex_search(
        second.out, std::regex("\\[render\\] 5 pipelines of earlier runs made in the background in [0-9]+\\.[0-9] ms\n")))
        << second.out;
    // The same five pipelines as in the first run, with the two counts swapped.
    EXPECT_NE(second.out.find("made anew: 0, from the prewarm: 5\n"), std::string::npos) << second.out;
    EXPECT_NE(second.out.find("[render] 5 pipelines came from the background prewarm\n"), std::string::npos)
        << second.out;
}

// Each case puts something unusable at the cache's name and starts a child on it. The child must
// name the reason, begin a new cache and still exit with 0.
TEST(RendererPipelines, CacheFilesOfEarlierRunsAreCheckedBeforeUse) {
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path&)> make;
        const char* expected;
    } cases[] = {
        {"20 bytes",
         [](const std::filesystem::path& p) { std::ofstream(p, std::ios::binary) << std::string(20, 'x'); },
         "[render] pipeline cache: new, the old one was too short\n"},
        {"another device",
         [](const std::filesystem::path& p) { std::ofstream(p, std::ios::binary) << std::string(64, '\x01'); },
         "[render] pipeline cache: new, the old one was made by another device or driver\n"},
        {"above 256 MiB",
         [](const std::filesystem::path& p) {
             std::ofstream(p, std::ios::binary).close();
             // One byte above the limit, 268435457 in all, reached by resizing so that the test
             // writes no data itself.
             std::filesystem::resize_file(p, (256ull << 20) + 1);
         },
         "[render] pipeline cache: new, the old one was too large\n"},
        {"a folder", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); },
         "[render] pipeline cache: new, the old one was a folder\n"},
        // A FIFO with no writer is neither waited on nor called too large.
        {"a FIFO", [](const std::filesystem::path& p) { ::mkfifo(p.c_str(), 0644); },
         "[render] pipeline cache: new, the old one was not a regular file\n"},
    };
    for (const Case& c : cases) {
        // A fresh folder for each case, so that no cache saved by an earlier child is found.
        const test_support::TempFolder folder;
        c.make(folder.path() / "pipeline_cache.bin");
        const test_support::ChildRun run = run_child("initialize", {{"SKELDA_DATA_DIR", folder.path().string()}});
        EXPECT_EQ(run.exit_code, 0) << c.what << "\n" << run.out << run.err;
        EXPECT_NE(run.out.find(c.expected), std::string::npos) << c.what << "\n" << run.out;
    }
    // Switched off: no cache, no prewarm and no keys file.
    const test_support::TempFolder folder;
    // The "pipelines" child makes pipelines, so with the cache on it would leave both files
    // behind, as the test above shows.
    const test_support::ChildRun off =
        run_child("pipelines", {{"SKELDA_DATA_DIR", folder.path().string()}, {"SKELDA_NO_PIPELINE_CACHE", "1"}});
    EXPECT_EQ(off.exit_code, 0) << off.out;
    EXPECT_EQ(off.out.find("in the background"), std::string::npos) << off.out;
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "pipeline_keys.bin"));
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "pipeline_cache.bin"));
}

// Each hostile entry at either file's name: the entry stays as it was, the report says the
// save failed and drops "pipeline cache saved", and no temporary is left.
TEST(RendererPipelines, AFileThatCannotBeSavedIsReportedAfterTheAttempt) {
    Impl& s = *shared_renderer().state();
    wait_for_prewarm(s);
    s.report_pipelines(true);  // the prewarm's own line and anything pending, before the rows
    // The shared renderer's own paths are kept, since every row points it at a temporary folder
    // that is gone after the row.
    const std::string cache_path = s.pipeline_cache_path;
    const std::string keys_path = s.pipeline_keys_path;
    // Counts on through both passes and is never reset, so each row's key is new and its report
    // says one new pipeline.
    uint32_t next = 0x200000;
    for (const bool cache : {true, false}) {
        for (const auto& row : test_support::hostile_names()) {
            SCOPED_TRACE(std::string(cache ? "cache: " : "keys: ") + row.label);
            const test_support::TempFolder folder;
            s.pipeline_cache_path = (folder.path() / "pipeline_cache.bin").string();
            s.pipeline_keys_path = (folder.path() / "pipeline_keys.bin").string();
            // Only one of the two names is taken by the hostile entry; the other file can be saved
            // normally.
            const std::filesystem::path hostile = cache ? s.pipeline_cache_path : s.pipeline_keys_path;
            test_support::HostileEntry entry(row.kind, hostile);
            // An entry that could not be set up here is skipped, not failed.
            if (!entry.made()) continue;
            PipelineKey key;
            key.colour_mask = 0xF;
            key.fixed_destination = ++next;
            ASSERT_NE(s.pipeline_for(key), VK_NULL_HANDLE);
            testing::internal::CaptureStdout();
            s.report_pipelines(true);
            const std::string out = testing::internal::GetCapturedStdout();
            // row.reason goes into the pattern as it stands, so any special characters in it act
            // as regular expression syntax.
            const std::string failure = std::string("\\[render\\] cannot save the pipeline ") +
                                        (cache ? "cache" : "keys") + ": .*" + row.reason + "\n";
            // With the keys file blocked, the cache is still saved and says so before the failure
            // line. With the cache blocked, that phrase is gone and only the cache's failure
            // follows, so the keys must have been saved without complaint.
            EXPECT_TRUE(std::regex_match(
                out, std::regex(std::string("\\[render\\] 1 new pipeline in [0-9.]+ ms, [0-9]+ so far") +
                                (cache ? "" : "; pipeline cache saved") + "\n" + failure)))
                << out;
            EXPECT_EQ(entry.changed(), "");
            // Anything in the folder beyond the two files and the entry's ".outside" companion
            // counts as a leftover.
            EXPECT_EQ(test_support::entries_besides(folder.path(), {"pipeline_cache.bin", "pipeline_keys.bin",
                                                                    hostile.filename().string() + ".outside"}),
                      std::vector<std::string>{});
        }
    }
    s.pipeline_cache_path = cache_path;
    s.pipeline_keys_path = keys_path;
}

// A keys file of 4096 keys, then a short run that makes five new pipelines and ends before the
// prewarm is through: the five come first and the earlier keys fill the rest.
TEST(RendererPipelines, AShortRunKeepsTheKeysOfEarlierRuns) {
    const test_support::TempFolder folder;
    std::vector<PipelineKey> earlier(halvard::gpu::kPipelineKeysMax);
    for (uint32_t i = 0; i < earlier.size(); ++i) {
        earlier[i].colour_mask = 0xF;
        // Starts at 1, so that no earlier key equals one of the child's, which have a fixed_source
        // of 0.
        earlier[i].fixed_source = i + 1;
    }
    {
        const std::vector<uint8_t> bytes = halvard::gpu::encode_pipeline_keys(earlier);
        // The stream is a temporary: it is flushed and closed at the end of this statement, before
        // the child opens the file.
        std::ofstream(folder.path() / "pipeline_keys.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    const test_support::ChildRun run = run_child("short_run", {{"SKELDA_DATA_DIR", folder.path().string()}});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    std::ifstream in(folder.path() / "pipeline_keys.bin", std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    std::vector<PipelineKey> kept;
    ASSERT_TRUE(halvard::gpu::decode_pipeline_keys(bytes, kept));
    // The file was full already, so the five new keys must not make it grow to 4101.
    ASSERT_EQ(kept.size(), halvard::gpu::kPipelineKeysMax);
    const std::set<PipelineKey> all(kept.begin(), kept.end());
    // A set drops duplicates, so equal sizes mean that no key was written twice.
    EXPECT_EQ(all.size(), kept.size());
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(kept[i].fixed_source, 0u) << "this run's keys come first";
    size_t earlier_kept = 0;
    for (const PipelineKey& key : earlier) earlier_kept += all.count(key);
    // 4096 - 5 = 4091 earlier keys remain. Which five gave way is left open here.
    EXPECT_EQ(earlier_kept, earlier.size() - 5);
}

}  // namespace
