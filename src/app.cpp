#include "app.h"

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
#include "resolver/resolver.h"
#include "service_notify.h"
#include "shutdown_texts.h"
#include "stats/counters.h"
#include "stats/live_stats.h"
#include "ui/startup_banner.h"
#include "ui/theme.h"
#include "util/expected.h"
#include "util/ip.h"
#include "util/net.h"

namespace tarvo {
namespace {

constexpr std::string_view kTarget = "tarvo";
constexpr std::size_t kBlockingThreads = 4;
constexpr auto kCaptureStopLimit = std::chrono::seconds(2);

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

// The main task: the startup order, the packet loop, then the shutdown sequence. State
// lives here so that each component is released in the order shutdown needs.
class Daemon {
public:
    Daemon(Environment env, net::io_context& io, net::thread_pool& blocking)
        : env_(std::move(env)), io_(io), blocking_(blocking) {}

    net::awaitable<StartupResult> run() {
        // 1. Preflight: either check ends the process with its help box.
        preflight::check_privileges();
        preflight::check_libpcap();
        // A daemon that answers on the control socket owns the kernel table and the socket:
        // leave everything as it is.
        if (auto sole = control::ensure_sole_instance(control::kSocketPath); !sole) {
            co_return Unexpected(std::move(sole).error());
        }

        // 2. Terminal mode.
        plain_ = env_.plain_terminal();

        // 3. Diagnostic log, then its retention pass off the async workers.
        logger::Options log_options;
        log_options.filter_env = env_.log_filter;
        log_options.colour = env_.log_colour();
        auto guard = logger::setup(log_options);
        if (!guard) co_return Unexpected(std::move(guard).error());
        log_guard_ = std::move(*guard);
        net::post(blocking_, [dir = log_options.log_dir] {
            (void)logger::retention_pass(dir, std::chrono::system_clock::now());
        });

        // 4. Start instant and configuration.
        start_ = std::chrono::steady_clock::now();
        start_wall_ = std::chrono::system_clock::now();
        config_dir_ = config::find_config_dir();
        auto loaded = config::load_config(config_dir_);
        if (!loaded) co_return Unexpected(std::move(loaded).error());
        config_ = std::move(*loaded);

        // 5. Security event log writer and the clock its ring entries are stamped with.
        auto alerts = logger::AlertLogger::init(logger::kLogDir,
                                                config_->logging.normal_channel_depth,
                                                config_->logging.max_file_size_mb);
        if (!alerts) co_return Unexpected(fmt::format("AlertLogger::init failed: {}", alerts.error()));
        alerts_ = std::move(*alerts);
        clock_ = std::make_shared<logger::ClockCache>();
        net::co_spawn(io_, refresh_clock(clock_), net::detached);

        // 6. Normal-traffic settings for the loop.
        loop_settings_.log_normal_traffic = config_->logging.log_normal_traffic;
        loop_settings_.normal_sample_divisor = config_->logging.normal_sample_divisor;
        loop_settings_.normal_ring_capacity = config_->logging.normal_ring_capacity;

        // 7. The host's own addresses and the trusted networks, for the detection gate.
        gate_ = detector::DetectionGate(capture::local_addresses(capture::list_devices),
                                        config_->trusted_cidrs);

        // 8. Export: the listener binds here; the queue and the dispatcher task exist whatever
        // the configuration, and nothing here ends startup.
        exporter_ = co_await exports::ExportDispatcher::setup(config_->export_section, io_.get_executor());

        // 9. The process blocker's requests for kernel blocks, fed by the packet loop.
        kernel_requests_ = std::make_shared<blocker::ProcessBlocker::RequestQueue>(
            blocker::ProcessBlocker::kRequestQueueCapacity);

        // 10. Policy engine and the first load of the rules (a failure leaves no rules).
        rules_path_ = config_dir_ / config::kRulesFile;
        policy_ = std::make_shared<policy::PolicyEngine>();
        policy::load_rules_at_startup(rules_path_, *policy_);
        rule_count_ = policy_->snapshot()->rules.size();

        // 11. Hot reload of the rules file.
        auto watcher = policy::PolicyWatcher::start(rules_path_, policy_, io_.get_executor());
        if (watcher) {
            watcher_ = std::move(*watcher);
            logger::info(kTarget, "Policy hot-reload active", {{"path", rules_path_.string()}});
        } else {
            logger::warn(kTarget, "Policy watcher failed — restart required", {{"error", watcher.error()}});
        }

        // 12. The kernel address blocker; it reports on its table itself.
        auto create_blocker = [] { return blocker::LinuxBlocker::create(); };
        ip_blocker_ = *co_await on_blocking_pool(blocking_, std::move(create_blocker));

        // 13. Process blocker and its sweeper.
        start_process_blocker();

        // 14. Addresses the rules file blocks outright.
        if (auto listed = policy::read_preblock_list(rules_path_)) preblock_ = std::move(*listed);

        // 15. The consumer that turns the process blocker's requests into kernel blocks.
        start_kernel_request_consumer();

        // 16. Kernel blocks of the pre-block list, one after the other, then the operator's
        // blocks an earlier run kept.
        co_await preblock();
        co_await restore_kept_blocks();

        // 17. Local sockets to their processes, read from /proc on the blocking pool.
        resolver_ = std::make_shared<resolver::ProcessResolver>(
            resolver::ProcessResolver::pool_executor(blocking_), "/proc",
            resolver::ProcessResolver::system_wall_clock, process_class_tagger());

        // 18. Interface choice.
        std::string interface = config_->capture_interface;
        if (interface == "auto") {
            auto devices = capture::list_devices();
            std::optional<std::string> chosen;
            if (devices) chosen = capture::auto_select(*devices);
            if (!chosen) co_return Unexpected(StartupFailure::help_box(preflight::no_interface_box()));
            interface = *chosen;
        }

        // 19. Filter choice: a configured filter is checked on the device's own link type.
        // A device that cannot be opened here is reported by the engine's start.
        int link_type = capture::kEthernetLinkType;
        if (config_->bpf_filter) {
            if (auto probed = capture::probe_link_type(interface)) link_type = *probed;
        }
        filter_ = capture::choose_filter(config_->bpf_filter, preblock_, link_type);

        // 20. The statistics readers see: empty until the first snapshot arrives.
        live_stats_ = std::make_shared<stats::LiveStatsHolder>();

        // 21. Capture engine.
        capture::CaptureSettings settings;
        settings.interface = interface;
        settings.filter = filter_;
        settings.buffer_size_mb = config_->buffer_size_mb;
        settings.timeout_ms = config_->timeout_ms;
        settings.snaplen = config_->snaplen;
        settings.promiscuous = config_->promiscuous;
        auto engine = capture::LinuxCaptureEngine::create(std::move(settings));
        if (!engine) co_return Unexpected(engine.error().message());
        engine_ = std::move(*engine);
        if (auto started = engine_->start(); !started) {
            co_return Unexpected(started.error().message());
        }

        // 22. The flag that keeps the packet loop running, and the control socket.
        run_flag_ = std::make_shared<std::atomic<bool>>(true);
        start_control_server();

        // 23. Session token: without entropy the process stops here, before any shutdown.
        token_ = session_token();

        // 24. Dashboard; one that cannot bind leaves the daemon running without it.
        if (auto started = dashboard::start_dashboard(config_->dashboard, control_, token_,
                                                      io_.get_executor())) {
            dashboard_address_ = std::move(started->address);
        }

        // 25. Theme chooser, on a terminal that shows colour.
        if (!plain_) {
            theme_ = *co_await on_blocking_pool(blocking_, [] { return ui::choose_theme(STDIN_FILENO, stdout); });
        }

        // 26. Startup banner.
        co_await ui::print_banner(ui::startup_banner(banner_input(interface)));

        // 27. Signal task: from here on SIGINT and SIGTERM shut down in order.
        auto signals = std::make_shared<net::signal_set>(io_, SIGINT, SIGTERM);
        net::co_spawn(io_, signal_task(signals, run_flag_), net::detached);
        logger::debug(kTarget, "Signal handlers installed");
        notifier_->ready(fmt::format("Capturing on {}", interface));

        // 28. Counters, the loop's state, and the publisher that hands its snapshots to readers.
        counters_ = std::make_shared<GlobalCounters>();
        auto stats_queue = std::make_shared<stats::StatsQueue>(stats::kStatsQueueCapacity);
        net::co_spawn(io_, stats::run_stats_publisher(stats_queue, live_stats_, publisher_settings()),
                      net::detached);
        loop_ = std::make_unique<PacketLoop>(
            LoopOutputs{counters_, alerts_, clock_, policy_, resolver_, std::move(stats_queue),
                        process_blocker_, kernel_requests_, exporter_->queue()},
            std::move(gate_), loop_settings_, start_);

        // The Prometheus endpoint, once every figure it reads exists.
        metrics::start_metrics(config_->metrics, metrics_sources(), io_.get_executor(),
                               blocking_.get_executor());

        // 29. Packet loop and the watchdog that follows its turns, then shutdown.
        net::co_spawn(io_, ServiceNotifier::run_watchdog(notifier_, loop_turns_, run_flag_), net::detached);
        co_await run_packet_loop(*engine_, *loop_, *run_flag_, loop_turns_.get());
        co_await shutdown();
        co_return Ok{};
    }

