/*
 * Test helpers for webhook export. TestPki runs the openssl program to make two CAs and three
 * certificates in a temporary directory. Collector runs the Python collector script as a child
 * process and waits until the script writes its port to a file. It then reads the recorded
 * requests from a JSON-lines log that lasts across restarts. url() is meaningful only after
 * start() has succeeded.
 */
#include "support/webhook_collector.h"

#include <fmt/format.h>
#include <signal.h>

#include <chrono>
#include <filesystem>

#include "support/poll.h"

namespace tarvo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kOpenssl = "/usr/bin/openssl";
const fs::path kCollectorScript = fs::path(TARVO_REPO_DIR) / "tests/export/webhook_collector.py";

// True only if the command exits with status 0 within 30 seconds. Its output files go to `out` and
// are overwritten by the next run that uses the same directory.
bool run(std::vector<std::string> argv, const fs::path& out) {
    Process p(plain_child(std::move(argv), out));
    return p.wait_exit(30s) == 0;
}

}  // namespace

TestPki::TestPki() {
    // Stops at the first failure. The CAs are made first because the certificates are signed with
    // their keys.
    ok_ = make_ca("trusted") && make_ca("other") &&
          make_cert("server", "trusted", "IP:127.0.0.1,DNS:localhost") &&
          make_cert("foreign", "other", "IP:127.0.0.1") &&
          make_cert("misnamed", "trusted", "DNS:collector.invalid");
}

std::string TestPki::ca(const std::string& name) const {
    return (dir_ / (name + "-ca.pem")).string();
}
std::string TestPki::cert(const std::string& name) const {
    return (dir_ / (name + ".pem")).string();
}
std::string TestPki::key(const std::string& name) const {
    return (dir_ / (name + ".key")).string();
}

// A self-signed EC P-256 certificate with an unencrypted key, valid for two days. make_cert reads
// the key from "<name>-ca.key".
bool TestPki::make_ca(const std::string& name) {
    return run(
        {kOpenssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-days", "2", "-subj", "/CN=Tarvo test CA " + name, "-keyout",
         (dir_ / (name + "-ca.key")).string(), "-out", ca(name)},
        dir_ / "openssl");
}

// Writes the subjectAltName extension file, then makes a key and a signing request, then signs it
// with the CA's key. -CAcreateserial creates the CA's serial file on first use.
bool TestPki::make_cert(const std::string& name, const std::string& ca_name,
                        const std::string& san) {
    const fs::path csr = dir_ / (name + ".csr");
    const fs::path ext = dir_ / (name + ".ext");
    write_file(ext, "subjectAltName=" + san + "\n");
    return run({kOpenssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-subj", "/CN=collector", "-keyout", key(name), "-out", csr.string()},
               dir_ / "openssl") &&
           run({kOpenssl, "x509", "-req", "-in", csr.string(), "-CA", ca(ca_name), "-CAkey",
                (dir_ / (ca_name + "-ca.key")).string(), "-CAcreateserial", "-days", "2",
                "-extfile", ext.string(), "-out", cert(name)},
               dir_ / "openssl");
}

// Keeps `pki` by reference, so the TestPki must outlive the collector.
Collector::Collector(const TestPki& pki, std::string cert, std::string replies)
    : pki_(pki), cert_(std::move(cert)), replies_(std::move(replies)) {}

Collector::~Collector() {
    stop();
}

// The first start passes port 0. A later start passes the port read on the previous start.
bool Collector::start() {
    const fs::path port_file = dir_ / "port";
    // Removes any port file left by an earlier run, so that the wait below does not end on an old
    // port.
    fs::remove(port_file);
    std::vector<std::string> argv = {kPython,       kCollectorScript.string(),
                                     "--port",      std::to_string(port_),
                                     "--port-file", port_file.string(),
                                     "--log",       log_.string(),
                                     "--replies",   replies_};
    if (!cert_.empty()) {
        argv.insert(argv.end(), {"--cert", pki_.cert(cert_), "--key", pki_.key(cert_)});
    }
    // `replies_` has already been copied into argv, so only the first start gets the scripted
    // answers.
    replies_.clear();  // a restarted collector accepts everything
    // Each run writes its output to its own directory: run0, run1 and so on. Assigning here
    // destroys any earlier Process, which kills that child if it is still running.
    process_ = std::make_unique<Process>(
        plain_child(std::move(argv), dir_ / fmt::format("run{}", runs_++)));
    // If no port file appears within 10 seconds, start fails and the child keeps running until
    // stop() or the destructor.
    if (!poll_until([&] { return fs::exists(port_file); }, 10s)) return false;
    port_ = static_cast<std::uint16_t>(std::stoul(read_file(port_file)));
    return true;
}

// Does nothing before start() or after an earlier stop(). The child is reaped before its Process
// is freed.
void Collector::stop() {
    if (!process_) return;
    process_->send(SIGKILL);
    (void)process_->wait_exit(10s);
    process_.reset();
}

std::string Collector::url() const {
    return fmt::format("{}://127.0.0.1:{}/hook", cert_.empty() ? "http" : "https", port_);
}

// Reads the whole log again on every call, so request_count() is as costly as requests().
std::vector<CollectorRequest> Collector::requests() const {
    std::vector<CollectorRequest> out;
    if (!fs::exists(log_)) return out;
    const std::string text = read_file(log_);
    std::size_t at = 0;
    while (at < text.size()) {
        const auto nl = text.find('\n', at);
        if (nl == std::string::npos) break;  // a line still being written
        // A complete line that is not valid JSON makes parse throw. Only the request body is
        // parsed without exceptions.
        const auto j = nlohmann::json::parse(text.substr(at, nl - at));
        at = nl + 1;
        CollectorRequest r;
        r.t = j.at("t").get<double>();
        // A key or type that is null or not a string becomes an empty string.
        r.key = j.at("key").is_string() ? j.at("key").get<std::string>() : "";
        r.type = j.at("type").is_string() ? j.at("type").get<std::string>() : "";
        r.status = j.at("status").get<int>();
        r.body = j.at("body").get<std::string>();
        r.events = nlohmann::ordered_json::parse(r.body, nullptr, false);
        if (r.events.is_discarded()) r.events = nullptr;
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace tarvo::test
