// Kernel blocks through libnftables, in a private network namespace of this process: N
// distinct addresses blocked in one call (transactions of LinuxBlocker::kBatchElements),
// then single blocks into the full set (request to kernel, one at a time), the same N
// again one by one, and the resident memory the blocker's records take.
// Needs root. Usage: tarvo-blocker-bench [N]

#include <malloc.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "blocker/ip_blocker.h"

namespace {

using Clock = std::chrono::steady_clock;
using tarvo::IpAddr;
using tarvo::blocker::LinuxBlocker;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// 10.0.0.0/8 and up, one address per block.
IpAddr nth(std::uint32_t n) {
    return IpAddr::v4(0x0A000000U + n);
}

void report(const char* what, std::uint32_t n, double secs) {
    std::printf("%-44s n=%u seconds=%.3f ms_per_op=%.4f\n", what, n, secs, secs * 1e3 / n);
}

long rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

bool all_installed(const std::vector<LinuxBlocker::Result>& results) {
    for (const auto& r : results) {
        if (!r || !r->installed) {
            std::fprintf(stderr, "block failed: %s\n", r ? "already blocked" : r.error().display().c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint32_t n =
        argc > 1 ? static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 10'000;
    if (n == 0) return 2;
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "needs root for a private network namespace\n");
        return 1;
    }

    const long rss_before = rss_kib();
    const auto blocker = LinuxBlocker::create();
    {
        std::vector<LinuxBlocker::Request> requests;
        requests.reserve(n);
        for (std::uint32_t i = 0; i < n; ++i) {
            requests.push_back({nth(i), LinuxBlocker::Duration{3600, 0},
                                tarvo::blocker::AutoOrigin{"SYN_SCAN"}});
        }
        const auto start = Clock::now();
        if (!all_installed(blocker->block_many(std::move(requests)))) return 1;
        report("block_many, all at once", n, seconds_since(start));
    }
    const long rss_blocks = rss_kib();
    ::malloc_trim(0);
    std::printf("rss_kib before=%ld with_blocks=%ld grown=%ld after_trim=%ld\n", rss_before,
                rss_blocks, rss_blocks - rss_before, rss_kib());
    {
        // One request at a time into the full set: what a single detection waits for.
        constexpr std::uint32_t kSingles = 1000;
        std::vector<double> ms;
        for (std::uint32_t i = 0; i < kSingles; ++i) {
            const auto start = Clock::now();
            const auto r = blocker->block_with_ttl(nth(n + i), 3600);
            ms.push_back(seconds_since(start) * 1e3);
            if (!r || !r->installed) return 1;
        }
        std::sort(ms.begin(), ms.end());
        std::printf("single block into the full set: p50=%.3f ms p99=%.3f ms max=%.3f ms\n",
                    ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back());
    }
    {
        // The same elements again: every call is answered without the kernel.
        const auto start = Clock::now();
        for (std::uint32_t i = 0; i < n; ++i) (void)blocker->block_permanent(nth(i));
        report("block_permanent, already blocked", n, seconds_since(start));
    }
    blocker->cleanup();
    {
        const auto again = LinuxBlocker::create();
        const auto start = Clock::now();
        for (std::uint32_t i = 0; i < n; ++i) {
            const auto r = again->block_permanent(nth(i));
            if (!r || !r->installed) return 1;
        }
        report("block_permanent, one transaction each", n, seconds_since(start));
        again->cleanup();
    }
    return 0;
}
