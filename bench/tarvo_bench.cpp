// Replays a capture file through the daemon's own decode and per-packet processing,
// with no sleeps, and prints one line of figures.
//
//   tarvo-bench FILE.pcap [--rules RULES.yaml] [--through-queue] [--diag-log [--terminal PATH]]
//              [--no-attribution] [--process-blocks] [--export-client] [--sample-normal] [--full]
//              [--primed]
//   tarvo-bench --spoofed N
//
// FILE.pcap may be of any link type the daemon captures on; any other is refused with
// the daemon's error and status 1.
// By default frames go straight from pcap_next_ex to the loop; --through-queue passes
// them through the capture engine's thread and bounded ring as live capture does.
// --spoofed feeds N TCP SYNs, each from a different random source, to measure memory
// under a spoofed flood. Security log lines go to a temporary directory.
// --diag-log installs the diagnostic log as the daemon does (info level, daily file in
// the same temporary directory, terminal lines to PATH, /dev/null by default) and
// reports the diagnostic file's size and the lines its sinks dropped.
// Packets are attributed as in the daemon, against a synthetic /proc of 1,000 sockets held
// by 200 processes: the 1,000 local endpoints the capture sends most packets to (a
// first pass over the file finds them, once per file: the list is kept beside it as
// FILE.sockets and read again while the file's size and time are the same); --no-attribution
// leaves the resolver out. Statistics
// snapshots are built and handed to a publisher thread every 500 ms as the daemon does.
// --process-blocks adds a process blocker holding one executable and one hash block that no
// process matches (each synthetic process runs one small file, hashed once on a pool thread).
// --export-client runs the export dispatcher on 127.0.0.1 with one TCP client reading every
// line. --sample-normal logs every 100th allowed packet as the shipped sampling setting
// does. --full is all three: with `--rules` of 100 rules, every stage of the daemon's path.
// --primed starts the replay once the resolver's first reading of the synthetic /proc is
// in, as the daemon primes it at start: instruction counts then no longer depend on when
// the pool thread's reading lands (under callgrind, anywhere in the first tenth of a 100k run).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>
#include <algorithm>

#include <fmt/format.h>

#include <stdlib.h>
#include <unistd.h>

// Under `valgrind --tool=callgrind --collect-atstart=no` only the replay itself is counted:
// collection is switched on for it and off after it.
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define TARVO_COLLECT_TOGGLE() CALLGRIND_TOGGLE_COLLECT
#else
#define TARVO_COLLECT_TOGGLE() ((void)0)
#endif

#include <filesystem>

#include "blocker/process.h"
#include "capture/decode.h"
#include "capture/file_source.h"
#include "capture/live_engine.h"
#include "logger/clock_cache.h"
#include "logger/security_log.h"
#include "export/dispatcher.h"
#include "logger/logger.h"
#include "packet_loop.h"
#include "policy/engine.h"
#include "policy/rules_file.h"
#include "resolver/resolver.h"
#include "stats/live_stats.h"
#include "stages.h"
#include "cpu_time.h"
#include "synthetic_proc.h"
#include "util/net.h"

// Every heap allocation of the process is counted, and those of each thread apart, so the
// report can show what the packet loop's own thread allocates (the resolver's refreshes and
// the export writer allocate on theirs).
std::atomic<std::uint64_t> g_allocations{0};
thread_local std::uint64_t t_allocations = 0;

void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    ++t_allocations;
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace tarvo;

struct Args {
    std::string file;
    std::string rules;
    bool through_queue = false;
    bool keep_logs = false;
    bool diag_log = false;
    bool attribution = true;
    bool process_blocks = false;
    bool export_client = false;
    bool sample_normal = false;
    bool primed = false;
    std::string terminal = "/dev/null";
    std::uint64_t spoofed = 0;
};

