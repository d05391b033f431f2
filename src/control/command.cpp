#include "control/command.h"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "logger/logger.h"

namespace tarvo::control {
namespace {

using Json = nlohmann::json;

constexpr std::array<std::string_view, 16> kNames = {"status",
                                                     "stats",
                                                     "logs",
                                                     "block_ip",
                                                     "unblock_ip",
                                                     "list_blocked",
                                                     "block_pid",
                                                     "block_executable",
                                                     "block_hash",
                                                     "unblock_pid",
                                                     "unblock_executable",
                                                     "unblock_hash",
                                                     "list_blocked_processes",
                                                     "reload_config",
                                                     "shutdown",
                                                     "get_rules"};
static_assert(kNames.size() == std::variant_size_v<Command>);

// nlohmann's DOM builder, refusing a key given twice in one object (nlohmann itself keeps
// the last one silently) and nesting past kMaxJsonDepth (a megabyte of brackets would
// otherwise build a megabyte-deep tree).
class StrictBuilder {
public:
    using Dom = nlohmann::detail::json_sax_dom_parser<Json>;

    explicit StrictBuilder(Json& root) : dom_(root, false) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(Json::number_float_t v, const Json::string_t& s) {
        return dom_.number_float(v, s);
    }
    bool string(Json::string_t& v) { return dom_.string(v); }
    bool binary(Json::binary_t& v) { return dom_.binary(v); }
    bool start_object(std::size_t n) {
        if (!enter()) return false;
        keys_.emplace_back();
        return dom_.start_object(n);
    }
    bool key(Json::string_t& k) {
        if (!keys_.back().insert(k).second) {
            error_ = fmt::format("duplicate field `{}`", k);
            return false;
        }
        return dom_.key(k);
    }
    bool end_object() {
        keys_.pop_back();
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t n) {
        if (!enter()) return false;
        return dom_.start_array(n);
    }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }
    bool parse_error(std::size_t position, const std::string& token,
                     const nlohmann::detail::exception& ex) {
        // "[json.exception.parse_error.101] parse error at ...": the bracketed code says
        // nothing to an operator.
        std::string_view what = ex.what();
        if (const auto close = what.find("] "); what.starts_with('[') && close != what.npos) {
            what.remove_prefix(close + 2);
        }
        error_ = std::string(what);
        return dom_.parse_error(position, token, ex);
    }

    const std::string& error() const { return error_; }

private:
    bool enter() {
        if (++depth_ > kMaxJsonDepth) {
            error_ = fmt::format("nesting deeper than {} levels", kMaxJsonDepth);
            return false;
        }
        return true;
    }

    Dom dom_;
    std::vector<std::unordered_set<std::string>> keys_;
    std::size_t depth_ = 0;
    std::string error_;
};

// How a value is named in a type error.
std::string describe_value(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::number_integer:
            return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Json::value_t::number_float:
            return fmt::format("floating point `{}`", v.dump());
        case Json::value_t::string:
            return fmt::format("string {}", v.dump(-1, ' ', false, Json::error_handler_t::replace));
        case Json::value_t::array:
            return "sequence";
        default:
            return "map";
    }
}

std::string invalid_type(const Json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_value(v), expected);
}

// The members of one request object.
class Fields {
public:
    explicit Fields(const Json& object) : object_(object) {}

    const Json* find(std::string_view name) const {
        const auto it = object_.find(name);
        return it == object_.end() ? nullptr : &*it;
    }
    const Json* present(std::string_view name) const {
        const Json* v = find(name);
        return v != nullptr && !v->is_null() ? v : nullptr;
    }

    Expected<std::string, std::string> text(std::string_view name) const {
        const Json* v = find(name);
        if (v == nullptr) return Unexpected(fmt::format("missing field `{}`", name));
        if (!v->is_string()) return Unexpected(invalid_type(*v, "a string"));
        return v->get<std::string>();
    }
    Expected<std::optional<std::string>, std::string> optional_text(std::string_view name) const {
        const Json* v = present(name);
        if (v == nullptr) return std::optional<std::string>();
        if (!v->is_string()) return Unexpected(invalid_type(*v, "a string"));
        return std::optional<std::string>(v->get<std::string>());
    }
    template <typename U>
    static Expected<U, std::string> number(const Json& v) {
        constexpr std::string_view kind = sizeof(U) == 4 ? "u32" : "u64";
        if (v.is_number_unsigned()) {
            const auto n = v.get<std::uint64_t>();
            if (n > std::numeric_limits<U>::max()) {
                return Unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, kind));
            }
            return static_cast<U>(n);
        }
        if (v.is_number_integer()) {
            return Unexpected(fmt::format("invalid value: integer `{}`, expected {}",
                                          v.get<std::int64_t>(), kind));
        }
        return Unexpected(invalid_type(v, kind));
    }
    Expected<std::uint32_t, std::string> u32(std::string_view name) const {
        const Json* v = find(name);
        if (v == nullptr) return Unexpected(fmt::format("missing field `{}`", name));
        return number<std::uint32_t>(*v);
    }
    Expected<std::optional<std::uint64_t>, std::string> optional_u64(std::string_view name) const {
        const Json* v = present(name);
        if (v == nullptr) return std::optional<std::uint64_t>();
        auto n = number<std::uint64_t>(*v);
        if (!n) return Unexpected(std::move(n).error());
        return std::optional<std::uint64_t>(*n);
    }
    Expected<IpAddr, std::string> ip(std::string_view name) const {
        auto t = text(name);
        if (!t) return Unexpected(std::move(t).error());
        const auto parsed = IpAddr::parse(*t);
        if (!parsed) return Unexpected(std::string("invalid IP address syntax"));
        return *parsed;
    }

