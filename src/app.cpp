#include "app.h"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "blocker/ip_blocker.h"
#include "blocker/process.h"
#include "blocker/store.h"
#include "capture/devices.h"
#include "capture/filter.h"
#include "capture/live_engine.h"
#include "config/loader.h"
#include "control/context.h"
#include "control/server.h"
#include "dashboard/server.h"
#include "dashboard/token.h"
#include "environment.h"
#include "export/dispatcher.h"
#include "detector/gate.h"
#include "logger/clock_cache.h"
#include "logger/security_log.h"
#include "logger/logger.h"
#include "logger/retention.h"
#include "metrics/server.h"
#include "packet_loop.h"
#include "policy/engine.h"
#include "policy/rules_file.h"
#include "policy/watcher.h"
#include "preflight.h"
#include "process_refusal.h"
#include "resolver/resolver.h"
#include "fleet/fleet.h"
#include "response/responder.h"
#include "runtime/task.h"
#include "service_notify.h"
#include "shutdown_texts.h"
#include "stats/counters.h"
#include "stats/history.h"
#include "stats/live_stats.h"
#include "ui/startup_banner.h"
#include "ui/theme.h"
#include "util/expected.h"
#include "util/fd_budget.h"
#include "util/ip.h"
#include "util/net.h"

namespace tarvo {
namespace {

constexpr std::string_view kTarget = "tarvo";
constexpr std::size_t kBlockingThreads = 4;
constexpr auto kCaptureStopLimit = std::chrono::seconds(2);
constexpr mode_t kDaemonUmask = 027;

using RunFlag = std::shared_ptr<std::atomic<bool>>;
// Why startup ended: a one-line error, printed as "Error: ...", or a help box printed as
// it stands. Either travels back to run_daemon, which ends the process only after every
// worker thread has been joined.
struct StartupFailure {
    StartupFailure(std::string message) : text(std::move(message)) {}  // NOLINT: implicit by design
    static StartupFailure help_box(std::string box) {
        StartupFailure f(std::move(box));
        f.boxed = true;
        return f;
    }
    std::string text;
    bool boxed = false;
};
using StartupResult = Expected<Ok, StartupFailure>;

// Absorbs SIGINT and SIGTERM for the rest of the run; the first one clears `run_flag`.
net::awaitable<void> signal_task(std::shared_ptr<net::signal_set> signals, RunFlag run_flag) {
    bool first = true;
    for (;;) {
        boost::system::error_code ec;
        const int sig = co_await signals->async_wait(net::redirect_error(net::use_awaitable, ec));
        if (ec) co_return;
        if (!first) continue;
        first = false;
        logger::write_stdout(banner::signal_line(sig == SIGINT ? "SIGINT" : "SIGTERM"));
        run_flag->store(false);
    }
}

// Keeps the ring timestamps current; ends with the runtime.
net::awaitable<void> refresh_clock(std::shared_ptr<logger::ClockCache> clock) {
    net::steady_timer tick(co_await net::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        next += std::chrono::milliseconds(1);
        tick.expires_at(next);
        boost::system::error_code ec;
        co_await tick.async_wait(net::redirect_error(net::use_awaitable, ec));
        if (ec) co_return;
        clock->refresh();
    }
}

// Runs `work` on the blocking pool; awaiting the result leaves the async workers free while
// an nft run or a /proc walk goes on. The result is always set: it travels in an optional
// because Asio hands a default-constructed one to the waiter when a job throws. Not a
// coroutine itself, and callers pass a named job: g++ 12 destroys a temporary argument of
// a coroutine call inside co_await twice.
template <typename F>
net::awaitable<std::optional<std::invoke_result_t<F&>>> on_blocking_pool(net::thread_pool& pool,
                                                                         F work) {
    using Result = std::invoke_result_t<F&>;
    return net::co_spawn(
        pool,
        [work = std::move(work)]() mutable -> net::awaitable<std::optional<Result>> {
            co_return std::optional<Result>(work());
        },
        net::use_awaitable);
}

// The per-run dashboard token. A token from a failed entropy source would be guessable, so
// the process ends at once.
std::string session_token() {
    auto token = dashboard::make_session_token();
    if (!token) {
        std::fprintf(stderr, "Fatal: system entropy source unavailable: %s\n", token.error().c_str());
        std::abort();
    }
    return std::move(*token);
}

LoopSettings loop_settings(const config::LoggingConfig& logging) {
    LoopSettings s;
    s.log_normal_traffic = logging.log_normal_traffic;
    s.normal_sample_divisor = logging.normal_sample_divisor;
    s.normal_ring_capacity = logging.normal_ring_capacity;
    return s;
}

stats::PublisherSettings publisher_settings(const config::LoggingConfig& logging) {
    return {logging.log_normal_traffic, logging.normal_sample_divisor};
}

capture::CaptureSettings capture_settings(const config::TarvoConfig& config, std::string interface,
                                          std::string filter) {
    capture::CaptureSettings s;
    s.interface = std::move(interface);
    s.filter = std::move(filter);
    s.buffer_size_mb = config.buffer_size_mb;
    s.timeout_ms = config.timeout_ms;
    s.snaplen = config.snaplen;
    s.promiscuous = config.promiscuous;
    return s;
}

// Every component of a run, in startup order, so that they are released in reverse: the
// packet loop first, the diagnostic log's guard last, which flushes everything.
struct Components {
    std::optional<logger::Guard> log_guard;
    std::chrono::steady_clock::time_point start;
    std::chrono::system_clock::time_point start_wall;
    std::filesystem::path config_dir;
    std::optional<config::TarvoConfig> config;
    logger::AlertLoggerPtr alerts;  // writes out its queued lines when released
    std::shared_ptr<logger::ClockCache> clock;
    detector::DetectionGate gate;
    exports::ExportDispatcherPtr exporter;
    std::shared_ptr<blocker::ProcessBlocker::RequestQueue> kernel_requests;
    std::filesystem::path rules_path;
    policy::PolicyEnginePtr policy;
    std::size_t rule_count = 0;  // rules of the first load
    std::unique_ptr<policy::PolicyWatcher> watcher;
    blocker::LinuxBlockerPtr ip_blocker;
    blocker::ProcessBlockerPtr process_blocker;
    std::vector<std::string> preblock;
    blocker::BlockStorePtr block_store;  // null: operator blocks are not kept
    response::ResponderPtr responder;    // null: detections block nothing
    fleet::FleetPtr fleet;               // null: this host decides alone
    std::optional<response::Exemptions> exemptions;  // read when first needed
    std::jthread responder_thread;       // joined when released, after its queue closed
    // The addresses the pre-block step, then the restore of kept blocks, put into the kernel.
    std::vector<std::string> startup_blocked;
    resolver::ProcessResolverPtr resolver;
    std::string interface;
    std::string filter;
    stats::LiveStatsHolderPtr live_stats;
    stats::TrafficHistoryPtr history;
    std::shared_ptr<capture::CaptureEngine> engine;
    control::ControlContextPtr control;
    std::string token;
    std::unique_ptr<dashboard::TokenFile> token_file;  // removes the file when released
    std::optional<std::string> dashboard_address;
    int theme = 1;
    std::shared_ptr<net::signal_set> signals;
    GlobalCountersPtr counters;
    std::unique_ptr<PacketLoop> loop;
};

// The main task: the startup order, the packet loop, then the shutdown sequence.
class Daemon {
public:
    Daemon(Environment env, net::io_context& io, net::thread_pool& blocking)
        : env_(std::move(env)), io_(io), blocking_(blocking) {}

