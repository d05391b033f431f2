#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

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

// Where the running daemon keeps the session token for `tarvo-cli dashboard-token`: only
// root reads it, unlike the journal that standard output may go to.
inline constexpr std::string_view kTokenFile = "/run/tarvo/dashboard.token";

// The token file of this run: written whole (its directory 0700, the file 0600, neither
// through a symbolic link), removed when the object goes.
class TokenFile {
public:
    static Expected<TokenFile, std::string> write(std::filesystem::path path, std::string_view token);
    TokenFile(TokenFile&& o) noexcept : path_(std::exchange(o.path_, {})) {}
    TokenFile& operator=(TokenFile&&) = delete;
    TokenFile(const TokenFile&) = delete;
    TokenFile& operator=(const TokenFile&) = delete;
    ~TokenFile();

    const std::filesystem::path& path() const { return path_; }

private:
    explicit TokenFile(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

// The token a token file holds, or why it cannot be had.
Expected<std::string, std::string> read_token_file(const std::filesystem::path& path);

}  // namespace tarvo::dashboard
