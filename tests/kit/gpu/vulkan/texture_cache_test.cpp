// The texture cache's pure choices: limits, keys, evictions by count and bytes, used heights
// and the decode worker count; and the decode pool with the main thread helping.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <thread>

#include "kit/gpu/texture_snapshot.h"
#include "kit/gpu/vulkan/decode_pool.h"
#include "kit/gpu/vulkan/texture_cache.h"

namespace {

using namespace halvard::gpu;

TEST(TextureCacheLimit, ValuesOutsideOneTo1023GiveTheDefault) {
    const struct {
        const char* text;
        uint32_t limit;
    } rows[] = {{nullptr, 1024}, {"0", 1024}, {"5000", 1024}, {"1024", 1024}, {"1", 1},
                {"1023", 1023},  {"abc", 1024}, {"12x", 1024}, {"", 1024},    {"-3", 1024}};
    for (const auto& row : rows) {
        EXPECT_EQ(texture_cache_limit_from(row.text), row.limit) << (row.text ? row.text : "(unset)");
    }
}

TEST(DecodeWorkers, OneToThreeFromTheHardwareConcurrency) {
    const uint32_t rows[][2] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {5, 2}, {6, 3}, {16, 3}};
    for (const auto& row : rows) EXPECT_EQ(decode_worker_count(row[0]), row[1]) << row[0];
}

TEST(TextureLookupKeys, LevelCountsMakeDifferentKeys) {
    TextureState state;
    state.address = 0x04100000;
    state.width = 64;
    state.height = 64;
    state.levels[0] = {0x04110000, 32, 32, 32};
    state.levels[1] = {0x04111000, 16, 16, 16};
    EXPECT_EQ(level_hash(state, 1), 0u);
    EXPECT_NE(level_hash(state, 3), 0u);
    EXPECT_NE(lookup_key(state, 1), lookup_key(state, 3));
    // A level elsewhere changes the level hash.
    TextureState moved = state;
    moved.levels[1].address += 0x100;
    EXPECT_NE(level_hash(moved, 3), level_hash(state, 3));
    // Content keys: one level is its own key; three levels mix in the count and each level.
    EXPECT_EQ(content_key({7}, 1), 7u);
    EXPECT_NE(content_key({7, 8, 9}, 3), 7u);
    EXPECT_NE(content_key({7, 8, 9}, 3), content_key({7, 8, 10}, 3));
}

TEST(TextureEvictions, CountAndBytesEvictInStampOrder) {
    const std::vector<std::pair<uint64_t, CachedEntry>> entries{
        {10, {5, 100}}, {20, {2, 300}}, {30, {9, 50}}, {40, {1, 200}}, {50, {7, 10}}};
    // Under both bounds: nothing.
    EXPECT_TRUE(choose_evictions(entries, 1024, 10000, 100).empty());
    // The count: five entries, limit 5 evicts one (the oldest), limit 3 evicts three.
    EXPECT_EQ(choose_evictions(entries, 5, 10000, 0), (std::vector<uint64_t>{40}));
    EXPECT_EQ(choose_evictions(entries, 3, 10000, 0), (std::vector<uint64_t>{40, 20, 10}));
    // The bytes: 660 held; a new 100 within 700 needs 60 gone: the oldest (200) goes.
    EXPECT_EQ(choose_evictions(entries, 1024, 700, 100), (std::vector<uint64_t>{40}));
    // Within 400: 200, 300 go (160 left + 100).
    EXPECT_EQ(choose_evictions(entries, 1024, 400, 100), (std::vector<uint64_t>{40, 20}));
    // A texture larger than the budget empties the cache and is still made.
    EXPECT_EQ(choose_evictions(entries, 1024, 400, 1000).size(), 5u);
    // Limit 1 keeps nothing before the new one.
    EXPECT_EQ(choose_evictions({{1, CachedEntry{3, 4}}}, 1, 100, 1), (std::vector<uint64_t>{1}));
}

