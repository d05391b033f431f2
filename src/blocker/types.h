#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "util/ip.h"

namespace tarvo::blocker {

// Why an enforcement operation failed. The display text is what callers log and what
// control replies quote.
struct BlockError {
    enum class Kind : std::uint8_t { Nftables, PermissionDenied, CommandFailed, Process };
    Kind kind = Kind::Nftables;
    std::string text;

    static BlockError nftables(std::string t) { return {Kind::Nftables, std::move(t)}; }
    static BlockError process(std::string t) { return {Kind::Process, std::move(t)}; }
    std::string display() const;
};

// The address an IPv4-mapped IPv6 address (::ffff:a.b.c.d) carries, which is how the
// kernel sees that traffic; any other address unchanged. Blocks are recorded, kept and
// lifted under this form.
IpAddr canonical_address(const IpAddr& ip) noexcept;

// Why no block may ever hold `ip` (in its canonical form): "a loopback address", "the
// unspecified address", "the broadcast address" or "a multicast address". Dropping such
// traffic cuts the host off from itself or from its link; no remote peer has one. None for
// any other address.
std::optional<std::string_view> never_blocked_kind(const IpAddr& ip) noexcept;

// Who asked for a kernel block: an operator (or the rules file's fixed blocks), the
// process blocker on behalf of a blocked program, or the active response to a detection.
struct ManualOrigin {
    bool operator==(const ManualOrigin&) const = default;
};
struct ProcessOrigin {
    std::uint32_t pid = 0;
    std::string name;
    std::optional<std::string> exe;
    bool operator==(const ProcessOrigin&) const = default;
};
struct AutoOrigin {
    std::string category;  // the detection's category: "SYN_SCAN", ...
    bool operator==(const AutoOrigin&) const = default;
};
// A block another host of the fleet decided and shared.
struct FleetOrigin {
    std::string host;    // the deciding host's fleet name
    std::string reason;  // its reason or detection category
    bool operator==(const FleetOrigin&) const = default;
};
using BlockOrigin = std::variant<ManualOrigin, ProcessOrigin, AutoOrigin, FleetOrigin>;

// The debug rendering the control listing shows: `Manual`, `Auto`, `Fleet`, or
// `ProcessBlock { pid: 7, name: "curl", exe: Some("/usr/bin/curl") }`.
std::string describe(const BlockOrigin& origin);

// The answer to a block request: the block identifier, and whether this call put the
// address into the kernel (false when it was already blocked, by anyone).
struct BlockOutcome {
    std::string id;
    bool installed = false;
};

// A request of the process blocker for a kernel block of a remote address, queued by the
// packet loop and carried out off the packet path.
struct KernelBlockRequest {
    std::string name;
    std::optional<std::string> exe;
    std::uint32_t pid = 0;
    IpAddr ip;
};

}  // namespace tarvo::blocker
