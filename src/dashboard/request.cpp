/*
 * Turns a dashboard POST body into a JSON record holding only the fields its control command
 * declares. decode_record checks the content type, then parses the body, then walks the command's
 * field list. It uses fits to check each value's JSON kind and bound, and type_name to word the
 * 422 reply.
 */
#include "dashboard/request.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "control/command.h"

namespace tarvo::dashboard {

constexpr std::string_view kJsonType = "application/json";

bool is_json_type(std::string_view value) {
    // Parameters after the first ';' are dropped, so "application/json; charset=utf-8" compares as
    // "application/json".
    const std::string_view media = value.substr(0, value.find(';'));
    const auto first = media.find_first_not_of(" \t");
    if (first == std::string_view::npos) return false;
    const std::string_view trimmed = media.substr(first, media.find_last_not_of(" \t") - first + 1);
    // Only the header side is lowered, since kJsonType is already lower case, and the lengths must
    // match: "Application/JSON" passes, "application/jsonx" does not.
    return std::equal(trimmed.begin(), trimmed.end(), kJsonType.begin(), kJsonType.end(),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

namespace {

using control::FieldType;

// Addresses are checked by the command itself, as on the socket: here they are text.
bool fits(const nlohmann::json& v, const control::FieldSpec& field) {
    switch (field.type) {
        case FieldType::Ip:
        case FieldType::Text:
            return v.is_string();
        case FieldType::U32:
        case FieldType::U64:
            // Negative and fractional numbers fail is_number_unsigned; one that passes is compared
            // with the field's max, so with a max of 100 a value of 101 fails.
            return v.is_number_unsigned() && v.get<std::uint64_t>() <= field.max;
    }
    return false;
}

std::string_view type_name(FieldType type) {
    switch (type) {
        case FieldType::Ip:
        case FieldType::Text:
            return "a string";
        case FieldType::U64:
            return "an unsigned 64-bit integer";
        case FieldType::U32:
            return "an unsigned 32-bit integer";
    }
    return "";
}

}  // namespace

Expected<nlohmann::json, RecordRejection> decode_record(const control::CommandSpec& command,
                                                        const Request& req) {
    const auto type = req[http::field::content_type];
    if (!is_json_type({type.data(), type.size()})) {
        return Unexpected(RecordRejection{http::status::unsupported_media_type,
                                          "Expected request with `Content-Type: application/json`"});
    }
    auto parsed = control::parse_json(req.body());
    if (!parsed) {
        return Unexpected(RecordRejection{
            http::status::bad_request,
            fmt::format("Failed to parse the request body as JSON: {}", parsed.error())});
    }
    const auto reject = [](std::string_view why) {
        return Unexpected(RecordRejection{
            http::status::unprocessable_entity,
            fmt::format("Failed to deserialize the JSON body into the target type: {}", why)});
    };
    if (!parsed->is_object()) return reject("expected an object");
    nlohmann::json record = nlohmann::json::object();
    for (const auto& field : command.fields) {
        const auto it = parsed->find(field.name);
        // Null counts as absent: an optional field sent as null is left out of the record, and a
        // required one is rejected.
        if (it == parsed->end() || it->is_null()) {
            if (field.required) return reject(fmt::format("missing field `{}`", field.name));
            continue;
        }
        if (!fits(*it, field)) {
            return reject(fmt::format("`{}` must be {}", field.name, type_name(field.type)));
        }
        // Keys the body carries beyond the command's fields are never copied, so the command sees
        // only what it declares.
        record[std::string(field.name)] = *it;
    }
    return record;
}


}  // namespace tarvo::dashboard
