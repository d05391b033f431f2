#pragma once

#include <chrono>
#include <thread>

namespace tarvo::test {

// Asks `done` every few milliseconds until it says yes or `timeout` has passed; returns
// its last answer. Tests wait for a state this way rather than sleeping a fixed time.
template <class Predicate>
bool poll_until(Predicate done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

}  // namespace tarvo::test