private:
    const Json& object_;
};

// Collects the first error of a series of field reads.
class Reader {
public:
    template <typename T>
    T take(Expected<T, std::string> value) {
        if (!value) {
            if (!error_) error_ = std::move(value).error();
            return T{};
        }
        return std::move(*value);
    }
    template <typename C>
    Expected<Command, std::string> finish(C command) {
        if (error_) return Unexpected(std::move(*error_));
        return Command(std::move(command));
    }

private:
    std::optional<std::string> error_;
};

Expected<Command, std::string> decode_named(std::size_t index, const Fields& f) {
    Reader r;
    switch (index) {
        case 0:
            return Command(cmd::Status{});
        case 1:
            return Command(cmd::Stats{});
        case 2:
            return Command(cmd::Logs{});
        case 3: {
            cmd::BlockIp c;
            c.ip = r.take(f.ip("ip"));
            c.duration_secs = r.take(f.optional_u64("duration_secs"));
            c.reason = r.take(f.optional_text("reason"));
            return r.finish(std::move(c));
        }
        case 4:
            return r.finish(cmd::UnblockIp{r.take(f.ip("ip"))});
        case 5:
            return Command(cmd::ListBlocked{});
        case 6: {
            cmd::BlockPid c;
            c.pid = r.take(f.u32("pid"));
            c.reason = r.take(f.optional_text("reason"));
            c.duration_secs = r.take(f.optional_u64("duration_secs"));
            return r.finish(std::move(c));
        }
        case 7: {
            cmd::BlockExecutable c;
            c.path = r.take(f.text("path"));
            c.reason = r.take(f.optional_text("reason"));
            return r.finish(std::move(c));
        }
        case 8: {
            cmd::BlockHash c;
            c.sha256 = r.take(f.text("sha256"));
            c.reason = r.take(f.optional_text("reason"));
            return r.finish(std::move(c));
        }
        case 9:
            return r.finish(cmd::UnblockPid{r.take(f.u32("pid"))});
        case 10:
            return r.finish(cmd::UnblockExecutable{r.take(f.text("path"))});
        case 11:
            return r.finish(cmd::UnblockHash{r.take(f.text("sha256"))});
        case 12:
            return Command(cmd::ListBlockedProcesses{});
        case 13:
            return Command(cmd::ReloadConfig{});
        case 14:
            return Command(cmd::Shutdown{});
        default:
            return Command(cmd::GetRules{});
    }
}

std::string expected_names() {
    std::string out;
    for (const auto name : kNames) {
        if (!out.empty()) out += ", ";
        out += fmt::format("`{}`", name);
    }
    return out;
}

}  // namespace

std::string_view command_name(const Command& command) {
    return kNames[command.index()];
}

bool changes_state(const Command& command) {
    return !(std::holds_alternative<cmd::Status>(command) ||
             std::holds_alternative<cmd::Stats>(command) ||
             std::holds_alternative<cmd::Logs>(command) ||
             std::holds_alternative<cmd::ListBlocked>(command) ||
             std::holds_alternative<cmd::ListBlockedProcesses>(command) ||
             std::holds_alternative<cmd::GetRules>(command));
}

Expected<nlohmann::json, std::string> parse_json(std::string_view text) {
    Json root;
    StrictBuilder builder(root);
    if (!Json::sax_parse(text, &builder)) return Unexpected(builder.error());
    return root;
}

Expected<Command, std::string> decode_command(std::string_view text) {
    auto parsed = parse_json(text);
    if (!parsed) return Unexpected(std::move(parsed).error());
    const Json& root = *parsed;
    if (!root.is_object()) return Unexpected(invalid_type(root, "a command object"));
    const Fields fields(root);
    const Json* name = fields.find("cmd");
    if (name == nullptr) return Unexpected(std::string("missing field `cmd`"));
    if (!name->is_string()) return Unexpected(invalid_type(*name, "a command name"));
    const auto& value = name->get_ref<const std::string&>();
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        if (kNames[i] == value) return decode_named(i, fields);
    }
    return Unexpected(
        fmt::format("unknown variant `{}`, expected one of {}", value, expected_names()));
}

Response failure(std::string message, std::chrono::system_clock::time_point timestamp) {
    Response r;
    r.success = false;
    r.message = std::move(message);
    r.timestamp = timestamp;
    return r;
}

Response malformed(std::string_view error, std::chrono::system_clock::time_point timestamp) {
    return failure(fmt::format("Invalid command JSON: {}\nExpected: {{\"cmd\": \"status\"}} | "
                               "{{\"cmd\": \"block_ip\", \"ip\": \"1.2.3.4\"}} | ...",
                               error),
                   timestamp);
}

Expected<std::string, std::string> encode(const Response& response) {
    try {
        nlohmann::ordered_json root;
        root["success"] = response.success;
        root["message"] = response.message;
        // Sorted keys survive the conversion: an ordered object keeps insertion order.
        if (response.data) root["data"] = nlohmann::ordered_json(*response.data);
        if (response.live_stats) root["live_stats"] = stats::to_json(*response.live_stats);
        root["timestamp"] = logger::utc_timestamp(response.timestamp);
        return root.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } catch (const nlohmann::json::exception& e) {
        return Unexpected(std::string(e.what()));
    }
}

}  // namespace tarvo::control
