/*
 * Carries export events from a bounded multi-producer queue onto one strand, where the dispatcher
 * turns each event into a wire line and hands it to a webhook sink, an event tap and the clients
 * of a TCP listener. Producers call try_push. The dispatcher pops events in batches, parks when
 * the queue is empty and is woken by the queue's waker, which posts a cancel of its timer to the
 * strand. Each socket client has a serve coroutine that writes its backlog of shared lines and a
 * watch coroutine that notices the peer closing. A client that falls too far behind is dropped by
 * the byte bound or the stall timer. stop() stops the sink, closes the queue and then posts the
 * socket close.
 */
#include "export/dispatcher.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <deque>
#include <exception>
#include <utility>
#include <vector>

#include "logger/line_limiter.h"
#include "logger/logger.h"
#include "runtime/task.h"

namespace tarvo::exports {
namespace {

constexpr std::string_view kDispatcherTarget = "tarvo::export::dispatcher";
constexpr std::string_view kSocketTarget = "tarvo::export::socket";
constexpr std::string_view kWebhookTarget = "tarvo::export::webhook";
// Events the dispatcher publishes before it lets the client writers run: they take lines
// as they are published, so none falls behind only because the dispatcher kept the strand.
constexpr std::size_t kPublishBatch = 64;

using Strand = net::strand<net::any_io_executor>;
using tcp = net::ip::tcp;
using Line = std::shared_ptr<const std::string>;

std::string endpoint_text(const tcp::endpoint& ep) {
    const auto addr = ep.address();
    if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
    return fmt::format("{}:{}", addr.to_string(), ep.port());
}

}  // namespace

// ---- ExportQueue ---------------------------------------------------------------------------
// A bounded queue after D. Vyukov's: each slot's sequence number says whose turn it is, so
// producers claim slots with one compare-and-swap and never see a half-written event.

ExportQueue::ExportQueue(std::size_t capacity) {
    // Rounds the capacity up to a power of two, at least 2, so that pos & mask_ picks a slot: a
    // capacity of 1000 gives 1024 slots and a mask of 1023.
    const std::size_t n = std::bit_ceil(std::max<std::size_t>(capacity, 2));
    slots_ = std::make_unique<Slot[]>(n);
    // Slot i starts with sequence i, which marks it free for the producer whose position is i.
    for (std::size_t i = 0; i < n; ++i) slots_[i].seq.store(i, std::memory_order_relaxed);
    mask_ = n - 1;
}

bool ExportQueue::try_push(const ExportEvent& event) noexcept {
    // A closed queue refuses the event without counting it as an overflow.
    if (closed_.load(std::memory_order_relaxed)) return false;
    std::size_t pos = head_.load(std::memory_order_relaxed);
    Slot* slot = nullptr;
    for (;;) {
        slot = &slots_[pos & mask_];
        const std::size_t seq = slot->seq.load(std::memory_order_acquire);
        // A diff of 0 means the slot is free for this position. A negative diff means the slot
        // still holds an unpopped event from a lap ago, so the queue is full: with 4 slots and pos
        // 5, slot 1 still at seq 2 gives -3. A positive diff means another producer took pos, so
        // head is read again.
        const auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos);
        if (diff == 0) {
            // On failure compare_exchange_weak loads the current head into pos, so the loop
            // retries with a fresh position; a spurious failure also just retries.
            if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
        } else if (diff < 0) {
            overflows_.fetch_add(1, std::memory_order_relaxed);
            return false;  // full
        } else {
            pos = head_.load(std::memory_order_relaxed);
        }
    }
    // The event is written only after the CAS gave this producer the slot, and it becomes visible
    // through the seq store that follows.
    slot->event = event;
    // Sequentially consistent with park(): either the consumer sees this event, or this
    // producer sees the consumer parked and wakes it.
    slot->seq.store(pos + 1, std::memory_order_seq_cst);
    if (parked_.load(std::memory_order_seq_cst)) wake();
    return true;
}

bool ExportQueue::empty() const noexcept {
    const Slot& slot = slots_[tail_ & mask_];
    return slot.seq.load(std::memory_order_seq_cst) != tail_ + 1;
}