    // Lets the kernel-request consumer end, whichever way the run ended: it waits on the
    // queue on a thread of the blocking pool, which cannot be joined before.
    void close_queues() {
        if (kernel_requests_) kernel_requests_->close();
        if (exporter_) exporter_->stop();
    }

private:
    blocker::ProcessBlocker::Executor blocking_executor() const {
        return [ex = blocking_.get_executor()](std::function<void()> job) {
            net::post(ex, std::move(job));
        };
    }

    void start_control_server() {
        auto context = std::make_shared<control::ControlContext>();
        context->ip_blocker = ip_blocker_;
        context->process_blocker = process_blocker_;
        context->block_store = block_store_;
        context->policy = policy_;
        context->rules_path = rules_path_;
        context->live_stats = live_stats_;
        context->start = start_;
        context->run_flag = run_flag_;
        context->blocking = blocking_.get_executor();
        control_ = std::move(context);
        control::ServerOptions options;
        options.file = control_socket_;
        net::co_spawn(io_, control::run_control_server(control_, std::move(options)), net::detached);
    }

    void start_process_blocker() {
        process_blocker_ = blocker::ProcessBlocker::create(blocking_executor());
        net::co_spawn(io_,
                      blocker::ProcessBlocker::run_sweeper(process_blocker_, blocking_executor()),
                      net::detached);
    }

