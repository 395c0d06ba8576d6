#include "kit/adhoc/console_line.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

namespace halvard::adhoc {
namespace {

using Clock = std::chrono::steady_clock;

// Queued lines, bounded: a reader that stalls costs dropped lines, never a stalled thread.
constexpr std::size_t kQueueLines = 2048;
constexpr std::size_t kQueueBytes = 262144;
// One write takes at most this much: a pipe that poll calls writable takes it without
// blocking, and it is never mixed with another writer's bytes on the same pipe.
constexpr std::size_t kWriteSize = PIPE_BUF;
// How long one wait for the console lasts before the writer looks whether to give up.
constexpr int kWaitSliceMs = 20;
// A console that has been waited for this long is stalled: threads stop waiting for it.
constexpr auto kStalledAfter = std::chrono::milliseconds(250);
// The longest a printing thread waits for its line.
constexpr auto kLongestWait = std::chrono::milliseconds(1000);
constexpr auto kExitWait = std::chrono::milliseconds(1000);

struct Entry {
    std::string text;  // with its line feed
    int fd;
    uint64_t number;
    int64_t notice_of = 0;  // a notice of this many dropped lines
};

struct Console {
    std::mutex mutex;
    std::condition_variable work;     // the writer waits for lines
    std::condition_variable written;  // printers and flushes wait for the writer
    std::deque<Entry> lines;
    std::size_t bytes = 0;
    int64_t dropped = 0;
    uint64_t queued = 0;  // the number of the last line queued
    uint64_t done = 0;    // every line up to this number is written or given up
    bool writing = false;
    bool started = false;
    bool no_writer = false;  // the thread could not be made: printers write themselves
    uint64_t give_ups = 0;   // give-ups the writer has finished
    std::atomic<bool> give_up{false};
    std::atomic<bool> stalled{false};
    std::atomic<uint64_t> progress{0};  // writes that the console took
};

Console* made();

// Never destroyed: threads still printing at exit find it.
Console*& console_slot() {
    static Console* slot = made();
    return slot;
}

Console& console() { return *console_slot(); }

// A child forked while lines wait has no writer (they are the parent's to print): it starts
// afresh, with the lock held over the fork so the record is whole.
Console* made() {
    pthread_atfork([] { console().mutex.lock(); }, [] { console().mutex.unlock(); },
                   [] { console_slot() = new Console; });
    return new Console;
}

thread_local bool queued_printing = false;

int descriptor(ConsoleStream stream) { return stream == ConsoleStream::output ? STDOUT_FILENO : STDERR_FILENO; }

struct Written {
    std::size_t bytes = 0;
    bool given_up = false;
};

// Writes `data` to `fd` in pieces the descriptor takes without blocking once poll has said it
// can, going on after EINTR and EAGAIN, so that no write(2) holds this thread for long.
// `waited` hears of every wait that found the console full and answers whether to give up;
// an error (a reader gone away, no descriptor) forgets the rest.
Written write_console(int fd, std::string_view data, const std::function<bool(Clock::duration)>& waited,
                      std::atomic<uint64_t>* progress) {
    Written result;
    auto wait_began = Clock::now();
    while (result.bytes < data.size()) {
        pollfd entry{fd, POLLOUT, 0};
        const int ready = poll(&entry, 1, kWaitSliceMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || (entry.revents & POLLNVAL) != 0) break;
        if (ready == 0) {
            if (waited(Clock::now() - wait_began)) {
                result.given_up = true;
                break;
            }
            continue;
        }
        // Writable, or an error or hang-up that the write itself reports.
        const std::size_t size = std::min(kWriteSize, data.size() - result.bytes);
        const ssize_t put = write(fd, data.data() + result.bytes, size);
        if (put > 0) {
            result.bytes += static_cast<std::size_t>(put);
            if (progress != nullptr) progress->fetch_add(1, std::memory_order_relaxed);
            wait_began = Clock::now();
            continue;
        }
        if (put < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        break;
    }
    return result;
}

// The notice of the lines dropped since the last one; empty when none were. Under the lock.
std::string take_drop_notice(Console& c) {
    if (c.dropped == 0) return {};
    return "[adhoc] " + std::to_string(std::exchange(c.dropped, 0)) + " console lines dropped: the console is not read";
}

void push_line(Console& c, std::string text, int fd, int64_t notice_of = 0) {
    c.bytes += text.size();
    c.lines.push_back(Entry{std::move(text), fd, ++c.queued, notice_of});
}

// Takes the line or drops it (`bounded`, with the queue full); false when dropped. Under the lock.
bool admit(Console& c, std::string_view line, int fd, bool bounded) {
    if (bounded && (c.lines.size() + 2 > kQueueLines || c.bytes + line.size() + 64 > kQueueBytes)) {
        // The first drop wakes an idle writer (a line too long for an empty queue), so the
        // notice goes out even when no other line follows.
        if (c.dropped++ == 0) c.work.notify_one();
        return false;
    }
    // Said before this line, in the order things happened.
    if (c.dropped > 0) {
        const int64_t count = c.dropped;
        push_line(c, take_drop_notice(c) + '\n', STDERR_FILENO, count);
    }
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line);
    text.push_back('\n');
    push_line(c, std::move(text), fd);
    c.work.notify_one();
    return true;
}

// Drops every line still queued, counting it, and says how many were dropped: after a line
// feed when a line was cut. Called by the writer under the lock, which it lets go while it
// writes the notice.
void give_up_queue(Console& c, std::unique_lock<std::mutex>& lock, bool cut) {
    for (const Entry& entry : c.lines) c.dropped += entry.notice_of > 0 ? entry.notice_of : 1;
    c.lines.clear();
    c.bytes = 0;
    c.done = c.queued;
    c.give_up.store(false);
    c.written.notify_all();
    const int64_t count = c.dropped;
    if (std::string notice = take_drop_notice(c); !notice.empty()) {
        notice = (cut ? "\n" : "") + notice + '\n';
        c.writing = true;
        lock.unlock();
        const Written put = write_console(
            STDERR_FILENO, notice, [&](Clock::duration) { return c.give_up.load(); }, &c.progress);
        lock.lock();
        c.writing = false;
        if (put.bytes < notice.size()) c.dropped += count;  // said by a later notice, if any
    }
    ++c.give_ups;
    c.written.notify_all();
}

void run_writer(Console& c) {
    // A reader gone away makes a write fail with EPIPE here instead of ending the process.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    // Says once per wait that the console is stalled, and answers whether to give up.
    bool said_stalled = false;
    auto waited = [&](Clock::duration waiting) {
        if (!said_stalled && waiting >= kStalledAfter) {
            said_stalled = true;
            std::lock_guard<std::mutex> lock(c.mutex);
            c.stalled.store(true);
            c.written.notify_all();
        }
        return c.give_up.load();
    };
    std::string batch;
    std::unique_lock<std::mutex> lock(c.mutex);
    for (;;) {
        c.work.wait(lock, [&] { return !c.lines.empty() || c.dropped > 0 || c.give_up.load(); });
        if (c.give_up.load()) {
            give_up_queue(c, lock, false);
            continue;
        }
        // Lines dropped after the last one queued are said after it: no later line may come
        // to carry the notice.
        if (c.lines.empty()) {
            const int64_t count = c.dropped;
            push_line(c, take_drop_notice(c) + '\n', STDERR_FILENO, count);
        }
        // Whole lines for one descriptor, as many as one write takes; a longer line alone.
        batch.clear();
        const int fd = c.lines.front().fd;
        uint64_t last = c.done;
        while (!c.lines.empty() && c.lines.front().fd == fd &&
               (batch.empty() || batch.size() + c.lines.front().text.size() <= kWriteSize)) {
            Entry& entry = c.lines.front();
            batch += entry.text;
            c.bytes -= entry.text.size();
            last = entry.number;
            c.lines.pop_front();
        }
        c.writing = true;
        lock.unlock();
        said_stalled = false;
        const Written put = write_console(fd, batch, waited, &c.progress);
        if (put.bytes > 0) c.stalled.store(false);
        lock.lock();
        c.writing = false;
        c.done = last;
        if (put.given_up) {
            // The lines of the batch that did not reach the console whole go with the rest.
            for (std::size_t i = put.bytes; i < batch.size(); ++i) c.dropped += batch[i] == '\n' ? 1 : 0;
            give_up_queue(c, lock, put.bytes > 0 && batch[put.bytes - 1] != '\n');
            continue;
        }
        c.written.notify_all();
    }
}

// Starts the writer on first use; false when no thread can be made. Under the lock.
bool start_writer(Console& c) {
    if (c.started) return true;
    if (c.no_writer) return false;
    try {
        std::thread([&c] { run_writer(c); }).detach();
    } catch (const std::system_error&) {
        c.no_writer = true;
        return false;
    }
    c.started = true;
    static std::once_flag at_exit;
    std::call_once(at_exit, [] { std::atexit([] { finish_console(kExitWait); }); });
    return true;
}

bool drained(const Console& c) { return c.lines.empty() && c.dropped == 0 && !c.writing; }

}  // namespace

void print_console_line(std::string_view line, ConsoleStream stream) {
    Console& c = console();
    const int fd = descriptor(stream);
    std::unique_lock<std::mutex> lock(c.mutex);
    if (!start_writer(c)) {
        // No writer: the line is written here, under the lock so that it stays whole, for a
        // second at most.
        const std::string whole = std::string(line) + '\n';
        const auto until = Clock::now() + kLongestWait;
        write_console(fd, whole, [&](Clock::duration) { return Clock::now() >= until; }, nullptr);
        return;
    }
    // A thread that waits for its line has at most one queued: only the others are bounded.
    if (!admit(c, line, fd, queued_printing || c.stalled.load())) return;
    if (queued_printing) return;
    const uint64_t mine = c.queued;
    const uint64_t progress = c.progress.load();
    const bool in_time = c.written.wait_for(lock, kLongestWait, [&] { return c.done >= mine || c.stalled.load(); });
    // A second in which the console took nothing: the writer is held in a write it cannot
    // finish.
    if (!in_time && c.progress.load() == progress) c.stalled.store(true);
}

void print_without_waiting() { queued_printing = true; }

bool flush_console(std::chrono::milliseconds limit) {
    Console& c = console();
    std::unique_lock<std::mutex> lock(c.mutex);
    return c.written.wait_for(lock, limit, [&] { return drained(c); });
}

bool finish_console(std::chrono::milliseconds limit) {
    Console& c = console();
    const auto deadline = Clock::now() + limit;
    std::unique_lock<std::mutex> lock(c.mutex);
    // The last quarter, a quarter of a second at most, is left for the notice.
    const auto notice_time = std::min<Clock::duration>(limit / 4, std::chrono::milliseconds(250));
    if (c.written.wait_until(lock, deadline - notice_time, [&] { return drained(c); })) return true;
    if (!c.started) return false;
    const uint64_t target = c.give_ups + 1;
    c.give_up.store(true);
    c.work.notify_one();
    c.written.wait_until(lock, deadline, [&] { return c.give_ups >= target; });
    return false;
}

}  // namespace halvard::adhoc
