/*
 * Creates, checks and stores the per-run dashboard session token. system_entropy fills a buffer
 * from getrandom, and make_session_token turns kTokenBytes of it into a 64-character lowercase hex
 * string. TokenFile::write stores that string with a newline, and the object unlinks the file when
 * it is destroyed. On a request, presented_token takes the Bearer value out of the Authorization
 * header, and token_matches compares it with the session token over every byte. read_token_file
 * reads a stored token back without its line ending.
 */
#include "dashboard/token.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "util/safe_file.h"

namespace tarvo::dashboard {

Expected<Ok, std::string> system_entropy(std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        // getrandom may return fewer bytes than asked, so the loop advances `filled` by each
        // return until the whole span is written.
        const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Any error other than EINTR ends the loop with the errno text, and the buffer may
            // then be only partly filled.
            return Unexpected(std::error_code(errno, std::generic_category()).message());
        }
        filled += static_cast<std::size_t>(n);
    }
    return Ok{};
}

Expected<std::string, std::string> make_session_token(const EntropySource& source) {
    std::uint8_t bytes[kTokenBytes] = {};
    // A failed source returns its own message before any hex is produced.
    if (auto filled = source(bytes); !filled) return Unexpected(std::move(filled).error());
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string token;
    token.reserve(2 * kTokenBytes);
    for (const std::uint8_t b : bytes) {
        // The high nibble comes first, so the byte 0xA5 becomes "a5" and the token is always twice
        // kTokenBytes long.
        token.push_back(kDigits[b >> 4U]);
        token.push_back(kDigits[b & 0x0FU]);
    }
    return token;
}

std::string_view presented_token(std::string_view authorization) {
    constexpr std::string_view kScheme = "Bearer ";
    for (const char c : authorization) {
        const auto u = static_cast<unsigned char>(c);
        // One control byte other than tab, DEL, or any byte above 0x7E rejects the whole header,
        // not just the token part.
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

Expected<TokenFile, std::string> TokenFile::write(std::filesystem::path path, std::string_view token) {
    // A failure to make the directory returns before any file is opened.
    if (auto dir = make_trusted_dir(path.parent_path(), 0700); !dir) return Unexpected(std::move(dir).error());
    auto fd = open_no_follow(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!fd) return Unexpected(std::move(fd).error());
    const std::string text = std::string(token) + "\n";
    std::string_view left = text;
    while (!left.empty()) {
        const ssize_t n = ::write(fd->get(), left.data(), left.size());
        if (n < 0 && errno == EINTR) continue;
        // A write that makes no progress counts as failure too, so the loop cannot spin. The
        // partly written file is unlinked, so no truncated token stays on disk.
        if (n <= 0) {
            const std::string why = std::error_code(errno, std::generic_category()).message();
            ::unlink(path.c_str());
            return Unexpected(fmt::format("cannot write {}: {}", path.string(), why));
        }
        left.remove_prefix(static_cast<std::size_t>(n));
    }
    // Only a successful write hands the path to an object, so only then does the destructor unlink
    // it. A moved-from TokenFile holds an empty path and unlinks nothing.
    return TokenFile(std::move(path));
}

TokenFile::~TokenFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
}

Expected<std::string, std::string> read_token_file(const std::filesystem::path& path) {
    auto fd = open_no_follow(path, O_RDONLY);
    if (!fd) return Unexpected(std::move(fd).error());
    std::string text;
    char chunk[256];
    for (;;) {
        const ssize_t n = ::read(fd->get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Unexpected(fmt::format("cannot read {}: {}", path.string(),
                                                 std::error_code(errno, std::generic_category()).message()));
        if (n == 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
        // Reading stops with an error once more than 4096 bytes have gathered, so an oversized
        // file is never held in full.
        if (text.size() > 4096) return Unexpected(fmt::format("{} is no token file", path.string()));
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.empty()) return Unexpected(fmt::format("{} is empty", path.string()));
    return text;
}

}  // namespace tarvo::dashboard