bool ExportQueue::try_pop(ExportEvent& out) noexcept {
    Slot& slot = slots_[tail_ & mask_];
    // A sequence of tail + 1 means a producer has finished writing this position.
    if (slot.seq.load(std::memory_order_acquire) != tail_ + 1) return false;
    out = slot.event;
    // Setting seq to tail + n hands the slot to the producer one lap later: with 4 slots, popping
    // tail 1 stores 5, which a producer at position 5 sees as diff 0.
    slot.seq.store(tail_ + mask_ + 1, std::memory_order_release);
    ++tail_;
    return true;
}

// parked_ is raised before checking for events and closure. A producer publishing after the check
// sees the flag and wakes the consumer, and one publishing before it is caught by the check.
// False, with the flag cleared again, means there is work or the queue closed; true means the
// caller must wait for the waker.
bool ExportQueue::park() noexcept {
    parked_.store(true, std::memory_order_seq_cst);
    if (!empty() || closed_.load(std::memory_order_seq_cst)) {
        parked_.store(false, std::memory_order_relaxed);
        return false;
    }
    return true;
}

void ExportQueue::wake() noexcept {
    // The exchange lets only one producer call the waker per park. With no waker set nothing runs.
    if (parked_.exchange(false, std::memory_order_acq_rel) && waker_) waker_();
}

void ExportQueue::close() noexcept {
    // A parked consumer is woken so that it sees the closure and drains what is left.
    closed_.store(true, std::memory_order_seq_cst);
    if (parked_.load(std::memory_order_seq_cst)) wake();
}

// ---- SocketExporter ------------------------------------------------------------------------

// The TCP listener and its clients, each with its own backlog of the lines it has not
// taken yet (the lines themselves are shared). Everything but the client count runs on
// the dispatcher's strand.
class SocketExporter : public std::enable_shared_from_this<SocketExporter> {
public:
    SocketExporter(Strand strand, tcp::acceptor acceptor, SocketOptions options,
                   ExportQueuePtr queue, bool always_wanted)
        : always_wanted_(always_wanted),
          strand_(std::move(strand)),
          acceptor_(std::move(acceptor)),
          options_(std::move(options)),
          queue_(std::move(queue)) {}

    // The accept loop holds a shared_ptr to the exporter, which keeps it alive for as long as the
    // loop runs.
    void start() { runtime::spawn(strand_, {kSocketTarget, "export accept loop"}, accept_loop(shared_from_this())); }

    // On the strand. A line nobody is connected to see is dropped.
    void publish(const Line& line) {
        // Every live client gets the same shared line in its own backlog, and clients already
        // dropped or gone are skipped.
        for (const auto& c : clients_) {
            if (c->dropped || c->gone) continue;
            c->backlog.push_back(line);
            c->unsent_bytes += line->size();
            // With a bound of 1000 bytes and 900 unsent, a 200-byte line brings the total to 1100
            // and drops the client.
            if (c->unsent_bytes > options_.max_backlog_bytes) {
                // Also when its write has been pending all along.
                drop(*c, DropReason::Backlog);
            } else if (c->parked) {
                // Cancelling the wake timer resumes a parked serve coroutine.
                c->wake.cancel();
            }
        }
    }

    std::uint64_t clients() const noexcept { return client_count_.load(std::memory_order_relaxed); }
    tcp::endpoint endpoint() const { return endpoint_; }
    void set_endpoint(tcp::endpoint ep) { endpoint_ = ep; }

    // On the strand: no more clients, and every connection closed.
    void close() {
        // closed_ is set first so that the accept loop and the client coroutines, resumed with
        // errors by these closes, stop without logging the errors as failures.
        closed_ = true;
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        for (const auto& c : clients_) {
            c->socket.close(ignored);
            c->wake.cancel();
            c->stall.cancel();
        }
    }

private:
    enum class DropReason : std::uint8_t { Backlog, NoProgress };

    struct Client {
        Client(tcp::socket s, std::string p, std::string a)
            : socket(std::move(s)),
              peer(std::move(p)),
              address(std::move(a)),
              wake(socket.get_executor()),
              stall(socket.get_executor()) {}
        tcp::socket socket;
        std::string peer;     // address and port
        std::string address;  // repeated warnings about one address share a gate
        std::deque<Line> backlog;        // published and not yet written in full
        std::size_t front_written = 0;   // bytes of backlog.front() already written
        std::uint64_t unsent_bytes = 0;  // of the backlog
        net::steady_timer wake;
        net::steady_timer stall;  // runs while a write is pending
        std::uint64_t writes = 0;  // completed: a stall timer armed before one is stale
        bool parked = false;
        bool gone = false;  // the peer closed its end
        std::optional<DropReason> dropped;
    };
    using ClientPtr = std::shared_ptr<Client>;

