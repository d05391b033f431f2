#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/unique_fd.h"

namespace tarvo::test {

// Holds `count` TCP connections to 127.0.0.1:`port` from the loopback address `source` (a
// client other than the tests' own 127.0.0.1), each having sent `payload`. They stay open
// until the flood is destroyed, whatever the server answers.
class TcpFlood {
public:
    TcpFlood(const char* source, std::uint16_t port, std::size_t count, const std::string& payload);

    // How many connections were established and took the payload.
    std::size_t established() const { return sockets_.size(); }

private:
    std::vector<UniqueFd> sockets_;
};

}  // namespace tarvo::test
