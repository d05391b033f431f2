/*
 * Builds the startup banner as a list of steps, each a block of text and the pause after it, and
 * prints those steps. startup_banner picks a palette, then appends the sections in a fixed order
 * through a Builder, whose row helpers make every box row kBoxWidth columns wide. Values that may
 * be long are cut to fit before they reach a row. print_banner writes the steps and waits on a
 * timer after each nonzero pause, while render joins the same texts with no waiting. host_name,
 * kernel_release and utc_timestamp produce values that a BannerInput can carry.
 */
#include "ui/startup_banner.h"

#include <sys/utsname.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <fstream>

#include <fmt/format.h>

#include "logger/logger.h"
#include "ui/theme.h"
#include "util/strings.h"

namespace tarvo::ui {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kFrameInner = 78;  // the 80-column frame, less its borders
// Width in columns of every section box; the header, bottom, kv and status rows each add up to it.
constexpr std::size_t kBoxWidth = 64;
constexpr std::size_t kTokenInner = 68;  // room for "  " + 64 characters + "  "

// The first `n` code points of `text`.
std::string first_chars(std::string_view text, std::size_t n) {
    std::size_t i = 0;
    // Each count step takes one lead byte and then any UTF-8 continuation bytes (10xxxxxx), so a
    // multi-byte character is never split. For example, "né!" with n = 2 stops at byte 3, after
    // "né". An n past the end returns the whole text.
    for (std::size_t count = 0; i < text.size() && count < n; ++count) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0U) == 0x80U) ++i;
    }
    return std::string(text.substr(0, i));
}

std::size_t char_count(std::string_view text) {
    // Counts the bytes that are not continuation bytes, which gives the code points of UTF-8 text
    // rather than terminal columns, so a wide glyph counts as one.
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0U) != 0x80U; }));
}

// Texts of 44 characters or more: their first 40 and "...".
std::string cut_tail(const std::string& text) {
    // The cut result is at most 43 code points, the width of a kv value: 50 characters become 40
    // plus "...", while 43 characters stay whole.
    return char_count(text) >= 44 ? first_chars(text, 40) + "..." : text;
}

// Texts of 44 characters or more: "..." and their last 40.
std::string cut_head(const std::string& text) {
    const std::size_t n = char_count(text);
    if (n < 44) return text;
    // Skips the leading n - 40 code points, byte by byte as first_chars does. For 60 characters it
    // skips 20 and returns "..." plus the last 40, which keeps the end of a path.
    std::size_t skip = n - 40;
    std::size_t i = 0;
    while (skip > 0) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0U) == 0x80U) ++i;
        --skip;
    }
    return "..." + text.substr(i);
}

std::string to_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        // Only ASCII letters change; UTF-8 bytes and all other characters pass through unchanged.
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::string centred(std::string_view text, std::size_t width) {
    const std::size_t w = display_width(text);
    // Text as wide as `width` or wider comes back unpadded. Otherwise an odd remainder goes to the
    // right: width 78 and a text 29 columns wide give 24 spaces before and 25 after.
    if (w >= width) return std::string(text);
    const std::size_t left = (width - w) / 2;
    return std::string(left, ' ') + std::string(text) + std::string(width - w - left, ' ');
}

// Collects the banner's steps and formats its box rows in the palette's colours. The palette is
// held by reference, so it must outlive the builder.
class Builder {
public:
    explicit Builder(const ThemePalette& t) : t_(t) {}

    // `text`, then a pause of `pause`.
    void add(std::string text, std::chrono::milliseconds pause = 0ms) {
        steps_.push_back({std::move(text), pause});
    }
    // A pause before what comes next.
    void pause(std::chrono::milliseconds d) {
        // A pause with no step yet needs an empty step to hold it. Otherwise the pause lengthens
        // the wait after the last text added, which is how a row's delay comes before the next
        // row.
        if (steps_.empty()) steps_.push_back({});
        steps_.back().pause += d;
    }

