#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "util/unique_fd.h"

namespace tarvo::test {

// A plain blocking TCP client of 127.0.0.1:`port` that reads whole lines, as a consumer of
// the socket export does.
class LineClient {
public:
    // A small receive buffer (set before connecting, so the window is small) makes a client
    // that stops reading stall the server's writes early.
    explicit LineClient(std::uint16_t port, std::optional<int> rcvbuf = std::nullopt);

    bool connected() const { return connected_; }
    // The next line with its line feed; empty on end of stream or after `timeout`.
    std::string line(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // True once the server has ended the stream.
    bool eof() const { return eof_; }
    // True once the server has closed the connection (what is buffered is read and dropped).
    bool closed_by_peer(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    void close() { fd_.reset(); }

private:
    UniqueFd fd_;
    bool connected_ = false;
    bool eof_ = false;
    std::string buffered_;
};

}  // namespace tarvo::test
