/*
 * Tests the text list of pipeline and depth-stencil keys that lets the backend make its pipelines
 * before a draw asks for them. A key goes through key_text to a line, and read_pipeline_list turns
 * lines back into keys, counting those it cannot use. The pre-warm tests write such a list, pass
 * it to start_prewarm_from, and then ask for the pipeline as a draw would, telling from the
 * backend's counters whether it was waited for, taken or made anew. The last test goes the other
 * way and has shutdown write the keys that were used.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "game/metal/layer/metal_layer_controls.h"
#include "game/metal/metal_pipeline_list.h"
#include "metal_fixture.h"
#include <sstream>

#include "tests/support/temp_folder.h"

namespace {

using namespace metal_test;
namespace mb = skelda::gpu::metal_backend;
namespace controls = skelda::metal::layer::controls;

mb::RenderKey listed_key() {
    mb::RenderKey key;
    key.blend = 1, key.source = 4, key.destination = 5, key.operation = 0, key.write_mask = 15;
    key.textured = 1;
    return key;
}

TEST(MetalPipelineList, LinesReadAndNotRead) {
    const std::string good = mb::key_text(listed_key());
    EXPECT_EQ(good, "render blend=1 source=4 destination=5 operation=0 write_mask=15 alpha_destination=0 "
                    "dual_source=0 textured=1 alpha_test=0 color_test=0 sixteen=0");
    mb::DepthStencilKey depth;
    depth.compare = 7, depth.stencil = 1, depth.function = 2, depth.compare_mask = 255;
    const std::string depth_line = mb::key_text(depth);
    // The three numbers are the keys of either kind and the lines counted as not read; a line that
    // is skipped on purpose leaves the three at 0.
    struct Case {
        const char* name;
        std::string line;
        size_t render, depth, not_read;
    };
    // A key with sixteen left out is refused, and values must be in range: depth compare 7 passes
    // and 8 does not, write mask 15 passes and 16 does not, compare mask 255 passes and 256 does
    // not. 4294967296 is 2^32, which would be 0 if it were cut to 32 bits, so the range must be
    // tested on the full number. Comments, blanks and a word without = are skipped without being
    // counted.
    const Case cases[] = {
        {"a key's own text", good, 1, 0, 0},
        {"without sixteen", good.substr(0, good.find(" sixteen")), 0, 0, 1},
        {"a depth key", depth_line, 0, 1, 0},
        {"compare 8", "depth compare=8" + depth_line.substr(depth_line.find(" write=")), 0, 0, 1},
        {"compare mask 256", depth_line.substr(0, depth_line.find(" compare_mask")) + " compare_mask=256 write_mask=0",
         0, 0, 1},
        {"blend factor 19", "render blend=1 source=19" + good.substr(good.find(" destination")), 0, 0, 1},
        {"operation 5", "render blend=1 source=4 destination=5 operation=5" + good.substr(good.find(" write_mask")), 0,
         0, 1},
        {"write mask 16", "render blend=1 source=4 destination=5 operation=0 write_mask=16" +
                              good.substr(good.find(" alpha_destination")),
         0, 0, 1},
        {"a flag of 2", good.substr(0, good.find(" sixteen")) + " sixteen=2", 0, 0, 1},
        {"a later field replaces", good + " textured=0", 1, 0, 0},
        {"blanks, a sign and trailing text", good.substr(0, good.find(" sixteen")) + " sixteen=+0x", 1, 0, 0},
        {"32-bit wrap is no small value", good.substr(0, good.find(" sixteen")) + " sixteen=4294967296", 0, 0, 1},
        {"comment", "# render blend=1", 0, 0, 0},
        {"empty", "   ", 0, 0, 0},
        {"a word without =", "render blend", 0, 0, 0},
        {"another record", "shader x=1", 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const mb::PipelineList list = mb::read_pipeline_list(c.line + "\n");
        EXPECT_EQ(list.render.size(), c.render);
        EXPECT_EQ(list.depth.size(), c.depth);
        EXPECT_EQ(list.not_read, c.not_read);
    }
    // No newline at the end here: the last line counts without one.
    EXPECT_EQ(mb::read_pipeline_list(good).render.at(0), listed_key());
    EXPECT_EQ(mb::read_pipeline_list(good + " textured=0").render.at(0).textured, 0);
}

TEST(MetalPipelineList, WrittenListReadsBackAsTheSameKeys) {
    std::set<mb::RenderKey> render{listed_key(), mb::RenderKey{}};
    mb::DepthStencilKey depth;
    depth.compare = 3, depth.write = 1, depth.write_mask = 0xF0;
    std::set<mb::DepthStencilKey> depths{depth};
    const std::string text = mb::pipeline_list_text(render, depths);
    // The header has to open the text. Its lines start with #, so the reader passes over them, and
    // not_read stays 0 below.
    EXPECT_EQ(text.rfind("# The Metal backend's render pipelines and depth-stencil states made at start (task 033,\n"
                         "# docs/metal-backend.md \"Frame times\"): written by SKELDA_METAL_PIPELINES_OUT=FILE, every "
                         "key a run's\n# draws used. A key not listed is still made on first use.\n",
                         0),
              0u);
    const mb::PipelineList list = mb::read_pipeline_list(text);
    // Compared as sets, so the order in the file does not matter; the size check then rules out a
    // key written twice.
    EXPECT_EQ(std::set<mb::RenderKey>(list.render.begin(), list.render.end()), render);
    EXPECT_EQ(list.render.size(), 2u);
    EXPECT_EQ(std::set<mb::DepthStencilKey>(list.depth.begin(), list.depth.end()), depths);
    EXPECT_EQ(list.not_read, 0u);
}

TEST(MetalPipelineList, DualSourceReadsTheSecondOutputsAlpha) {
    StartedBackend s;
    mb::RenderKey key = listed_key();
    auto plain = s.backend.pipeline_descriptor(key);
    EXPECT_EQ(plain.source, 4);
    EXPECT_EQ(plain.destination, 5);
    // With dual_source the factors 4 and 5 turn into 17 and 18 and another fragment function is
    // used.
    key.dual_source = 1;
    auto dual = s.backend.pipeline_descriptor(key);
    EXPECT_EQ(dual.source, 17);
    EXPECT_EQ(dual.destination, 18);
    EXPECT_EQ(dual.fragment->name(), "ge_fragment_dual");
    // dual_source is still set, so sixteen decides the function when both are.
    key.sixteen = 1;
    EXPECT_EQ(s.backend.pipeline_descriptor(key).fragment->name(), "ge_fragment_16");
}

void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

TEST(MetalPrewarm, ListedPipelinesAreMadeInTheBackgroundAndADrawWaitsForItsOwn) {
    test_support::TempFolder folder;
    const auto list = folder.path() / "metal_pipelines.txt";
    const mb::RenderKey key = listed_key();
    mb::DepthStencilKey depth;
    depth.compare = 7;
    // The key appears twice and counts as one request; "render blend=2" is the one line not read.
    write_file(list, mb::key_text(key) + "\n" + mb::key_text(key) + "\nrender blend=2\n" + mb::key_text(depth) + "\n");
    StartedBackend s;
    // Keeps the creation pending for 50 ms, so that the request for the pipeline below has
    // something to wait for. Without it the wait count could be 0.
    controls::set_pipeline_delay(std::chrono::milliseconds(50));
    const std::string started = output_of([&] { s.backend.start_prewarm_from(list.string()); });
    EXPECT_NE(started.find("[metal] pre-warm: 1 render pipelines (made asynchronously) and 1 depth-stencil states from " +
                           list.string() + ", "),
              std::string::npos)
        << started;
    EXPECT_NE(started.find(" ms at start (1 lines not read)\n"), std::string::npos) << started;
    ASSERT_NE(s.backend.prewarm, nullptr);
    EXPECT_EQ(s.backend.prewarm->requested, 1u);
    auto pipeline = s.backend.render_pipeline(key);  // still pending: waits for it
    controls::set_pipeline_delay(std::chrono::milliseconds(0));
    ASSERT_NE(pipeline, nullptr);
    EXPECT_EQ(s.backend.prewarm_waits, 1u);
    // A pipeline waited for counts as made by a draw and as taken from the pre-warm, so both are
    // 1.
    EXPECT_EQ(s.backend.stats.pipelines_made, 1u);
    EXPECT_EQ(s.backend.prewarm_taken, 1u);
    EXPECT_EQ(s.backend.prewarm_misses, 0u);
    // The depth state was made at start, not by a draw.
    s.backend.depth_state(depth);
    EXPECT_EQ(s.backend.stats.depth_states_made, 0u);
    // The flip after the creation has finished prints the summary, once; the second flip below
    // must not repeat it.
    const std::string done = output_of([&] { s.backend.present_image(0x04000000); });
    EXPECT_NE(done.find("[metal] pre-warm done: 1 render pipelines made in "), std::string::npos) << done;
    EXPECT_NE(done.find(" ms (frame 1)\n"), std::string::npos) << done;
    const std::string again = output_of([&] { s.backend.present_image(0x04000000); });
    EXPECT_EQ(again.find("pre-warm done"), std::string::npos);
    const std::string report = output_of([&] { s.backend.report_pipelines(); });
    EXPECT_EQ(report, "[metal] pipelines: 1 render pipelines used, 1 made by a draw (1 of them waited for the "
                      "pre-warm, 0 not in the list), 1 taken from the pre-warm of 1; 1 depth-stencil states, 0 made "
                      "by a draw, 1 pre-warmed\n");
}

TEST(MetalPrewarm, AFailedCreationIsCountedAndTheDrawMakesItsOwn) {
    test_support::TempFolder folder;
    const auto list = folder.path() / "metal_pipelines.txt";
    write_file(list, mb::key_text(listed_key()) + "\n");
    StartedBackend s;
    controls::fail_async_pipelines(1, "busy");
    output_of([&] { s.backend.start_prewarm_from(list.string()); });
    controls::drain();
    // Up to 2000 flips a millisecond apart, about two seconds, and the loop ends early once the
    // summary is out.
    const std::string done = output_of([&] {
        // The completion runs on the layer's thread: a few flips, bounded, until it is in.
        for (int i = 0; i < 2000 && !s.backend.prewarm_reported; ++i) {
            s.backend.present_image(0x04000000);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    EXPECT_NE(done.find("[metal] pre-warm done: 0 render pipelines made in "), std::string::npos) << done;
    EXPECT_NE(done.find(" ms, 1 failed (frame "), std::string::npos) << done;
    // The key was listed, but its creation failed, so making the pipeline now counts as a miss and
    // not as taken.
    EXPECT_NE(s.backend.render_pipeline(listed_key()), nullptr);
    EXPECT_EQ(s.backend.prewarm_misses, 1u);
    EXPECT_EQ(s.backend.prewarm_taken, 0u);
}

TEST(MetalPrewarm, UnreadableAndOversizedLists) {
    test_support::TempFolder folder;
    StartedBackend s;
    const auto missing = (folder.path() / "none.txt").string();
    EXPECT_EQ(output_of([&] { s.backend.start_prewarm_from(missing); }),
              "[metal] cannot read the pipeline list " + missing +
                  " (No such file or directory); pipelines are made on first use\n");
    // What is no regular file is refused with its reason, never opened to wait on. The alarm
    // bounds the test should a FIFO hold the start again.
    const auto fifo = folder.path() / "list.fifo";
    // Opening a FIFO to read blocks until something opens it to write, so the kind of file must be
    // looked at first.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const auto device = folder.path() / "list.device";
    // Making a device node usually needs privileges; where that fails the row is left out and the
    // rest is still tested.
    const bool have_device = ::mknod(device.c_str(), S_IFCHR | 0644, makedev(1, 5)) == 0;
    std::vector<std::pair<std::string, std::string>> rows = {{fifo.string(), "not a regular file"},
                                                             {folder.path().string(), "a folder"}};
    if (have_device) rows.emplace_back(device.string(), "not a regular file");
    ::alarm(30);
    for (const auto& row : rows) {
        const std::string& path = row.first;  // a lambda captures it: no structured binding
        EXPECT_EQ(output_of([&] { s.backend.start_prewarm_from(path); }),
                  "[metal] cannot read the pipeline list " + path + " (" + row.second +
                      "); pipelines are made on first use\n");
    }
    ::alarm(0);
    const auto big = folder.path() / "big.txt";
    // The comma expression creates the empty file before resize_file runs, which needs an existing
    // one. One byte over the limit is enough, and no content has to be written.
    std::filesystem::resize_file((write_file(big, ""), big), mb::pipeline_list_limit + 1);
    EXPECT_EQ(output_of([&] { s.backend.start_prewarm_from(big.string()); }),
              "[metal] cannot read the pipeline list " + big.string() +
                  " (larger than 16 MiB); pipelines are made on first use\n");
    EXPECT_EQ(s.backend.prewarm, nullptr);
}

TEST(MetalPrewarm, TheUsedKeysAreWrittenAtShutdown) {
    test_support::TempFolder folder;
    // The folder sub does not exist yet, so writing the list has to create it.
    const auto out = folder.path() / "sub" / "used.txt";
    StartedBackend s;
    s.backend.pipeline_list_out = out.string();
    mb::DepthStencilKey depth;
    depth.compare = 7;
    // Asking for a pipeline or a depth state is what marks its key as used; no draw is needed.
    s.backend.render_pipeline(listed_key());
    s.backend.depth_state(depth);
    // The fixture's destructor calls shutdown again, so a second call has to be allowed.
    const std::string text = output_of([&] { s.backend.shutdown(); });
    EXPECT_NE(text.find("[metal] 1 render pipeline keys and 1 depth-stencil keys -> " + out.string() + "\n"),
              std::string::npos)
        << text;
    std::ifstream in(out);
    std::stringstream read;
    read << in.rdbuf();
    const mb::PipelineList list = mb::read_pipeline_list(read.str());
    ASSERT_EQ(list.render.size(), 1u);
    EXPECT_EQ(list.render[0], listed_key());
    ASSERT_EQ(list.depth.size(), 1u);
    EXPECT_EQ(list.depth[0], depth);
}

}  // namespace
