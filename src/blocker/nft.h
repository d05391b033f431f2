#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "blocker/types.h"
#include "util/expected.h"

struct nft_ctx;

namespace tarvo::blocker {

// Runs nftables scripts in-process through libnftables: each script is one transaction,
// applied whole or not at all. One context, kept open so that a script pays for the
// ruleset it touches and no process start; any thread, one script at a time. Errors
// (`Nftables`): "libnftables: <nft's error lines>". A failure whose words say the object
// already exists is a success.
class NftSession {
public:
    NftSession();
    ~NftSession();
    NftSession(const NftSession&) = delete;
    NftSession& operator=(const NftSession&) = delete;

    Expected<Ok, BlockError> run(std::string_view script);

private:
    std::mutex mutex_;
    nft_ctx* ctx_ = nullptr;  // guarded by mutex_; null when libnftables could not start
};

// The runner behind every blocker operation; tests substitute one that records scripts.
using NftRunner = std::function<Expected<Ok, BlockError>(std::string_view script)>;

// A runner over a session of its own, opened in the caller's network namespace.
NftRunner libnftables_runner();

// nft's own words inside a runner error, or nullopt when nft never reported any (the
// library could not start): only nft's words can say that an object is absent.
std::optional<std::string_view> nft_message_of(const BlockError& error);

}  // namespace tarvo::blocker
