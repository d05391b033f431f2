#include "logger/logger.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logger/rotating_file.h"
#include "util/safe_file.h"
#include "util/strings.h"
#include "util/unique_fd.h"

namespace tarvo::logger {
namespace {

bool is_target_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == ':' || c == '-';
}

std::optional<Level> parse_level(std::string_view s) {
    const std::string l = to_lower(s);
    if (l == "off") return Level::Off;
    if (l == "error") return Level::Error;
    if (l == "warn" || l == "warning") return Level::Warn;
    if (l == "info") return Level::Info;
    if (l == "debug") return Level::Debug;
    if (l == "trace") return Level::Trace;
    return std::nullopt;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())) != 0) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())) != 0) s.remove_suffix(1);
    return s;
}

std::string_view relative_file(const char* file) {
    std::string_view f(file);
    constexpr std::string_view kRoot = TARVO_SOURCE_DIR;
    if (f.starts_with(kRoot)) f.remove_prefix(kRoot.size());
    // A compiler cache may compile from the build directory with relative paths.
    while (f.starts_with("../")) f.remove_prefix(3);
    return f;
}

std::uint64_t this_thread_number() {
    static std::atomic<std::uint64_t> next{1};
    thread_local const std::uint64_t number = next.fetch_add(1);
    return number;
}

std::tm utc_tm(Clock::time_point t) {
    const std::time_t secs = Clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    return tm;
}

nlohmann::ordered_json field_json(const FieldValue& v) {
    return std::visit([](const auto& x) { return nlohmann::ordered_json(x); }, v.get());
}

void append_terminal_value(std::string& out, const FieldValue& v) {
    std::visit(
        [&out](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::string>) {
                out += '"';
                for (const char c : x) {
                    if (c == '"' || c == '\\') out += '\\';
                    out += c;
                }
                out += '"';
            } else if constexpr (std::is_same_v<T, bool>) {
                out += x ? "true" : "false";
            } else {
                out += fmt::format("{}", x);
            }
        },
        v.get());
}

const char* level_colour(Level level) {
    switch (level) {
        case Level::Error: return "\x1b[31m";
        case Level::Warn: return "\x1b[33m";
        case Level::Info: return "\x1b[32m";
        case Level::Debug: return "\x1b[34m";
        case Level::Trace: return "\x1b[35m";
        case Level::Off: break;
    }
    return "";
}

constexpr auto kGatherPause = std::chrono::milliseconds(1);

// Where a writer thread puts its texts.
class Sink {
public:
    virtual ~Sink() = default;
    // `key` is the text's UTC date for the file, unused by the terminal.
    virtual void write(const std::string& key, const std::string& text) = 0;
    virtual void flush() = 0;
    virtual void report(const Event& e) = 0;  // a drop report, formatted for this sink
};

// A bounded queue of ready texts drained by one named thread into its sink. A push
// never waits: a full queue drops the text and counts it, and once the queue has
// drained the sink reports the drops since its previous report. The thread holds the
// state too, so a writer abandoned on a stalled sink can finish on its own.
class LineQueue {
public:
    LineQueue(std::unique_ptr<Sink> sink, std::size_t capacity, const char* thread_name,
              std::string_view label)
        : core_(std::make_shared<Core>()) {
        core_->sink = std::move(sink);
        core_->capacity = capacity;
        core_->label = label;
        thread_ = std::thread([core = core_, thread_name] { core->run(thread_name); });
    }
    ~LineQueue() {
        if (thread_.joinable()) finish(std::nullopt);
    }
    LineQueue(const LineQueue&) = delete;
    LineQueue& operator=(const LineQueue&) = delete;

    // `always`: taken even when the queue is full (the few texts that must not be lost).
    bool push(std::string key, std::string text, bool always = false) {
        {
            std::lock_guard lock(core_->mutex);
            if (core_->stopping || (!always && core_->queue.size() >= core_->capacity)) {
                core_->dropped.fetch_add(1, std::memory_order_relaxed);
                return false;
            }
            core_->queue.push_back({std::move(key), std::move(text)});
            ++core_->accepted;
            // A writer that is not waiting looks at the queue before it waits again.
            if (!core_->waiting) return true;
        }
        core_->wake.notify_one();
        return true;
    }