TEST(TextureEvictions, TheKeptOrderEvictsAsTheFullWalkDoes) {
    // A small cache with uses, misses and a byte budget: at every miss the kept order gives
    // the same victims, in the same order, as choosing from every entry.
    std::map<uint64_t, CachedEntry> cache;
    EvictionOrder order;
    uint64_t stamp = 0;
    uint32_t seed = 12345;
    auto random = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
    constexpr uint32_t kLimit = 8;
    constexpr uint64_t kBudget = 4000;
    uint64_t bytes = 0;
    for (int step = 0; step < 3000; ++step) {
        if (!cache.empty() && random() % 3 == 0) {  // a use touches one entry
            auto it = cache.begin();
            std::advance(it, random() % cache.size());
            it->second.stamp = ++stamp;
            continue;
        }
        const uint64_t key = random() % 64;
        if (cache.count(key) != 0) continue;
        const uint64_t size = 100 + random() % 900;
        std::vector<std::pair<uint64_t, CachedEntry>> entries(cache.begin(), cache.end());
        const std::vector<uint64_t> expected = choose_evictions(entries, kLimit, kBudget, size);
        std::vector<uint64_t> taken;
        while (!cache.empty() && (cache.size() >= kLimit || bytes + size > kBudget)) {
            const uint64_t victim = order.next(
                [&](std::vector<std::pair<uint64_t, uint64_t>>& out) {
                    for (const auto& [k, e] : cache) out.emplace_back(e.stamp, k);
                },
                [&](uint64_t k, uint64_t s) { return cache.count(k) != 0 && cache.at(k).stamp == s; });
            taken.push_back(victim);
            bytes -= cache.at(victim).bytes;
            cache.erase(victim);
        }
        ASSERT_EQ(taken, expected) << "step " << step;
        cache[key] = CachedEntry{++stamp, size};
        bytes += size;
    }
}

TEST(TextureUsedHeight, ThroughModeDrawsFollowTheirHighestV) {
    EXPECT_EQ(used_height_for_new(256, true, 100), 0);
    EXPECT_EQ(used_height_for_new(512, false, 100), 512);
    EXPECT_EQ(used_height_for_new(512, true, 0), 0);
    EXPECT_EQ(used_height_for_new(512, true, 100), 272);
    EXPECT_EQ(used_height_for_new(512, true, 300), 300);
    // A later draw reaching 400 makes a stored 272 all 512 rows; a lower one keeps it.
    EXPECT_EQ(used_height_after(272, true, 400), 512);
    EXPECT_EQ(used_height_after(272, true, 200), 272);
    EXPECT_EQ(used_height_after(0, true, 100), 272);
    EXPECT_EQ(used_height_after(0, true, 0), 0);
    EXPECT_EQ(used_height_after(300, false, 0), 512);
    halvard::gpu::DrawCall call;
    Vertex a, b;
    a.v = 100.7f;
    b.v = 900;
    call.vertices = {a};
    EXPECT_EQ(highest_v(call), 100u);
    call.vertices = {a, b};
    EXPECT_EQ(highest_v(call), 512u);
}

std::shared_ptr<DecodeJob> clut_free_job(uint32_t colour) {
    auto job = std::make_shared<DecodeJob>();
    TextureSnapshot& s = job->snapshot;
    s.state.width = 16;
    s.state.height = 16;
    s.state.buffer_width = 16;
    s.state.format = 3;
    s.row_bytes = 64;
    s.texels.resize(64 * 16);
    for (size_t i = 0; i < s.texels.size(); i += 4) std::memcpy(&s.texels[i], &colour, 4);
    return job;
}

TEST(DecodePool, EveryJobIsDecodedOnceWithTheMainThreadHelping) {
    DecodePool pool(1);
    std::vector<std::shared_ptr<DecodeJob>> jobs;
    for (uint32_t i = 0; i < 64; ++i) {
        jobs.push_back(clut_free_job(0xFF000000u | i));
        pool.push(jobs.back());
    }
    for (const auto& job : jobs) pool.wait_for(*job);
    for (uint32_t i = 0; i < jobs.size(); ++i) {
        ASSERT_TRUE(jobs[i]->done.load());
        ASSERT_TRUE(jobs[i]->ok);
        ASSERT_EQ(jobs[i]->texels.size(), 256u);
        EXPECT_EQ(jobs[i]->texels[17], 0xFF000000u | i);
    }
    EXPECT_EQ(pool.queued(), 0u);
}