    // Holds one thread of the blocking pool until the queue is closed and drained.
    void start_kernel_request_consumer() {
        net::post(blocking_,
                  [queue = kernel_requests_, procs = process_blocker_, ips = ip_blocker_] {
                      procs->run_kernel_request_consumer(
                          *queue,
                          [&ips](const IpAddr& ip, blocker::ProcessOrigin origin) {
                              return ips->block_for_process(ip, std::move(origin));
                          },
                          [&ips](const IpAddr& ip) { return ips->unblock(ip); });
                  });
    }

    // A text that is no address is skipped without a word: the filter choice still uses it.
    net::awaitable<void> preblock() {
        for (const auto& text : preblock_) {
            const auto ip = IpAddr::parse(text);
            if (!ip) continue;
            auto block = [ips = ip_blocker_, ip = *ip] { return ips->block_permanent(ip); };
            const auto blocked = *co_await on_blocking_pool(blocking_, std::move(block));
            if (blocked) {
                startup_blocked_.push_back(text);
            } else {
                logger::error(kTarget, "Kernel block failed",
                              {{"ip", text}, {"error", blocked.error().display()}});
            }
        }
    }

    // Permanent blocks as they were, timed ones for the time they have left; the store then
    // keeps what operators change. Nothing when the configuration turns keeping off.
    net::awaitable<void> restore_kept_blocks() {
        if (!config_->blocking.persist_blocks) co_return;
        auto restore = [ips = ip_blocker_] {
            auto store = blocker::BlockStore::open(blocker::BlockStore::kDefaultDir);
            auto done = blocker::restore_blocks(*store, *ips, std::chrono::system_clock::now());
            return std::make_pair(std::move(store), std::move(done));
        };
        auto [store, done] = *co_await on_blocking_pool(blocking_, std::move(restore));
        block_store_ = std::move(store);
        for (const auto& ip : done.restored) startup_blocked_.push_back(ip.to_string());
        for (const auto& [ip, error] : done.failed) {
            logger::error(kTarget, "Kernel block failed", {{"ip", ip.to_string()}, {"error", error}});
        }
        if (!done.restored.empty()) {
            logger::info(kTarget, "Operator blocks restored",
                         {{"count", static_cast<std::uint64_t>(done.restored.size())},
                          {"path", block_store_->path().string()}});
        }
    }

    ui::BannerInput banner_input(const std::string& interface) const {
        ui::BannerInput in;
        in.theme = theme_;
        in.colour = !plain_;
        in.export_active = exporter_ && exporter_->active();
        in.interface = interface;
        in.filter = filter_;
        in.mode = std::string(config::describe(config_->mode));
        in.promiscuous = config_->promiscuous;
        in.buffer_size_mb = config_->buffer_size_mb;
        in.log_normal_traffic = config_->logging.log_normal_traffic;
        in.normal_sample_divisor = config_->logging.normal_sample_divisor;
        in.default_action = config_->blocking.default_action;
        in.auto_cleanup = config_->blocking.auto_cleanup;
        in.block_timeout_seconds = config_->blocking.block_timeout_seconds;
        in.configs_dir = config_dir_.string();
        in.rule_count = rule_count_;
        in.dashboard = dashboard_address_;
        if (dashboard_address_) in.token = token_;
        in.preblocked = startup_blocked_;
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
        return {counters_, engine_,          alerts_,   policy_,
                ip_blocker_, process_blocker_, exporter_, start_wall_};
    }

