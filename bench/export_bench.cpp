// Export costs, two figures:
//   export-bench loop <packets> <none|idle|client>
//     the packet loop over decision packets (one Block rule matching everything): without an
//     export queue, with one no client wants events from, and with a connected client's
//     demand (events built and queued; a thread drains them). Run each under callgrind and
//     subtract for instructions per packet.
//   export-bench rate <events-per-second> <seconds>
//     the real dispatcher and listener on 127.0.0.1 with two TCP clients reading; events
//     are offered at the given rate and every line each client receives is counted.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "export/dispatcher.h"
#include "packet_loop.h"
#include "policy/rules_file.h"
#include "stages.h"

namespace {

using namespace tarvo;
using namespace std::chrono_literals;

// A single rule with empty conditions blocks everything, so every processed packet is a decision
// packet. The mode decides whether the loop gets the export queue and whether anything asks for
// its events. It always returns 0.
int loop_bench(std::uint64_t packets, std::string_view mode) {
    auto counters = std::make_shared<GlobalCounters>();
    auto policy = std::make_shared<policy::PolicyEngine>();
    policy->replace_rules(
        policy::parse_rules("- {id: all, name: all, action: Block, conditions: {}}\n"));
    auto queue = std::make_shared<exports::ExportQueue>(exports::kQueueCapacity);
    LoopOutputs out{counters, nullptr, nullptr, policy, nullptr, nullptr};
    // Any mode other than "none", including a misspelled one, attaches the queue. Only "client"
    // also marks events as wanted and starts a drain thread.
    if (mode != "none") out.exports = queue;
    std::atomic<bool> done{false};
    std::thread drain;
    if (mode == "client") {
        queue->set_wanted(true);
        drain = std::thread([&] {
            exports::ExportEvent e;
            // The drain thread spins on try_pop and yields when the queue is empty. It stops once
            // done is set, so events still queued at that moment are never popped.
            while (!done.load(std::memory_order_relaxed)) {
                if (!queue->try_pop(e)) std::this_thread::yield();
            }
        });
    }
    PacketLoop loop(std::move(out), detector::DetectionGate({*IpAddr::parse("10.0.0.1")}, {}),
                    LoopSettings{}, std::chrono::steady_clock::now());
    capture::PacketInfo p;
    p.src_ip = *IpAddr::parse("10.0.0.1");
    p.dst_ip = *IpAddr::parse("10.0.0.2");
    p.protocol = capture::Protocol::udp();
    p.length = 60;
    auto now = std::chrono::steady_clock::now();
    const auto t0 = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < packets; ++i) {
        // Source ports run over 1024..17407 (i & 0x3FFF is 0..16383) and destination ports over
        // 0..65535, so consecutive packets belong to different flows.
        p.src_port = static_cast<std::uint16_t>(1024 + (i & 0x3FFF));
        p.dst_port = static_cast<std::uint16_t>(i & 0xFFFF);
        // The loop's clock moves one microsecond per packet, whatever the wall time. The loop
        // therefore sees a steady rate of one packet per microsecond.
        now += 1us;
        loop.process(p, now);
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Set only after the timing ends, so stopping the drain thread is not measured.
    done = true;
    if (drain.joinable()) drain.join();
    std::printf("mode=%s packets=%llu blocks=%llu seconds=%.3f ns/packet=%.1f\n",
                std::string(mode).c_str(), static_cast<unsigned long long>(packets),
                static_cast<unsigned long long>(counters->block_count.load()), secs,
                secs * 1e9 / static_cast<double>(packets));
    return 0;
}

// Two threads run the io_context. The work guard keeps run() from returning while there is nothing
// to do, until it is reset at the end.
int rate_bench(std::uint64_t rate, std::uint64_t seconds) {
    net::io_context io;
    auto work = net::make_work_guard(io);
    std::thread threads[2];
    for (auto& t : threads) t = std::thread([&] { io.run(); });
    config::ExportConfig config;
    config.enabled = true;
    // Port 0 lets the system choose a port. The chosen one is read back from socket_endpoint for
    // the readers.
    config.socket_addr = "127.0.0.1:0";
    // co_spawn with use_future returns a future, and get() blocks until setup has finished on the
    // io threads.
    auto dispatcher = net::co_spawn(io, exports::ExportDispatcher::setup(config, io.get_executor()),
                                    net::use_future)
                          .get();
    const std::uint16_t port = dispatcher->socket_endpoint().value().port();

    std::atomic<std::uint64_t> lines[2] = {0, 0};
    std::atomic<bool> connected[2] = {false, false};
    std::thread readers[2];
    for (int i = 0; i < 2; ++i)
        readers[i] = std::thread([&, i] { bench::read_export_lines(port, lines[i], connected[i]); });
    while (dispatcher->socket_clients() < 2) std::this_thread::sleep_for(1ms);

    // A rate or a duration of 0 gives total 0. The loop then never runs, so the division by rate
    // in it is never reached.
    const std::uint64_t total = rate * seconds;
    std::uint64_t refused = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < total; ++i) {
        // Paced: event i is due at t0 + i / rate.
        const auto due = t0 + std::chrono::nanoseconds(i * 1'000'000'000ULL / rate);
        while (std::chrono::steady_clock::now() < due) std::this_thread::sleep_for(50us);
        auto e = exports::ExportEvent::make(exports::ExportKind::Block,
                                            exports::ExportSeverity::High, {}, "203.0.113.9",
                                            "10.0.0.5", 51514, 22, "TCP", "sshd", "proc=sshd(812)");
        e.at = std::chrono::steady_clock::now();
        // A refused event never reaches either client.
        if (!dispatcher->queue()->try_push(e)) ++refused;
    }
    const double offered_secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Waits at most 5 s for each client to receive every accepted event.
    while ((lines[0].load() < total - refused || lines[1].load() < total - refused) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    // The lost counts are measured against total, so they include the refused events.
    std::printf(
        "offered=%llu in %.3f s (%.0f/s) refused_by_queue=%llu client1=%llu client2=%llu "
        "lost1=%llu lost2=%llu\n",
        static_cast<unsigned long long>(total), offered_secs,
        static_cast<double>(total) / offered_secs, static_cast<unsigned long long>(refused),
        static_cast<unsigned long long>(lines[0].load()),
        static_cast<unsigned long long>(lines[1].load()),
        static_cast<unsigned long long>(total - lines[0].load()),
        static_cast<unsigned long long>(total - lines[1].load()));
    // The readers are joined only after the dispatcher stops. The io threads are joined after the
    // guard is released and the io_context is stopped.
    dispatcher->stop();
    for (auto& r : readers) r.join();
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    // Succeeds only if each client received every offered event, so a single refused push makes
    // the run fail.
    return lines[0].load() == total && lines[1].load() == total ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view cmd = argc > 1 ? argv[1] : "";
    if (cmd == "loop" && argc == 4) return loop_bench(std::strtoull(argv[2], nullptr, 10), argv[3]);
    if (cmd == "rate" && argc == 4) {
        return rate_bench(std::strtoull(argv[2], nullptr, 10), std::strtoull(argv[3], nullptr, 10));
    }
    std::fprintf(stderr,
                 "usage: export-bench loop <packets> <none|idle|client>\n"
                 "       export-bench rate <events-per-second> <seconds>\n");
    return 2;
}
