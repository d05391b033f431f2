// Webhook delivery through one HTTPS endpoint on 127.0.0.1 (the Python test collector, with
// a CA made for the run):
//   webhook-bench <events> <batch-size> [outage-seconds]
// First the baseline: the same bodies POSTed back to back with one libcurl handle, the most
// any sender gets from this collector. Then the sink: <events> offered as fast as it takes
// them, timed until the collector has acknowledged the last. With an outage, the collector
// is killed once a third has arrived and started again on the same port after the given
// seconds; its request log is then checked: every event once (or again under the same
// Idempotency-Key), in order, none missing.
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "export/event.h"
#include "export/webhook.h"

// Handed to posix_spawn so each child process inherits this process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace tarvo::exports;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Starts a child with stdout and stderr sent to /dev/null and returns its pid, or -1 when
// posix_spawn fails. Because posix_spawn does not search PATH, args[0] must be a full path. The
// argv pointers borrow the strings in args, which outlive the call.
pid_t spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Waits for the child and is true only when it exits normally with status 0. A failed spawn, a
// death by signal or a nonzero exit gives false.
bool run(const std::vector<std::string>& args) {
    const pid_t pid = spawn(args);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// Reads the whole file; a file that cannot be opened gives an empty string.
std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs the collector as a child process. port_ starts at 0, and start() keeps whatever port the
// collector reports, so a restart after stop() asks for the same port and the sink's URL stays
// valid.
class Collector {
public:
    Collector(fs::path dir) : dir_(std::move(dir)) {}
    ~Collector() { stop(); }
    bool start() {
        const fs::path port_file = dir_ / "port";
        // The previous run's port file is removed so the wait below only sees the one the new
        // process writes.
        fs::remove(port_file);
        pid_ = spawn({"/usr/bin/python3", TARVO_COLLECTOR, "--port", std::to_string(port_),
                      "--port-file", port_file.string(), "--log",
                      (dir_ / "requests.jsonl").string(), "--cert", (dir_ / "server.pem").string(),
                      "--key", (dir_ / "server.key").string()});
        // Polls for at most 1000 × 10 ms, which is 10 s.
        for (int i = 0; i < 1000 && !fs::exists(port_file); ++i) std::this_thread::sleep_for(10ms);
        if (!fs::exists(port_file)) return false;
        port_ = static_cast<std::uint16_t>(std::stoul(read_text(port_file)));
        return true;
    }
    // Does nothing when no child is running, so an explicit stop followed by the destructor's stop
    // is harmless. SIGKILL gives the collector no chance to finish a request, and waitpid reaps
    // the child.
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    std::string url() const { return fmt::format("https://127.0.0.1:{}/hook", port_); }
    fs::path log() const { return dir_ / "requests.jsonl"; }

private:
    fs::path dir_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

bool make_pki(const fs::path& dir) {
    const std::string d = dir.string();
    std::ofstream(dir / "ext") << "subjectAltName=IP:127.0.0.1\n";
    return run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj", "/CN=bench CA",
                "-keyout", d + "/ca.key", "-out", d + "/ca.pem"}) &&
           run({"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt",
                "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=collector", "-keyout",
                d + "/server.key", "-out", d + "/server.csr"}) &&
           run({"/usr/bin/openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem",
                "-CAkey", d + "/ca.key", "-CAcreateserial", "-days", "1", "-extfile", d + "/ext",
                "-out", d + "/server.pem"});
}

// Event n carries "event=n" in its detail, which faults() parses back out of the collector's log.
std::string line_of(std::size_t n) {
    return wire_line(ExportEvent::make(
        ExportKind::Alert, ExportSeverity::High, ExportEvent::Clock::now(), "203.0.113.9",
        "10.0.0.5", 51514, 22, "TCP", "sshd", fmt::format("Port scan detected event={}", n)));
}

// Baseline: the bodies the sink would send, POSTed back to back on one connection.
double baseline(const Collector& c, const fs::path& ca, std::size_t events, std::size_t batch) {
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, c.url().c_str());
    curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(
        h, CURLOPT_WRITEFUNCTION,
        +[](char*, std::size_t s, std::size_t n, void*) { return s * n; });
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    // An empty Expect header stops libcurl from sending Expect: 100-continue on large bodies and
    // waiting for the reply before sending the body.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    const auto t0 = Clock::now();
    // Splits the events into JSON arrays of at most batch lines; events 10 with batch 4 gives
    // [0..3], [4..7], [8, 9]. Each line loses its last character before it is joined with commas.
    for (std::size_t sent = 0; sent < events; sent += batch) {
        std::string body = "[";
        for (std::size_t i = sent; i < std::min(events, sent + batch); ++i) {
            std::string l = line_of(i);
            l.pop_back();
            body += (i == sent ? "" : ",") + l;
        }
        body += "]";
        // CURLOPT_POSTFIELDS does not copy the data, so body must stay alive until
        // curl_easy_perform returns, which it does within this iteration.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
        // A failed POST is only reported; its time still counts in the result.
        if (curl_easy_perform(h) != CURLE_OK) std::fprintf(stderr, "baseline POST failed\n");
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    return secs;
}