    net::awaitable<StartupResult> run() {
        for (const Step step : kStartupOrder) {
            StartupResult done = co_await (this->*step)();
            if (!done) co_return Unexpected(std::move(done).error());
        }
        // Startup peaks far above what the run then holds (reading a large file of kept
        // blocks above all); the allocator would keep that peak for the whole run.
        ::malloc_trim(0);
        co_await run_packet_loop_until_stopped();
        co_await shutdown();
        co_return Ok{};
    }

    // Lets the kernel-request consumer end, whichever way the run ended: it waits on the
    // queue on a thread of the blocking pool, which cannot be joined before.
    void close_queues() {
        if (!c_) return;
        if (c_->kernel_requests) c_->kernel_requests->close();
        if (c_->responder) c_->responder->close();
        if (c_->exporter) c_->exporter->stop();
    }

    const runtime::TaskSupervisor& supervisor() const { return *supervisor_; }

private:
    using Step = net::awaitable<StartupResult> (Daemon::*)();

    // 1. Preflight: either check ends startup with its help box. A daemon that answers on
    // the control socket owns the kernel table and the socket: leave everything as it is.
    net::awaitable<StartupResult> preflight() {
        // Every client connection holds a descriptor: the default soft limit of 1024 is
        // far below what the hard limit allows.
        raise_fd_limit();
        if (auto box = preflight::check_privileges()) co_return Unexpected(StartupFailure::help_box(*box));
        if (auto box = preflight::check_libpcap()) co_return Unexpected(StartupFailure::help_box(*box));
        if (auto sole = control::ensure_sole_instance(control::kSocketPath); !sole) {
            co_return Unexpected(std::move(sole).error());
        }
        co_return Ok{};
    }

    // 2. Terminal mode.
    net::awaitable<StartupResult> terminal_mode() {
        plain_ = env_.plain_terminal();
        co_return Ok{};
    }

    // 3. Diagnostic log, then its retention pass off the async workers. The umask goes
    // first: nothing the daemon creates from here on may be writable by others, whatever
    // the umask it inherited.
    net::awaitable<StartupResult> diagnostic_log() {
        ::umask(kDaemonUmask);
        logger::Options options;
        options.filter_env = env_.log_filter;
        options.colour = env_.log_colour();
        auto guard = logger::setup(options);
        if (!guard) co_return Unexpected(std::move(guard).error());
        c_->log_guard = std::move(*guard);
        net::post(blocking_, [dir = options.log_dir] {
            (void)logger::retention_pass(dir, std::chrono::system_clock::now());
        });
        co_return Ok{};
    }

