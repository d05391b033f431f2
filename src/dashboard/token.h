#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "util/expected.h"

namespace tarvo::dashboard {

inline constexpr std::size_t kTokenBytes = 32;

// Fills the whole buffer from an entropy source, or gives the operating system's error text.
using EntropySource = std::function<Expected<Ok, std::string>(std::span<std::uint8_t>)>;

// The kernel's random source (getrandom), retrying interruptions and short reads.
Expected<Ok, std::string> system_entropy(std::span<std::uint8_t> out);

// The per-run session token: kTokenBytes from `source` as lowercase hexadecimal.
Expected<std::string, std::string> make_session_token(const EntropySource& source = system_entropy);

// The token of an Authorization header value: what follows "Bearer " (case-sensitive, one
// space) when the whole value is visible ASCII or tabs; otherwise empty.
std::string_view presented_token(std::string_view authorization);

// Equal lengths are compared over every byte, so the time taken does not reveal how long a
// prefix matched. An empty `session` never matches.
bool token_matches(std::string_view presented, std::string_view session) noexcept;

}  // namespace tarvo::dashboard
