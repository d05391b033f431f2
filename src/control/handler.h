#pragma once

#include "control/command.h"
#include "control/context.h"
#include "util/net.h"

namespace tarvo::control {

// Carries out one command on the calling thread and describes the outcome; never throws.
// Commands that run nft, read /proc or hash files block the thread meanwhile.
Response execute(const Command& command, const ControlContext& context);

// True for the commands execute may block on (nft, /proc, hashing, the rules file).
bool runs_blocking(const Command& command);

// The front ends' entry: runs the command on the context's blocking executor when it may
// block, otherwise at once, and resumes the caller on its own executor.
net::awaitable<Response> handle(Command command, ControlContextPtr context);

}  // namespace tarvo::control