    // 4. Start instant and configuration.
    net::awaitable<StartupResult> configuration() {
        c_->start = std::chrono::steady_clock::now();
        c_->start_wall = std::chrono::system_clock::now();
        c_->config_dir = config::find_config_dir();
        auto loaded = config::load_config(c_->config_dir);
        if (!loaded) co_return Unexpected(std::move(loaded).error());
        c_->config = std::move(*loaded);
        co_return Ok{};
    }

    // 5. Security event log writer and the clock its ring entries are stamped with.
    // (6. The loop's normal-traffic settings are read from the configuration at step 28.)
    net::awaitable<StartupResult> security_log() {
        const auto& logging = c_->config->logging;
        auto alerts = logger::AlertLogger::init(logger::kLogDir, logging.normal_channel_depth,
                                                logging.max_file_size_mb);
        if (!alerts) co_return Unexpected(fmt::format("AlertLogger::init failed: {}", alerts.error()));
        c_->alerts = std::move(*alerts);
        c_->clock = std::make_shared<logger::ClockCache>();
        spawn("clock refresh", refresh_clock(c_->clock));
        co_return Ok{};
    }

    // 7. The host's own addresses and the trusted networks, for the detection gate.
    net::awaitable<StartupResult> detection_gate() {
        c_->gate = detector::DetectionGate(capture::local_addresses(capture::list_devices),
                                          c_->config->trusted_cidrs);
        co_return Ok{};
    }

    // 8. Export: the listener binds here; the queue and the dispatcher task exist whatever
    // the configuration, and nothing here ends startup.
    // The fleet's membership is made here, so that its event stream is one of the export's
    // receivers; it connects at step 16c.
    net::awaitable<StartupResult> export_dispatcher() {
        const auto& config = *c_->config;
        if (config.fleet.enabled && config.mode != config::OperationMode::Off) {
            fleet::FleetOptions options;
            options.config = config.fleet;
            // Monitor mode blocks nothing, whoever decided it.
            if (config.mode == config::OperationMode::Monitor) options.config.apply_blocks = false;
            options.host = config.fleet.host.empty() ? ui::host_name(env_.hostname) : config.fleet.host;
            options.max_blocks = config.response.max_blocks;
            auto created = fleet::Fleet::create(std::move(options));
            if (!created) co_return Unexpected(fmt::format("Invalid configuration: {}", created.error()));
            c_->fleet = std::move(*created);
        }
        std::shared_ptr<exports::EventTap> tap;
        if (c_->fleet && config.fleet.publish_events) tap = c_->fleet;
        c_->exporter = co_await exports::ExportDispatcher::setup(config.export_section, io_.get_executor(),
                                                                {}, std::move(tap));
        co_return Ok{};
    }

    // 9. The process blocker's requests for kernel blocks, fed by the packet loop.
    net::awaitable<StartupResult> kernel_request_queue() {
        c_->kernel_requests = std::make_shared<blocker::ProcessBlocker::RequestQueue>(
            blocker::ProcessBlocker::kRequestQueueCapacity);
        co_return Ok{};
    }

    // 10. Policy engine and the first load of the rules (a failure leaves no rules), then
    // 11. the hot reload of the rules file.
    net::awaitable<StartupResult> policy() {
        c_->rules_path = c_->config_dir / config::kRulesFile;
        c_->policy = std::make_shared<policy::PolicyEngine>();
        policy::load_rules_at_startup(c_->rules_path, *c_->policy);
        c_->rule_count = c_->policy->snapshot()->rules.size();

        auto watcher = policy::PolicyWatcher::start(c_->rules_path, c_->policy, io_.get_executor());
        if (watcher) {
            c_->watcher = std::move(*watcher);
            logger::info(kTarget, "Policy hot-reload active", {{"path", c_->rules_path.string()}});
        } else {
            logger::warn(kTarget, "Policy watcher failed — restart required", {{"error", watcher.error()}});
        }
        co_return Ok{};
    }

    // 12. The kernel address blocker; it reports on its table itself.
    net::awaitable<StartupResult> ip_blocker() {
        auto create = [] { return blocker::LinuxBlocker::create(); };
        c_->ip_blocker = *co_await on_blocking_pool(blocking_, std::move(create));
        co_return Ok{};
    }

    // 13. Process blocker and its sweeper.
    net::awaitable<StartupResult> process_blocker() {
        c_->process_blocker = blocker::ProcessBlocker::create(blocking_executor());
        spawn("process block sweeper",
              blocker::ProcessBlocker::run_sweeper(c_->process_blocker, blocking_executor()));
        co_return Ok{};
    }

    // 14. Addresses the rules file blocks outright.
    net::awaitable<StartupResult> preblock_list() {
        if (auto listed = policy::read_preblock_list(c_->rules_path)) c_->preblock = std::move(*listed);
        co_return Ok{};
    }

