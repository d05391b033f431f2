#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "blocker/types.h"
#include "util/expected.h"

namespace tarvo::blocker {

// Runs `script` through one `nft -f -` process found on PATH, and waits for it. Any thread;
// it occupies the caller for the whole run. Errors (`Nftables`): "nft spawn failed: …",
// "nft stdin write: …", "nft wait: …", "nft exit=<status> stderr=<nft's stderr>". A failure
// whose stderr says the object already exists is a success. The child is always reaped.
Expected<Ok, BlockError> run_nft_script(std::string_view script);

// The runner behind every blocker operation; tests substitute one that records scripts.
using NftRunner = std::function<Expected<Ok, BlockError>(std::string_view script)>;

// nft's own standard error inside a runner error, or nullopt when nft never reported one
// (it could not be started, written to or waited for): only nft's words can say that an
// object is absent.
std::optional<std::string_view> nft_stderr_of(const BlockError& error);

}  // namespace tarvo::blocker
