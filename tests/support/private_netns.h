#pragma once

#include <fcntl.h>
#include <sched.h>

#include "util/unique_fd.h"

namespace tarvo::test {

// Moves the calling thread into a fresh network namespace of the test's own for one scope:
// commands and daemons it starts meanwhile (children of this thread) see an empty ruleset
// and none of the host's interfaces, and the namespace goes away with them.
class PrivateNetns {
public:
    PrivateNetns() : home_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
        entered_ = home_ && ::unshare(CLONE_NEWNET) == 0;
    }
    ~PrivateNetns() {
        if (entered_) (void)::setns(home_.get(), CLONE_NEWNET);
    }
    PrivateNetns(const PrivateNetns&) = delete;
    PrivateNetns& operator=(const PrivateNetns&) = delete;

    bool entered() const { return entered_; }

private:
    UniqueFd home_;
    bool entered_ = false;
};

}  // namespace tarvo::test