    // 15. The consumer that turns the process blocker's requests into kernel blocks. It
    // holds one thread of the blocking pool until the queue is closed and drained.
    net::awaitable<StartupResult> kernel_request_consumer() {
        net::post(blocking_, [queue = c_->kernel_requests, procs = c_->process_blocker,
                              ips = c_->ip_blocker] {
            procs->run_kernel_request_consumer(
                *queue,
                [&ips](const IpAddr& ip, blocker::ProcessOrigin origin) {
                    return ips->block_for_process(ip, std::move(origin));
                },
                [&ips](const IpAddr& ip) { return ips->unblock(ip); });
        });
        co_return Ok{};
    }

    // 16. Kernel blocks of the pre-block list, one after the other, then the operator's
    // blocks an earlier run kept.
    net::awaitable<StartupResult> startup_blocks() {
        co_await preblock();
        co_await restore_kept_blocks();
        co_return Ok{};
    }

    // 16b. The active response: detections of the configured categories become kernel
    // blocks (Monitor mode: reports of them), decided on a thread of its own.
    net::awaitable<StartupResult> active_response() {
        const auto& config = *c_->config;
        if (config.mode == config::OperationMode::Off || !config.response.auto_block) co_return Ok{};
        co_return start_responder(co_await exemptions());
    }

    // What neither the active response nor the fleet may block, read once for both.
    net::awaitable<response::Exemptions> exemptions() {
        if (!c_->exemptions) {
            // Reading the routes and resolving the collector's name may wait on the system.
            auto read = [config = c_->config] { return read_exemptions(*config); };
            c_->exemptions = *co_await on_blocking_pool(blocking_, std::move(read));
        }
        co_return *c_->exemptions;
    }

    static response::Exemptions read_exemptions(const config::TarvoConfig& config) {
        response::Exemptions e;
        e.own = capture::local_addresses(capture::list_devices);
        for (const auto& text : config.trusted_cidrs) {
            if (auto network = IpNetwork::parse(text)) e.trusted.push_back(*network);
        }
        e.gateways = response::default_gateways();
        e.name_servers = response::name_servers();
        const auto& exporting = config.export_section;
        if (exporting.enabled && exporting.webhook_url) {
            e.peers = response::url_addresses(*exporting.webhook_url);
        }
        return e;
    }

    StartupResult start_responder(response::Exemptions exemptions) {
        const auto& config = *c_->config;
        response::ResponderOptions o;
        o.config = config.response;
        o.default_block_seconds = config.blocking.block_timeout_seconds;
        o.dry_run = config.mode == config::OperationMode::Monitor;
        o.policy = c_->policy;
        o.blocker = c_->ip_blocker;
        o.store = c_->block_store;
        o.exports = c_->exporter->queue();
        const auto exempt =
            exemptions.gateways.size() + exemptions.name_servers.size() + exemptions.peers.size();
        o.exemptions = std::move(exemptions);
        auto created = response::Responder::create(std::move(o));
        if (!created) return Unexpected(fmt::format("Invalid configuration: {}", created.error()));
        c_->responder = std::move(*created);
        // A source blocked by an earlier run and caught again gets the longer block.
        if (c_->block_store) {
            for (const auto& e : c_->block_store->entries()) {
                if (e.category.empty() || !e.expires_at) continue;
                c_->responder->remember(e.ip, e.duration_secs,
                                        *e.expires_at - std::chrono::seconds(e.duration_secs));
            }
        }
        c_->responder_thread = std::jthread([responder = c_->responder] { responder->run(); });
        logger::info(kTarget, "Active response on",
                     {{"mode", std::string(config::describe(config.mode))},
                      {"categories", static_cast<std::uint64_t>(config.response.categories.size())},
                      {"exempt_peers", static_cast<std::uint64_t>(exempt)}});
        return Ok{};
    }

    // 16c. The fleet: this host's blocks and unblocks are shared from here on (the startup
    // blocks before are not: they are this host's own configuration), and the other hosts'
    // are applied, within the same exemptions as the active response's.
    net::awaitable<StartupResult> fleet() {
        if (!c_->fleet) co_return Ok{};
        auto exempted = co_await exemptions();
        if (c_->config->fleet.share_blocks) {
            c_->ip_blocker->set_change_observer(
                [fleet = std::weak_ptr<fleet::Fleet>(c_->fleet)](const blocker::BlockChange& change) {
                    if (auto f = fleet.lock()) f->announce(change);
                });
        }
        auto exempt = [e = std::move(exempted)](const IpAddr& ip) -> std::optional<std::string> {
            if (const auto why = e.check(ip)) return std::string(response::describe(*why));
            return std::nullopt;
        };
        auto start = [f = c_->fleet, ips = c_->ip_blocker, exempt = std::move(exempt),
                      queue = c_->exporter->queue()]() mutable {
            f->start(ips, std::move(exempt), queue);
            return Ok{};
        };
        co_await on_blocking_pool(blocking_, std::move(start));
        co_return Ok{};
    }

