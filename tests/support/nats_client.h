#pragma once

#include <nats/nats.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tarvo::test {

// Starts libnats' own threads (timers, callbacks) from a thread in an empty network
// namespace of their own, once per process. A reconnect the ping timer starts runs on a
// thread the timer thread makes: from there, it can reach nothing rather than the
// machine's network. Connections made inside a ScopedNetns keep their threads, and the
// reconnects after a read error, in that namespace.
bool open_nats_library();

struct NatsClientOptions {
    std::vector<std::string> urls;
    std::string ca_file;  // TLS with this CA; empty: TLS only as the URL asks
    bool secure = false;  // TLS even without a CA (the system's trust store)
    std::string user;
    std::string password;
    std::int64_t timeout_ms = 2000;  // per connect attempt
    int max_reconnect = -1;          // -1: forever
    std::int64_t reconnect_wait_ms = 100;
};

// One libnats connection with a JetStream context, made from inside the network namespace
// at `netns_path`.
class NatsClient {
public:
    NatsClient() = default;
    ~NatsClient();
    NatsClient(const NatsClient&) = delete;
    NatsClient& operator=(const NatsClient&) = delete;

    natsStatus connect(const std::string& netns_path, const NatsClientOptions& options);
    natsConnection* conn() const { return conn_; }
    jsCtx* js() const { return js_; }
    // The status text and libnats' last error detail of the last failed call on this thread.
    static std::string describe(natsStatus s);

private:
    natsConnection* conn_ = nullptr;
    jsCtx* js_ = nullptr;
};

}  // namespace tarvo::test