std::optional<Args> parse_args(int argc, char** argv) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--through-queue") {
            a.through_queue = true;
        } else if (arg == "--keep-logs") {
            a.keep_logs = true;
        } else if (arg == "--no-attribution") {
            a.attribution = false;
        } else if (arg == "--process-blocks") {
            a.process_blocks = true;
        } else if (arg == "--export-client") {
            a.export_client = true;
        } else if (arg == "--sample-normal") {
            a.sample_normal = true;
        } else if (arg == "--primed") {
            a.primed = true;
        } else if (arg == "--full") {
            a.process_blocks = a.export_client = a.sample_normal = true;
        } else if (arg == "--diag-log") {
            a.diag_log = true;
        } else if (arg == "--terminal" && i + 1 < argc) {
            a.terminal = argv[++i];
        } else if (arg == "--rules" && i + 1 < argc) {
            a.rules = argv[++i];
        } else if (arg == "--spoofed" && i + 1 < argc) {
            a.spoofed = std::strtoull(argv[++i], nullptr, 10);
        } else if (!arg.starts_with("--") && a.file.empty()) {
            a.file = arg;
        } else {
            return std::nullopt;
        }
    }
    if (a.file.empty() == (a.spoofed == 0)) return std::nullopt;
    // A process block needs attributed packets.
    if (a.process_blocks && (!a.attribution || a.spoofed > 0)) return std::nullopt;
    return a;
}

// Drains `engine` into `loop`, ticking it as the daemon's loop does; spins instead of
// sleeping while the queue refills.
template <typename Engine>
void drain(Engine& engine, PacketLoop& loop) {
    auto next_tick = std::chrono::steady_clock::now();
    std::uint32_t busy = 0;
    for (;;) {
        if (poll_once(engine, loop) != capture::Poll::Empty) {
            if (++busy == kBusyTurns) {
                busy = 0;
                tick_when_due(loop, next_tick);
            }
            continue;
        }
        busy = 0;
        tick_when_due(loop, next_tick);
        if (engine.exhausted()) break;
        std::this_thread::yield();
    }
}

// The reasons any frame was refused for, "reason=count" in their order; "none" for none.
std::string failure_text(const capture::DecodeFailureTotals& totals) {
    std::string text;
    for (const auto reason : capture::kDecodeFailures) {
        if (totals[reason] == 0) continue;
        if (!text.empty()) text += ' ';
        text += fmt::format("{}={}", capture::describe(reason), totals[reason]);
    }
    return text.empty() ? "none" : text;
}

// One SYN frame whose source address changes for every packet (xorshift, so the
// sequence is the same on every run).
void feed_spoofed(std::uint64_t n, PacketLoop& loop) {
    std::uint8_t frame[60] = {0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 2, 0x08, 0x00,
                              0x45, 0, 0, 40, 0, 0, 0x40, 0, 64, 6, 0, 0, 0, 0, 0, 0, 198, 51, 100, 2,
                              0x9c, 0x40, 0, 80, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x02, 0x04, 0};
    std::uint32_t x = 2463534242U;
    capture::PacketInfo p;
    auto next_tick = std::chrono::steady_clock::now();
    std::uint32_t busy = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        x ^= x << 13U;
        x ^= x >> 17U;
        x ^= x << 5U;
        // Keep the first octet in 11..222: public unicast, mostly outside trusted ranges.
        frame[26] = static_cast<std::uint8_t>(11 + x % 212);
        frame[27] = static_cast<std::uint8_t>(x >> 8U);
        frame[28] = static_cast<std::uint8_t>(x >> 16U);
        frame[29] = static_cast<std::uint8_t>(x >> 24U);
        if (capture::decode_into(frame, p) == capture::DecodeFailure::None) loop.process(p, std::chrono::steady_clock::now());
        if (++busy == kBusyTurns) {
            busy = 0;
            tick_when_due(loop, next_tick);
        }
    }
}

constexpr std::size_t kSockets = 1000;
constexpr std::uint32_t kSocketsPerProcess = 5;

