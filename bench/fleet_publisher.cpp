// Simulated fleet hosts: block decisions as the daemon encodes them, published into the
// decisions stream through JetStream's asynchronous publish, either N as fast as the servers
// acknowledge them or at a fixed rate for a fixed time. Each decision comes from a random one
// of H host names (<prefix>-0 .. <prefix>-(H-1)) and blocks an address no other decision of
// the run blocks: consecutive IPv4 addresses from --first-address.
//
// usage: fleet-publisher --servers URL[,URL...] (--count N | --rate R --seconds S)
//            [--hosts H] [--host-prefix sim] [--first-address 11.0.0.0] [--expires-secs 3600]
//            [--create-stream] [--progress]
//
// Prints one JSON object on standard output when every publish is acknowledged or has failed:
// published, acked, errors, stalls, seconds, rate, first and last address. With --progress, a
// line a second on standard error: "t=<s> published=<n> acked=<n> errors=<n>".
#include <fmt/format.h>
#include <nats/nats.h>
#include <sys/random.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fleet/decision.h"
#include "fleet/fleet.h"
#include "util/ip.h"

namespace {

using namespace tarvo;
using Clock = std::chrono::steady_clock;

// count 0 means the count is derived from rate and seconds in parse. rate 0 means publishing is
// unpaced.
struct Args {
    std::vector<std::string> servers;
    std::uint64_t count = 0;
    double rate = 0;
    double seconds = 0;
    std::uint32_t hosts = 1000;
    std::string prefix = "sim";
    std::uint32_t first = 0x0B000000;  // 11.0.0.0
    std::int64_t expires_secs = 3600;
    bool create_stream = false;
    bool progress = false;
};

// The ack handler writes these and the main thread reads them, hence atomics. Relaxed order is
// enough for plain totals.
struct Counters {
    std::atomic<std::uint64_t> acked{0};
    std::atomic<std::uint64_t> errors{0};
    // Acks the server flagged as duplicates of an earlier message id. They are also counted in
    // acked.
    std::atomic<std::uint64_t> duplicates{0};
};

// Exits with status 2 on bad arguments; check exits with 1 on NATS failures.
[[noreturn]] void usage(const std::string& why) {
    std::fprintf(stderr,
                 "fleet-publisher: %s\nusage: fleet-publisher --servers URL[,URL...] (--count N | "
                 "--rate R --seconds S) [--hosts H] [--host-prefix P] [--first-address A] "
                 "[--expires-secs S] [--create-stream] [--progress]\n",
                 why.c_str());
    std::exit(2);
}

Args parse(int argc, char** argv) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        const std::string k = argv[i];
        // Takes the next argument as the value and advances i, so the loop does not read that
        // value as an option. An option given last without a value exits.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(k + " needs a value");
            return argv[++i];
        };
        if (k == "--servers") {
            std::string list = value();
            // Empty entries are dropped. For "a,,b,": at 0 adds "a", at 2 finds an empty entry, at
            // 3 adds "b", at 5 finds the end, and at 6 the loop stops.
            for (std::size_t at = 0; at <= list.size();) {
                const auto comma = list.find(',', at);
                const auto end = comma == std::string::npos ? list.size() : comma;
                if (end > at) a.servers.push_back(list.substr(at, end - at));
                at = end + 1;
            }
        } else if (k == "--count") {
            a.count = std::stoull(value());
        } else if (k == "--rate") {
            a.rate = std::stod(value());
        } else if (k == "--seconds") {
            a.seconds = std::stod(value());
        } else if (k == "--hosts") {
            a.hosts = static_cast<std::uint32_t>(std::stoul(value()));
        } else if (k == "--host-prefix") {
            a.prefix = value();
        } else if (k == "--first-address") {
            const auto ip = IpAddr::parse(value());
            if (!ip || !ip->is_v4()) usage("--first-address takes an IPv4 address");
            a.first = ip->v4_value();
        } else if (k == "--expires-secs") {
            a.expires_secs = std::stoll(value());
        } else if (k == "--create-stream") {
            a.create_stream = true;
        } else if (k == "--progress") {
            a.progress = true;
        } else {
            usage("unknown option " + k);
        }
    }
    if (a.servers.empty()) usage("--servers is required");
    if (a.hosts == 0) usage("--hosts must be at least 1");
    // When --count is given, it sets the number of publishes and --seconds is ignored, but --rate
    // still paces them.
    if (a.count == 0 && !(a.rate > 0 && a.seconds > 0)) usage("--count, or --rate and --seconds");
    // Rounds to the nearest whole count: rate 2.5 for 3 seconds gives 7.5 + 0.5, so 8.
    if (a.count == 0) a.count = static_cast<std::uint64_t>(a.rate * a.seconds + 0.5);
    return a;
}

