/*
 * Collects the ad hoc log lines of all threads in one bounded ring and prints some of them. A line
 * is stamped, stored under the ring's lock and, if it is forced or tracing is on, printed after
 * the lock is released. The tracing flag takes its first value from the environment and can be
 * switched at run time. Text that comes from peers is meant to pass through log_safe before it is
 * put into a line.
 */
#include "kit/adhoc/adhoc_log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <string_view>

#include "kit/adhoc/console_line.h"
#include "kit/settings/env.h"

namespace halvard::adhoc {
namespace {

struct LogRing {
    std::mutex mutex;
    std::deque<std::string> lines;
};

// Created at first use and never destroyed, so threads still logging at exit find it.
LogRing& ring() {
    static LogRing* instance = new LogRing;
    return *instance;
}

// Atomic because any logging thread reads it without the ring's lock.
std::atomic<bool> tracing_flag{false};
std::once_flag tracing_read;

void read_tracing_once() {
    std::call_once(tracing_read, [] {
        const char* value = env("TRACE_ADHOC");
        // Only an empty value or exactly "0" means off; "00" turns tracing on.
        tracing_flag.store(value != nullptr && value[0] != '\0' && std::string_view(value) != "0");
    });
}

std::string time_of_day() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    // The _r form fills the caller's buffer; plain localtime shares one between threads.
    localtime_r(&seconds, &local);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(millis));
    return text;
}

}  // namespace

void Client::log(const std::string& text, bool always) {
    if (!always) read_tracing_once();
    LogRing& log_ring = ring();
    // The time of day goes into the ring only; the console gets the bare text.
    std::string line = time_of_day() + " " + text;
    const bool print = always || tracing_flag.load(std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lock(log_ring.mutex);
        log_ring.lines.push_back(std::move(line));
        // One line is added per call, so dropping one is enough to hold the limit.
        if (log_ring.lines.size() > kLogRingLines) log_ring.lines.pop_front();
    }
    // Printed outside the ring's lock: a thread waiting on a slow console must not hold up
    // the threads that only log.
    if (print) print_console_line(text);
}

bool Client::tracing() {
    read_tracing_once();
    return tracing_flag.load(std::memory_order_relaxed);
}

void Client::set_tracing(bool on) {
    // The environment must be read first: otherwise the first later log or tracing call would read
    // it and overwrite the value set here.
    read_tracing_once();
    tracing_flag.store(on);
    // Forced, so that switching tracing off is announced too.
    log(std::string("[adhoc] tracing ") + (on ? "on" : "off"), true);
}

std::vector<std::string> Client::recent_lines() {
    LogRing& log_ring = ring();
    std::lock_guard<std::mutex> lock(log_ring.mutex);
    // Copied while the lock is held, so the caller gets a snapshot that later lines don't change.
    return {log_ring.lines.begin(), log_ring.lines.end()};
}

void log_always(const std::string& text) { Client::log("[adhoc] " + text, true); }

void log_trace(const std::string& text) { Client::log("[adhoc-net] " + text, false); }

std::string log_safe(std::string_view text) {
    std::string safe(text);
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(safe[i]); };
    for (std::size_t i = 0; i < safe.size();) {
        const unsigned char byte = at(i);
        if (byte < 0x80) {
            if (byte < 0x20 || byte == 0x7F) safe[i] = '?';
            ++i;
            continue;
        }
        // A whole UTF-8 sequence stays, but for U+0080 to U+009F; a byte of no sequence goes
        // when a terminal could read it as a C1 control.
        const std::size_t length = byte >= 0xC2 && byte <= 0xDF ? 2 : byte >= 0xE0 && byte <= 0xEF ? 3
                                   : byte >= 0xF0 && byte <= 0xF4                   ? 4
                                                                                    : 0;
        // The length test comes first and keeps the loop below from reading past the end when a
        // sequence is cut short. C0, C1 and F5 to FF start no sequence and have length 0.
        bool whole = length != 0 && i + length <= safe.size();
        for (std::size_t k = 1; whole && k < length; ++k) whole = at(i + k) >= 0x80 && at(i + k) <= 0xBF;
        if (!whole) {
            if (byte <= 0x9F) safe[i] = '?';
            // Only one byte is passed, so those after a broken lead are judged on their own: in E2
            // 0A the newline still becomes "?".
            ++i;
            continue;
        }
        // The second byte exists here, since the sequence was found whole.
        if (byte == 0xC2 && at(i + 1) <= 0x9F) safe[i] = safe[i + 1] = '?';
        i += length;
    }
    return safe;
}

}  // namespace halvard::adhoc
