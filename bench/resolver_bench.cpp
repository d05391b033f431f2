#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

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

// 1,000 connected UDP sockets of this process on loopback, each having sent one datagram, so
// that both the kernel's table and /proc list them.
struct LoopbackSockets {
    int sink = -1;
    std::uint16_t sink_port = 0;
    std::vector<std::pair<int, std::uint16_t>> clients;  // fd, local port
    LoopbackSockets() {
        sink = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(sink, reinterpret_cast<sockaddr*>(&a), len);
        ::getsockname(sink, reinterpret_cast<sockaddr*>(&a), &len);
        sink_port = ntohs(a.sin_port);
        for (int i = 0; i < 1000; ++i) {
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            (void)!::send(fd, "x", 1, 0);
            sockaddr_in local{};
            socklen_t l = sizeof local;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &l);
            clients.emplace_back(fd, ntohs(local.sin_port));
        }
    }
    ~LoopbackSockets() {
        for (const auto& [fd, port] : clients) ::close(fd);
        ::close(sink);
    }
    LoopbackSockets(const LoopbackSockets&) = delete;
    LoopbackSockets& operator=(const LoopbackSockets&) = delete;
};

// Not inlined, so that callgrind counts one lookup's instructions as this function's.
[[gnu::noinline]] const tarvo::resolver::ProcessEntry* attribute_packet(ProcessResolver::Reader& reader,
                                                                         const IpAddr& lo, std::uint16_t port,
                                                                         std::uint16_t sink_port,
                                                                         std::chrono::steady_clock::time_point now) {
    return reader.lookup_either(17, lo, port, lo, sink_port, now);
}

// The packet loop's lookup of a packet from one of those sockets: range(0) 1 through the
// kernel's table (its copy fed by the ring), 0 through the /proc snapshot alone, 2 through
// the kernel's map itself (a system call per try). Needs root; skipped otherwise.
void BM_AttributedPacket(benchmark::State& state) {
    if (::geteuid() != 0) {
        state.SkipWithError("loading the socket programs needs root");
        return;
    }
    tarvo::resolver::KernelSockets::Options options;
    options.interface = "lo";
    auto opened = tarvo::resolver::KernelSockets::open(options);
    if (!opened) {
        state.SkipWithError(opened.error().message().c_str());
        return;
    }
    std::shared_ptr<tarvo::resolver::KernelSockets> kernel = std::move(*opened);
    const LoopbackSockets sockets;  // after the programs: they record each at its datagram
    ProcessResolver resolver([](std::function<void()> job) { job(); }, "/proc");
    const int mode = static_cast<int>(state.range(0));
    if (mode == 1) resolver.use_kernel(kernel);
    ProcessResolver::Reader reader(resolver);
    const IpAddr lo = IpAddr::v4(0x7F000001U);
    const auto now = std::chrono::steady_clock::now();
    // The first lookup refreshes /proc (inline here); the kernel copy takes the ring.
    (void)reader.lookup_either(17, lo, sockets.clients[0].second, lo, sockets.sink_port, now);
    std::size_t i = 0;
    std::uint64_t found = 0;
    for (auto _ : state) {
        const std::uint16_t port = sockets.clients[i % sockets.clients.size()].second;
        bool hit = false;
        if (mode == 2) {
            hit = kernel->read_map(17, lo, port, lo, sockets.sink_port).has_value();
        } else {
            const auto* e = attribute_packet(reader, lo, port, sockets.sink_port, now);
            benchmark::DoNotOptimize(e);
            hit = e != nullptr;
        }
        found += hit ? 1 : 0;
        ++i;
    }
    if (found != i) state.SkipWithError(fmt::format("{} of {} attributed", found, i).c_str());
}

}  // namespace

BENCHMARK(BM_AttributedPacket)->Arg(1)->Arg(0)->Arg(2);
BENCHMARK(BM_ResolverRefresh)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResolverLookup)->Arg(1)->Arg(0)->Arg(2);
BENCHMARK(BM_ResolverReaderLookup)->Arg(1)->Arg(0)->Arg(2);
