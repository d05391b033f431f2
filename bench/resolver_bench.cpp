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

#include "resolver/resolver.h"
#include "synthetic_proc.h"

namespace {

using tarvo::IpAddr;
using tarvo::resolver::ProcessResolver;
using tarvo::bench::SyntheticProc;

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
