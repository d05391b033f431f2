#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "control/command.h"

// Any request text decodes to a command or to an error text, never a crash, and the reply
// to a malformed one (its error quotes the input) always encodes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto decoded = tarvo::control::decode_command(text);
    if (decoded) {
        if (tarvo::control::command_name(*decoded).empty()) __builtin_trap();
        return 0;
    }
    if (decoded.error().empty()) __builtin_trap();
    const auto reply = tarvo::control::encode(
        tarvo::control::malformed(decoded.error(), std::chrono::system_clock::time_point{}));
    if (!reply) __builtin_trap();
    return 0;
}
