// Kernel blocks through the real nft, in a private network namespace of this process:
// N distinct addresses blocked one by one (one nft run each), beside two baselines: N nft
// runs that leave the set alone, and the same N elements added by one batched script.
// Needs root. Usage: tarvo-blocker-bench [N]

#include <fmt/format.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "blocker/ip_blocker.h"
#include "blocker/nft.h"

namespace {

using Clock = std::chrono::steady_clock;
using tarvo::IpAddr;
using tarvo::blocker::LinuxBlocker;
using tarvo::blocker::run_nft_script;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// 10.0.0.0/8 and up, one address per block.
IpAddr nth(std::uint32_t n) {
    return IpAddr::v4(0x0A000000U + n);
}

void report(const char* what, std::uint32_t n, double secs) {
    std::printf("%-34s n=%u seconds=%.3f ms_per_op=%.3f\n", what, n, secs, secs * 1e3 / n);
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

    const auto blocker = LinuxBlocker::create();
    {
        const auto start = Clock::now();
        for (std::uint32_t i = 0; i < n; ++i) {
            if (!run_nft_script("list set inet tarvo blocked_ips6\n")) return 1;
        }
        report("baseline: nft runs, set untouched", n, seconds_since(start));
    }
    {
        const auto start = Clock::now();
        Clock::time_point tenth_start = start;
        double first_tenth = 0;
        for (std::uint32_t i = 0; i < n; ++i) {
            if (i == n - n / 10) tenth_start = Clock::now();
            const auto r = blocker->block_permanent(nth(i));
            if (!r) {
                std::fprintf(stderr, "block %u: %s\n", i, r.error().display().c_str());
                return 1;
            }
            if (i + 1 == n / 10) first_tenth = seconds_since(start);
        }
        report("block_permanent, one nft each", n, seconds_since(start));
        if (n >= 10) {
            report("  first tenth", n / 10, first_tenth);
            report("  last tenth", n / 10, seconds_since(tenth_start));
        }
    }
    {
        // The same elements again: every call is answered without nft.
        const auto start = Clock::now();
        for (std::uint32_t i = 0; i < n; ++i) (void)blocker->block_permanent(nth(i));
        report("block_permanent, already blocked", n, seconds_since(start));
    }
    blocker->cleanup();
    {
        const auto again = LinuxBlocker::create();
        std::string script = "add element inet tarvo blocked_ips { ";
        for (std::uint32_t i = 0; i < n; ++i)
            script += fmt::format("{}{}", i == 0 ? "" : ", ", nth(i));
        script += " }\n";
        const auto start = Clock::now();
        if (!run_nft_script(script)) return 1;
        report("baseline: one batched nft run", n, seconds_since(start));
        again->cleanup();
    }
    return 0;
}
