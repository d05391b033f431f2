#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "control/command_table.h"
#include "util/expected.h"
#include "util/http.h"

namespace tarvo::dashboard {

using Request = http::request<http::string_body>;  // as the HTTP layer reads it

// Why a POST body was refused: the status and the plain-text reply.
struct RecordRejection {
    http::status status;
    std::string text;
};

// True for `application/json`, parameters and case aside.
bool is_json_type(std::string_view value);

// The body of a POST route with only its command's fields, absent and null ones left out,
// or why the request is refused (before any token check): 415 for another content type,
// 400 for a body that is no JSON, 422 for a record the command cannot take. Pure: the
// dashboard's server and the fuzz target call it.
Expected<nlohmann::json, RecordRejection> decode_record(const control::CommandSpec& command,
                                                        const Request& req);

}  // namespace tarvo::dashboard