    std::string header(std::string_view title, std::string_view colour) const {
        // "┌─ " takes 3 columns and the space and "┐" take one each, and dashes fill the rest. For
        // example, "SYSTEM CONTEXT" is 14 wide, so used is 19 and 45 dashes complete the 64.
        const std::size_t used = 3 + display_width(title) + 1 + 1;
        return fmt::format("{}┌─ {} {}┐\n", colour, title, repeat("─", kBoxWidth - used));
    }
    std::string bottom(std::string_view colour) const {
        // "└", 62 dashes and "┘" close a box at 64 columns; the extra newline leaves a blank line
        // before the next section.
        return fmt::format("{}└{}┘\n\n", colour, repeat("─", kBoxWidth - 2));
    }
    std::string kv(std::string_view label, std::string_view value) const {
        // "│ ", ": " and " │" take 6 columns, and the label's 15 and the value's 43 bring the row
        // to 64. Values cut by cut_tail or cut_head fit the 43.
        return fmt::format("{}│ {}: {}{} {}│\n", t_.secondary, pad_right(label, 15), t_.accent,
                           pad_right(value, 43), t_.secondary);
    }
    std::string status(std::string_view label, std::string_view value) const {
        // The label gets one column more and the value one less than in kv, which keeps the row at
        // 64.
        return fmt::format("{}│ {}: {}{} {}│\n", t_.secondary, pad_right(label, 16), t_.accent,
                           pad_right(value, 42), t_.secondary);
    }

    const ThemePalette& t() const { return t_; }
    // Moves the steps out, so it is called once, after the last add.
    std::vector<BannerStep> take() { return std::move(steps_); }

private:
    const ThemePalette& t_;
    std::vector<BannerStep> steps_;
};

// Six rows drawn in box characters; frame centres each one in the 78 inner columns.
constexpr std::array<std::string_view, 6> kArt = {
    "████████╗ █████╗ ██████╗ ██╗   ██╗ ██████╗ ",
    "╚══██╔══╝██╔══██╗██╔══██╗██║   ██║██╔═══██╗",
    "   ██║   ███████║██████╔╝██║   ██║██║   ██║",
    "   ██║   ██╔══██║██╔══██╗╚██╗ ██╔╝██║   ██║",
    "   ██║   ██║  ██║██║  ██║ ╚████╔╝ ╚██████╔╝",
    "   ╚═╝   ╚═╝  ╚═╝╚═╝  ╚═╝  ╚═══╝   ╚═════╝ ",
};

void frame(Builder& b) {
    const ThemePalette& t = b.t();
    // Each row is a colour, a border, the text centred in kFrameInner columns and a border, so
    // every row is 80 columns wide.
    const auto line = [&](std::string_view colour, std::string_view text) {
        return fmt::format("{}║{}║\n", colour, centred(text, kFrameInner));
    };
    std::string out = fmt::format("{}╔{}╗\n", t.primary, repeat("═", kFrameInner));
    out += line(t.primary, "");
    for (const auto& row : kArt) out += line(t.primary, row);
    out += line(t.primary, "");
    out += line(t.secondary, "╔" + repeat("═", 28) + "╗");
    out += line(t.secondary, "║   NETWORK DEFENCE SYSTEM   ║");
    out += line(t.secondary, "╚" + repeat("═", 28) + "╝");
    out += line(t.dim, "");
    for (const std::string_view bullet :
         {"◉ AI-Powered Threat Intelligence", "◉ Real-Time Packet Inspection",
          "◉ Zero-Trust Infrastructure Protection", "◉ SIEM / XDR Security Analytics",
          "◉ Adaptive Network Defense Engine"}) {
        // Padding all the bullets to one width before centring gives them the same left column, so
        // they line up as a block.
        out += line(t.dim, pad_right(bullet, 38));
    }
    out += line(t.dim, "");
    out += line(t.secondary, "┌" + repeat("─", 22) + "┐");
    for (const std::string_view s : {"  STATUS : ACTIVE", "  ENGINE : ONLINE", "  THREATS: MONITORING"}) {
        // Padded to 22 to match the 22 dashes of the rules above and below.
        out += line(t.secondary, "│" + pad_right(s, 22) + "│");
    }
    out += line(t.secondary, "└" + repeat("─", 22) + "┘");
    out += line(t.dim, "");
    out += line(t.dim, "[ ENCRYPT • DETECT • DEFEND ]");
    out += line(t.dim, "");
    out += line(t.accent, "TARVO Halverin SOC v1.0.0");
    out += line(t.primary, "");
    out += fmt::format("{}╚{}╝{}\n", t.primary, repeat("═", kFrameInner), kReset);
    // The whole frame is one step, printed at once and followed by 300 ms.
    b.add(std::move(out), 300ms);
}