// Every accepted event, a batch counted once per key: the number of events missing, out of
// order or repeated under a new key.
std::size_t faults(const fs::path& log, std::size_t first, std::size_t events) {
    std::ifstream in(log);
    std::set<std::string> keys;
    std::size_t next = first;
    std::size_t bad = 0;
    for (std::string line; std::getline(in, line);) {
        const auto r = nlohmann::json::parse(line);
        // Requests that were not accepted, or that carry no key, are skipped. A key seen before
        // marks a redelivery of the same batch, which is counted once.
        if (r["status"] != 200 || !r["key"].is_string() || !keys.insert(r["key"]).second) continue;
        for (const auto& e : nlohmann::json::parse(r["body"].get<std::string>())) {
            const auto d = e["detail"].get<std::string>();
            const std::size_t n = std::stoul(d.substr(d.find("event=") + 6));
            if (n < first) continue;  // the baseline's
            // Every jump counts as one fault. For example, with next at 5, seeing 7 adds 1 and
            // sets next to 8.
            if (n != next) ++bad;
            next = n + 1;
        }
    }
    // Events missing after the last one seen count too: first 100, events 100 and a last seen 189
    // leave next at 190, which adds 10.
    return bad + (first + events - next);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: webhook-bench <events> <batch-size> [outage-seconds]\n");
        return 2;
    }
    const std::size_t events = std::stoul(argv[1]);
    const std::size_t batch = std::stoul(argv[2]);
    const double outage = argc > 3 ? std::stod(argv[3]) : 0;
    // A per-pid directory holds the keys, certificates, logs and spool, so concurrent runs do not
    // collide.
    const fs::path dir = fs::temp_directory_path() / fmt::format("webhook-bench-{}", getpid());
    fs::create_directories(dir);
    if (!make_pki(dir)) {
        std::fprintf(stderr, "openssl failed\n");
        return 1;
    }
    Collector collector(dir);
    if (!collector.start()) {
        std::fprintf(stderr, "collector did not start\n");
        return 1;
    }
    // libcurl is initialised only after the collector is running, and before baseline's first
    // handle.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const double base_secs = baseline(collector, dir / "ca.pem", events, batch);

    WebhookOptions o;
    o.url = collector.url();
    o.spool_dir = dir / "spool";
    o.batch_size = batch;
    // Short flush and backoff times let the sink resume within about a second once the collector
    // is back.
    o.flush_interval = 100ms;
    o.backoff_base = 100ms;
    o.backoff_max = 1s;
    o.ca_file = (dir / "ca.pem").string();
    auto sink = WebhookSink::start(o);
    const std::size_t first = events;  // numbers after the baseline's
    bool killed = false;
    const auto t0 = Clock::now();
    Clock::time_point down_at;
    for (std::size_t i = 0; i < events; ++i) {
        // Keep the backlog well under the sink's memory bound.
        while (i > sink->delivered() + sink->spooled() + sink->dropped() + o.pending_limit / 2) {
            std::this_thread::sleep_for(100us);
        }
        sink->offer(line_of(first + i));
        // Happens once, after a third of the events are delivered; with 300 events that is after
        // 100.
        if (outage > 0 && !killed && sink->delivered() >= events / 3) {
            collector.stop();
            killed = true;
            down_at = Clock::now();
        }
        // down_at reset to the clock's epoch marks the collector as running again.
        if (killed && down_at != Clock::time_point{} &&
            Clock::now() - down_at >= std::chrono::duration<double>(outage)) {
            collector.start();
            down_at = {};
        }
    }
    // If every event was offered before the outage ended, the restart still has to happen, so the
    // loop waits it out here.
    while (killed && down_at != Clock::time_point{}) {
        if (Clock::now() - down_at >= std::chrono::duration<double>(outage)) {
            collector.start();
            down_at = {};
        }
        std::this_thread::sleep_for(10ms);
    }
    while (sink->delivered() + sink->dropped() < events) std::this_thread::sleep_for(1ms);
    // The sink's time therefore includes any outage.
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    sink->stop();
    collector.stop();

    std::printf("baseline: %zu events in %zu-event POSTs, one connection: %.3f s, %.0f events/s\n",
                events, batch, base_secs, static_cast<double>(events) / base_secs);
    std::printf("sink:     %zu events, batch %zu%s: %.3f s, %.0f events/s (%.2f of baseline)\n",
                events, batch, outage > 0 ? fmt::format(", {:.1f} s outage", outage).c_str() : "",
                secs, static_cast<double>(events) / secs, base_secs / secs);
    std::printf("delivered %llu, spooled %llu, dropped %llu, missing or out of order %zu\n",
                static_cast<unsigned long long>(sink->delivered()),
                static_cast<unsigned long long>(sink->spooled()),
                static_cast<unsigned long long>(sink->dropped()),
                faults(collector.log(), first, events));
    // Removes the keys, logs and spool along with the directory.
    fs::remove_all(dir);
    return 0;
}
