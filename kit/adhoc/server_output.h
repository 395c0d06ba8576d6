#pragma once
// What the server has queued for one connection: a queue of chunks, appended to at the
// back and sent from the front, so that a partial send never moves what waits behind it.

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace halvard::adhoc {

class OutputQueue {
public:
    // Small appends share a chunk up to this size; a larger one is a chunk of its own.
    static constexpr std::size_t kChunkSize = 16384;

    void append(std::string_view bytes);
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void clear();
    // The bytes at the front that one send can take: the rest of the first chunk.
    std::string_view front() const;
    // Drops `count` bytes (at most front().size()) from the front.
    void consume(std::size_t count);
    // Everything queued, in order, leaving the queue empty.
    std::string take();

private:
    std::deque<std::string> chunks_;
    std::size_t offset_ = 0;  // bytes of the first chunk already sent
    std::size_t size_ = 0;
};

}  // namespace halvard::adhoc