    // Publishes what the fleet still holds before the kernel table goes.
    net::awaitable<void> stop_fleet() {
        if (!c_->fleet) co_return;
        auto stop = [f = c_->fleet] {
            f->stop();
            return Ok{};
        };
        co_await on_blocking_pool(blocking_, std::move(stop));
    }

    // Ends the active response before the kernel table goes: what it still decides is kept.
    void stop_responder() {
        if (!c_->responder) return;
        c_->responder->close();
        if (c_->responder_thread.joinable()) c_->responder_thread.join();
    }

    // 17. Local sockets to their processes, read from /proc on the blocking pool.
    net::awaitable<StartupResult> resolver() {
        c_->resolver = std::make_shared<resolver::ProcessResolver>(
            resolver::ProcessResolver::pool_executor(blocking_), "/proc",
            resolver::ProcessResolver::system_wall_clock, process_class_tagger());
        c_->resolver->prime();
        co_return Ok{};
    }

    // 18. Interface choice.
    net::awaitable<StartupResult> interface_choice() {
        c_->interface = c_->config->capture_interface;
        if (c_->interface != "auto") co_return Ok{};
        auto devices = capture::list_devices();
        std::optional<std::string> chosen;
        if (devices) chosen = capture::auto_select(*devices);
        if (!chosen) co_return Unexpected(StartupFailure::help_box(preflight::no_interface_box()));
        c_->interface = *chosen;
        co_return Ok{};
    }

    // 18b. The kernel's socket table and process refusal: eBPF programs on the cgroup v2
    // root. Without them (an old kernel, a missing capability) attribution is /proc's alone.
    net::awaitable<StartupResult> kernel_sockets() {
        resolver::KernelSockets::Options options;
        options.interface = c_->interface;
        options.tagger = process_class_tagger();
        auto open = [options = std::move(options)]() mutable {
            return resolver::KernelSockets::open(std::move(options));
        };
        auto opened = *co_await on_blocking_pool(blocking_, std::move(open));
        if (!opened) {
            logger::warn(kTarget,
                         "Kernel socket attribution unavailable: attribution is limited to sockets "
                         "older than about a second, and process blocks are not refused in the kernel",
                         {{"error", opened.error().message()}});
            co_return Ok{};
        }
        std::shared_ptr<resolver::KernelSockets> kernel = std::move(*opened);
        c_->resolver->use_kernel(kernel);
        c_->process_blocker->set_kernel_refusal(std::make_shared<ProcessRefusal>(kernel));
        logger::info(kTarget, "Kernel socket attribution enabled");
        co_return Ok{};
    }

    // 19. Filter choice: a configured filter is checked, and the auto-built one written,
    // for the device's own link type (only Ethernet's reads VLAN tags). A device that
    // cannot be opened here is reported by the engine's start.
    net::awaitable<StartupResult> filter_choice() {
        int link_type = capture::kEthernetLinkType;
        if (auto probed = capture::probe_link_type(c_->interface)) link_type = *probed;
        c_->filter = capture::choose_filter(c_->config->bpf_filter, c_->preblock, link_type);
        co_return Ok{};
    }

    // 20. The statistics readers see: empty until the first snapshot arrives, and the
    // last hour of rates, empty until the sampler of step 28 reads the counters.
    net::awaitable<StartupResult> live_stats() {
        c_->live_stats = std::make_shared<stats::LiveStatsHolder>();
        c_->history = std::make_shared<stats::TrafficHistory>();
        co_return Ok{};
    }

    // 21. Capture engine.
    net::awaitable<StartupResult> capture_engine() {
        auto engine = capture::LinuxCaptureEngine::create(
            capture_settings(*c_->config, c_->interface, c_->filter));
        if (!engine) co_return Unexpected(engine.error().message());
        c_->engine = std::move(*engine);
        if (auto started = c_->engine->start(); !started) {
            co_return Unexpected(started.error().message());
        }
        co_return Ok{};
    }

    // 22. The control socket.
    net::awaitable<StartupResult> control_server() {
        auto context = std::make_shared<control::ControlContext>();
        context->ip_blocker = c_->ip_blocker;
        context->process_blocker = c_->process_blocker;
        context->block_store = c_->block_store;
        context->policy = c_->policy;
        context->rules_path = c_->rules_path;
        context->live_stats = c_->live_stats;
        context->history = c_->history;
        context->start = c_->start;
        context->run_flag = run_flag_;
        if (c_->fleet) {
            context->fleet_status = [f = c_->fleet] { return f->status().to_json(); };
        }
        context->blocking = blocking_.get_executor();
        c_->control = std::move(context);
        control::ServerOptions options;
        options.file = control_socket_;
        spawn("control server", control::run_control_server(c_->control, std::move(options)),
              runtime::Vitality::Vital);
        co_return Ok{};
    }

