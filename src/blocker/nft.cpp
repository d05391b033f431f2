#include "blocker/nft.h"

#include <fmt/format.h>
#include <nftables/libnftables.h>

#include <string>

#include "logger/logger.h"

namespace tarvo::blocker {
namespace {

constexpr std::string_view kTarget = "tarvo::blocker::linux";
constexpr std::string_view kPrefix = "libnftables: ";
// A failed batch of a thousand elements can report each of them; the first few say why.
constexpr std::size_t kMaxMessage = 1024;

std::string_view trim(std::string_view s) {
    constexpr std::string_view kSpace = " \t\r\n\v\f";
    const auto first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// nft reports each error as a line "Error: …", then the offending command and a line of
// carets under it: the "Error:" lines are what a log needs, on one line.
std::string summarise(std::string_view text) {
    std::string out;
    std::string_view rest = text;
    while (!rest.empty() && out.size() < kMaxMessage) {
        const auto end = rest.find('\n');
        const std::string_view line = trim(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (!line.starts_with("Error:")) continue;
        if (!out.empty()) out += "; ";
        out += line;
    }
    if (out.empty()) out = trim(text);
    if (out.size() > kMaxMessage) out.resize(kMaxMessage);
    return out;
}

}  // namespace

NftSession::NftSession() : ctx_(nft_ctx_new(NFT_CTX_DEFAULT)) {
    if (ctx_ == nullptr) return;
    // Both are read after each run instead of going to the daemon's terminal.
    nft_ctx_buffer_output(ctx_);
    nft_ctx_buffer_error(ctx_);
}

NftSession::~NftSession() {
    if (ctx_ != nullptr) nft_ctx_free(ctx_);
}

Expected<Ok, BlockError> NftSession::run(std::string_view script) {
    std::lock_guard lock(mutex_);
    if (ctx_ == nullptr) {
        return Unexpected(BlockError::nftables("libnftables could not create a context"));
    }
    const std::string text(script);  // the library wants a terminated string
    if (nft_run_cmd_from_buffer(ctx_, text.c_str()) == 0) return Ok{};
    const char* error = nft_ctx_get_error_buffer(ctx_);
    const std::string_view words = error != nullptr ? error : "";
    if (words.find("File exists") != std::string_view::npos ||
        words.find("already exists") != std::string_view::npos) {
        logger::debug(kTarget, "nft: element already present (idempotent)");
        return Ok{};
    }
    return Unexpected(BlockError::nftables(fmt::format("{}{}", kPrefix, summarise(words))));
}

NftRunner libnftables_runner() {
    auto session = std::make_shared<NftSession>();
    return [session](std::string_view script) { return session->run(script); };
}

std::optional<std::string_view> nft_message_of(const BlockError& error) {
    const std::string_view text = error.text;
    if (error.kind != BlockError::Kind::Nftables || !text.starts_with(kPrefix)) return std::nullopt;
    return text.substr(kPrefix.size());
}

}  // namespace tarvo::blocker
