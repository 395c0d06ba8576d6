/*
 * Carries bytes from pending sends through one buffer to pending receives. Sending and receiving
 * both file a record under a new ticket, queue that ticket and run the pump, which works on the
 * front of each queue until a pass changes nothing. A finished request leaves its queue but keeps
 * its record until it is collected or withdrawn. The try calls first compute what can move, then
 * go through the same ticket path.
 */
#include "kit/hle/message_pipe.h"

#include <algorithm>

namespace halvard::kernel_pipes {

MessagePipe::MessagePipe(uint32_t capacity) : capacity_(capacity) {}

uint64_t MessagePipe::front_receive_wants() const {
    if (receive_queue_.empty())
        return 0;
    const ReceiveRequest& front = receives_.at(receive_queue_.front());
    return front.want - front.data.size();
}

// On a hand-off pipe the limit is what the front receive lacks: if it wants 10 and holds 4, with 2
// bytes buffered, a send may add 4. With no receive pending nothing may enter.
uint32_t MessagePipe::room() const {
    const uint64_t buffered = buffer_.size();
    // Bytes a withdrawn receive put back can leave more than the capacity buffered.
    const uint64_t limit = capacity_ != 0 ? capacity_ : front_receive_wants();
    return limit > buffered ? static_cast<uint32_t>(limit - buffered) : 0;
}

// The receive goes first because draining the buffer makes room for the send in the same pass.
// With capacity 4, a waiting send of 10 has put in 4; a receive of 10 then holds 4, 8 and 10 bytes
// after three passes.
bool MessagePipe::pump_pass() {
    bool progress = false;
    if (!receive_queue_.empty()) {
        const uint64_t ticket = receive_queue_.front();
        ReceiveRequest& r = receives_.at(ticket);
        const size_t n = std::min<uint64_t>(r.want - r.data.size(), buffer_.size());
        r.data.insert(r.data.end(), buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
        progress = n != 0;
        if (r.data.size() == r.want || (!r.data.empty() && !r.wait_all)) {
            r.done = true;
            receive_queue_.pop_front();
            // Completion counts as progress even when no byte moved, as for a request of size 0,
            // so the next in the queue gets its turn.
            progress = true;
        }
    }
    if (!send_queue_.empty()) {
        const uint64_t ticket = send_queue_.front();
        SendRequest& s = sends_.at(ticket);
        const size_t n = std::min<uint64_t>(room(), s.data.size() - s.sent);
        const auto from = s.data.begin() + s.sent;
        buffer_.insert(buffer_.end(), from, from + static_cast<std::ptrdiff_t>(n));
        s.sent += static_cast<uint32_t>(n);
        progress = progress || n != 0;
        // Without wait_all a send is done after its first bytes, and the rest of its data never
        // enters the buffer.
        if (s.sent == s.data.size() || (s.sent > 0 && !s.wait_all)) {
            s.done = true;
            send_queue_.pop_front();
            progress = true;
        }
    }
    return progress;
}

void MessagePipe::pump() {
    while (pump_pass()) {
    }
}

uint64_t MessagePipe::send(std::vector<unsigned char> data, bool wait_all) {
    const uint64_t ticket = next_ticket_++;
    sends_[ticket] = SendRequest{std::move(data), 0, wait_all, false};
    send_queue_.push_back(ticket);
    pump();
    return ticket;
}

uint64_t MessagePipe::receive(uint32_t want, bool wait_all) {
    const uint64_t ticket = next_ticket_++;
    receives_[ticket] = ReceiveRequest{want, {}, wait_all, false};
    receive_queue_.push_back(ticket);
    pump();
    return ticket;
}

std::optional<uint32_t> MessagePipe::sent(uint64_t ticket) {
    pump();
    auto it = sends_.find(ticket);
    if (it == sends_.end() || !it->second.done)
        return std::nullopt;
    const uint32_t count = it->second.sent;
    sends_.erase(it);
    return count;
}

std::optional<std::vector<unsigned char>> MessagePipe::received(uint64_t ticket) {
    pump();
    auto it = receives_.find(ticket);
    if (it == receives_.end() || !it->second.done)
        return std::nullopt;
    std::vector<unsigned char> data = std::move(it->second.data);
    receives_.erase(it);
    return data;
}

uint32_t MessagePipe::withdraw(uint64_t ticket) {
    uint32_t moved = 0;
    if (auto s = sends_.find(ticket); s != sends_.end()) {
        moved = s->second.sent;
        sends_.erase(s);
        send_queue_.erase(std::remove(send_queue_.begin(), send_queue_.end(), ticket), send_queue_.end());
    } else if (auto r = receives_.find(ticket); r != receives_.end()) {
        const std::vector<unsigned char>& data = r->second.data;
        moved = static_cast<uint32_t>(data.size());
        // Also the bytes of a done receive that nobody will collect: they are nobody's yet.
        buffer_.insert(buffer_.begin(), data.begin(), data.end());
        // The reference data points into this record, so the record goes only after its bytes are
        // copied back.
        receives_.erase(r);
        receive_queue_.erase(std::remove(receive_queue_.begin(), receive_queue_.end(), ticket),
                             receive_queue_.end());
    }
    pump();
    return moved;
}

std::optional<uint32_t> MessagePipe::try_send(const std::vector<unsigned char>& data, bool wait_all) {
    if (!send_queue_.empty())
        return std::nullopt;  // a try never overtakes a waiting sender
    uint64_t room_now = 0;
    if (capacity_ != 0) {
        room_now = room();
    } else {
        // Pending receives are served in turn, so all their wants count: with 4 and 6 wanted and
        // an empty buffer, 8 bytes fit although room() sees only 4.
        uint64_t wanted = 0;
        for (uint64_t t : receive_queue_) {
            const ReceiveRequest& r = receives_.at(t);
            wanted += r.want - r.data.size();
        }
        room_now = wanted > buffer_.size() ? wanted - buffer_.size() : 0;
    }
    const uint64_t size = data.size();
    if (room_now < size && wait_all)
        return std::nullopt;
    const uint64_t n = std::min(room_now, size);
    if (size != 0 && n == 0)
        return std::nullopt;
    // The data is already cut to what fits, so wait_all is true here; otherwise a hand-off send
    // could finish after serving only the first receive.
    const uint64_t ticket = send(std::vector<unsigned char>(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n)), true);
    const std::optional<uint32_t> result = sent(ticket);
    const uint32_t withdrawn = withdraw(ticket);
    return result ? *result : withdrawn;
}

std::optional<std::vector<unsigned char>> MessagePipe::try_receive(uint32_t want, bool wait_all) {
    if (!receive_queue_.empty())
        return std::nullopt;
    pump();
    uint64_t available = buffer_.size();
    // Unsent bytes count too, since they follow into the buffer as the receive drains it.
    for (uint64_t t : send_queue_) {
        const SendRequest& s = sends_.at(t);
        available += s.data.size() - s.sent;
    }
    const uint64_t n = std::min<uint64_t>(available, want);
    if (want != 0 && n == 0)
        return std::nullopt;
    if (available < want && wait_all)
        return std::nullopt;
    const uint64_t ticket = receive(static_cast<uint32_t>(n), true);
    if (std::optional<std::vector<unsigned char>> data = received(ticket))
        return data;
    withdraw(ticket);
    return std::nullopt;
}

uint32_t MessagePipe::cancel() {
    const uint32_t dropped = static_cast<uint32_t>(send_queue_.size() + receive_queue_.size());
    for (uint64_t t : send_queue_)
        sends_.erase(t);
    for (uint64_t t : receive_queue_)
        receives_.erase(t);
    send_queue_.clear();
    receive_queue_.clear();
    // Waits in msg_pipes.cpp compare this count with the one they saw at the start, to tell that
    // their request was dropped.
    ++cancellations_;
    return dropped;
}

}  // namespace halvard::kernel_pipes