void plain_header(Builder& b) {
    const std::string rule(80, '=');
    // The argument {0} is the 80-column rule, used three times.
    b.add(fmt::format("{0}\n                          T A R V O   HALVERIN SOC  v1.0.0\n{0}\n"
                      "  STATUS: ACTIVE  |  ENGINE: ONLINE  |  THREATS: MONITORING\n{0}\n\n",
                      rule),
          300ms);
}

void system_context(Builder& b, const BannerInput& in) {
    // Each row is its own step with an 80 ms wait, so the box unrolls row by row.
    b.add(b.header("SYSTEM CONTEXT", b.t().primary), 80ms);
    b.add(b.kv("Hostname", in.hostname), 80ms);
    b.add(b.kv("Kernel", in.kernel), 80ms);
    b.add(b.kv("Timestamp", in.timestamp), 80ms);
    b.add(b.bottom(b.t().primary), 200ms);
}

void system_config(Builder& b, const BannerInput& in) {
    b.add(b.header("SYSTEM CONFIG", b.t().primary), 120ms);
    b.add(b.kv("Mode", in.mode), 120ms);
    b.add(b.kv("Interface", in.interface), 120ms);
    b.add(b.kv("Promiscuous", in.promiscuous ? "ENABLED" : "DISABLED"), 120ms);
    // The filter keeps its beginning.
    b.add(b.kv("BPF Filter", cut_tail(in.filter)), 120ms);
    b.add(b.kv("Buffer Size", fmt::format("{} MB", in.buffer_size_mb)), 120ms);
    b.add(b.kv("Platform", "LINUX"), 120ms);
    b.add(b.kv("Control Socket", "/var/run/tarvo.sock"), 120ms);
    // The directory path is cut from the front, which keeps the end that names the directory.
    b.add(b.kv("Configs Dir", cut_head(in.configs_dir)), 120ms);
    b.add(b.kv("Normal Logging", in.log_normal_traffic
                                     ? fmt::format("ENABLED (1-in-{} sampling)", in.normal_sample_divisor)
                                     : std::string("DISABLED (set log_normal_traffic: true)")),
          80ms);
    b.add(b.kv("Hot Reload", "ENABLED (rules.yaml)"), 80ms);
    b.add(b.kv("Export", in.export_active ? "ENABLED" : "DISABLED"), 80ms);
    b.add(b.kv("Dashboard", in.dashboard ? cut_tail(*in.dashboard) : std::string("DISABLED")));
    if (in.token) {
        // On a terminal this row shows only the token's first 8 code points and "..."; elsewhere
        // it names the file that holds the token. The row appears only when a token is set.
        b.add(b.kv("Session Token", in.token_on_terminal ? first_chars(*in.token, 8) + "..."
                                                         : cut_head(in.token_file)));
    }
    b.add(b.bottom(b.t().primary), 250ms);
}

void security_status(Builder& b, const BannerInput& in) {
    b.add(b.header("SECURITY STATUS", b.t().primary), 120ms);
    b.add(b.status("Policy Rules", std::to_string(in.rule_count)), 120ms);
    b.add(b.status("Kernel Rules", std::to_string(in.preblocked.size())), 120ms);
    b.add(b.status("Posture Gauge", posture_gauge(in.rule_count, in.preblocked.size())), 120ms);
    b.add(b.status("Threat Level", b.t().threat_label), 120ms);
    b.add(b.status("Default Action", to_upper(in.default_action)), 120ms);
    b.add(b.status("Auto Cleanup", in.auto_cleanup ? "ENABLED" : "DISABLED"), 120ms);
    b.add(b.status("Block Timeout", fmt::format("{} sec", in.block_timeout_seconds)), 120ms);
    b.add(b.bottom(b.t().primary), 250ms);
}

void active_threats(Builder& b, const BannerInput& in) {
    // With nothing blocked, no box is drawn; the 250 ms is added to the wait after the previous
    // section.
    if (in.preblocked.empty()) {
        b.pause(250ms);
        return;
    }
    const ThemePalette& t = b.t();
    b.add(b.header("ACTIVE THREATS", t.secondary), 150ms);
    // "│ [!] " takes 6 columns and " │" takes 2, so 56 brings the row to 64; the address rows
    // below use the same split.
    b.add(fmt::format("{}│ [!] {} │\n", t.accent,
                      pad_right(fmt::format("{} IPs pre-blocked at kernel level", in.preblocked.size()), 56)));
    // At most five addresses are listed. For eight, five rows follow and then "... and 3 more",
    // padded to 58 after the 4 columns of "│   ".
    for (std::size_t i = 0; i < std::min<std::size_t>(5, in.preblocked.size()); ++i) {
        b.pause(80ms);
        b.add(fmt::format("{}│   + {}{} │\n", t.accent, t.dim, pad_right(in.preblocked[i], 56)));
    }
    if (in.preblocked.size() > 5) {
        b.pause(80ms);
        b.add(fmt::format("{}│   {} │\n", t.dim,
                          pad_right(fmt::format("... and {} more", in.preblocked.size() - 5), 58)));
    }
    b.add(b.bottom(t.secondary), 250ms);
}

