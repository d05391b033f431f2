#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "util/net.h"

namespace tarvo {

// Cancels a stream's pending operation once `limit` passes; `expired` tells why a read or
// write was aborted. The timer's handler and the connection's coroutine must share one
// strand (the stream's executor).
template <typename Stream>
class Deadline {
public:
    explicit Deadline(std::shared_ptr<Stream> stream)
        : timer_(std::make_shared<net::steady_timer>(stream->get_executor())),
          stream_(std::move(stream)) {}
    ~Deadline() { timer_->cancel(); }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    void arm(std::chrono::milliseconds limit) {
        state_->expired = false;
        const std::uint64_t armed = ++state_->generation;
        timer_->expires_after(limit);
        timer_->async_wait([stream = stream_, state = state_, armed](boost::system::error_code ec) {
            // A handler of an earlier arming that had already fired when it was cancelled
            // must not cut short the operation armed since.
            if (ec || armed != state->generation) return;
            state->expired = true;
            boost::system::error_code ignored;
            stream->cancel(ignored);
        });
    }
    void disarm() {
        ++state_->generation;
        timer_->cancel();
    }
    bool expired() const { return state_->expired; }

private:
    struct State {
        bool expired = false;
        std::uint64_t generation = 0;
    };
    std::shared_ptr<net::steady_timer> timer_;
    std::shared_ptr<Stream> stream_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Reads and drops what a client still sends after a refused request, until it closes or
// `limit` passes: closing a socket with unread input resets the peer, which would then lose
// the reply it has not read yet.
template <typename Stream>
net::awaitable<void> discard_rest(std::shared_ptr<Stream> stream, Deadline<Stream>& deadline,
                                  std::chrono::milliseconds limit) {
    constexpr std::size_t kChunk = 64 * 1024;
    boost::system::error_code ec;
    stream->shutdown(Stream::shutdown_send, ec);
    std::vector<char> sink(kChunk);
    deadline.arm(limit);
    while (!ec && !deadline.expired()) {
        co_await stream->async_read_some(net::buffer(sink),
                                         net::redirect_error(net::use_awaitable, ec));
    }
    deadline.disarm();
}

}  // namespace tarvo
