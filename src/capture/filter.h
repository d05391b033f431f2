#pragma once

#include <optional>
#include <string>
#include <vector>

#include "util/expected.h"

namespace tarvo::capture {

// Ethernet's link type (DLT_EN10MB), without including libpcap here.
inline constexpr int kEthernetLinkType = 1;

// Checks a filter against a dead handle of `link_type`, the device's own: a filter may
// compile on one link type and not on another ("ether host" on raw IP). The error is the
// reason text: "Invalid BPF filter '{}': {}" or "Could not create validation handle: {}".
Expected<Ok, std::string> validate_filter(const std::string& filter,
                                          int link_type = kEthernetLinkType);

// IP traffic to or from none of the blocked addresses: "(ip or ip6)", with
// " and not (host A or host B ...)" when some are blocked; entries that are not IP
// addresses are left out with a warning. On Ethernet, IP behind one or two VLAN tags
// (802.1Q, 802.1ad, 0x9100) passes too, with the same exclusions.
std::string build_auto_filter(const std::vector<std::string>& preblock,
                              int link_type = kEthernetLinkType);

// The configured filter when it is valid, otherwise the auto-built one; logs the choice.
std::string choose_filter(const std::optional<std::string>& configured,
                          const std::vector<std::string>& preblock,
                          int link_type = kEthernetLinkType);

}  // namespace tarvo::capture