// The `kSockets` TCP and UDP destinations of `file` with the most packets.
std::vector<bench::SyntheticProc::Socket> count_destinations(const std::string& file) {
    struct Key {
        std::uint8_t klass;
        IpAddr address;
        std::uint16_t port;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const noexcept {
            return std::hash<IpAddr>{}(k.address) ^ (std::size_t{k.port} << 8U | k.klass);
        }
    };
    std::unordered_map<Key, std::uint64_t, KeyHash> counts;
    auto source = capture::PcapFileSource::open(file);
    if (!source) return {};
    (void)(*source)->start();
    capture::PacketInfo p;
    while (!(*source)->exhausted()) {
        if ((*source)->next_packet(p) != capture::Poll::Packet) continue;
        const auto kind = p.protocol.kind();
        if (kind != capture::Protocol::Kind::Tcp && kind != capture::Protocol::Kind::Udp) continue;
        ++counts[Key{p.protocol.attribution_class(), p.dst_ip, p.dst_port}];
    }
    std::vector<std::pair<Key, std::uint64_t>> ranked(counts.begin(), counts.end());
    const std::size_t kept = std::min(kSockets, ranked.size());
    std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(kept), ranked.end(),
                      [](const auto& a, const auto& b) { return a.second > b.second; });
    std::vector<bench::SyntheticProc::Socket> out;
    for (std::size_t i = 0; i < kept; ++i) {
        out.push_back({ranked[i].first.klass, ranked[i].first.address, ranked[i].first.port});
    }
    return out;
}

// The list kept beside a corpus: a first line naming the file's size and modification time,
// then "class address port" per socket.
std::string corpus_stamp(const std::string& file) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    if (ec) return {};
    const auto time = std::filesystem::last_write_time(file, ec);
    if (ec) return {};
    return fmt::format("{} {}", size, time.time_since_epoch().count());
}