// Any status other than NATS_OK ends the process with status 1, printing the status text and the
// library's last error.
void check(natsStatus s, const char* what) {
    if (s == NATS_OK) return;
    std::fprintf(stderr, "fleet-publisher: %s: %s (%s)\n", what, natsStatus_GetText(s),
                 nats_GetLastError(nullptr));
    std::exit(1);
}

// 64 random bits as 16 hex digits, falling back to the steady clock's tick count if getrandom does
// not fill them. The key goes into every message id, so a rerun's ids differ from an earlier
// run's.
std::string run_key() {
    std::uint64_t r = 0;
    if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
        r = static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
    }
    return fmt::format("{:016x}", r);
}

// The decisions stream as a daemon makes it, for a run that publishes before any daemon has
// joined. One that exists already is kept.
void ensure_stream(jsCtx* js, std::size_t servers) {
    jsStreamInfo* si = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    // An existing stream is used as it is; its configuration is not compared with the one below.
    if (js_GetStreamInfo(&si, js, fleet::kDecisionStream, nullptr, &jerr) == NATS_OK) {
        jsStreamInfo_Destroy(si);
        return;
    }
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    cfg.Name = fleet::kDecisionStream;
    const char* subjects[] = {"tarvo.decisions.>"};
    cfg.Subjects = subjects;
    cfg.SubjectsLen = 1;
    cfg.Storage = js_FileStorage;
    // MaxBytes is 1 GiB. Duplicates is a window in nanoseconds: 10 × 60 × 10^9 is ten minutes.
    cfg.MaxBytes = 1LL << 30;
    cfg.Duplicates = 10LL * 60 * 1'000'000'000;
    // At most 3 replicas: one server gives 1 and five servers give 3.
    cfg.Replicas = static_cast<int>(std::min<std::size_t>(3, servers));
    si = nullptr;
    const natsStatus s = js_AddStream(&si, js, &cfg, nullptr, &jerr);
    // A name-exists error is accepted, which covers the stream being created by someone else after
    // the info call failed.
    if (s != NATS_OK && jerr != JSStreamNameExistErr) {
        std::fprintf(stderr, "fleet-publisher: stream: %s (code %d)\n", natsStatus_GetText(s),
                     static_cast<int>(jerr));
        std::exit(1);
    }
    if (si != nullptr) jsStreamInfo_Destroy(si);
}

}  // namespace