    std::uint64_t dropped() const noexcept {
        return core_->dropped.load(std::memory_order_relaxed);
    }

    // Waits until the texts queued before the call have been written and flushed; false
    // when the sink took nothing for `stall_limit`.
    bool wait_written(std::chrono::milliseconds stall_limit) {
        std::unique_lock lock(core_->mutex);
        const std::uint64_t target = core_->accepted;
        std::uint64_t seen = core_->progress.load(std::memory_order_relaxed);
        while (!core_->done_cv.wait_for(lock, stall_limit, [&] {
            return core_->written >= target || core_->finished;
        })) {
            const std::uint64_t now = core_->progress.load(std::memory_order_relaxed);
            if (now == seen) return false;
            seen = now;
        }
        return true;
    }

    // Writes out what is queued and ends the thread. With a stall limit, gives up once the
    // sink has taken nothing for that long and leaves the thread to finish by itself;
    // false then.
    bool finish(std::optional<std::chrono::milliseconds> stall_limit) {
        {
            std::lock_guard lock(core_->mutex);
            core_->stopping = true;
        }
        core_->wake.notify_one();
        if (stall_limit) {
            std::unique_lock lock(core_->mutex);
            std::uint64_t seen = core_->progress.load(std::memory_order_relaxed);
            while (!core_->done_cv.wait_for(lock, *stall_limit, [this] { return core_->finished; })) {
                const std::uint64_t now = core_->progress.load(std::memory_order_relaxed);
                if (now == seen) {
                    lock.unlock();
                    thread_.detach();
                    return false;
                }
                seen = now;
            }
        }
        thread_.join();
        return true;
    }

private:
    struct Item {
        std::string key;
        std::string text;
    };
    struct Core {
        std::unique_ptr<Sink> sink;
        std::size_t capacity = 0;
        std::string label;  // names the sink in drop reports
        std::mutex mutex;
        std::condition_variable wake;
        std::condition_variable done_cv;
        std::deque<Item> queue;      // guarded by mutex
        std::uint64_t accepted = 0;  // guarded by mutex
        std::uint64_t written = 0;   // guarded by mutex: written and flushed
        bool stopping = false;       // guarded by mutex
        bool finished = false;       // guarded by mutex
        bool waiting = false;        // guarded by mutex: the writer sleeps on `wake`
        std::atomic<std::uint64_t> dropped{0};
        std::atomic<std::uint64_t> progress{0};  // texts written: tells a slow sink from a stalled one

        void run(const char* thread_name) {
            pthread_setname_np(pthread_self(), thread_name);
            std::deque<Item> batch;
            std::uint64_t reported = 0;
            for (bool last = false; !last;) {
                bool drained = false;
                {
                    std::unique_lock lock(mutex);
                    const bool idle = queue.empty();
                    waiting = true;
                    wake.wait(lock, [this] { return stopping || !queue.empty(); });
                    waiting = false;
                    if (idle && !stopping) {
                        // Woken by a text: let a burst gather rather than pay a wake-up,
                        // on the emitter's side too, for each of its texts.
                        lock.unlock();
                        std::this_thread::sleep_for(kGatherPause);
                        lock.lock();
                    }
                    batch.swap(queue);
                    last = stopping && batch.empty();
                }
                for (const auto& item : batch) {
                    sink->write(item.key, item.text);
                    progress.fetch_add(1, std::memory_order_relaxed);
                }
                sink->flush();
                {
                    std::lock_guard lock(mutex);
                    written += batch.size();
                    drained = queue.empty();
                }
                done_cv.notify_all();
                batch.clear();
                const std::uint64_t total = dropped.load(std::memory_order_relaxed);
                if (drained && total != reported) {
                    sink->report(drop_report(total - reported, total));
                    sink->flush();
                    reported = total;
                }
            }
            std::lock_guard lock(mutex);
            finished = true;
            done_cv.notify_all();
        }

        Event drop_report(std::uint64_t count, std::uint64_t total) const {
            Event e;
            e.level = Level::Warn;
            e.target = "tarvo::logger";
            e.message = "Log lines dropped";
            e.fields = {{"sink", label}, {"dropped", count}, {"total", total}};
            const CallSite at = CallSite::current();
            e.file = relative_file(at.file);
            e.line = at.line;
            e.time = Clock::now();
            e.thread_number = this_thread_number();
            return e;
        }
    };

