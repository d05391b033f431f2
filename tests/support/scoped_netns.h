#pragma once

#include <fcntl.h>
#include <sched.h>

#include <string>

#include "util/unique_fd.h"

namespace tarvo::test {

// Moves the calling thread into the network namespace at `path` (e.g. /proc/<pid>/ns/net)
// for one scope. Sockets opened and threads started meanwhile stay in that namespace after
// the scope ends; the thread itself returns to where it was.
class ScopedNetns {
public:
    explicit ScopedNetns(const std::string& path)
        : home_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
        const UniqueFd target(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        entered_ = home_ && target && ::setns(target.get(), CLONE_NEWNET) == 0;
    }
    ~ScopedNetns() {
        if (entered_) (void)::setns(home_.get(), CLONE_NEWNET);
    }
    ScopedNetns(const ScopedNetns&) = delete;
    ScopedNetns& operator=(const ScopedNetns&) = delete;

    bool entered() const { return entered_; }

private:
    UniqueFd home_;
    bool entered_ = false;
};

}  // namespace tarvo::test
