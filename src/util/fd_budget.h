#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace tarvo {

// Descriptors kept free for what must never fail for want of one (nft children, the block
// store, the logs): a connection accepted with fewer left is closed at once.
inline constexpr std::size_t kFdReserve = 64;

// Raises the soft limit on open descriptors to the hard one; the soft limit in force after.
std::uint64_t raise_fd_limit();

// The descriptors the process holds; none when they cannot be counted (none left to count
// them with).
std::optional<std::size_t> open_fd_count();

// Whether the process keeps `reserve` descriptors free under its soft limit with those it
// holds now: a connection just accepted may be kept when this holds.
bool fd_room(std::size_t reserve = kFdReserve);

}  // namespace tarvo