    std::shared_ptr<Core> core_;
    std::thread thread_;
};

// The daily files "tarvo.log.<UTC date>", one JSON line per event, each rotated at its
// size cap.
class DailyFileSink : public Sink {
public:
    DailyFileSink(std::filesystem::path dir, std::uint64_t max_bytes)
        : dir_(std::move(dir)), max_bytes_(max_bytes) {}

    void write(const std::string& date, const std::string& line) override {
        if (!file_ || date != open_date_) {
            file_.reset();
            const auto path = dir_ / ("tarvo.log." + date);
            auto opened = RotatingFile::open(path, max_bytes_);
            open_date_ = date;
            if (opened) {
                file_.emplace(std::move(*opened));
            } else if (!reported_) {
                std::fprintf(stderr, "[TARVO] Cannot open log file %s: %s\n", path.c_str(),
                             opened.error().c_str());
                reported_ = true;
            }
        }
        if (file_) {
            text_.assign(line);
            text_ += '\n';
            (void)file_->write(text_);
        }
    }
    void flush() override {
        if (file_) file_->flush();
    }
    void report(const Event& e) override { write(utc_date(e.time), format_json_line(e)); }

private:
    std::filesystem::path dir_;
    std::uint64_t max_bytes_;
    std::optional<RotatingFile> file_;
    std::string open_date_;
    std::string text_;  // the line with its line feed, reused
    bool reported_ = false;
};

// The terminal, written with write(2) on a descriptor of its own: no stdio lock or
// buffer is shared with the rest of the process, so neither a caller's FILE* nor the
// exit-time flush of standard output depends on this thread.
class TerminalSink : public Sink {
public:
    TerminalSink(UniqueFd fd, bool colour) : fd_(std::move(fd)), colour_(colour) {}

