#pragma once

namespace tarvo {

// Process entry: builds the runtime, runs the main task, returns the exit status.
int run_daemon();

}  // namespace tarvo
