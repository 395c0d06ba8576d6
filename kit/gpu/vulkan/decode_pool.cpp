/*
 * Decodes textures from one queue, oldest job first. Workers and a thread inside wait_for both
 * take jobs through run_front, which releases the mutex while it decodes, so pushes and other
 * decodes go on meanwhile. The mutex guards the queue and the stop flag.
 */
#include "kit/gpu/vulkan/decode_pool.h"

#include <algorithm>
#include <cstring>

namespace halvard::gpu {

DecodePool::DecodePool(uint32_t workers) {
    const uint32_t n = std::max<uint32_t>(workers, 1);
    workers_.reserve(n);
    for (uint32_t i = 0; i < n; ++i) workers_.emplace_back([this] { worker(); });
}

DecodePool::~DecodePool() {
    {
        // Set under the lock so that a worker between its check of the flag and its wait cannot
        // miss the wake-up.
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_ready_.notify_all();
    for (std::thread& t : workers_) {
        if (t.joinable()) t.join();
    }
    workers_.clear();
    jobs_.clear();
}

void DecodePool::push(std::shared_ptr<DecodeJob> job) {
    {
        const std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    work_ready_.notify_one();
}

size_t DecodePool::queued() {
    const std::lock_guard lock(mutex_);
    return jobs_.size();
}

// The queue must not be empty. The lock is held again on return, but the queue may have changed in
// between.
void DecodePool::run_front(std::unique_lock<std::mutex>& lock, std::vector<uint32_t>& scratch) {
    std::shared_ptr<DecodeJob> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    if (job->staged != nullptr) {
        // Decoded into this thread's own buffer, still in its cache when copied on: a buffer
        // per job would be written cold and read cold again.
        job->ok = decode_snapshot(job->snapshot, scratch);
        const uint64_t bytes = uint64_t{job->snapshot.state.width} * job->snapshot.state.height * sizeof(uint32_t);
        // Copies only when the decoded size matches exactly: a 64 x 32 level is 8192 bytes.
        if (job->ok && scratch.size() * sizeof(uint32_t) == bytes) {
            std::memcpy(job->staged, scratch.data(), bytes);
            job->copied = true;
        }
    } else {
        job->ok = decode_snapshot(job->snapshot, job->texels);
    }
    lock.lock();
    // Under the mutex, this cannot fall between a waiter's check of done and its sleep, which
    // would lose the notification.
    job->done.store(true, std::memory_order_release);
    lock.unlock();
    job_done_.notify_all();
    // This may be the last reference, so the job's buffers are freed before the lock is taken
    // again.
    job.reset();
    lock.lock();
}

void DecodePool::worker() {
    std::vector<uint32_t> scratch;
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (jobs_.empty()) {
            work_ready_.wait(lock);
            continue;
        }
        run_front(lock, scratch);
    }
}

void DecodePool::wait_for(const DecodeJob& job) {
    std::unique_lock lock(mutex_);
    while (!job.done.load(std::memory_order_acquire)) {
        if (jobs_.empty()) {
            job_done_.wait(lock);
        } else {
            ++by_waiter_;
            // Uses the pool's single waiter buffer, so only one thread may wait at a time.
            run_front(lock, waiter_scratch_);
        }
    }
}

void stop_decode_pool(std::unique_ptr<DecodePool>& slot, std::unique_ptr<DecodePool> fresh) {
    std::unique_ptr<DecodePool> old = std::move(slot);
    slot = std::move(fresh);
    // Joins the old workers after any decode in progress; the slot already holds its new value by
    // then.
    old.reset();
}

}  // namespace halvard::gpu
