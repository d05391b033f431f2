#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "blocker/ip_blocker.h"
#include "util/expected.h"
#include "util/ip.h"

namespace tarvo::fleet {

// One host's block or unblock as the fleet shares it: a message of the decisions stream.
struct Decision {
    enum class Action : std::uint8_t { Block, Unblock };
    Action action = Action::Block;
    IpAddr ip;
    // Absolute, so that a host applying it late keeps only the time left; absent: until unblock.
    std::optional<std::chrono::system_clock::time_point> expires_at;
    std::string reason;  // the block's reason or detection category
    std::string origin;  // how the deciding host came to it: "Auto", "Manual", "Process", "Fleet"
    std::string host;    // the deciding host
    std::string id;      // unique in the fleet; applying the same id twice changes nothing
    std::chrono::system_clock::time_point at;  // when it was decided

    bool operator==(const Decision&) const = default;
};

// The decision a change of this host's blocker makes, with a fresh id.
Decision decision_of(const blocker::BlockChange& change, std::string_view host);

// A compact JSON object; decode reads it back and refuses what is not one of ours.
std::string encode(const Decision& decision);
Expected<Decision, std::string> decode(std::string_view text);

// A host name usable as one token of a subject: letters, digits, '-' and '_' kept, anything
// else (the dots of a domain name first) becomes '_'. Never empty.
std::string subject_token(std::string_view host);

}  // namespace tarvo::fleet