    void write(const std::string& /*key*/, const std::string& text) override {
        std::string_view rest = text;
        while (!rest.empty()) {
            const ssize_t n = ::write(fd_.get(), rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // a closed pipe or a non-blocking terminal: the text is lost
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void flush() override {}
    void report(const Event& e) override { write({}, format_terminal(e, colour_)); }

private:
    UniqueFd fd_;
    bool colour_;
};

// What setup installs; emitters read it under the shared lock.
struct Installed {
    Filter filter;
    bool colour = true;
    std::unique_ptr<LineQueue> terminal;  // null when the terminal's descriptor is unusable
    std::chrono::milliseconds terminal_stall_limit = kTerminalStallLimit;
    std::unique_ptr<FileWriter> file;
};

std::shared_mutex g_state_mutex;
std::unique_ptr<Installed> g_state;  // guarded by g_state_mutex
// The installed filter's most verbose level (Off when nothing is installed): a disabled
// event, such as a per-packet DEBUG, costs one load instead of a shared lock, whose
// counter every emitting thread would write.
std::atomic<Level> g_max_level{Level::Off};
std::mutex g_stdout_mutex;  // write_stdout's own writes, while nothing is installed

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
        case Level::Off: break;
    }
    return "OFF";
}

std::optional<Filter> Filter::parse(std::string_view text) {
    Filter f;
    bool any = false;
    bool have_default = false;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        const std::size_t comma = std::min(text.find(',', pos), text.size());
        const std::string_view piece = trim(text.substr(pos, comma - pos));
        pos = comma + 1;
        if (piece.empty()) continue;
        any = true;
        const std::size_t eq = piece.find('=');
        std::string_view target;
        std::optional<Level> level;
        if (eq == std::string_view::npos) {
            level = parse_level(piece);
            if (!level) {
                target = piece;  // a bare target enables everything below it
                level = Level::Trace;
            }
        } else {
            target = trim(piece.substr(0, eq));
            level = parse_level(trim(piece.substr(eq + 1)));
            if (!level || target.empty()) return std::nullopt;
        }
        if (target.empty()) {
            f.default_ = *level;
            have_default = true;
            continue;
        }
        if (!std::all_of(target.begin(), target.end(), is_target_char)) return std::nullopt;
        f.targets_.emplace_back(std::string(target), *level);
    }
    if (!any) return std::nullopt;
    if (!have_default) f.default_ = Level::Info;
    std::stable_sort(f.targets_.begin(), f.targets_.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    f.max_ = f.default_;
    for (const auto& t : f.targets_) f.max_ = std::max(f.max_, t.second);
    return f;
}

Filter Filter::from_env_value(const std::optional<std::string>& value) {
    if (value) {
        if (auto f = parse(*value)) return *f;
    }
    return Filter{};
}

bool Filter::enabled(Level level, std::string_view target) const {
    if (level > max_ || level == Level::Off) return false;
    for (const auto& [prefix, max] : targets_) {
        if (target.starts_with(prefix) &&
            (target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::"))) {
            return level <= max;
        }
    }
    return level <= default_;
}

std::string utc_timestamp(Clock::time_point t) {
    const std::tm tm = utc_tm(t);
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count() %
        1'000'000;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                       micros < 0 ? micros + 1'000'000 : micros);
}

std::string utc_date(Clock::time_point t) {
    const std::tm tm = utc_tm(t);
    return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string format_json_line(const Event& e) {
    nlohmann::ordered_json fields = nlohmann::ordered_json::object();
    fields["message"] = e.message;
    for (const auto& f : e.fields) fields[f.name] = field_json(f.value);
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["timestamp"] = utc_timestamp(e.time);
    j["level"] = level_name(e.level);
    j["fields"] = std::move(fields);
    j["target"] = e.target;
    j["filename"] = e.file;
    j["line_number"] = e.line;
    j["threadId"] = fmt::format("ThreadId({})", e.thread_number);
    // Invalid UTF-8 in a message must not cost the line.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string format_terminal(const Event& e, bool colour) {
    std::string out = "  ";
    const std::string ts = utc_timestamp(e.time);
    const std::string level = fmt::format("{:>5}", level_name(e.level));
    if (colour) {
        out += fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m  {}{}\x1b[0m", ts, level_colour(e.level),
                           level, level_colour(e.level), e.message);
    } else {
        out += fmt::format("{} {}  {}", ts, level, e.message);
    }
    for (const auto& f : e.fields) {
        out += ", ";
        out += colour ? fmt::format("\x1b[3m{}\x1b[0m", f.name) : f.name;
        out += ": ";
        append_terminal_value(out, f.value);
    }
    out += fmt::format("\n    at {}:{}\n\n", e.file, e.line);
    return out;
}

struct FileWriter::State {
    State(std::filesystem::path dir, std::size_t capacity, std::uint64_t max_file_bytes)
        : queue(std::make_unique<DailyFileSink>(std::move(dir), max_file_bytes), capacity,
                "tarvo-log-file", "file") {}
    LineQueue queue;
};

FileWriter::FileWriter(std::filesystem::path dir, std::size_t capacity, std::uint64_t max_file_bytes)
    : state_(std::make_unique<State>(std::move(dir), capacity, max_file_bytes)) {}

FileWriter::~FileWriter() = default;  // the queue writes out its lines before its thread ends

bool FileWriter::push(std::string date, std::string line) {
    return state_->queue.push(std::move(date), std::move(line));
}

std::uint64_t FileWriter::dropped() const noexcept { return state_->queue.dropped(); }

void FileWriter::flush() { (void)state_->queue.wait_written(kTerminalStallLimit); }

Guard& Guard::operator=(Guard&& o) noexcept {
    if (this != &o) {
        this->~Guard();
        active_ = std::exchange(o.active_, false);
    }
    return *this;
}

Guard::~Guard() {
    if (!active_) return;
    active_ = false;
    debug("tarvo::logger", "Logger shutting down — flushing log buffers");
    std::unique_ptr<Installed> old;
    {
        std::unique_lock lock(g_state_mutex);
        old = std::move(g_state);
        g_max_level.store(Level::Off, std::memory_order_relaxed);
    }
    if (!old) return;
    old->file.reset();  // writes out the queued lines before its thread ends
    if (old->terminal) (void)old->terminal->finish(old->terminal_stall_limit);
}

Expected<Guard, std::string> setup(const Options& options) {
    if (const auto ec = create_dir(options.log_dir, kLogDirMode)) {
        return Unexpected(fmt::format("Cannot create log directory {}: {}",
                                      options.log_dir.string(), ec.message()));
    }
    const auto probe = options.log_dir / ".tarvo_write_test";
    // Exclusive: a name planted in the directory is never opened, let alone truncated.
    ::unlink(probe.c_str());
    const int fd = ::open(probe.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return Unexpected(
            fmt::format("Cannot write to log directory {}: {}. Check directory permissions.",
                        options.log_dir.string(), errno_text(errno)));
    }
    ::close(fd);
    ::unlink(probe.c_str());
    // A directory someone else controls gets no file from the daemon: the diagnostic log
    // goes to the terminal only.
    const auto trusted = trusted_dir(options.log_dir);
    if (!trusted) std::fprintf(stderr, "[TARVO] Diagnostic log file not written: %s\n", trusted.error().c_str());

    auto installed = std::make_unique<Installed>();
    installed->filter = Filter::from_env_value(options.filter_env);
    installed->colour = options.colour;
    installed->terminal_stall_limit = options.terminal_stall_limit;
    // What the process has already buffered for the terminal goes out before the writer's
    // first line.
    std::fflush(options.terminal);
    const int terminal_fd = ::fileno(options.terminal);
    UniqueFd own_fd(terminal_fd < 0 ? -1 : ::fcntl(terminal_fd, F_DUPFD_CLOEXEC, 0));
    if (own_fd) {
        installed->terminal = std::make_unique<LineQueue>(
            std::make_unique<TerminalSink>(std::move(own_fd), options.colour),
            options.terminal_queue_events, "tarvo-log-term", "terminal");
    }
    if (trusted) {
        installed->file = std::make_unique<FileWriter>(options.log_dir, options.file_queue_lines,
                                                       options.file_max_bytes);
    }
    {
        std::unique_lock lock(g_state_mutex);
        g_max_level.store(installed->filter.max_level(), std::memory_order_relaxed);
        g_state = std::move(installed);
    }
    info("tarvo::logger", "Logger initialised (dual: file + console)",
         {{"log_dir", options.log_dir.string()}, {"retention_days", 30}});
    return Guard(true);
}

bool enabled(Level level, std::string_view target) {
    if (level > g_max_level.load(std::memory_order_relaxed)) return false;
    std::shared_lock lock(g_state_mutex);
    return g_state && g_state->filter.enabled(level, target);
}

namespace {

// Formats and queues the event while its level and target are enabled; `fill` sets its
// fields, so that a disabled event copies none.
template <typename Fill>
void emit_event(Level level, std::string_view target, std::string_view message, Fill&& fill,
                const CallSite& loc) {
    if (level > g_max_level.load(std::memory_order_relaxed)) return;
    std::shared_lock lock(g_state_mutex);
    if (!g_state || !g_state->filter.enabled(level, target)) return;
    Event e;
    e.level = level;
    e.target = target;
    e.message = message;
    fill(e.fields);
    e.file = relative_file(loc.file);
    e.line = loc.line;
    e.time = Clock::now();
    e.thread_number = this_thread_number();

    if (g_state->terminal) g_state->terminal->push({}, format_terminal(e, g_state->colour));
    if (g_state->file) g_state->file->push(utc_date(e.time), format_json_line(e));
}

}  // namespace

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields, const CallSite& loc) {
    emit_event(level, target, message,
               [&](std::vector<Field>& out) { out.assign(fields.begin(), fields.end()); }, loc);
}

void emit_fields(Level level, std::string_view target, std::string_view message,
                 std::vector<Field> fields, const CallSite& loc) {
    emit_event(level, target, message, [&](std::vector<Field>& out) { out = std::move(fields); },
               loc);
}

void flush() {
    std::shared_lock lock(g_state_mutex);
    if (!g_state) return;
    if (g_state->file) g_state->file->flush();
    if (g_state->terminal) (void)g_state->terminal->wait_written(g_state->terminal_stall_limit);
}

DroppedLines dropped_lines() {
    std::shared_lock lock(g_state_mutex);
    DroppedLines d;
    if (g_state && g_state->terminal) d.terminal = g_state->terminal->dropped();
    if (g_state && g_state->file) d.file = g_state->file->dropped();
    return d;
}


}  // namespace tarvo::logger

namespace tarvo::logger {

void write_stdout(std::string_view text) {
    {
        std::shared_lock lock(g_state_mutex);
        if (g_state && g_state->terminal) {
            (void)g_state->terminal->push({}, std::string(text), true);
            return;
        }
    }
    std::lock_guard out(g_stdout_mutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace tarvo::logger
