#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/settings.h"
#include "export/event.h"
#include "export/webhook.h"
#include "util/expected.h"
#include "util/net.h"

namespace tarvo::exports {

inline constexpr std::size_t kQueueCapacity = 4096;
inline constexpr std::size_t kMaxClients = 64;
// A client is dropped when its unsent lines pass this many bytes, or when what it has
// not taken has not shrunk for the stall limit; a client that keeps reading is never
// dropped, however fast the lines come.
inline constexpr std::uint64_t kMaxClientBacklogBytes = 16 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kClientStallLimit{10'000};

// The hand-off from the packet loop to the dispatcher: bounded, many producers, one
// consumer. Producers never wait and take no lock; a full or closed queue refuses the
// event. Slots are allocated once, so a push copies the event and allocates nothing.
class ExportQueue {
public:
    // `capacity` is rounded up to a power of two.
    explicit ExportQueue(std::size_t capacity = kQueueCapacity);
    ExportQueue(const ExportQueue&) = delete;
    ExportQueue& operator=(const ExportQueue&) = delete;

    // True while someone receives events (a webhook, or a connected socket client): producers ask
    // before building an event, so a decision nobody would see costs one load.
    bool wanted() const noexcept { return wanted_.load(std::memory_order_relaxed); }

    // Any thread. false when the queue is full or closed: the event is dropped.
    bool try_push(const ExportEvent& event) noexcept;
    // Events refused because the queue was full.
    std::uint64_t overflows() const noexcept { return overflows_.load(std::memory_order_relaxed); }
    // Ends the consumer once it has drained what is queued; later pushes are refused.
    void close() noexcept;
    bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }
    std::size_t capacity() const noexcept { return mask_ + 1; }

    // Consumer side (one task).
    bool try_pop(ExportEvent& out) noexcept;
    // Called with the consumer's own wake-up once, before producers start.
    void set_waker(std::function<void()> waker) { waker_ = std::move(waker); }
    void set_wanted(bool wanted) noexcept { wanted_.store(wanted, std::memory_order_relaxed); }
    // Announces that the consumer is about to sleep until woken. false (do not sleep) when an
    // event is ready or the queue is closed; otherwise the next push or close calls the waker.
    bool park() noexcept;
    // Consumer side: no event is ready to pop.
    bool empty() const noexcept;

private:
    struct Slot {
        std::atomic<std::size_t> seq;
        ExportEvent event;
    };
    void wake() noexcept;

    std::unique_ptr<Slot[]> slots_;
    std::size_t mask_ = 0;
    alignas(64) std::atomic<std::size_t> head_{0};  // next slot to fill (producers)
    alignas(64) std::size_t tail_ = 0;              // next slot to drain (consumer)
    alignas(64) std::atomic<bool> parked_{false};
    std::atomic<bool> closed_{false};
    std::atomic<bool> wanted_{false};
    std::atomic<std::uint64_t> overflows_{0};
    std::function<void()> waker_;
};
using ExportQueuePtr = std::shared_ptr<ExportQueue>;

struct SocketOptions {
    std::size_t max_clients = kMaxClients;
    std::uint64_t max_backlog_bytes = kMaxClientBacklogBytes;
    std::chrono::milliseconds stall_limit = kClientStallLimit;
    // SO_SNDBUF of accepted connections; the system's own when unset. Tests make it small
    // so that a client that stops reading stalls its writer quickly.
    std::optional<int> client_send_buffer;
    // After a failed accept: when descriptors run out it fails at once again.
    std::chrono::milliseconds accept_pause{100};
};

class SocketExporter;

// Receives every event's wire line besides the socket clients and the webhook (the fleet's
// event stream). Called on the dispatcher's strand; must not wait.
class EventTap {
public:
    virtual ~EventTap() = default;
    virtual void offer(const std::string& line) = 0;
};

// Serialises each queued event once and fans the line out to the connected TCP clients.
// One instance, built at startup; its tasks (dispatcher, accept loop, one writer per
// client) run on one strand of the daemon's io_context. The counters are read from any
// thread.
class ExportDispatcher {
public:
    // Sets export up from the `export` section and starts the dispatcher task on `executor`.
    // Never fails: a listener that cannot bind is logged and export goes on without it.
    // `tap`, when given, takes every event whatever the `export` section says.
    static net::awaitable<std::shared_ptr<ExportDispatcher>> setup(config::ExportConfig config,
                                                                   net::any_io_executor executor,
                                                                   SocketOptions options = {},
                                                                   std::shared_ptr<EventTap> tap = {});
    ~ExportDispatcher();
    ExportDispatcher(const ExportDispatcher&) = delete;
    ExportDispatcher& operator=(const ExportDispatcher&) = delete;

    // The producers' end; it exists whatever the configuration.
    const ExportQueuePtr& queue() const noexcept { return queue_; }
    // Enabled, with a socket listener or a webhook URL: the banner and the final report
    // show export.
    bool active() const noexcept { return active_; }
    // Clients connected now; 0 without a listener.
    std::uint64_t socket_clients() const noexcept;
    // Webhook events lost for good: refused by a full export queue, or dropped by the sink
    // (spool full, refused by the collector). 0 without a webhook.
    std::uint64_t webhook_drops() const noexcept;
    // Events the webhook collector accepted, and events written to the webhook spool.
    std::uint64_t webhook_delivered() const noexcept { return sink_ ? sink_->delivered() : 0; }
    std::uint64_t webhook_spooled() const noexcept { return sink_ ? sink_->spooled() : 0; }
    // The bound address (port 0 in the configuration gives a free port), if any.
    std::optional<net::ip::tcp::endpoint> socket_endpoint() const;

    // Closes the queue, the listener and every client connection, and stops webhook delivery:
    // waits at most one request time-out, and what is not delivered is spooled. Any thread
    // but the dispatcher's strand.
    void stop();

private:
    ExportDispatcher(net::any_io_executor executor, ExportQueuePtr queue);
    static net::awaitable<void> run(std::shared_ptr<ExportDispatcher> self);

    net::strand<net::any_io_executor> strand_;
    ExportQueuePtr queue_;
    std::shared_ptr<net::steady_timer> wake_;  // the dispatcher task sleeps on it
    std::shared_ptr<SocketExporter> socket_;   // null: no socket export
    WebhookSinkPtr sink_;                      // null: no webhook delivery
    std::shared_ptr<EventTap> tap_;            // null: none
    bool webhook_ = false;
    bool active_ = false;
};
using ExportDispatcherPtr = std::shared_ptr<ExportDispatcher>;

// Splits "host:port" ("[v6]:port" for IPv6 literals). nullopt when there is no port or
// the port is not a number up to 65535.
struct HostPort {
    std::string host;
    std::uint16_t port = 0;
};
std::optional<HostPort> split_host_port(std::string_view text);

}  // namespace tarvo::exports