    // 23. Session token: without entropy the process stops here, before any shutdown.
    net::awaitable<StartupResult> dashboard_token() {
        c_->token = session_token();
        co_return Ok{};
    }

    // 24. Dashboard; one that cannot bind leaves the daemon running without it. Its token
    // goes to a root-only file for `tarvo-cli dashboard-token`.
    net::awaitable<StartupResult> dashboard() {
        if (auto started = dashboard::start_dashboard(c_->config->dashboard, c_->control, c_->token,
                                                      io_.get_executor())) {
            c_->dashboard_address = std::move(started->address);
            write_token_file();
        }
        co_return Ok{};
    }

    void write_token_file() {
        auto file = dashboard::TokenFile::write(std::string(dashboard::kTokenFile), c_->token);
        if (file) {
            c_->token_file = std::make_unique<dashboard::TokenFile>(std::move(*file));
        } else {
            logger::error(kTarget, "Dashboard token file not written", {{"error", file.error()}});
        }
    }

    // 25. Theme chooser, on a terminal that shows colour.
    net::awaitable<StartupResult> theme() {
        if (!plain_) {
            auto choose = [] { return ui::choose_theme(STDIN_FILENO, stdout); };
            c_->theme = *co_await on_blocking_pool(blocking_, std::move(choose));
        }
        co_return Ok{};
    }

    // 26. Startup banner.
    net::awaitable<StartupResult> startup_banner() {
        co_await ui::print_banner(ui::startup_banner(banner_input()));
        // Only the banner lists them: 100,000 restored blocks would hold megabytes for nothing.
        c_->startup_blocked = {};
        co_return Ok{};
    }

    // 27. Signal task: from here on SIGINT and SIGTERM shut down in order.
    net::awaitable<StartupResult> signals() {
        c_->signals = std::make_shared<net::signal_set>(io_, SIGINT, SIGTERM);
        spawn("signal handler", signal_task(c_->signals, run_flag_), runtime::Vitality::Vital);
        logger::debug(kTarget, "Signal handlers installed");
        notifier_->ready(fmt::format("Capturing on {}", c_->interface));
        co_return Ok{};
    }

    // 28. Counters, the loop's state, the publisher that hands its snapshots to readers, the
    // sampler of the rate history, and the Prometheus endpoint, once every figure it reads
    // exists.
    net::awaitable<StartupResult> packet_loop() {
        c_->counters = std::make_shared<GlobalCounters>();
        auto stats_queue = std::make_shared<stats::StatsQueue>(stats::kStatsQueueCapacity);
        spawn("statistics publisher",
              stats::run_stats_publisher(stats_queue, c_->live_stats,
                                         publisher_settings(c_->config->logging)));
        spawn("rate history sampler",
              stats::run_history_sampler(c_->history, [counters = c_->counters, ips = c_->ip_blocker] {
                  return stats::Totals{counters->packet_count.load(), ips->installed_total()};
              }));
        c_->loop = std::make_unique<PacketLoop>(
            LoopOutputs{c_->counters, c_->alerts, c_->clock, c_->policy, c_->resolver,
                        std::move(stats_queue), c_->process_blocker, c_->kernel_requests,
                        c_->exporter->queue(), c_->responder},
            std::move(c_->gate), loop_settings(c_->config->logging), c_->start);
        metrics::start_metrics(c_->config->metrics, metrics_sources(), io_.get_executor(),
                               blocking_.get_executor());
        co_return Ok{};
    }

    // 29. Packet loop and the watchdog that follows its turns, until the run flag clears.
    net::awaitable<void> run_packet_loop_until_stopped() {
        spawn("service watchdog", ServiceNotifier::run_watchdog(notifier_, loop_turns_, run_flag_));
        try {
            co_await run_packet_loop(*c_->engine, *c_->loop, *run_flag_, loop_turns_.get());
        } catch (...) {
            supervisor_->report(kTarget, "packet loop", runtime::Vitality::Vital,
                                runtime::describe(std::current_exception()));
        }
    }

    static constexpr Step kStartupOrder[] = {
        &Daemon::preflight,               // 1
        &Daemon::terminal_mode,           // 2
        &Daemon::diagnostic_log,          // 3
        &Daemon::configuration,           // 4
        &Daemon::security_log,            // 5, 6
        &Daemon::detection_gate,          // 7
        &Daemon::export_dispatcher,       // 8
        &Daemon::kernel_request_queue,    // 9
        &Daemon::policy,                  // 10, 11
        &Daemon::ip_blocker,              // 12
        &Daemon::process_blocker,         // 13
        &Daemon::preblock_list,           // 14
        &Daemon::kernel_request_consumer, // 15
        &Daemon::startup_blocks,          // 16
        &Daemon::active_response,         // 16b
        &Daemon::fleet,                   // 16c
        &Daemon::resolver,                // 17
        &Daemon::interface_choice,        // 18
        &Daemon::kernel_sockets,          // 18b
        &Daemon::filter_choice,           // 19
        &Daemon::live_stats,              // 20
        &Daemon::capture_engine,          // 21
        &Daemon::control_server,          // 22
        &Daemon::dashboard_token,         // 23
        &Daemon::dashboard,               // 24
        &Daemon::theme,                   // 25
        &Daemon::startup_banner,          // 26
        &Daemon::signals,                 // 27
        &Daemon::packet_loop,             // 28
    };

