#pragma once

#include <time.h>

namespace tarvo::bench {

// CPU time of the whole process, every thread: on a shared machine it leaves out the time
// other work held the cores, which wall time cannot.
inline double cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace tarvo::bench
