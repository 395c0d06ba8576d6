#include "kit/savedata/old_save_removal.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace halvard::savedata {

namespace fs = std::filesystem;

namespace {

struct Removal {
    fs::path folder;
    std::function<void()> then;
};

struct Remover {
    std::mutex mutex;
    // Made anew in its place in a forked child: the parent's waiters are not in the child,
    // and the child, which may exit normally, leaks nothing.
    alignas(std::condition_variable) unsigned char changed_storage[sizeof(std::condition_variable)];
    std::condition_variable* changed = new (changed_storage) std::condition_variable;
    std::deque<Removal> queue;
    bool busy = false;
    bool started = false;
};

Remover* made();

// Never destroyed: the detached thread may still be removing while the process exits.
Remover& remover() {
    static Remover* state = made();
    return *state;
}

// A child forked while removals are queued has no thread to run them (they are the parent's
// to finish): it starts afresh, with the lock held over the fork so it is whole.
Remover* made() {
    pthread_atfork([] { remover().mutex.lock(); }, [] { remover().mutex.unlock(); },
                   [] {
                       Remover& r = remover();
                       r.queue.clear();
                       r.busy = false;
                       r.started = false;
                       r.changed = new (r.changed_storage) std::condition_variable;
                       r.mutex.unlock();
                   });
    return new Remover;
}

void remove_now(const Removal& removal) {
    std::error_code error;
    fs::remove_all(removal.folder, error);
    if (removal.then)
        removal.then();
}

void run_removals() {
    Remover& r = remover();
    std::unique_lock lock(r.mutex);
    for (;;) {
        r.changed->wait(lock, [&] { return !r.queue.empty(); });
        Removal removal = std::move(r.queue.front());
        r.queue.pop_front();
        r.busy = true;
        lock.unlock();
        remove_now(removal);
        lock.lock();
        r.busy = false;
        r.changed->notify_all();
    }
}

// A normal exit waits a little for the removals, so no old save stays beside the new one; a
// removal stuck on a slow disk does not hold the exit for long.
void finish_before_exit() {
    if (!finish_old_save_removals_within(std::chrono::seconds(1)))
        std::fprintf(stderr,
                     "[savedata] gave up waiting for an old save's removal after a second; "
                     "the next look at that save clears what is left\n");
}

}  // namespace

void remove_old_save_later(const fs::path& folder, std::function<void()> then) {
    Remover& r = remover();
    Removal removal{folder, std::move(then)};
    {
        std::lock_guard lock(r.mutex);
        if (!r.started) {
            try {
                std::thread(run_removals).detach();
                r.started = true;
                static const bool exit_hooked = std::atexit(finish_before_exit) == 0;
                (void)exit_hooked;
            } catch (const std::system_error&) {
            }
        }
        if (r.started) {
            r.queue.push_back(std::move(removal));
            r.changed->notify_all();
            return;
        }
    }
    remove_now(removal);
}

void finish_old_save_removals() {
    Remover& r = remover();
    std::unique_lock lock(r.mutex);
    r.changed->wait(lock, [&] { return r.queue.empty() && !r.busy; });
}

bool finish_old_save_removals_within(std::chrono::milliseconds limit) {
    Remover& r = remover();
    std::unique_lock lock(r.mutex);
    return r.changed->wait_for(lock, limit, [&] { return r.queue.empty() && !r.busy; });
}

}  // namespace halvard::savedata