    void spawn(std::string name, net::awaitable<void> task,
               runtime::Vitality vitality = runtime::Vitality::Optional) {
        runtime::spawn(io_.get_executor(), {kTarget, std::move(name)}, std::move(task), vitality,
                       supervisor_);
    }

    blocker::ProcessBlocker::Executor blocking_executor() const {
        return [ex = blocking_.get_executor()](std::function<void()> job) {
            net::post(ex, std::move(job));
        };
    }

    // A text that is no address is skipped without a word: the filter choice still uses it.
    net::awaitable<void> preblock() {
        for (const auto& text : c_->preblock) {
            const auto ip = IpAddr::parse(text);
            if (!ip) continue;
            auto block = [ips = c_->ip_blocker, ip = *ip] { return ips->block_permanent(ip); };
            const auto blocked = *co_await on_blocking_pool(blocking_, std::move(block));
            if (blocked) {
                c_->startup_blocked.push_back(text);
            } else {
                logger::error(kTarget, "Kernel block failed",
                              {{"ip", text}, {"error", blocked.error().display()}});
            }
        }
    }

    // Permanent blocks as they were, timed ones for the time they have left; the store then
    // keeps what operators change. Nothing when the configuration turns keeping off.
    net::awaitable<void> restore_kept_blocks() {
        if (!c_->config->blocking.persist_blocks) co_return;
        auto restore = [ips = c_->ip_blocker] {
            auto store = blocker::BlockStore::open(blocker::BlockStore::kDefaultDir);
            auto done = blocker::restore_blocks(*store, *ips, std::chrono::system_clock::now());
            return std::make_pair(std::move(store), std::move(done));
        };
        auto [store, done] = *co_await on_blocking_pool(blocking_, std::move(restore));
        c_->block_store = std::move(store);
        for (const auto& ip : done.restored) c_->startup_blocked.push_back(ip.to_string());
        for (const auto& [ip, error] : done.failed) {
            logger::error(kTarget, "Kernel block failed", {{"ip", ip.to_string()}, {"error", error}});
        }
        if (!done.restored.empty()) {
            logger::info(kTarget, "Operator blocks restored",
                         {{"count", static_cast<std::uint64_t>(done.restored.size())},
                          {"path", c_->block_store->path().string()}});
        }
    }

    ui::BannerInput banner_input() const {
        const auto& config = *c_->config;
        ui::BannerInput in;
        in.theme = c_->theme;
        in.colour = !plain_;
        in.export_active = c_->exporter && c_->exporter->active();
        in.interface = c_->interface;
        in.filter = c_->filter;
        in.mode = std::string(config::describe(config.mode));
        in.promiscuous = config.promiscuous;
        in.buffer_size_mb = config.buffer_size_mb;
        in.log_normal_traffic = config.logging.log_normal_traffic;
        in.normal_sample_divisor = config.logging.normal_sample_divisor;
        in.default_action = config.blocking.default_action;
        in.auto_cleanup = config.blocking.auto_cleanup;
        in.block_timeout_seconds = config.blocking.block_timeout_seconds;
        in.configs_dir = c_->config_dir.string();
        in.rule_count = c_->rule_count;
        in.dashboard = c_->dashboard_address;
        if (c_->dashboard_address) in.token = c_->token;
        in.token_on_terminal = ::isatty(STDOUT_FILENO) == 1;
        in.token_file = std::string(dashboard::kTokenFile);
        in.preblocked = c_->startup_blocked;
        in.hostname = ui::host_name(env_.hostname);
        in.kernel = ui::kernel_release();
        in.timestamp = ui::utc_timestamp();
        if (auto devices = capture::list_devices()) {
            std::vector<ui::InterfaceRow> rows;
            for (const auto& d : *devices) rows.push_back({d.name, d.description, d.addresses.size()});
            in.interfaces = std::move(rows);
        } else {
            in.interfaces = Unexpected(devices.error().message());
        }
        return in;
    }

    metrics::Sources metrics_sources() const {
        return {c_->counters,   c_->engine,          c_->alerts,     c_->policy,
                c_->ip_blocker, c_->process_blocker, c_->exporter,   c_->start_wall,
                c_->responder,  c_->resolver ? c_->resolver->kernel() : nullptr,
                c_->fleet};
    }

