#pragma once

#include <cstdint>
#include <string>

namespace tarvo::resolver {

// The process owning a socket: its command name ("pid:N" when /proc could not say), its
// PID, and the resolver's tagger's word on the name.
struct ProcessEntry {
    std::string name;
    std::uint32_t pid = 0;
    std::uint8_t tag = 0;  // 0 without a tagger
};

}  // namespace tarvo::resolver
