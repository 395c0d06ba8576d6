#pragma once
// Texture decoding on worker threads: a job carries a snapshot of one level's guest bytes,
// so no worker touches guest memory or the device. The main thread decodes queued jobs
// itself while it waits for the one it needs.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kit/gpu/texture_snapshot.h"

namespace halvard::gpu {

struct DecodeJob {
    TextureSnapshot snapshot;
    std::vector<uint32_t> texels;  // written only by the thread that took the job; empty when staged
    bool ok = false;
    std::atomic<bool> done{false};  // set under the pool's mutex once texels and ok are final
    // Where the frame's upload copies the level from: staging memory of this job's alone
    // until it is done, or null. The decoding thread copies good texels there itself.
    void* staged = nullptr;
    bool copied = false;  // the texels were copied to `staged`
};

class DecodePool {
public:
    // Starts `workers` threads (at least one).
    explicit DecodePool(uint32_t workers);
    // Ends and joins the workers; jobs still queued are dropped undecoded.
    ~DecodePool();
    DecodePool(const DecodePool&) = delete;
    DecodePool& operator=(const DecodePool&) = delete;

    void push(std::shared_ptr<DecodeJob> job);
    // Main thread: returns once `job` is done, decoding queued jobs (any of them) meanwhile.
    void wait_for(const DecodeJob& job);

    uint32_t worker_count() const { return static_cast<uint32_t>(workers_.size()); }
    // Jobs decoded by the waiting thread rather than a worker (for tests and benchmarks).
    uint64_t decoded_by_waiter() const { return by_waiter_; }
    size_t queued();

private:
    void worker();
    // Called with the lock held; decodes the front job unlocked and marks it done. A staged
    // job is decoded into `scratch`, the calling thread's, and copied to its staging.
    void run_front(std::unique_lock<std::mutex>& lock, std::vector<uint32_t>& scratch);

    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable job_done_;
    std::deque<std::shared_ptr<DecodeJob>> jobs_;
    std::vector<std::thread> workers_;
    bool stopping_ = false;
    uint64_t by_waiter_ = 0;
    std::vector<uint32_t> waiter_scratch_;  // the waiting (main) thread's
};

// Installs `fresh` in `slot` and stops and frees the pool it held.
void stop_decode_pool(std::unique_ptr<DecodePool>& slot, std::unique_ptr<DecodePool> fresh = nullptr);

}  // namespace halvard::gpu
