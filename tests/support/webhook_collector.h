#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace tarvo::test {

// Two test CAs made at run time with the openssl program: "server" (127.0.0.1 and
// localhost) and "misnamed" (another host name) signed by "trusted", "foreign" by "other".
class TestPki {
public:
    TestPki();
    bool ok() const { return ok_; }
    std::string ca(const std::string& name) const;
    std::string cert(const std::string& name) const;
    std::string key(const std::string& name) const;

private:
    bool make_ca(const std::string& name);
    bool make_cert(const std::string& name, const std::string& ca_name, const std::string& san);

    TempDir dir_;
    bool ok_ = false;
};

// One POST as the collector recorded it.
struct CollectorRequest {
    double t = 0;  // arrival, seconds since the epoch
    std::string key;
    std::string type;
    int status = 0;  // as answered; 0: the connection was dropped unanswered
    std::string body;
    nlohmann::ordered_json events;  // the body parsed; null when it is no JSON
};

// tests/export/webhook_collector.py as a child process on 127.0.0.1, over HTTPS with one
// of the TestPki certificates, or plain HTTP when `cert` is empty. `replies` scripts the
// first answers (see the script). Restarting it keeps its port and its request log.
class Collector {
public:
    explicit Collector(const TestPki& pki, std::string cert = "server", std::string replies = "");
    ~Collector();
    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;

    bool start();
    void stop();  // SIGKILL: connections end without a goodbye
    std::string url() const;
    std::vector<CollectorRequest> requests() const;
    std::size_t request_count() const { return requests().size(); }

private:
    const TestPki& pki_;
    std::string cert_;
    std::string replies_;
    TempDir dir_;
    std::filesystem::path log_ = dir_ / "requests.jsonl";
    std::uint16_t port_ = 0;
    int runs_ = 0;
    std::unique_ptr<Process> process_;
};

}  // namespace tarvo::test