    stats::PublisherSettings publisher_settings() const {
        return {config_->logging.log_normal_traffic, config_->logging.normal_sample_divisor};
    }

    // Stops capture, waiting at most kCaptureStopLimit. true when the stop finished.
    net::awaitable<bool> stop_capture() {
        if (!engine_) co_return true;
        auto done = std::make_shared<std::atomic<bool>>(false);
        net::post(blocking_, [engine = engine_, done] {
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

        const auto elapsed = std::chrono::steady_clock::now() - start_;
        banner::FinalFigures figures;
        figures.runtime_secs = std::chrono::duration<double>(elapsed).count();
        figures.packets = counters_->packet_count.load();
        figures.blocks = counters_->block_count.load();
        figures.alerts = counters_->alert_count.load();
        figures.export_active = exporter_->active();
        figures.socket_clients = exporter_->socket_clients();

        logger::write_stdout(banner::kStoppingCapture);
        const bool stopped = co_await stop_capture();
        logger::write_stdout(stopped ? banner::kCaptureStopped : banner::kCaptureTimeout);

        logger::write_stdout(banner::kCleaningKernel);
        auto cleanup = [ips = ip_blocker_] {
            ips->cleanup();
            return Ok{};
        };
        co_await on_blocking_pool(blocking_, std::move(cleanup));
        close_queues();
        // After the webhook's last batch met the spool.
        figures.webhook_drops = exporter_->webhook_drops();
        // Only now: until the table is gone, a second daemon must still find this one.
        control_socket_->remove();
        logger::write_stdout(banner::kKernelCleaned);

        logger::write_stdout(banner::final_report(figures));
        logger::write_stdout(banner::closing_banner(plain_));
        logger::info(kTarget, "TARVO stopped successfully - Goodbye Buddy!");

        // Release in order; the logger guard goes last so that it flushes everything.
        loop_.reset();
        resolver_.reset();
        process_blocker_.reset();
        ip_blocker_.reset();
        kernel_requests_.reset();
        exporter_.reset();
        control_.reset();
        live_stats_.reset();
        watcher_.reset();
        policy_.reset();
        engine_.reset();
        counters_.reset();
        alerts_.reset();  // writes out the queued security log lines
        config_.reset();
        log_guard_.reset();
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
    std::optional<logger::Guard> log_guard_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::system_clock::time_point start_wall_;
    std::filesystem::path config_dir_;
    std::optional<config::TarvoConfig> config_;
    logger::AlertLoggerPtr alerts_;
    std::shared_ptr<logger::ClockCache> clock_;
    LoopSettings loop_settings_;
    detector::DetectionGate gate_;
    std::filesystem::path rules_path_;
    policy::PolicyEnginePtr policy_;
    std::unique_ptr<policy::PolicyWatcher> watcher_;
    exports::ExportDispatcherPtr exporter_;
    std::shared_ptr<blocker::ProcessBlocker::RequestQueue> kernel_requests_;
    blocker::LinuxBlockerPtr ip_blocker_;
    blocker::ProcessBlockerPtr process_blocker_;
    blocker::BlockStorePtr block_store_;  // null: operator blocks are not kept
    std::vector<std::string> preblock_;
    // The addresses the pre-block step, then the restore of kept blocks, put into the kernel.
    std::vector<std::string> startup_blocked_;
    std::size_t rule_count_ = 0;                // rules of the first load
    int theme_ = 1;
    std::string filter_;
    resolver::ProcessResolverPtr resolver_;
    stats::LiveStatsHolderPtr live_stats_;
    std::shared_ptr<capture::CaptureEngine> engine_;
    RunFlag run_flag_;
    control::ControlContextPtr control_;
    std::string token_;
    std::optional<std::string> dashboard_address_;
    std::shared_ptr<control::SocketFile> control_socket_ = std::make_shared<control::SocketFile>();
    GlobalCountersPtr counters_;
    std::unique_ptr<PacketLoop> loop_;
};

}  // namespace

int run_daemon() {
    Environment env = read_environment();
    std::optional<StartupResult> result;
    std::string crash;
    {
        net::io_context io;
        net::thread_pool blocking(kBlockingThreads);
        Daemon daemon(std::move(env), io, blocking);
        net::co_spawn(io, daemon.run(),
                      [&](const std::exception_ptr& ep, StartupResult r) {
                          if (ep) {
                              try {
                                  std::rethrow_exception(ep);
                              } catch (const std::exception& ex) {
                                  crash = ex.what();
                              } catch (...) {
                                  crash = "unknown exception";
                              }
                          } else {
                              result = std::move(r);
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
    return 0;
}

}  // namespace tarvo