std::string interface_label(const InterfaceRow& row) {
    const std::string& label = row.description.empty() ? row.name : row.description;
    // The description is preferred over the name. A label of 29 code points or more becomes 25
    // plus "...", 28 in all, which is the width of the label column.
    return char_count(label) >= 29 ? first_chars(label, 25) + "..." : label;
}

void network_interfaces(Builder& b, const BannerInput& in) {
    const ThemePalette& t = b.t();
    b.add(b.header("NETWORK INTERFACES", t.primary));
    // When the interface list could not be read, the box holds a single row with the error
    // instead.
    if (!in.interfaces) {
        b.add(fmt::format("{}│ [!] {} │\n", t.secondary,
                          pad_right(fmt::format("Interface error: {}", in.interfaces.error()), 56)));
    } else {
        const auto& rows = *in.interfaces;
        // Lists up to ten interfaces. A row is "│ " + 10 + " " + 28 + " " + 20 + " │", 64 columns,
        // and it is marked active when its name equals the monitored interface.
        for (std::size_t i = 0; i < std::min<std::size_t>(10, rows.size()); ++i) {
            b.pause(80ms);
            const bool active = rows[i].name == in.interface;
            b.add(fmt::format("{}│ {} {} {} │\n", t.dim, pad_right(active ? "(*) ACTIVE" : "( ) IDLE", 10),
                              pad_right(interface_label(rows[i]), 28),
                              pad_right(fmt::format("{} addrs", rows[i].addresses), 20)));
        }
    }
    b.add(b.bottom(t.primary), 200ms);
}

void footer(Builder& b, const BannerInput& in) {
    const ThemePalette& t = b.t();
    // Lines that set no colour of their own keep the previous one, so the two uncoloured lines
    // after the dim one also print dim.
    std::string out = fmt::format("{}[*] TARVO ACTIVE — monitoring on {} (Ctrl+C to stop)\n", t.accent, in.interface);
    out += fmt::format("{}[*] Run 'tarvo-cli monitor' in another terminal for live stats\n", t.dim);
    out += "[*] Run 'tarvo-cli logs' for live log stream\n";
    out += "[*] Run 'tarvo-cli logs normal' for normal traffic log\n";
    if (in.export_active) {
        out += fmt::format("{}[*] Export pipeline active — events flowing to configured backends\n", t.secondary);
    }
    b.add(std::move(out));
}

void dashboard(Builder& b, const BannerInput& in) {
    // The dashboard lines and the token box appear only while a dashboard address is set.
    if (!in.dashboard) return;
    const ThemePalette& t = b.t();
    std::string out;
    if (in.colour) {
        out = fmt::format("{}[*] Dashboard  : {}{}{} — open in browser\n", t.accent, t.secondary, *in.dashboard, t.accent);
    } else {
        out = fmt::format("[*] Dashboard  : {}  (open in browser)\n", *in.dashboard);
    }
    // When standard output is not a terminal, the token stays out of the output and only its file
    // is named.
    if (in.token && !in.token_on_terminal) {
        out += fmt::format("[*] Session token: in {} — show it with `tarvo-cli dashboard-token` (root)\n",
                           in.token_file);
    } else if (in.token) {
        // The blank row of the token box: kTokenInner spaces between the borders.
        const std::string empty = fmt::format("║{}║\n", std::string(kTokenInner, ' '));
        const std::string token_line = fmt::format("  {}  ", *in.token);
        if (in.colour) {
            const std::string title = "  SESSION TOKEN  (copy — rotates on every restart)";
            out += fmt::format("\n{}╔{}╗\n", t.primary, repeat("═", kTokenInner));
            out += empty;
            // The padding is worked out from the title without its colour sequences, which take no
            // columns, so the row still spans kTokenInner.
            out += fmt::format("║  {}SESSION TOKEN{}  (copy — rotates on every restart){}{}║\n", t.accent, t.dim,
                               t.primary, std::string(kTokenInner - display_width(title), ' '));
            out += empty;
            // After "  " and the token, pad_right("  ", ...) fills the rest of the row. For
            // example, a token 64 columns wide leaves 2, and 2 + 64 + 2 is 68.
            out += fmt::format("║  {}{}{}{}{}║\n", kBold, t.accent, *in.token, t.primary,
                               pad_right("  ", kTokenInner - 2 - display_width(*in.token)));
            out += empty;
            out += fmt::format("╚{}╝{}\n", repeat("═", kTokenInner), kReset);
        } else {
            out += fmt::format("\n╔{}╗\n", repeat("═", kTokenInner));
            out += fmt::format("║{}║\n", pad_right("  SESSION TOKEN (copy this — rotates on every restart)", kTokenInner));
            out += empty;
            // In the plain box, "  " + token + "  " is padded to 68 with no colour sequences.
            out += fmt::format("║{}║\n", pad_right(token_line, kTokenInner));
            out += empty;
            out += fmt::format("╚{}╝\n", repeat("═", kTokenInner));
        }
    }
    b.add(std::move(out));
}

}  // namespace