    // Lines taken into one write: Asio writes at most 64 buffers at a time.
    static constexpr std::size_t kWriteLines = 64;

    // Only the first reason is kept. Closing the socket makes serve's pending write finish with an
    // error, so serve leaves its loop and logs the warning.
    void drop(Client& c, DropReason reason) {
        if (c.dropped) return;
        c.dropped = reason;
        boost::system::error_code ignored;
        c.socket.close(ignored);  // aborts a pending write
        c.wake.cancel();
        c.stall.cancel();
    }

    // A write that takes nothing for the stall limit drops the client: a peer that keeps
    // its window shut ties up its backlog while it stays under the byte bound.
    void arm_stall(const ClientPtr& c) {
        c->stall.expires_after(options_.stall_limit);
        // The timer captures the write count when it is armed. Every completed write increments
        // the count, so a timer that fires after its write finished finds a mismatch and does
        // nothing.
        c->stall.async_wait([self = shared_from_this(), c, armed = c->writes](boost::system::error_code ec) {
            if (ec || armed != c->writes || c->gone || self->closed_) return;
            self->drop(*c, DropReason::NoProgress);
        });
    }

    // Advances the backlog by the bytes written, popping lines written in full and recording
    // partial progress on the front line. With lines of 10 and 20 bytes, front_written 4 and 16
    // bytes written, the first line's remaining 6 bytes pop it, and the 10 left set front_written
    // to 10 on the second.
    static void consume(Client& c, std::size_t written) {
        c.unsent_bytes -= written;
        while (written > 0 && !c.backlog.empty()) {
            const std::size_t rest = c.backlog.front()->size() - c.front_written;
            if (written < rest) {
                c.front_written += written;
                return;
            }
            written -= rest;
            c.backlog.pop_front();
            c.front_written = 0;
        }
    }

    void set_count() {
        client_count_.store(clients_.size(), std::memory_order_relaxed);
        // The queue stays wanted only while clients are connected or always_wanted_ holds.
        queue_->set_wanted(always_wanted_ || !clients_.empty());
    }

    static net::awaitable<void> accept_loop(std::shared_ptr<SocketExporter> self) {
        net::steady_timer pause(self->strand_);
        while (!self->closed_) {
            boost::system::error_code ec;
            tcp::socket socket =
                co_await self->acceptor_.async_accept(net::redirect_error(net::use_awaitable, ec));
            // close() cancels the pending accept; returning here keeps that cancellation from
            // being logged as an accept error.
            if (self->closed_) co_return;
            if (ec) {
                self->warnings_.error({}, kSocketTarget, "Socket export accept error",
                                      {{"error", ec.message()}});
                // After an accept error the loop waits accept_pause before retrying instead of
                // retrying at once.
                pause.expires_after(self->options_.accept_pause);
                co_await pause.async_wait(net::redirect_error(net::use_awaitable, ec));
                continue;
            }
            boost::system::error_code peer_ec;
            const auto remote = socket.remote_endpoint(peer_ec);
            // When remote_endpoint fails, both peer and address are "unknown", so all such
            // connections share one warning gate.
            std::string peer = peer_ec ? std::string("unknown") : endpoint_text(remote);
            std::string address = peer_ec ? peer : remote.address().to_string();
            // A connection over the cap is accepted only to be closed at once, and its warning is
            // gated per address.
            if (self->clients_.size() >= self->options_.max_clients) {
                self->warnings_.warn(address, kSocketTarget,
                                     "Socket export client limit reached — connection refused",
                                     {{"peer", peer}, {"max", self->options_.max_clients}});
                socket.close(ec);
                continue;
            }
            if (self->options_.client_send_buffer) {
                // A failure to set the send buffer is ignored: ec is overwritten by later calls
                // and never checked.
                socket.set_option(
                    net::socket_base::send_buffer_size(*self->options_.client_send_buffer), ec);
            }
            logger::debug(kSocketTarget, "Socket export client connected", {{"peer", peer}});
            // The backlog starts empty: no history.
            auto client =
                std::make_shared<Client>(std::move(socket), std::move(peer), std::move(address));
            self->clients_.push_back(client);
            self->set_count();
            // Each client gets two coroutines on the strand: serve writes to it and watch reads
            // from it.
            runtime::spawn(self->strand_, {kSocketTarget, "export client"}, serve(self, client));
            runtime::spawn(self->strand_, {kSocketTarget, "export client watch"}, watch(self, client));
        }
    }

