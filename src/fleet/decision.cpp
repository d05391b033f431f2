/*
 * Turns a change of this host's blocker into a fleet Decision, writes it as a compact JSON object,
 * and reads such text back. decode rejects text that lacks an id, a known action, a host or a
 * parsable address. Ids join the host's subject token, a per-process random key and a process-wide
 * atomic counter, so decision_of may run on any thread. Times travel as integer nanoseconds since
 * the system clock's epoch, through to_ns and from_ns.
 */
#include "fleet/decision.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <array>
#include <atomic>
#include <nlohmann/json.hpp>

namespace tarvo::fleet {
namespace {

using Clock = std::chrono::system_clock;

// A signed 64-bit nanosecond count covers roughly 292 years on either side of the epoch.
std::int64_t to_ns(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Converting back truncates to the clock's own tick if that tick is coarser than a nanosecond.
Clock::time_point from_ns(std::int64_t ns) {
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
}

// Random per process, so that ids of two runs of one host never meet within the servers'
// duplicate window.
const std::string& run_key() {
    // The lambda runs once, under the language's thread-safe static initialisation. Its eight
    // bytes become sixteen lowercase hex characters.
    static const std::string key = [] {
        std::array<std::uint8_t, 8> bytes{};
        // On a short read or an error, the key is built from the current time instead, its
        // nanosecond count laid out lowest byte first.
        if (::getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
            bytes.fill(0);
            const auto t = static_cast<std::uint64_t>(to_ns(Clock::now()));
            for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(t >> (8 * i));
        }
        std::string out;
        for (const auto b : bytes) out += fmt::format("{:02x}", b);
        return out;
    }();
    return key;
}

}  // namespace

Decision decision_of(const blocker::BlockChange& change, std::string_view host) {
    // Relaxed order is enough because only distinct values matter, not their order across threads.
    // Successive calls from host "web.01" give ids ending in -0, -1, -2 after "web_01-" and the
    // run key.
    static std::atomic<std::uint64_t> serial{0};
    Decision d;
    d.action = change.action == blocker::BlockChange::Action::Block ? Decision::Action::Block
                                                                     : Decision::Action::Unblock;
    d.ip = change.ip;
    d.expires_at = change.expires_at;
    d.reason = change.reason;
    d.origin = change.origin;
    d.host = std::string(host);
    d.at = change.at;
    // The id uses the sanitized token, while d.host keeps the name exactly as given.
    d.id = fmt::format("{}-{}-{}", subject_token(host), run_key(),
                       serial.fetch_add(1, std::memory_order_relaxed));
    return d;
}

std::string encode(const Decision& d) {
    nlohmann::ordered_json j;
    j["id"] = d.id;
    j["action"] = d.action == Decision::Action::Block ? "block" : "unblock";
    j["ip"] = d.ip.to_string();
    // An absent expiry is written as JSON null, and decode reads null or a missing key as no
    // expiry.
    j["expires_ns"] = d.expires_at ? nlohmann::ordered_json(to_ns(*d.expires_at)) : nullptr;
    j["reason"] = d.reason;
    j["origin"] = d.origin;
    j["host"] = d.host;
    j["at_ns"] = to_ns(d.at);
    // The output has no indentation and no ASCII escaping. Invalid UTF-8 is replaced rather than
    // raising an exception.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Expected<Decision, std::string> decode(std::string_view text) {
    // With exceptions off, bad input yields a discarded value, which is not an object, so it falls
    // into the first error.
    const auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object()) return Unexpected(std::string("not a JSON object"));
    // A member counts only when it is a JSON string, so a number under "id" is treated as missing.
    const auto str = [&j](const char* key) -> std::optional<std::string> {
        const auto it = j.find(key);
        if (it == j.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    Decision d;
    const auto id = str("id");
    const auto action = str("action");
    const auto ip = str("ip");
    const auto host = str("host");
    if (!id || id->empty()) return Unexpected(std::string("no id"));
    if (!action || (*action != "block" && *action != "unblock")) {
        return Unexpected(std::string("no action"));
    }
    if (!host || host->empty()) return Unexpected(std::string("no host"));
    // A missing or non-string ip skips parsing and gives no address.
    const auto parsed = ip ? IpAddr::parse(*ip) : std::nullopt;
    if (!parsed) return Unexpected(std::string("no address"));
    d.id = *id;
    d.action = *action == "block" ? Decision::Action::Block : Decision::Action::Unblock;
    d.ip = *parsed;
    d.host = *host;
    // reason and origin are optional and default to empty.
    d.reason = str("reason").value_or("");
    d.origin = str("origin").value_or("");
    // An integer gives an absolute expiry, while null or absence gives none. Any other type, such
    // as a float or a string, rejects the whole message.
    if (const auto it = j.find("expires_ns"); it != j.end() && it->is_number_integer()) {
        d.expires_at = from_ns(it->get<std::int64_t>());
    } else if (it != j.end() && !it->is_null()) {
        return Unexpected(std::string("bad expiry"));
    }
    // A missing or non-integer at_ns is ignored, and d.at keeps its default value.
    if (const auto it = j.find("at_ns"); it != j.end() && it->is_number_integer()) {
        d.at = from_ns(it->get<std::int64_t>());
    }
    return d;
}

// Works byte by byte, so each byte of a multibyte UTF-8 character becomes its own '_'. For
// example, "web.01" becomes "web_01".
std::string subject_token(std::string_view host) {
    std::string out;
    out.reserve(host.size());
    for (const char c : host) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '_';
        out += keep ? c : '_';
    }
    // An empty token would leave an empty level in a subject, so "_" stands in for it.
    return out.empty() ? std::string("_") : out;
}

}  // namespace tarvo::fleet
