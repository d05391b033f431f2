/*
 * Tracks the process's open-descriptor budget. raise_fd_limit lifts the soft RLIMIT_NOFILE to the
 * hard limit. open_fd_count counts entries in /proc/self/fd. fd_room compares that count plus a
 * reserve with the soft limit.
 */
#include "util/fd_budget.h"

#include <dirent.h>
#include <sys/resource.h>

namespace tarvo {

std::uint64_t raise_fd_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur;
}

std::optional<std::size_t> open_fd_count() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return std::nullopt;
    std::size_t count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    // The descriptor opendir holds is listed too, so it is subtracted.
    return count - 1;  // the directory's own descriptor
}

bool fd_room(std::size_t reserve) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return true;
    if (limit.rlim_cur == RLIM_INFINITY) return true;
    const auto open = open_fd_count();
    // A failed count means no room; e.g. 900 open plus 64 reserved fits a soft limit of 1024.
    return open && *open + reserve <= limit.rlim_cur;
}

}  // namespace tarvo