int main(int argc, char** argv) {
    const Args args = parse(argc, argv);
    Counters counters;

    natsOptions* opts = nullptr;
    check(natsOptions_Create(&opts), "options");
    std::vector<const char*> urls;
    for (const auto& s : args.servers) urls.push_back(s.c_str());
    check(natsOptions_SetServers(opts, urls.data(), static_cast<int>(urls.size())), "servers");
    check(natsOptions_SetName(opts, "tarvo fleet-publisher"), "name");
    // -1 sets no limit on reconnect attempts.
    check(natsOptions_SetMaxReconnect(opts, -1), "reconnect");
    natsConnection* nc = nullptr;
    check(natsConnection_Connect(&nc, opts), "connect");

    jsOptions jo;
    jsOptions_Init(&jo);
    // Wait is in milliseconds, here 10 s. MaxPending caps unacknowledged asynchronous publishes at
    // 4096.
    jo.Wait = 10'000;
    jo.PublishAsync.MaxPending = 4096;
    // A non-null pae counts as an error; anything else counts as acked, and a duplicate ack also
    // counts as a duplicate. The handler destroys each message it is given.
    jo.PublishAsync.AckHandler = [](jsCtx*, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae, void* closure) {
        auto* c = static_cast<Counters*>(closure);
        if (pae != nullptr) {
            c->errors.fetch_add(1, std::memory_order_relaxed);
        } else {
            c->acked.fetch_add(1, std::memory_order_relaxed);
            if (pa != nullptr && pa->Duplicate) c->duplicates.fetch_add(1, std::memory_order_relaxed);
        }
        natsMsg_Destroy(msg);
    };
    // The closure points at counters on main's stack. The jsCtx is destroyed before main returns.
    jo.PublishAsync.AckHandlerClosure = &counters;
    jsCtx* js = nullptr;
    check(natsConnection_JetStream(&js, nc, &jo), "jetstream");
    if (args.create_stream) ensure_stream(js, args.servers.size());

    const std::string key = run_key();
    std::mt19937_64 rng(std::random_device{}());
    // Hosts are drawn uniformly from 0..hosts-1; parse has already rejected 0, so the upper bound
    // cannot wrap.
    std::uniform_int_distribution<std::uint32_t> pick(0, args.hosts - 1);
    std::vector<std::string> names;
    std::vector<std::string> subjects;
    // names[h] and subjects[h] belong to the same host, and both are built once before publishing.
    for (std::uint32_t h = 0; h < args.hosts; ++h) {
        names.push_back(fmt::format("{}-{}", args.prefix, h));
        subjects.push_back(fmt::format("tarvo.decisions.{}", fleet::subject_token(names.back())));
    }

    std::uint64_t published = 0;
    std::uint64_t stalls = 0;
    const auto start = Clock::now();
    auto next_report = start + std::chrono::seconds(1);
    const auto report = [&](Clock::time_point now) {
        if (!args.progress) return;
        std::fprintf(stderr, "t=%.1f published=%llu acked=%llu errors=%llu\n",
                     std::chrono::duration<double>(now - start).count(),
                     static_cast<unsigned long long>(published),
                     static_cast<unsigned long long>(counters.acked.load()),
                     static_cast<unsigned long long>(counters.errors.load()));
    };
    while (published < args.count) {
        if (args.rate > 0) {
            // Paced on the monotonic clock from the start, so a late wake-up is made up at once
            // rather than lowering the rate.
            const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(static_cast<double>(published) / args.rate));
            std::this_thread::sleep_until(due);
        }
        const std::uint32_t h = pick(rng);
        fleet::Decision d;
        d.action = fleet::Decision::Action::Block;
        // Each publish takes the next address after --first-address. The sum is unsigned 32-bit,
        // so it wraps modulo 2^32.
        d.ip = IpAddr::v4(args.first + static_cast<std::uint32_t>(published));
        d.at = std::chrono::system_clock::now();
        d.expires_at = d.at + std::chrono::seconds(args.expires_secs);
        d.reason = "SYN_SCAN";
        d.origin = "Auto";
        d.host = names[h];
        // The id joins the host's token, this run's key and the publish number, so no two ids in a
        // run are equal.
        d.id = fmt::format("{}-{}-{}", fleet::subject_token(d.host), key, published);
        const std::string data = fleet::encode(d);
        jsPubOptions po;
        jsPubOptions_Init(&po);
        // The message id lets the server drop a repeat within its duplicate window.
        po.MsgId = d.id.c_str();
        natsStatus s = NATS_OK;
        // A full window of unacknowledged publishes stalls the call; it is tried again.
        while ((s = js_PublishAsync(js, subjects[h].c_str(), data.data(), static_cast<int>(data.size()),
                                    &po)) == NATS_TIMEOUT) {
            ++stalls;
        }
        check(s, "publish");
        ++published;
        const auto now = Clock::now();
        if (now >= next_report) {
            report(now);
            // Adding one second instead of resetting to now keeps reports on whole seconds. After
            // a long stall, the next few publishes each print one.
            next_report += std::chrono::seconds(1);
        }
    }
    // send_seconds and rate end here, before the wait for outstanding acks.
    const auto sent = Clock::now();
    jsPubOptions wait;
    jsPubOptions_Init(&wait);
    // MaxWait is in milliseconds: up to 60 s for outstanding acks. Any other result is reported as
    // "complete": false.
    wait.MaxWait = 60'000;
    const natsStatus done = js_PublishAsyncComplete(js, &wait);
    const auto end = Clock::now();
    report(end);

    nlohmann::ordered_json out;
    out["published"] = published;
    out["acked"] = counters.acked.load();
    out["duplicates"] = counters.duplicates.load();
    out["errors"] = counters.errors.load();
    out["complete"] = done == NATS_OK;
    out["stalls"] = stalls;
    out["send_seconds"] = std::chrono::duration<double>(sent - start).count();
    out["seconds"] = std::chrono::duration<double>(end - start).count();
    // The rate divides the publish count by the time spent sending, not by the total that includes
    // the wait for acks.
    out["rate"] = static_cast<double>(published) / std::chrono::duration<double>(sent - start).count();
    out["first_address"] = IpAddr::v4(args.first).to_string();
    out["last_address"] = IpAddr::v4(args.first + static_cast<std::uint32_t>(published - 1)).to_string();
    out["hosts"] = args.hosts;
    std::printf("%s\n", out.dump().c_str());

    // The JetStream context goes before its connection, the connection before its options, and
    // nats_Close comes last.
    jsCtx_Destroy(js);
    natsConnection_Destroy(nc);
    natsOptions_Destroy(opts);
    nats_Close();
    // Duplicates do not fail the run; an incomplete wait or any publish error does.
    return done == NATS_OK && counters.errors.load() == 0 ? 0 : 1;
}
