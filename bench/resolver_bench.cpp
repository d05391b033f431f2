#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

#include "resolver/cache.h"

namespace {

using tarvo::IpAddr;
using tarvo::resolver::ProcessResolver;

// A synthetic /proc: `sockets` sockets spread over the four tables, held `per_process`
// each by consecutive processes that also hold a few descriptors of other kinds.
class SyntheticProc {
public:
    SyntheticProc(std::uint32_t sockets, std::uint32_t per_process) {
        std::string templ = "/tmp/tarvo-bench-proc-XXXXXX";
        if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        root_ = templ;
        std::filesystem::create_directories(root_ / "net");
        const char* names[] = {"tcp", "tcp6", "udp", "udp6"};
        std::string tables[4];
        for (auto& t : tables) t = "  sl  local_address rem_address   st ... inode\n";
        for (std::uint32_t i = 0; i < sockets; ++i) {
            const std::uint32_t which = i % 4;
            const IpAddr a = address(i);
            std::string local;
            for (std::size_t w = 0; w < a.byte_size() / 4; ++w) {
                std::uint32_t word = 0;  // the kernel prints host-order words
                std::memcpy(&word, a.bytes().data() + w * 4, 4);
                local += fmt::format("{:08X}", word);
            }
            tables[which] += fmt::format(
                "{:4}: {}:{:04X} 00000000:0000 0A 00000000:00000000 00:00000000 00000000  0  0 "
                "{} 1 0000000000000000 100 0 0 10 0\n",
                i, local, port(i), inode(i));
        }
        for (int t = 0; t < 4; ++t) std::ofstream(root_ / "net" / names[t]) << tables[t];
        const std::uint32_t processes = (sockets + per_process - 1) / per_process;
        for (std::uint32_t p = 0; p < processes; ++p) {
            const auto dir = root_ / std::to_string(1000 + p);
            std::filesystem::create_directories(dir / "fd");
            std::ofstream(dir / "stat")
                << fmt::format("{} (worker-{}) S 1 0 0 0 -1\n", 1000 + p, p);
            int fd = 0;
            const auto link = [&](const std::string& target) {
                std::filesystem::create_symlink(target, dir / "fd" / std::to_string(fd++));
            };
            link("/dev/null");
            link(fmt::format("pipe:[{}]", 900000 + p));
            link("anon_inode:[eventfd]");
            for (std::uint32_t s = p * per_process; s < (p + 1) * per_process && s < sockets; ++s) {
                link(fmt::format("socket:[{}]", inode(s)));
            }
        }
    }
    ~SyntheticProc() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    SyntheticProc(const SyntheticProc&) = delete;
    SyntheticProc& operator=(const SyntheticProc&) = delete;

    const std::filesystem::path& root() const { return root_; }
    // Socket i: 10.0.0.0 + i in the IPv4 tables, 2001:db8::i in the IPv6 ones.
    static IpAddr address(std::uint32_t i) {
        if (i % 2 == 0) return IpAddr::v4(0x0A000000U + i);
        std::uint8_t b[16] = {0x20, 0x01, 0x0D, 0xB8};
        b[12] = static_cast<std::uint8_t>(i >> 24U);
        b[13] = static_cast<std::uint8_t>(i >> 16U);
        b[14] = static_cast<std::uint8_t>(i >> 8U);
        b[15] = static_cast<std::uint8_t>(i);
        return IpAddr::v6_bytes(b);
    }
    static std::uint16_t port(std::uint32_t i) {
        return static_cast<std::uint16_t>(20000 + i % 40000);
    }
    static std::uint8_t klass(std::uint32_t i) { return i % 4 < 2 ? 6 : 17; }
    static std::uint64_t inode(std::uint32_t i) { return 100000 + i; }

private:
    std::filesystem::path root_;
};

// One whole refresh (socket tables, process walk, swap) over 10,000 sockets held by
// 1,000 processes; run inline so the iteration times it.
void BM_ResolverRefresh(benchmark::State& state) {
    static const SyntheticProc proc(10'000, 10);
    std::uint64_t now = 1'000'000'000'000;
    ProcessResolver resolver([](std::function<void()> job) { job(); }, proc.root(),
                             [&now] { return now; });
    for (auto _ : state) {
        now += ProcessResolver::kRefreshIntervalNs;
        benchmark::DoNotOptimize(
            resolver.lookup(6, SyntheticProc::address(0), SyntheticProc::port(0)));
    }
    if (!resolver.lookup(6, SyntheticProc::address(0), SyntheticProc::port(0))) {
        state.SkipWithError("socket 0 not attributed");
    }
}

// Lookups against a 1,000-socket table with no refresh due, through `lookup(resolver)`'s
// answer: range(0) 1 hits the exact key; 0 misses on a port in use (exact key, wildcard,
// mapped form and IPv6 wildcard all tried); 2 misses on a port no socket uses.
template <typename MakeLookup>
void run_lookups(benchmark::State& state, MakeLookup make_lookup) {
    static const SyntheticProc proc(1'000, 5);
    const bool hit = state.range(0) == 1;
    const bool other_port = state.range(0) == 2;
    const std::uint64_t now = 1'000'000'000'000;
    ProcessResolver resolver([](std::function<void()> job) { job(); }, proc.root(),
                             [now] { return now; });
    auto lookup = make_lookup(resolver);
    (void)lookup(6, SyntheticProc::address(0), 0);  // the one refresh
    std::uint32_t i = 0;
    std::uint64_t found = 0;
    for (auto _ : state) {
        const std::uint32_t s = i % 1000;
        const IpAddr a = hit ? SyntheticProc::address(s) : IpAddr::v4(0xC0000200U + s);
        const auto port =
            other_port ? static_cast<std::uint16_t>(5000 + s) : SyntheticProc::port(s);
        const auto e = lookup(SyntheticProc::klass(s), a, port);
        found += e != nullptr ? 1 : 0;
        benchmark::DoNotOptimize(e);
        ++i;
    }
    if (found != (hit ? i : 0)) state.SkipWithError("unexpected attribution count");
}

void BM_ResolverLookup(benchmark::State& state) {
    run_lookups(state, [](const ProcessResolver& r) {
        return [&r](std::uint8_t c, const IpAddr& a, std::uint16_t p) { return r.lookup(c, a, p); };
    });
}

// The same through a Reader, as the packet loop holds one: no lock, no reference count.
void BM_ResolverReaderLookup(benchmark::State& state) {
    run_lookups(state, [](const ProcessResolver& r) {
        return [reader = ProcessResolver::Reader(r)](std::uint8_t c, const IpAddr& a,
                                                     std::uint16_t p) mutable {
            return reader.lookup(c, a, p);
        };
    });
}

}  // namespace

BENCHMARK(BM_ResolverRefresh)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResolverLookup)->Arg(1)->Arg(0)->Arg(2);
BENCHMARK(BM_ResolverReaderLookup)->Arg(1)->Arg(0)->Arg(2);