    // Notices a peer that went away while no line was due: otherwise its place among the
    // capped clients stays taken until the next write fails. What the peer sends is ignored.
    static net::awaitable<void> watch(std::shared_ptr<SocketExporter> self, ClientPtr c) {
        std::array<char, 512> sink{};
        boost::system::error_code ec;
        // Reads until any error, end of stream included, and the received data is discarded.
        while (!ec) {
            co_await c->socket.async_read_some(net::buffer(sink),
                                               net::redirect_error(net::use_awaitable, ec));
        }
        // A socket already closed by drop, close or serve needs nothing more. Otherwise the peer
        // left: it is marked gone and the timers are cancelled so a parked or stalled serve exits.
        if (c->dropped || self->closed_ || !c->socket.is_open()) co_return;
        c->gone = true;
        boost::system::error_code ignored;
        c->socket.close(ignored);
        c->wake.cancel();
        c->stall.cancel();
    }

    static net::awaitable<void> serve(std::shared_ptr<SocketExporter> self, ClientPtr c) {
        std::vector<net::const_buffer> buffers;
        for (;;) {
            if (c->dropped || c->gone || self->closed_) break;
            if (c->backlog.empty()) {
                c->parked = true;
                // Waits on a timer that never expires; publish, drop, watch and close resume it by
                // cancelling it.
                c->wake.expires_at(net::steady_timer::time_point::max());
                boost::system::error_code ignored;
                co_await c->wake.async_wait(net::redirect_error(net::use_awaitable, ignored));
                c->parked = false;
                continue;
            }
            // What the client has not taken goes out in as few writes as the socket takes;
            // each one that takes anything is progress.
            buffers.clear();
            // The first buffer skips the bytes of the front line that are already written, and one
            // write takes at most kWriteLines lines.
            std::size_t offset = c->front_written;
            for (const auto& line : c->backlog) {
                buffers.push_back(net::buffer(*line) + offset);
                offset = 0;
                if (buffers.size() == kWriteLines) break;
            }
            self->arm_stall(c);
            boost::system::error_code ec;
            const std::size_t written = co_await c->socket.async_write_some(
                buffers, net::redirect_error(net::use_awaitable, ec));
            // The count is raised before the cancel so that a stall handler already queued still
            // sees a mismatch and does not drop the client.
            ++c->writes;
            c->stall.cancel();
            // Bytes from a write that ended in an error are still taken off the backlog.
            consume(*c, written);
            if (ec) {
                // The write error is logged only when drop, the peer leaving or close did not
                // cause it.
                if (!c->dropped && !c->gone && !self->closed_) {
                    logger::debug(kSocketTarget, "Socket export client write error — disconnecting",
                                  {{"peer", c->peer}, {"error", ec.message()}});
                }
                break;
            }
        }
        if (c->dropped) {
            // skipped counts the lines never written in full when the client was dropped.
            self->warnings_.warn(
                c->address, kSocketTarget, "Socket export client too slow — disconnecting",
                {{"peer", c->peer},
                 {"reason", *c->dropped == DropReason::Backlog ? "backlog" : "no progress"},
                 {"skipped", c->backlog.size()},
                 {"unsent_bytes", c->unsent_bytes}});
        }
        c->backlog.clear();
        boost::system::error_code ignored;
        c->socket.close(ignored);
        c->stall.cancel();
        // Logged before the count drops, so that whoever waits for the count sees the line.
        logger::debug(kSocketTarget, "Socket export client disconnected", {{"peer", c->peer}});
        // Removing the client from clients_ releases the exporter's reference to it; the
        // coroutines still hold their own.
        std::erase(self->clients_, c);
        self->set_count();
    }

    const bool always_wanted_;  // a webhook takes every event, with or without clients
    Strand strand_;
    tcp::acceptor acceptor_;
    tcp::endpoint endpoint_;
    SocketOptions options_;
    std::vector<ClientPtr> clients_;
    std::atomic<std::uint64_t> client_count_{0};
    ExportQueuePtr queue_;
    logger::LineLimiter warnings_;
    bool closed_ = false;
};

// ---- ExportDispatcher ----------------------------------------------------------------------

