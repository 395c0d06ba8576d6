/*
 * Keeps unsent bytes in chunks, so that a partial send only moves an offset within the first one;
 * the sender reads front() and reports what it sent to consume().
 */
#include "kit/adhoc/server_output.h"

namespace halvard::adhoc {

void OutputQueue::append(std::string_view bytes) {
    if (bytes.empty()) return;
    // One append is never split, so a piece larger than kChunkSize gets its own chunk.
    if (chunks_.empty() || chunks_.back().size() + bytes.size() > kChunkSize) {
        chunks_.emplace_back();
        if (bytes.size() < kChunkSize) chunks_.back().reserve(kChunkSize);
    }
    chunks_.back().append(bytes);
    size_ += bytes.size();
}

void OutputQueue::clear() {
    chunks_.clear();
    offset_ = 0;
    size_ = 0;
}

std::string_view OutputQueue::front() const {
    if (chunks_.empty()) return {};
    return std::string_view(chunks_.front()).substr(offset_);
}

// Count must not exceed front().size(): an excess is not carried into the next chunk.
void OutputQueue::consume(std::size_t count) {
    if (chunks_.empty()) return;
    offset_ += count;
    size_ -= count;
    if (offset_ >= chunks_.front().size()) {
        chunks_.pop_front();
        offset_ = 0;
    }
}

std::string OutputQueue::take() {
    std::string all;
    all.reserve(size_);
    for (std::size_t i = 0; i < chunks_.size(); ++i) all.append(i == 0 ? front() : std::string_view(chunks_[i]));
    clear();
    return all;
}

}  // namespace halvard::adhoc