    // Stops capture, waiting at most kCaptureStopLimit. true when the stop finished.
    net::awaitable<bool> stop_capture() {
        if (!c_->engine) co_return true;
        auto done = std::make_shared<std::atomic<bool>>(false);
        net::post(blocking_, [engine = c_->engine, done] {
            (void)engine->stop();  // "not started" counts as stopped too
            done->store(true);
        });
        net::steady_timer poll(io_);
        const auto deadline = std::chrono::steady_clock::now() + kCaptureStopLimit;
        while (!done->load() && std::chrono::steady_clock::now() < deadline) {
            poll.expires_after(std::chrono::milliseconds(5));
            co_await poll.async_wait(net::use_awaitable);
        }
        co_return done->load();
    }

    net::awaitable<void> shutdown() {
        logger::write_stdout(banner::shutdown_banner(plain_));
        notifier_->stopping();
        // First: the kernel's release of the watch then overlaps the steps below.
        if (c_->watcher) c_->watcher->stop();

        const auto elapsed = std::chrono::steady_clock::now() - c_->start;
        banner::FinalFigures figures;
        figures.runtime_secs = std::chrono::duration<double>(elapsed).count();
        figures.packets = c_->counters->packet_count.load();
        figures.blocks = c_->counters->block_count.load();
        figures.alerts = c_->counters->alert_count.load();
        figures.export_active = c_->exporter->active();
        figures.socket_clients = c_->exporter->socket_clients();

        logger::write_stdout(banner::kStoppingCapture);
        const bool stopped = co_await stop_capture();
        logger::write_stdout(stopped ? banner::kCaptureStopped : banner::kCaptureTimeout);

        logger::write_stdout(banner::kCleaningKernel);
        stop_responder();
        co_await stop_fleet();
        auto cleanup = [ips = c_->ip_blocker] {
            ips->cleanup();
            return Ok{};
        };
        co_await on_blocking_pool(blocking_, std::move(cleanup));
        close_queues();
        // After the webhook's last batch met the spool.
        figures.webhook_drops = c_->exporter->webhook_drops();
        // Only now: until the table is gone, a second daemon must still find this one.
        control_socket_->remove();
        logger::write_stdout(banner::kKernelCleaned);

        logger::write_stdout(banner::final_report(figures));
        logger::write_stdout(banner::closing_banner(plain_));
        logger::info(kTarget, "TARVO stopped successfully - Goodbye Buddy!");

        // Every component released in reverse startup order; queued lines are written out.
        c_.reset();
        co_return;
    }

    Environment env_;
    // Silent unless a service manager started the daemon.
    ServiceNotifierPtr notifier_ =
        ServiceNotifier::from_environment(env_.notify_socket, env_.watchdog_usec, env_.watchdog_pid);
    std::shared_ptr<std::atomic<std::uint64_t>> loop_turns_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    net::io_context& io_;
    net::thread_pool& blocking_;
    bool plain_ = true;
    // Keeps the packet loop running; SIGINT, SIGTERM, `shutdown` or a failed vital task clear it.
    RunFlag run_flag_ = std::make_shared<std::atomic<bool>>(true);
    runtime::TaskSupervisorPtr supervisor_ =
        std::make_shared<runtime::TaskSupervisor>([flag = run_flag_] { flag->store(false); });
    std::shared_ptr<control::SocketFile> control_socket_ = std::make_shared<control::SocketFile>();
    std::unique_ptr<Components> c_ = std::make_unique<Components>();
};

}  // namespace

int run_daemon() {
    Environment env = read_environment();
    std::optional<StartupResult> result;
    std::string crash;
    std::optional<std::string> vital_failure;
    {
        net::io_context io;
        net::thread_pool blocking(kBlockingThreads);
        Daemon daemon(std::move(env), io, blocking);
        net::co_spawn(io, daemon.run(), [&](const std::exception_ptr& ep, StartupResult r) {
            if (ep) {
                crash = runtime::describe(ep);
            } else if (r) {
                // Built afresh, not moved whole: g++ 12 then sees an uninitialised failure.
                result.emplace(Ok{});
            } else {
                result.emplace(Unexpected(std::move(r).error()));
            }
            io.stop();  // cancels the background tasks still running
        });
        const unsigned workers = std::max(1U, std::thread::hardware_concurrency());
        std::vector<std::thread> threads;
        for (unsigned i = 1; i < workers; ++i) threads.emplace_back([&io] { io.run(); });
        io.run();
        for (auto& t : threads) t.join();
        daemon.close_queues();
        blocking.stop();
        blocking.join();
        vital_failure = daemon.supervisor().vital_failure();
    }
    if (!crash.empty()) {
        std::fprintf(stderr, "Error: %s\n", crash.c_str());
        return 1;
    }
    if (result && !result->has_value()) {
        const StartupFailure& failure = result->error();
        if (failure.boxed) {
            std::fwrite(failure.text.data(), 1, failure.text.size(), stderr);
        } else {
            std::fprintf(stderr, "Error: %s\n", failure.text.c_str());
        }
        return 1;
    }
    if (vital_failure) {
        // The run ended in order, but without a part it cannot do without: a service
        // manager restarts it.
        std::fprintf(stderr, "Error: %s\n", vital_failure->c_str());
        return 1;
    }
    return 0;
}

}  // namespace tarvo