std::optional<HostPort> split_host_port(std::string_view text) {
    // Accepts "host:port" or "[v6]:port" with a decimal port from 0 to 65535. "[::1]:80" gives
    // host "::1" and port 80, ":80" gives an empty host, and "::1:80", "h:", "h:80x" and "h:70000"
    // are all rejected.
    std::string_view host;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        // Rejects "[::1]" with no port and anything other than a colon after the bracket.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return std::nullopt;
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        // The last colon separates the port.
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        // An unbracketed IPv6 literal has its port ambiguous.
        if (host.find(':') != std::string_view::npos) return std::nullopt;
    }
    std::uint16_t value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc{} || end != port.data() + port.size()) return std::nullopt;
    return HostPort{std::string(host), value};
}

namespace {

// The first resolved address that binds, listening; otherwise the last error's text.
net::awaitable<Expected<tcp::acceptor, std::string>> bind_listener(Strand strand,
                                                                   std::string addr) {
    const auto hp = split_host_port(addr);
    if (!hp) co_return Unexpected(fmt::format("invalid address '{}': expected host:port", addr));
    tcp::resolver resolver(strand);
    boost::system::error_code ec;
    const auto results = co_await resolver.async_resolve(
        hp->host, std::to_string(hp->port), tcp::resolver::numeric_service,
        net::redirect_error(net::use_awaitable, ec));
    // A failed resolution is returned as the resolver's error text.
    if (ec) co_return Unexpected(ec.message());
    // Returned as the error when resolution yields no entries.
    std::string last_error = "no address";
    for (const auto& entry : results) {
        tcp::acceptor acceptor(strand);
        const auto ep = entry.endpoint();
        // Each step returns its error code, and the chain stops at the first failure. That error
        // becomes last_error, and the acceptor is destroyed before the next entry is tried.
        if (!acceptor.open(ep.protocol(), ec) &&
            !acceptor.set_option(net::socket_base::reuse_address(true), ec) &&
            !acceptor.bind(ep, ec) &&
            !acceptor.listen(net::socket_base::max_listen_connections, ec)) {
            co_return acceptor;
        }
        last_error = ec.message();
    }
    co_return Unexpected(last_error);
}

}  // namespace

ExportDispatcher::ExportDispatcher(net::any_io_executor executor, ExportQueuePtr queue)
    : strand_(net::make_strand(std::move(executor))),
      queue_(std::move(queue)),
      wake_(std::make_shared<net::steady_timer>(strand_)) {}

ExportDispatcher::~ExportDispatcher() = default;

net::awaitable<ExportDispatcherPtr> ExportDispatcher::setup(config::ExportConfig config,
                                                            net::any_io_executor executor,
                                                            SocketOptions options,
                                                            std::shared_ptr<EventTap> tap) {
    auto queue = std::make_shared<ExportQueue>(kQueueCapacity);
    ExportDispatcherPtr self(new ExportDispatcher(std::move(executor), queue));
    self->tap_ = std::move(tap);
    // A tap keeps the queue wanted even when export is disabled.
    if (self->tap_) queue->set_wanted(true);
    if (!config.enabled) {
        logger::info(kDispatcherTarget, "Export disabled — dispatcher is a no-op");
    } else {
        if (config.webhook_url) {
            const std::string& url = *config.webhook_url;
            const bool https = url.starts_with("https://");
            // A URL that is neither https nor http disables only the webhook; socket export is
            // still set up.
            if (!https && !url.starts_with("http://")) {
                logger::error(kWebhookTarget,
                              "Webhook URL must start with https:// or http:// — webhook export "
                              "disabled",
                              {{"url", url}});
            } else {
                if (!https) {
                    logger::warn(kWebhookTarget,
                                 "Webhook URL is plain http — events leave this host unencrypted",
                                 {{"url", url}});
                }
                logger::info(kDispatcherTarget, "Webhook export enabled", {{"url", url}});
                self->sink_ = WebhookSink::start(WebhookOptions::from_config(config));
                self->webhook_ = true;
                queue->set_wanted(true);
            }
        }
        if (config.socket_addr) {
            const std::string addr = *config.socket_addr;
            auto bound = co_await bind_listener(self->strand_, addr);
            if (bound) {
                boost::system::error_code ec;
                // The bound endpoint is read so that socket_endpoint() reports the actual port
                // after a bind to port 0; on error it stays default.
                const auto ep = bound->local_endpoint(ec);
                self->socket_ = std::make_shared<SocketExporter>(
                    self->strand_, std::move(*bound), std::move(options), queue,
                    self->webhook_ || self->tap_ != nullptr);
                self->socket_->set_endpoint(ep);
                self->socket_->start();
                logger::info(kSocketTarget, "Socket export listening", {{"addr", addr}});
                logger::info(kDispatcherTarget, "Socket export enabled", {{"addr", addr}});
            } else {
                logger::error(kDispatcherTarget, "Socket export failed to bind — disabled",
                              {{"error", bound.error()}});
            }
        }
    }
    // A tap alone does not make the dispatcher active: at least one exporter has to have started.
    self->active_ = config.enabled && (self->socket_ != nullptr || self->webhook_);

    std::weak_ptr<net::steady_timer> wake = self->wake_;
    // wake() runs on the producer's thread, so the cancel is posted to keep the timer on the
    // strand. The weak pointer makes it a no-op once the dispatcher is gone.
    queue->set_waker([strand = self->strand_, wake] {
        net::post(strand, [wake] {
            if (auto timer = wake.lock()) timer->cancel();
        });
    });
    runtime::spawn(self->strand_, {kDispatcherTarget, "export dispatcher"}, run(self));
    co_return self;
}

