#pragma once
// The host side of a message pipe: a byte buffer of fixed capacity and the pending
// sends and receives, each known by its ticket. Only the front request of each queue
// is served, so requests complete in ticket order. A capacity of 0 makes a hand-off
// pipe, whose buffer holds no more than the front receive still wants.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

namespace halvard::kernel_pipes {

class MessagePipe {
public:
    explicit MessagePipe(uint32_t capacity);

    // What a send could move now.
    uint32_t room() const;
    // Moves bytes from the front send to the buffer and from the buffer to the front
    // receive until nothing more moves and nothing more completes.
    void pump();

    uint64_t send(std::vector<unsigned char> data, bool wait_all);
    uint64_t receive(uint32_t want, bool wait_all);
    // A completed request's count or bytes, collected (erased) by the call; nothing while
    // it is pending or for an unknown ticket.
    std::optional<uint32_t> sent(uint64_t ticket);
    std::optional<std::vector<unsigned char>> received(uint64_t ticket);
    // Takes a request back and answers how many bytes it had moved. Bytes a send put into
    // the buffer stay there; bytes a receive took, and nobody collected, return to the
    // front of the buffer.
    uint32_t withdraw(uint64_t ticket);

    // Requests that never wait: nothing when they cannot be done now.
    std::optional<uint32_t> try_send(const std::vector<unsigned char>& data, bool wait_all);
    std::optional<std::vector<unsigned char>> try_receive(uint32_t want, bool wait_all);

    // Drops every pending request and answers how many; done requests and the buffer stay.
    uint32_t cancel();

    uint32_t capacity() const { return capacity_; }
    uint64_t cancellations() const { return cancellations_; }
    size_t buffered() const { return buffer_.size(); }
    size_t pending_sends() const { return send_queue_.size(); }
    size_t pending_receives() const { return receive_queue_.size(); }
    void clear_buffer() { buffer_.clear(); }

private:
    struct SendRequest {
        std::vector<unsigned char> data;
        uint32_t sent = 0;
        bool wait_all = false;
        bool done = false;
    };
    struct ReceiveRequest {
        uint32_t want = 0;
        std::vector<unsigned char> data;
        bool wait_all = false;
        bool done = false;
    };

    // What the front receive still wants, 0 when none is pending.
    uint64_t front_receive_wants() const;
    bool pump_pass();

    uint32_t capacity_;
    std::deque<unsigned char> buffer_;
    uint64_t next_ticket_ = 1;
    uint64_t cancellations_ = 0;
    std::deque<uint64_t> send_queue_;
    std::deque<uint64_t> receive_queue_;
    std::map<uint64_t, SendRequest> sends_;
    std::map<uint64_t, ReceiveRequest> receives_;
};

}  // namespace halvard::kernel_pipes
