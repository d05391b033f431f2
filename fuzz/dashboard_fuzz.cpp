#include <cstddef>
#include <cstdint>

#include "control/command_table.h"
#include "dashboard/request.h"

// Request bytes go through Beast's parser under the dashboard's limits; a request it takes
// is decoded as the body of every command, as each POST route would: a record with only
// the command's fields, or a refusal with a 4xx status and a text, never a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarvo;
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 * 1024);
    parser.header_limit(8 * 1024);
    parser.eager(true);
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(data, size), ec);
    if (ec || !parser.is_done()) return 0;
    const dashboard::Request& req = parser.get();
    for (const auto& command : control::command_table()) {
        const auto decoded = dashboard::decode_record(command, req);
        if (decoded) {
            if (!decoded->is_object() || decoded->size() > command.fields.size()) __builtin_trap();
        } else {
            const auto status = static_cast<unsigned>(decoded.error().status);
            if (status < 400 || status > 499 || decoded.error().text.empty()) __builtin_trap();
        }
    }
    return 0;
}