net::awaitable<void> ExportDispatcher::run(std::shared_ptr<ExportDispatcher> self) {
    ExportQueue& queue = *self->queue_;
    ExportEvent event;
    for (;;) {
        std::size_t taken = 0;
        // The offset between the system and steady clocks is taken once per batch and turns each
        // event's steady stamp into wall time; events with a default stamp keep their own time.
        const auto wall_offset = std::chrono::system_clock::now().time_since_epoch() -
                                 std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                     std::chrono::steady_clock::now().time_since_epoch());
        while (taken < kPublishBatch && queue.try_pop(event)) {
            ++taken;
            // With no consumer at all, events are popped and discarded, and they still count
            // toward the batch.
            if (!self->socket_ && !self->sink_ && !self->tap_) continue;
            if (event.at != std::chrono::steady_clock::time_point{}) {
                event.time = ExportEvent::Clock::time_point(
                    std::chrono::duration_cast<ExportEvent::Clock::duration>(
                        event.at.time_since_epoch()) +
                    wall_offset);
            }
            // One line is built per event and shared by every socket client's backlog.
            auto line = std::make_shared<std::string>();
            line->reserve(256);
            append_wire_line(event, *line);
            if (self->sink_) self->sink_->offer(*line);
            if (self->tap_) self->tap_->offer(*line);
            if (self->socket_) self->socket_->publish(line);
        }
        // After a full batch the coroutine yields by posting to the strand so the client writers
        // can run, then continues without parking.
        if (taken == kPublishBatch) {
            co_await net::post(self->strand_, net::use_awaitable);
            continue;
        }
        // When park fails there are events or the queue closed; the loop ends only once the queue
        // is closed and drained.
        if (!queue.park()) {
            if (queue.closed() && queue.empty()) break;
            continue;
        }
        // The timer never expires on its own; the waker's posted cancel ends the wait.
        self->wake_->expires_at(net::steady_timer::time_point::max());
        boost::system::error_code ignored;
        co_await self->wake_->async_wait(net::redirect_error(net::use_awaitable, ignored));
    }
    // Lines handed over after stop() reached the sink are spooled by this second stop.
    if (self->sink_) self->sink_->stop();
}

std::uint64_t ExportDispatcher::webhook_drops() const noexcept {
    // Queue overflows are counted together with the sink's drops, and only when a webhook sink
    // exists.
    return sink_ ? sink_->dropped() + queue_->overflows() : 0;
}

std::uint64_t ExportDispatcher::socket_clients() const noexcept {
    return socket_ ? socket_->clients() : 0;
}

std::optional<net::ip::tcp::endpoint> ExportDispatcher::socket_endpoint() const {
    if (!socket_) return std::nullopt;
    return socket_->endpoint();
}

void ExportDispatcher::stop() {
    // The sink first: what the dispatcher hands it afterwards waits for the dispatcher's own
    // stop of the sink once the closed queue is drained.
    if (sink_) sink_->stop();
    queue_->close();
    // The exporter's state lives on the strand, so its close is posted there.
    if (socket_) net::post(strand_, [socket = socket_] { socket->close(); });
}

}  // namespace tarvo::exports
