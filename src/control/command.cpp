/*
 * Reads operator requests strictly and writes replies. parse_json drives nlohmann's SAX parser
 * into StrictBuilder, which forwards each event to nlohmann's own DOM builder but stops on a
 * repeated key or excessive nesting and keeps a readable error. decode_command then hands the tree
 * to decode_request from the command table. command_name and changes_state read that table through
 * entry_of. failure, malformed and encode build and serialise Response values.
 */
#include "control/command.h"

#include <fmt/format.h>

#include <unordered_set>
#include <utility>
#include <vector>

#include "control/command_table.h"
#include "logger/logger.h"

namespace tarvo::control {
namespace {

using Json = nlohmann::json;

// nlohmann's DOM builder, refusing a key given twice in one object (nlohmann itself keeps
// the last one silently) and nesting past kMaxJsonDepth (a megabyte of brackets would
// otherwise build a megabyte-deep tree).
class StrictBuilder {
public:
    using Dom = nlohmann::detail::json_sax_dom_parser<Json>;

    // The false turns off the DOM builder's exceptions, so a parse error makes the callbacks
    // return false and sax_parse report failure instead of throwing.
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
    // Each object opens its own key set, so one name used in two sibling or nested objects is
    // allowed; only a repeat within one object is refused.
    bool start_object(std::size_t n) {
        if (!enter()) return false;
        keys_.emplace_back();
        return dom_.start_object(n);
    }
    bool key(Json::string_t& k) {
        // keys_.back() is the innermost open object; insert reports false when the name is already
        // there, so {"ip":1,"ip":2} stops at the second `ip`.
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
        // The prefix is cut through the first "] " only when the text starts with '['; any other
        // message is kept whole.
        if (const auto close = what.find("] "); what.starts_with('[') && close != what.npos) {
            what.remove_prefix(close + 2);
        }
        error_ = std::string(what);
        return dom_.parse_error(position, token, ex);
    }

    const std::string& error() const { return error_; }

private:
    // Depth is raised before the check, so with kMaxJsonDepth 64 the 64th nested container is
    // accepted and the 65th fails; end_object and end_array lower it again.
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

}  // namespace

std::string_view command_name(const Command& command) {
    return entry_of(command).name;
}

bool changes_state(const Command& command) {
    return entry_of(command).changes_state;
}

Expected<nlohmann::json, std::string> parse_json(std::string_view text) {
    Json root;
    StrictBuilder builder(root);
    // sax_parse returns false when a callback refuses or the text has a syntax error, which under
    // nlohmann's strict default includes characters after the value; the message comes from the
    // builder.
    if (!Json::sax_parse(text, &builder)) return Unexpected(builder.error());
    return root;
}

Expected<Command, std::string> decode_command(std::string_view text) {
    auto parsed = parse_json(text);
    if (!parsed) return Unexpected(std::move(parsed).error());
    return decode_request(*parsed);
}

Response failure(std::string message, std::chrono::system_clock::time_point timestamp) {
    Response r;
    r.success = false;
    r.message = std::move(message);
    r.timestamp = timestamp;
    return r;
}

Response malformed(std::string_view error, std::chrono::system_clock::time_point timestamp) {
    // Doubled braces are fmt's escape for literal ones, so the hint reads {"cmd": "status"} and so
    // on.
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
        // Indent 2 with spaces; ensure_ascii false keeps non-ASCII text as UTF-8, and replace
        // substitutes bad bytes rather than throwing.
        return root.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } catch (const nlohmann::json::exception& e) {
        return Unexpected(std::string(e.what()));
    }
}

}  // namespace tarvo::control