std::vector<bench::SyntheticProc::Socket> busiest_destinations(const std::string& file) {
    const std::string kept = file + ".sockets";
    const std::string stamp = corpus_stamp(file);
    if (std::FILE* in = std::fopen(kept.c_str(), "r"); in != nullptr) {
        std::vector<bench::SyntheticProc::Socket> out;
        char line[128];
        bool fresh = std::fgets(line, sizeof line, in) != nullptr && !stamp.empty() &&
                     std::string_view(line) == stamp + "\n";
        while (fresh && std::fgets(line, sizeof line, in) != nullptr) {
            unsigned klass = 0;
            unsigned port = 0;
            char address[64] = {};
            const auto ip = std::sscanf(line, "%u %63s %u", &klass, address, &port) == 3
                                ? IpAddr::parse(address) : std::nullopt;
            if (!ip || port > 0xFFFF || klass > 0xFF) {
                fresh = false;
                break;
            }
            out.push_back({static_cast<std::uint8_t>(klass), *ip, static_cast<std::uint16_t>(port)});
        }
        std::fclose(in);
        if (fresh && !out.empty()) return out;
    }
    auto out = count_destinations(file);
    if (!stamp.empty() && !out.empty()) {
        // Written aside and renamed: a run beside this one never reads half a list.
        const std::string part = fmt::format("{}.{}", kept, ::getpid());
        if (std::FILE* o = std::fopen(part.c_str(), "w"); o != nullptr) {
            bool ok = std::fprintf(o, "%s\n", stamp.c_str()) > 0;
            for (const auto& socket : out) {
                ok = ok && std::fprintf(o, "%u %s %u\n", unsigned{socket.klass},
                                        socket.address.to_string().c_str(), unsigned{socket.port}) > 0;
            }
            ok = std::fclose(o) == 0 && ok;
            if (!ok || std::rename(part.c_str(), kept.c_str()) != 0) std::remove(part.c_str());
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const auto args = parse_args(argc, argv);
    if (!args) {
        std::fprintf(stderr,
                     "usage: tarvo-bench FILE.pcap [--rules RULES.yaml] [--through-queue] | --spoofed N\n"
                     "       [--keep-logs]  keep the security logs and print their directory\n"
                     "       [--diag-log [--terminal PATH]]  install the diagnostic log too\n"
                     "       [--no-attribution] | [--process-blocks]  one executable and one hash block\n"
                     "       [--export-client]  export socket with one reading client\n"
                     "       [--sample-normal]  every 100th allowed packet logged\n"
                     "       [--full]  the last three together\n"
                     "       [--primed]  the replay starts once the first /proc reading is in\n");
        return 2;
    }
    char dir_template[] = "/tmp/tarvo-bench-XXXXXX";
    if (::mkdtemp(dir_template) == nullptr) return 1;
    const std::filesystem::path log_dir = dir_template;
    const std::filesystem::path diag_dir = log_dir / "diagnostic";
    std::FILE* terminal = nullptr;
    std::optional<logger::Guard> diag_guard;
    if (args->diag_log) {
        terminal = std::fopen(args->terminal.c_str(), "w");
        if (terminal == nullptr) {
            std::fprintf(stderr, "tarvo-bench: cannot open %s\n", args->terminal.c_str());
            return 1;
        }
        logger::Options o;
        o.log_dir = diag_dir;
        o.filter_env = "info";
        o.colour = false;
        o.terminal = terminal;
        auto guard = logger::setup(o);
        if (!guard) {
            std::fprintf(stderr, "tarvo-bench: %s\n", guard.error().c_str());
            return 1;
        }
        diag_guard.emplace(std::move(*guard));
    }
    auto alerts = logger::AlertLogger::init(log_dir, 4096, 100);
    if (!alerts) {
        std::fprintf(stderr, "tarvo-bench: %s\n", alerts.error().c_str());
        return 1;
    }
    auto clock = std::make_shared<logger::ClockCache>();
    std::atomic<bool> ticking{true};
    std::thread refresher([&] {
        while (ticking) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            clock->refresh();
        }
    });
    // A joinable thread left at an early error return (a file Tarvo cannot read) would
    // end the process with std::terminate instead of the message and status 1.
    struct StopRefresher {
        std::atomic<bool>& ticking;
        std::thread& thread;
        ~StopRefresher() {
            ticking = false;
            if (thread.joinable()) thread.join();
        }
    } const stop_refresher{ticking, refresher};
    auto policy = std::make_shared<policy::PolicyEngine>();
    if (!args->rules.empty()) {
        if (auto loaded = policy::load_rules(args->rules, *policy); !loaded) {
            std::fprintf(stderr, "tarvo-bench: %s\n", loaded.error().c_str());
            return 1;
        }
    }
    // Attribution and statistics as in the daemon: refreshes on a pool thread, snapshots
    // moved into a holder every 500 ms by a publisher thread.
    net::thread_pool blocking(1);
    std::optional<bench::SyntheticProc> proc;
    resolver::ProcessResolverPtr resolver;
    if (args->attribution && args->spoofed == 0) {
        auto sockets = busiest_destinations(args->file);
        const std::optional<bench::SyntheticProc::Socket> probe =
            sockets.empty() ? std::nullopt : std::optional(sockets.front());
        proc.emplace(std::move(sockets), kSocketsPerProcess);
        resolver = std::make_shared<resolver::ProcessResolver>(
            resolver::ProcessResolver::pool_executor(blocking), proc->root(),
            resolver::ProcessResolver::system_wall_clock, process_class_tagger());
        if (args->primed && probe) {
            // As the daemon primes at start: every packet of the replay finds the table in,
            // so that counts do not depend on when the pool thread's first reading lands.
            resolver->prime();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!resolver->lookup(probe->klass, probe->address, probe->port) &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }
    blocker::ProcessBlockerPtr process_blocker;
    if (args->process_blocks) {
        process_blocker = blocker::ProcessBlocker::create(
            [ex = blocking.get_executor()](std::function<void()> job) { net::post(ex, std::move(job)); },
            proc->root());
        bench::add_unmatched_process_blocks(*process_blocker);
    }
    // The dispatcher's tasks on an io_context thread of their own, as in the daemon.
    net::io_context io;
    auto io_work = net::make_work_guard(io);
    std::thread io_thread;
    std::shared_ptr<exports::ExportDispatcher> dispatcher;
    std::atomic<std::uint64_t> exported_lines{0};
    std::atomic<bool> client_connected{false};
    std::thread export_reader;
    struct StopExport {
        net::io_context& io;
        decltype(io_work)& work;
        std::shared_ptr<exports::ExportDispatcher>& dispatcher;
        std::thread& reader;
        std::thread& io_thread;
        ~StopExport() {
            if (dispatcher) dispatcher->stop();
            if (reader.joinable()) reader.join();
            work.reset();
            io.stop();
            if (io_thread.joinable()) io_thread.join();
        }
    } const stop_export{io, io_work, dispatcher, export_reader, io_thread};
    if (args->export_client) {
        io_thread = std::thread([&] { io.run(); });
        config::ExportConfig config;
        config.enabled = true;
        config.socket_addr = "127.0.0.1:0";
        dispatcher = net::co_spawn(io, exports::ExportDispatcher::setup(config, io.get_executor()),
                                   net::use_future)
                         .get();
        const std::uint16_t port = dispatcher->socket_endpoint().value().port();
        export_reader = std::thread(
            [&, port] { bench::read_export_lines(port, exported_lines, client_connected); });
        while (dispatcher->socket_clients() < 1 || !dispatcher->queue()->wanted()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    auto stats_queue = std::make_shared<stats::StatsQueue>(stats::kStatsQueueCapacity);
    auto holder = std::make_shared<stats::LiveStatsHolder>();
    // The publisher waits out its interval on a condition variable, so that the end of the
    // run wakes it at once instead of waiting up to one interval for it.
    struct Publishing {
        std::mutex mutex;
        std::condition_variable wake;
        bool on = true;  // guarded by mutex
    } publishing;
    std::thread publisher([&] {
        std::unique_lock lock(publishing.mutex);
        while (publishing.on) {
            lock.unlock();
            stats::publish_pending(*stats_queue, *holder, {});
            lock.lock();
            publishing.wake.wait_for(lock, stats::kPublishInterval, [&] { return !publishing.on; });
        }
    });
    struct StopPublisher {
        Publishing& publishing;
        std::thread& thread;
        ~StopPublisher() {
            {
                const std::lock_guard lock(publishing.mutex);
                publishing.on = false;
            }
            publishing.wake.notify_all();
            if (thread.joinable()) thread.join();
        }
    } const stop_publisher{publishing, publisher};
    const auto started = std::chrono::steady_clock::now();
    LoopSettings settings;
    settings.log_normal_traffic = args->sample_normal;
    const auto counters = std::make_shared<GlobalCounters>();
    PacketLoop loop(LoopOutputs{counters, *alerts, clock, policy, resolver,
                                stats_queue, process_blocker, nullptr,
                                dispatcher ? dispatcher->queue() : nullptr},
                    detector::DetectionGate({}, {}), settings, started);
    std::uint64_t undecodable = 0;
    capture::DecodeFailureTotals failures;
    TARVO_COLLECT_TOGGLE();
    const double cpu_start = bench::cpu_seconds();
    std::chrono::steady_clock::time_point start;
    std::uint64_t allocations_before = 0;
    std::uint64_t loop_allocations_before = 0;
    if (args->spoofed > 0) {
        start = std::chrono::steady_clock::now();
        allocations_before = g_allocations.load();
        loop_allocations_before = t_allocations;
        feed_spoofed(args->spoofed, loop);
    } else if (args->through_queue) {
        auto engine = capture::LinuxCaptureEngine::replay(args->file);
        start = std::chrono::steady_clock::now();
        if (auto ok = engine->start(); !ok) {
            std::fprintf(stderr, "tarvo-bench: %s\n", ok.error().message().c_str());
            return 1;
        }
        allocations_before = g_allocations.load();
        loop_allocations_before = t_allocations;
        drain(*engine, loop);
        undecodable = engine->undecodable();
        failures = engine->decode_failures();
    } else {
        auto source = capture::PcapFileSource::open(args->file);
        if (!source) {
            std::fprintf(stderr, "tarvo-bench: %s\n", source.error().message().c_str());
            return 1;
        }
        start = std::chrono::steady_clock::now();
        (void)(*source)->start();
        allocations_before = g_allocations.load();
        loop_allocations_before = t_allocations;
        drain(**source, loop);
        undecodable = (*source)->undecodable();
        failures = (*source)->decode_failures();
    }
    const auto last_packet = std::chrono::steady_clock::now();
    const double secs = std::chrono::duration<double>(last_packet - start).count();
    const double cpu = bench::cpu_seconds() - cpu_start;
    TARVO_COLLECT_TOGGLE();
    const std::uint64_t loop_allocations = t_allocations - loop_allocations_before;
    const std::uint64_t all_allocations = g_allocations.load() - allocations_before;
    const std::uint64_t frames = loop.packets() + undecodable;
    ticking = false;
    refresher.join();
    alerts->reset();
    if (diag_guard) {
        const logger::DroppedLines dropped = logger::dropped_lines();
        diag_guard.reset();  // writes out both sinks
        std::fclose(terminal);
        std::uintmax_t bytes = 0;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(diag_dir, ec)) {
            bytes += entry.file_size(ec);
        }
        std::fprintf(stderr, "diagnostic file bytes: %ju (dropped: terminal %llu, file %llu)\n", bytes,
                     static_cast<unsigned long long>(dropped.terminal),
                     static_cast<unsigned long long>(dropped.file));
    }
    if (args->keep_logs) {
        std::fprintf(stderr, "security logs kept in %s\n", log_dir.c_str());
    } else {
        std::error_code ec;
        std::filesystem::remove_all(log_dir, ec);
    }
    if (dispatcher) {
        // Lines still in flight arrive within moments: done once every alert's line is in
        // (one export event each here), else once the count has stood still for 200 ms.
        const std::uint64_t expected = counters->alert_count.load();
        std::uint64_t seen = exported_lines.load();
        for (int quiet = 0; quiet < 200 && seen < expected; ++quiet) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const std::uint64_t now_seen = exported_lines.load();
            if (now_seen != seen) quiet = 0;
            seen = now_seen;
        }
        std::fprintf(stderr, "export lines received by the client: %llu\n",
                     static_cast<unsigned long long>(seen));
    }
    if (process_blocker) {
        std::fprintf(stderr, "process identities held: %zu; executables hashed: %llu\n",
                     process_blocker->cached_identities(),
                     static_cast<unsigned long long>(process_blocker->files_hashed()));
    }
    std::fprintf(stderr,
                 "heap allocations while replaying: %llu on the loop's thread (%llu in all threads); "
                 "alerts (detections and rule alerts): %llu\n",
                 static_cast<unsigned long long>(loop_allocations),
                 static_cast<unsigned long long>(all_allocations),
                 static_cast<unsigned long long>(counters->alert_count.load()));
    std::uint64_t attributed = 0;
    for (const auto& summary : loop.proc_stats().top(stats::ProcStats::kMaxEntries)) {
        attributed += summary.packets;
    }
    std::fprintf(stderr, "attributed packets: %llu in %zu processes; snapshots lost to a full queue: %llu\n",
                 static_cast<unsigned long long>(attributed), loop.proc_stats().size(),
                 static_cast<unsigned long long>(loop.publication().lost()));
    std::fprintf(stderr, "decode failures by reason: %s\n", failure_text(failures).c_str());
    // On the monotonic clock, for bench/start-end: the first read and the last packet.
    const auto ns = [](std::chrono::steady_clock::time_point t) {
        return static_cast<long long>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
    };
    std::fprintf(stderr, "first_packet_ns=%lld last_packet_ns=%lld\n", ns(start), ns(last_packet));
    fmt::print("packets={} undecodable={} seconds={:.6f} pps={:.0f} ns_per_packet={:.1f} cpu_seconds={:.6f}\n",
               frames, undecodable, secs, static_cast<double>(frames) / secs,
               secs * 1e9 / static_cast<double>(frames), cpu);
    return 0;
}