std::string posture_gauge(std::size_t rules, std::size_t blocked) {
    // Rules and startup blocks add up to a percentage capped at 100, and each full 10 fills one of
    // ten cells. For example, 37 rules and 5 blocked give 42: four "█", six "░" and " 42%".
    const std::size_t p = std::min<std::size_t>(rules + blocked, 100);
    const std::size_t filled = p / 10;
    return fmt::format("[{}>{}] {:>3}%", repeat("█", filled), repeat("░", 10 - filled), p);
}

std::vector<BannerStep> startup_banner(const BannerInput& in) {
    // Without colour the rows still carry theme 1's sequences.
    Builder b(theme(in.colour ? in.theme : 1));
    // Coloured output opens with the drawn frame, and plain output with an 80-column header.
    if (in.colour) {
        frame(b);
    } else {
        plain_header(b);
    }
    system_context(b, in);
    system_config(b, in);
    security_status(b, in);
    active_threats(b, in);
    network_interfaces(b, in);
    footer(b, in);
    dashboard(b, in);
    // A final reset step keeps colours set by the rows from outlasting the banner; it is added in
    // plain mode too.
    b.add(fmt::format("{}\n", kReset));
    return b.take();
}

std::string render(const std::vector<BannerStep>& steps) {
    std::string out;
    // The same texts that print_banner writes, in the same order, for output where no pauses are
    // wanted.
    for (const auto& s : steps) out += s.text;
    return out;
}

std::string host_name(const std::optional<std::string>& hostname_env) {
    std::ifstream f("/proc/sys/kernel/hostname");
    std::string name;
    // Only the first line is read and its trailing whitespace is trimmed. A line of nothing but
    // whitespace is erased completely, which falls back to the environment value and then to
    // "unknown".
    if (f && std::getline(f, name)) {
        const auto last = name.find_last_not_of(" \t\r\n");
        name.erase(last == std::string::npos ? 0 : last + 1);
        if (!name.empty()) return name;
    }
    if (hostname_env && !hostname_env->empty()) return *hostname_env;
    return "unknown";
}

std::string kernel_release() {
    // The release `uname -r` prints, straight from uname(2).
    utsname u{};
    // A failed uname, a release that is_valid_utf8 rejects or an empty release gives "Linux".
    if (::uname(&u) != 0 || !is_valid_utf8(u.release) || u.release[0] == '\0') return "Linux";
    return u.release;
}

std::string utc_timestamp() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char buf[32];
    // "YYYY-MM-DD HH:MM:SS UTC" is 23 characters, which fit the 32-byte buffer with its
    // terminator.
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return buf;
}

net::awaitable<void> print_banner(std::vector<BannerStep> steps) {
    // The timer runs on the coroutine's own executor, so each pause is an asynchronous wait rather
    // than a blocked thread.
    net::steady_timer timer(co_await net::this_coro::executor);
    for (const auto& s : steps) {
        logger::write_stdout(s.text);
        // Steps with no pause are written one straight after another.
        if (s.pause.count() > 0) {
            timer.expires_after(s.pause);
            boost::system::error_code ec;
            co_await timer.async_wait(net::redirect_error(net::use_awaitable, ec));
            // A failed or cancelled wait ends the banner at that point, and the remaining steps
            // are not written.
            if (ec) co_return;
        }
    }
}

}  // namespace tarvo::ui
