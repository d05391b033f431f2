#include "dashboard/token.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace tarvo::dashboard {

Expected<Ok, std::string> system_entropy(std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Unexpected(std::error_code(errno, std::generic_category()).message());
        }
        filled += static_cast<std::size_t>(n);
    }
    return Ok{};
}

Expected<std::string, std::string> make_session_token(const EntropySource& source) {
    std::uint8_t bytes[kTokenBytes] = {};
    if (auto filled = source(bytes); !filled) return Unexpected(std::move(filled).error());
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string token;
    token.reserve(2 * kTokenBytes);
    for (const std::uint8_t b : bytes) {
        token.push_back(kDigits[b >> 4U]);
        token.push_back(kDigits[b & 0x0FU]);
    }
    return token;
}

std::string_view presented_token(std::string_view authorization) {
    constexpr std::string_view kScheme = "Bearer ";
    for (const char c : authorization) {
        const auto u = static_cast<unsigned char>(c);
        if (c != '\t' && (u < 0x20 || u > 0x7E)) return {};
    }
    if (!authorization.starts_with(kScheme)) return {};
    return authorization.substr(kScheme.size());
}

bool token_matches(std::string_view presented, std::string_view session) noexcept {
    if (session.empty() || presented.size() != session.size()) return false;
    // Volatile, so that the compiler cannot stop the loop at the first difference.
    volatile unsigned char diff = 0;
    for (std::size_t i = 0; i < session.size(); ++i) {
        diff = static_cast<unsigned char>(diff | (presented[i] ^ session[i]));
    }
    return diff == 0;
}

}  // namespace tarvo::dashboard