TEST(DecodePool, StagedJobsLandInTheirStagingWhoeverDecodesThem) {
    // More jobs than one worker takes while the main thread waits: both kinds of thread copy
    // their texels into the job's own staging and leave the job's buffer empty.
    DecodePool pool(1);
    std::vector<uint32_t> staging(64 * 256, 0);
    std::vector<std::shared_ptr<DecodeJob>> jobs;
    for (uint32_t i = 0; i < 64; ++i) {
        jobs.push_back(clut_free_job(0xFF000000u | i));
        jobs.back()->staged = staging.data() + i * 256;
        pool.push(jobs.back());
    }
    for (const auto& job : jobs) pool.wait_for(*job);
    for (uint32_t i = 0; i < jobs.size(); ++i) {
        ASSERT_TRUE(jobs[i]->ok);
        EXPECT_TRUE(jobs[i]->copied);
        EXPECT_TRUE(jobs[i]->texels.empty());
        EXPECT_EQ(staging[i * 256 + 17], 0xFF000000u | i) << i;
        EXPECT_EQ(staging[i * 256 + 255], 0xFF000000u | i) << i;
    }
}

TEST(DecodePool, StoppingDropsQueuedJobsUndecoded) {
    auto pool = std::make_unique<DecodePool>(2);
    EXPECT_EQ(pool->worker_count(), 2u);
    stop_decode_pool(pool);  // idle workers end at once
    EXPECT_EQ(pool, nullptr);
    // A pool whose workers are busy: what is still queued at the stop is never decoded.
    auto busy = std::make_unique<DecodePool>(1);
    std::vector<std::shared_ptr<DecodeJob>> jobs;
    for (int i = 0; i < 200; ++i) {
        jobs.push_back(clut_free_job(1));
        busy->push(jobs.back());
    }
    stop_decode_pool(busy);
    size_t undecoded = 0;
    for (const auto& job : jobs) undecoded += job->done.load() ? 0 : 1;
    for (const auto& job : jobs) {
        if (!job->done.load()) EXPECT_TRUE(job->texels.empty());
    }
    EXPECT_GT(undecoded, 0u);
}

}  // namespace

#include "runtime/guest_memory.h"

namespace {

using namespace halvard::gpu;

// Level counts of hostile texture states: faults in the chain give one level.
TEST(TextureLevels, HostileChainsGiveOneLevel) {
    static corvane::GuestMemory memory{32 * 1024 * 1024};
    auto state = [] {
        TextureState t;
        t.address = 0x08100000;
        t.buffer_width = 64;
        t.width = 64;
        t.height = 64;
        t.format = 3;
        t.min_filter = 4;
        t.level_count = 3;
        t.levels[0] = {0x08110000, 32, 32, 32};
        t.levels[1] = {0x08120000, 16, 16, 16};
        return t;
    };
    const std::vector<ByteRange> none;
    EXPECT_EQ(choose_levels(memory, state(), none).levels, 3u);
    TextureState plain = state();
    plain.min_filter = 1;  // no mipmaps in the filter
    EXPECT_EQ(choose_levels(memory, plain, none).levels, 1u);
    TextureState outside = state();
    outside.levels[1].address = 0x0A000000;  // past RAM
    LevelChoice c = choose_levels(memory, outside, none);
    EXPECT_EQ(c.levels, 1u);
    EXPECT_EQ(c.bad_level, 2u);
    ASSERT_NE(c.problem, nullptr);
    TextureState not_half = state();
    not_half.levels[0].width = 64;
    EXPECT_EQ(choose_levels(memory, not_half, none).levels, 1u);
    // A level inside a drawn target.
    c = choose_levels(memory, state(), {{0x08120000 + 100, 4}});
    EXPECT_EQ(c.levels, 1u);
    EXPECT_STREQ(c.problem, "lies in a render target");
    // A 1 x 1 texture with three 1 x 1 levels: an image holds one.
    TextureState tiny = state();
    tiny.width = tiny.height = 1;
    tiny.levels[0] = {0x08110000, 1, 1, 1};
    tiny.levels[1] = {0x08120000, 1, 1, 1};
    EXPECT_EQ(choose_levels(memory, tiny, none).levels, 1u);
    // Eight levels at most, however many the state claims.
    TextureState many = state();
    many.width = many.height = 1024;
    many.buffer_width = 1024;
    many.level_count = 8;
    for (uint32_t i = 0; i < 7; ++i) {
        const uint32_t size = 1024 >> (i + 1);
        many.levels[i] = {0x08200000 + i * 0x100000, size, uint16_t(size), uint16_t(size)};
    }
    EXPECT_EQ(choose_levels(memory, many, none).levels, 8u);
}

}  // namespace
