/*
 * Helpers that set up libnats once per process and hold one connection with its JetStream context.
 * connect builds libnats options from NatsClientOptions and opens the connection while inside the
 * given network namespace. It then makes the JetStream context on that connection. The destructor
 * tears down both.
 */
#include "support/nats_client.h"

#include <sched.h>

#include <mutex>
#include <thread>

#include "support/scoped_netns.h"

namespace tarvo::test {

bool open_nats_library() {
    static std::once_flag once;
    static bool opened = false;
    // call_once makes every later caller reuse the first result, including a failure.
    std::call_once(once, [] {
        // unshare changes only this short-lived thread's namespace. Joining the thread leaves the
        // caller's namespace untouched, while the threads nats_Open starts from it keep the new
        // namespace.
        std::thread([] {
            opened = ::unshare(CLONE_NEWNET) == 0 && nats_Open(-1) == NATS_OK;
        }).join();
    });
    return opened;
}

NatsClient::~NatsClient() {
    // The JetStream context is destroyed before the connection it was made from.
    if (js_ != nullptr) jsCtx_Destroy(js_);
    if (conn_ != nullptr) {
        natsConnection_Close(conn_);
        natsConnection_Destroy(conn_);
    }
}

natsStatus NatsClient::connect(const std::string& netns_path, const NatsClientOptions& o) {
    if (!open_nats_library()) return NATS_SYS_ERROR;
    natsOptions* opts = nullptr;
    natsStatus s = natsOptions_Create(&opts);
    std::vector<const char*> urls;
    for (const auto& u : o.urls) urls.push_back(u.c_str());
    // Each step runs only while every earlier one returned NATS_OK, so s holds the first failure.
    if (s == NATS_OK) s = natsOptions_SetServers(opts, urls.data(), static_cast<int>(urls.size()));
    if (s == NATS_OK) s = natsOptions_SetTimeout(opts, o.timeout_ms);
    if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, o.max_reconnect);
    if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts, o.reconnect_wait_ms);
    // A CA file implies TLS even when secure is false.
    if (s == NATS_OK && (o.secure || !o.ca_file.empty())) s = natsOptions_SetSecure(opts, true);
    if (s == NATS_OK && !o.ca_file.empty())
        s = natsOptions_LoadCATrustedCertificates(opts, o.ca_file.c_str());
    if (s == NATS_OK && !o.user.empty())
        s = natsOptions_SetUserInfo(opts, o.user.c_str(), o.password.c_str());
    if (s == NATS_OK) {
        // The namespace is entered only around the connect and is left when inside goes out of
        // scope. Failing to enter it gives NATS_SYS_ERROR.
        const ScopedNetns inside(netns_path);
        s = inside.entered() ? natsConnection_Connect(&conn_, opts) : NATS_SYS_ERROR;
    }
    // The options are destroyed on every path once the connect attempt is over.
    natsOptions_Destroy(opts);
    if (s == NATS_OK) s = natsConnection_JetStream(&js_, conn_, nullptr);
    return s;
}

std::string NatsClient::describe(natsStatus s) {
    std::string text = natsStatus_GetText(s);
    natsStatus last = NATS_OK;
    // The detail is appended in parentheses only when it is non-empty.
    const char* detail = nats_GetLastError(&last);
    if (detail != nullptr && *detail != '\0') text += std::string(" (") + detail + ")";
    return text;
}

}  // namespace tarvo::test
